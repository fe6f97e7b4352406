#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace ferrowick {

// An error value: empty means success, otherwise it carries a fixed text and,
// when it was made by wrapping, the error it wraps.
//
// Shared error values (for example gateway::ErrInvalidProtocolVersion) are
// single objects: copies share one identity, and == compares identity, never
// text. Two errors made separately with the same text are different errors.
//
// Copying is cheap (one reference count); an Error may be copied and read
// from any number of threads at once.
class [[nodiscard]] Error {
 public:
  // No error.
  Error() = default;

  // A new error with its own identity and the given text.
  static Error New(std::string text);

  // A new error whose text is `format` with its first "%s" replaced by the
  // text of `inner` (the format is used as it stands when it has no "%s").
  // `inner` must be an error.
  static Error Wrap(std::string_view format, const Error& inner);

  // A new error whose text is `format` with its first "%s" replaced by
  // `detail`; for reasons that come from outside (a library's message).
  static Error WithDetail(std::string_view format, std::string_view detail);

  explicit operator bool() const { return rep_ != nullptr; }
  bool Ok() const { return rep_ == nullptr; }

  // The text; empty for no error.
  std::string_view Text() const;

  // The wrapped error, or no error.
  Error Inner() const;

  // True when this error is `target` or wraps it, at any depth.
  bool Is(const Error& target) const;

  friend bool operator==(const Error& a, const Error& b) { return a.rep_ == b.rep_; }

 private:
  struct Rep {
    std::string text;
    std::shared_ptr<const Rep> inner;
  };
  explicit Error(std::shared_ptr<const Rep> rep) : rep_(std::move(rep)) {}

  std::shared_ptr<const Rep> rep_;
};

}  // namespace ferrowick
