// The owner of a file descriptor, and whole writes to one.
#pragma once

#include <cstddef>
#include <string_view>

#include "common/result.h"

// Owns a file descriptor; closes it (ignoring the result) when it goes.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// Writes all of `data` to `fd`, continuing after short writes and EINTR. Fails with
// the system's reason ("No space left on device") when a write fails; `written`,
// when given, then holds how much of `data` did reach the file.
Result<void> WriteAll(int fd, std::string_view data, size_t* written = nullptr);
