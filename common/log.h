#pragma once

// The process's structured, levelled logger.
//
// One line per message, never split and never mixed with another thread's:
//   time="2026-12-22T01:49:22+01:00" level=info msg="starting Ferrowick" docs=... version=0.1.0 \n
// `time` is local RFC 3339 with whole seconds, always quoted; `msg` is left out
// when empty; the fields follow sorted by key in byte order. Texts are written
// bare when they consist only of ASCII letters, digits, '-' and '.', otherwise
// quoted with backslash escapes; other values (numbers, identifiers,
// addresses) are written bare in their text form.
//
// On standard error (the default sink) each thread's lines are collected and
// written with one write(2) per batch (line_batch.h): errors and warnings at
// once together with the lines before them, the rest when the batch fills,
// when its thread calls Flush, and otherwise within 10 ms. A thread's lines
// keep their order; at exit and before a fatal line every pending line is
// written. A sink set by SetSink gets each line as it comes.
//
// A message below the threshold costs one relaxed atomic load: fields are
// views (no copy, no formatting) and are only rendered when the line is
// written. Values that need work to render (Base64 of a datagram) are passed
// as lazy wrappers such as log::Base64.
//
// All functions may be called from any thread.

#include <atomic>
#include <concepts>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "common/error.h"

namespace ferrowick::log {

enum class Level : uint8_t { Panic = 0, Fatal = 1, Error = 2, Warning = 3, Info = 4, Debug = 5 };

std::string_view LevelName(Level level);

namespace internal {
extern std::atomic<uint8_t> threshold;
// One whole line to standard error in the calling thread's batch, whatever
// the sink (the plain logger's lines); `urgent` writes it at once.
void WriteStderr(std::string_view line, bool urgent);
}  // namespace internal

// Keeps the low eight bits of the log-level option: 256 acts as 0, -1 as 255.
void SetThreshold(int64_t logLevel);
uint8_t Threshold();

inline bool Enabled(Level level) {
  return static_cast<uint8_t>(level) <= internal::threshold.load(std::memory_order_relaxed);
}

// Where whole lines go. The default writes each line to standard error.
class Sink {
 public:
  virtual ~Sink() = default;
  // `line` ends with '\n'. Called concurrently from many threads.
  virtual void Write(std::string_view line) = 0;
};

// Drops every line (fuzz targets and tools that must stay quiet).
class DiscardSink final : public Sink {
 public:
  void Write(std::string_view) override {}
};

// Writes the calling thread's pending lines now. A loop calls it at the end
// of a batch of work, before it waits for more.
void Flush();
// Writes every thread's pending lines now.
void FlushAll();

// Replaces the sink (nullptr restores standard error). The sink must outlive
// its use; meant for tests and for tools that log elsewhere.
void SetSink(Sink* sink);

// A field value: a cheap view, rendered only when the line is written.
class Value {
 public:
  enum class Kind : uint8_t { Text, Int, Uint, Double, Bool, Plain, LazyText };
  using Render = void (*)(const void*, std::string&);

  Value(std::string_view s) : kind_(Kind::Text), text_(s) {}
  Value(const std::string& s) : kind_(Kind::Text), text_(s) {}
  Value(const char* s) : kind_(Kind::Text), text_(s) {}
  Value(const ::ferrowick::Error& e) : kind_(Kind::Text), text_(e.Text()) {}
  Value(bool b) : kind_(Kind::Bool), u_(b) {}
  template <std::signed_integral T>
  Value(T v) : kind_(Kind::Int), i_(v) {}
  template <std::unsigned_integral T>
  requires(!std::is_same_v<T, bool>) Value(T v) : kind_(Kind::Uint), u_(v) {}
  template <std::floating_point T>
  Value(T v) : kind_(Kind::Double), d_(static_cast<double>(v)) {}

  // Something rendered by `render` into its text form, written bare (an
  // identifier, an address, a packet type) or, with `asText`, under the
  // quoting rule of texts.
  static Value Custom(const void* obj, Render render, bool asText) {
    Value v(std::string_view{});
    v.kind_ = asText ? Kind::LazyText : Kind::Plain;
    v.obj_ = obj;
    v.render_ = render;
    return v;
  }

  void AppendTo(std::string& out) const;

 private:
  Kind kind_;
  std::string_view text_;
  union {
    int64_t i_;
    uint64_t u_;
    double d_;
  };
  const void* obj_ = nullptr;
  Render render_ = nullptr;
};

// Types with a `std::string String() const` are logged bare in that form.
template <class T>
concept HasString = requires(const T& t) {
  { t.String() } -> std::convertible_to<std::string>;
};

struct Field {
  std::string_view key;
  Value value;
};

template <class T>
Field F(std::string_view key, const T& v) {
  if constexpr (HasString<T>) {
    return {
        key,
        Value::Custom(
            &v, [](const void* p, std::string& out) { out += static_cast<const T*>(p)->String(); },
            false)};
  } else {
    return {key, Value(v)};
  }
}

// Lazily Base64-encoded bytes (standard alphabet, padded); a text value.
struct Base64 {
  std::span<const uint8_t> bytes;
  static void render(const void* p, std::string& out);
};
inline Field F(std::string_view key, const Base64& b) {
  return {key, Value::Custom(&b, &Base64::render, true)};
}

// Writes one line if `level` passes the threshold.
void Write(Level level, std::string_view msg, std::span<const Field> fields);

template <class... Fs>
inline void Debug(std::string_view msg, const Fs&... fields) {
  if (Enabled(Level::Debug)) [[unlikely]] {
    const Field fs[] = {Field(fields)..., Field{"", Value("")}};
    Write(Level::Debug, msg, std::span(fs, sizeof...(Fs)));
  }
}
template <class... Fs>
inline void Info(std::string_view msg, const Fs&... fields) {
  if (Enabled(Level::Info)) {
    const Field fs[] = {Field(fields)..., Field{"", Value("")}};
    Write(Level::Info, msg, std::span(fs, sizeof...(Fs)));
  }
}
template <class... Fs>
inline void Warning(std::string_view msg, const Fs&... fields) {
  if (Enabled(Level::Warning)) {
    const Field fs[] = {Field(fields)..., Field{"", Value("")}};
    Write(Level::Warning, msg, std::span(fs, sizeof...(Fs)));
  }
}
template <class... Fs>
inline void Error(std::string_view msg, const Fs&... fields) {
  if (Enabled(Level::Error)) {
    const Field fs[] = {Field(fields)..., Field{"", Value("")}};
    Write(Level::Error, msg, std::span(fs, sizeof...(Fs)));
  }
}

// Writes the message when the threshold lets it through, then ends the
// process with exit status 1 in either case.
[[noreturn]] void FatalLine(std::string_view msg, std::span<const Field> fields);
template <class... Fs>
[[noreturn]] inline void Fatal(std::string_view msg, const Fs&... fields) {
  const Field fs[] = {Field(fields)..., Field{"", Value("")}};
  FatalLine(msg, std::span(fs, sizeof...(Fs)));
}

// Appends `text` under the quoting rule of texts (exposed for tests).
void AppendText(std::string& out, std::string_view text);

}  // namespace ferrowick::log
