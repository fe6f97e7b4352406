#include "common/log.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <ctime>

#include "common/base64.h"
#include "common/line_batch.h"
#include "common/utf8.h"

namespace ferrowick::log {

namespace internal {
std::atomic<uint8_t> threshold{static_cast<uint8_t>(Level::Info)};
}

namespace {

// Standard error takes whole lines in batches per thread: at log level 4 a
// busy thread writes several lines per datagram, and a system call for each
// cost a third of its time. Kept for the life of the process (threads may
// log during its end); at exit every pending line is written and later lines
// go out one by one.
LineBatcher& stderrBatcher() {
  static LineBatcher* batcher = [] {
    auto* b = new LineBatcher(STDERR_FILENO);
    std::atexit([] { stderrBatcher().FlushAll(true); });
    return b;
  }();
  return *batcher;
}

class StderrSink final : public Sink {
 public:
  void Write(std::string_view line) override { stderrBatcher().Add(line, false); }
};

StderrSink stderrSink;
std::atomic<Sink*> sink{&stderrSink};

bool isBare(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.';
}

void appendHexByte(std::string& out, unsigned char c) {
  static constexpr char digits[] = "0123456789abcdef";
  out += "\\x";
  out += digits[c >> 4];
  out += digits[c & 0xF];
}

// Local time in RFC 3339 with whole seconds; formatted once per second per thread.
void appendTime(std::string& out) {
  thread_local time_t cachedSecond = -1;
  thread_local char cached[40];
  thread_local size_t cachedLen = 0;
  time_t now = ::time(nullptr);
  if (now != cachedSecond) {
    struct tm tm;
    localtime_r(&now, &tm);
    size_t n = strftime(cached, sizeof cached, "%Y-%m-%dT%H:%M:%S", &tm);
    long off = tm.tm_gmtoff;
    if (off == 0) {
      cached[n++] = 'Z';
    } else {
      char sign = off < 0 ? '-' : '+';
      if (off < 0) off = -off;
      n += static_cast<size_t>(snprintf(cached + n, sizeof cached - n, "%c%02ld:%02ld", sign,
                                        off / 3600, (off % 3600) / 60));
    }
    cachedLen = n;
    cachedSecond = now;
  }
  out += '"';
  out.append(cached, cachedLen);
  out += '"';
}

}  // namespace

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::Panic:
      return "panic";
    case Level::Fatal:
      return "fatal";
    case Level::Error:
      return "error";
    case Level::Warning:
      return "warning";
    case Level::Info:
      return "info";
    case Level::Debug:
      return "debug";
  }
  return "unknown";
}

void SetThreshold(int64_t logLevel) {
  internal::threshold.store(static_cast<uint8_t>(static_cast<uint64_t>(logLevel) & 0xFF),
                            std::memory_order_relaxed);
}

uint8_t Threshold() { return internal::threshold.load(std::memory_order_relaxed); }

void SetSink(Sink* s) { sink.store(s ? s : &stderrSink, std::memory_order_release); }

void AppendText(std::string& out, std::string_view text) {
  if (std::all_of(text.begin(), text.end(),
                  [](char c) { return isBare(static_cast<unsigned char>(c)); })) {
    out += text;
    return;
  }
  out += '"';
  WalkUTF8(
      text,
      [&](unsigned char c) {
        switch (c) {
          case '"': out += "\\\""; return;
          case '\\': out += "\\\\"; return;
          case '\a': out += "\\a"; return;
          case '\b': out += "\\b"; return;
          case '\f': out += "\\f"; return;
          case '\n': out += "\\n"; return;
          case '\r': out += "\\r"; return;
          case '\t': out += "\\t"; return;
          case '\v': out += "\\v"; return;
          default: break;
        }
        if (c < 0x20 || c == 0x7F)
          appendHexByte(out, c);
        else
          out += static_cast<char>(c);
      },
      [&](std::string_view seq) { out += seq; }, [&](unsigned char c) { appendHexByte(out, c); });
  out += '"';
}

void Value::AppendTo(std::string& out) const {
  char buf[32];
  switch (kind_) {
    case Kind::Text:
      AppendText(out, text_);
      return;
    case Kind::Int: {
      auto r = std::to_chars(buf, buf + sizeof buf, i_);
      out.append(buf, r.ptr);
      return;
    }
    case Kind::Uint: {
      auto r = std::to_chars(buf, buf + sizeof buf, u_);
      out.append(buf, r.ptr);
      return;
    }
    case Kind::Double: {
      auto r = std::to_chars(buf, buf + sizeof buf, d_);
      out.append(buf, r.ptr);
      return;
    }
    case Kind::Bool:
      out += u_ ? "true" : "false";
      return;
    case Kind::Plain:
      render_(obj_, out);
      return;
    case Kind::LazyText: {
      std::string tmp;
      render_(obj_, tmp);
      AppendText(out, tmp);
      return;
    }
  }
}

void Base64::render(const void* p, std::string& out) {
  AppendBase64(out, static_cast<const Base64*>(p)->bytes);
}

namespace {

void appendLine(std::string& line, Level level, std::string_view msg,
                std::span<const Field> fields) {
  line += "time=";
  appendTime(line);
  line += " level=";
  line += LevelName(level);
  line += ' ';
  if (!msg.empty()) {
    line += "msg=";
    AppendText(line, msg);
    line += ' ';
  }
  // A handful of fields at most: sort indices in place, stable for equal keys.
  const Field* order[16];
  size_t n = std::min(fields.size(), std::size(order));
  for (size_t i = 0; i < n; i++) order[i] = &fields[i];
  std::stable_sort(order, order + n,
                   [](const Field* a, const Field* b) { return a->key < b->key; });
  for (size_t i = 0; i < n; i++) {
    line += order[i]->key;
    line += '=';
    order[i]->value.AppendTo(line);
    line += ' ';
  }
  line += '\n';
}

}  // namespace

void Write(Level level, std::string_view msg, std::span<const Field> fields) {
  if (!Enabled(level)) return;
  // One buffer per thread: the busy paths log several lines per datagram.
  thread_local std::string line;
  line.clear();
  appendLine(line, level, msg, fields);
  Sink* to = sink.load(std::memory_order_acquire);
  if (to == &stderrSink) {
    // Warnings and worse are rare and may come right before the end: they
    // are written at once, with the lines before them.
    stderrBatcher().Add(line, level <= Level::Warning);
  } else {
    to->Write(line);
  }
  if (line.capacity() > 64 * 1024) line = std::string();  // do not keep a rare huge line's memory
}

void Flush() { stderrBatcher().Flush(); }

void FlushAll() { stderrBatcher().FlushAll(); }

namespace internal {
void WriteStderr(std::string_view line, bool urgent) { stderrBatcher().Add(line, urgent); }
}  // namespace internal

void FatalLine(std::string_view msg, std::span<const Field> fields) {
  // Every line logged before goes out first; the fatal line is the last.
  FlushAll();
  Write(Level::Fatal, msg, fields);
  std::_Exit(1);
}

}  // namespace ferrowick::log
