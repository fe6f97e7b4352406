/*
 * Builds immutable error nodes and follows the chain they form. Each factory allocates a new node
 * whose address is the error's identity, and a wrapper shares ownership of the node it wraps.
 */
#include "common/error.h"

namespace ferrowick {

namespace {

// The inserted value is not scanned again, so a "%s" inside it stays.
std::string substitute(std::string_view format, std::string_view value) {
  std::string out;
  auto pos = format.find("%s");
  if (pos == std::string_view::npos) return std::string(format);
  out.reserve(format.size() + value.size());
  out.append(format.substr(0, pos));
  out.append(value);
  out.append(format.substr(pos + 2));
  return out;
}

}  // namespace

Error Error::New(std::string text) {
  return Error(std::make_shared<const Rep>(Rep{std::move(text), nullptr}));
}

Error Error::Wrap(std::string_view format, const Error& inner) {
  return Error(std::make_shared<const Rep>(Rep{substitute(format, inner.Text()), inner.rep_}));
}

Error Error::WithDetail(std::string_view format, std::string_view detail) {
  return Error(std::make_shared<const Rep>(Rep{substitute(format, detail), nullptr}));
}

// The view points into the node and is valid only while some Error holds it.
std::string_view Error::Text() const {
  if (!rep_) return {};
  return rep_->text;
}

Error Error::Inner() const {
  if (!rep_) return {};
  return Error(rep_->inner);
}

bool Error::Is(const Error& target) const {
  for (const Rep* r = rep_.get(); r != nullptr; r = r->inner.get()) {
    if (r == target.rep_.get()) return true;
  }
  // Two empty errors match; an empty target never matches a real error.
  return !rep_ && !target.rep_;
}

}  // namespace ferrowick
