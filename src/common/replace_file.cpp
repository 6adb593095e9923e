#include "common/replace_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/fd.h"

namespace {

Result<void> failure(const std::string& path, const std::string& reason) {
  return Fail("failed to write " + path + ": " + reason);
}

}  // namespace

Result<void> ReplaceFileWhole(const std::string& path, std::string_view bytes) {
  const size_t slash = path.rfind('/');
  const std::string temp = path.substr(0, slash + 1) + "." + path.substr(slash + 1) + ".tmp";
  UniqueFd file(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!file.valid()) return failure(path, std::strerror(errno));
  Result<void> written;
  if (::fchmod(file.get(), 0644) != 0) {
    written = failure(path, std::strerror(errno));
  } else if (auto all = WriteAll(file.get(), bytes); !all) {
    // A regular file only writes short when the disk is full; that is reported.
    written = failure(path, all.error().message);
  }
  // Closed here, not by the owner, because a failing close can be the first sign of a
  // full disk.
  if (written && ::close(file.release()) != 0) written = failure(path, std::strerror(errno));
  if (written && ::rename(temp.c_str(), path.c_str()) != 0) {
    written = failure(path, std::strerror(errno));
  }
  if (!written) ::unlink(temp.c_str());
  return written;
}
