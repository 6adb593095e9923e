#include "common/fd.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

// write(2) may write less than asked; a line is still a single call in the common
// case, and the rest follows immediately.
Result<void> WriteAll(int fd, std::string_view data, size_t* written) {
  const char* p = data.data();
  size_t left = data.size();
  if (written) *written = 0;
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(std::strerror(errno));
    }
    if (n == 0) return Fail("nothing written");
    p += n;
    left -= static_cast<size_t>(n);
    if (written) *written += static_cast<size_t>(n);
  }
  return {};
}
