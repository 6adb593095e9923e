// What every fuzz target shares: reading the input as fields, and stopping the run
// with a readable reason when a property breaks, so that libFuzzer keeps the input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

// Stops the process with `what` when `holds` is false. An abort, not an exception:
// the input that broke the property is then saved as a crash.
inline void FuzzExpect(bool holds, const char* what, std::string_view detail = {}) {
  if (holds) return;
  std::fprintf(stderr, "fuzz property broken: %s\n", what);
  if (!detail.empty()) {
    std::fprintf(stderr, "  detail: %.*s\n", static_cast<int>(detail.size()), detail.data());
  }
  std::abort();
}

// Takes the input apart front to back: a byte, or a field that ends at the next
// separator byte (or at the end).
class FuzzInput {
 public:
  FuzzInput(const uint8_t* data, size_t size) : text_(reinterpret_cast<const char*>(data), size) {}

  bool empty() const { return at_ >= text_.size(); }
  uint8_t Byte() { return empty() ? 0 : static_cast<uint8_t>(text_[at_++]); }
  std::string Field(char separator = '\0') {
    if (empty()) return {};
    const size_t end = text_.find(separator, at_);
    const size_t stop = end == std::string_view::npos ? text_.size() : end;
    std::string out(text_.substr(at_, stop - at_));
    at_ = end == std::string_view::npos ? text_.size() : end + 1;
    return out;
  }
  std::string Rest() {
    std::string out(empty() ? std::string_view{} : text_.substr(at_));
    at_ = text_.size();
    return out;
  }

 private:
  std::string_view text_;
  size_t at_ = 0;
};
