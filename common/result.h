#pragma once

// Result<T>: a value or an Error. It is std::expected where the standard
// library has it; clang 14 (used for the fuzz build) cannot compile
// libstdc++'s <expected>, so there a minimal stand-in with the same
// spelling of the members we use takes its place.

#include <utility>
#include <version>

#include "common/error.h"

#if defined(__cpp_lib_expected)
#include <expected>
namespace ferrowick {
template <class T>
using Result = std::expected<T, Error>;
using Unexpected = std::unexpected<Error>;
}  // namespace ferrowick
#else
#include <cassert>
#include <optional>
namespace ferrowick {

class Unexpected {
 public:
  explicit Unexpected(Error e) : error_(std::move(e)) {}
  const Error& error() const { return error_; }

 private:
  Error error_;
};

template <class T>
class [[nodiscard]] Result {
 public:
  Result(const T& v) : value_(v) {}
  Result(T&& v) : value_(std::move(v)) {}
  template <class U>
    requires std::is_constructible_v<T, U&&> && (!std::is_same_v<std::decay_t<U>, Unexpected>) &&
             (!std::is_same_v<std::decay_t<U>, Result>)
  Result(U&& v) : value_(std::forward<U>(v)) {}
  Result(Unexpected u) : error_(u.error()) {}

  bool has_value() const { return value_.has_value(); }
  explicit operator bool() const { return has_value(); }
  T& operator*() & { return *value_; }
  const T& operator*() const& { return *value_; }
  T&& operator*() && { return std::move(*value_); }
  T* operator->() { return &*value_; }
  const T* operator->() const { return &*value_; }
  T& value() & { return *value_; }
  const T& value() const& { return *value_; }
  T&& value() && { return std::move(*value_); }
  const Error& error() const { return error_; }

 private:
  std::optional<T> value_;
  Error error_;
};

}  // namespace ferrowick
#endif
