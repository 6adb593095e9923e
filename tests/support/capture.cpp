#include "support/capture.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <regex>
#include <stdexcept>

StdoutCapture::StdoutCapture() {
  std::fflush(stdout);
  char name[] = "/tmp/quillet-capture-XXXXXX";
  file_ = ::mkstemp(name);
  ::unlink(name);
  saved_ = ::dup(STDOUT_FILENO);
  ::dup2(file_, STDOUT_FILENO);
}

std::string StdoutCapture::Finish() {
  if (done_) return text_;
  done_ = true;
  std::fflush(stdout);
  ::dup2(saved_, STDOUT_FILENO);
  ::close(saved_);
  ::lseek(file_, 0, SEEK_SET);
  char buf[4096];
  ssize_t n;
  while ((n = ::read(file_, buf, sizeof buf)) > 0) text_.append(buf, static_cast<size_t>(n));
  ::close(file_);
  return text_;
}

StdoutCapture::~StdoutCapture() { Finish(); }

ScopedTempDir::ScopedTempDir() {
  char tmpl[] = "/tmp/quillet-test-XXXXXX";
  if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
  oldCwd_ = std::filesystem::current_path().string();
  std::filesystem::current_path(path_);
}

ScopedTempDir::~ScopedTempDir() {
  std::error_code ec;
  std::filesystem::current_path(oldCwd_, ec);
  // A test may have taken the write permission away to make writes fail.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(path_, ec);
}

CommandResult RunCommand(const std::string& command) {
  CommandResult r;
  FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  if (!p) return r;
  std::array<char, 4096> buf{};
  size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) r.output.append(buf.data(), n);
  int st = ::pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

std::vector<std::string> LogMessages(const std::string& out) {
  static const std::regex prefix(R"(^\[[0-9:.]{12}\] [DIWE] ?)");
  std::vector<std::string> lines;
  std::istringstream in(out);
  std::string l;
  while (std::getline(in, l)) lines.push_back(std::regex_replace(l, prefix, ""));
  return lines;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

namespace {

// Every test process starts hermetic: no real vision-service key or address from
// the developer's shell (a test must never reach the real service), no proxy in
// front of the loopback stand-ins, and a review server on a free loopback port
// instead of 8085. Tests that need one of these set it themselves.
struct HermeticEnvironment {
  HermeticEnvironment() {
    for (const char* name : {"GEMINI_API_KEY", "GEMINI_API_BASE_URL", "GEMINI_MODEL", "http_proxy",
                             "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"}) {
      ::unsetenv(name);
    }
    ::setenv("QUILLET_REVIEW_PORT", "127.0.0.1:0", 0);
  }
} hermeticEnvironment;

}  // namespace
