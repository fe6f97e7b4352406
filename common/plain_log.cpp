#include "common/plain_log.h"

#include <atomic>
#include <ctime>
#include <string>

namespace ferrowick {

namespace {
std::atomic<log::Sink*> plainSink{nullptr};
}

void SetPlainLogSink(log::Sink* sink) { plainSink.store(sink, std::memory_order_release); }

std::string PlainLogPrefix(long long unixSeconds) {
  time_t t = static_cast<time_t>(unixSeconds);
  struct tm tm;
  localtime_r(&t, &tm);
  char buf[32];
  size_t n = strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
  return std::string(buf, n);
}

void PlainLog(std::string_view message) {
  std::string line = PlainLogPrefix(static_cast<long long>(::time(nullptr)));
  line += message;
  if (line.empty() || line.back() != '\n') line += '\n';
  if (auto* s = plainSink.load(std::memory_order_acquire)) {
    s->Write(line);
    return;
  }
  // Through the structured logger's standard error, so that a thread's plain
  // and structured lines keep their order; these are warnings.
  log::internal::WriteStderr(line, true);
}

}  // namespace ferrowick
