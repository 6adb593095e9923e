// Failures as values: what an operation that can fail returns.
#pragma once

#include <string>
#include <tl/expected.hpp>
#include <utility>

// A failure carried as a value. Callers that pass it on prepend their own context
// ("failed to read config file: " + inner.message).
struct Error {
  std::string message;
};

template <class T>
using Result = tl::expected<T, Error>;

inline tl::unexpected<Error> Fail(std::string message) {
  return tl::make_unexpected(Error{std::move(message)});
}
