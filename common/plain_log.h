#pragma once

// A plain line logger: "YYYY/MM/DD hh:mm:ss message\n" in local time, one
// write per line, on standard error (or a sink that a test has set). Used by code that warns outside the structured log,
// such as the frame library.

#include <string>
#include <string_view>

#include "common/log.h"

namespace ferrowick {

void PlainLog(std::string_view message);

// Replaces where plain lines go (nullptr restores standard error); for tests.
void SetPlainLogSink(log::Sink* sink);

// The prefix for the given time (exposed for tests).
std::string PlainLogPrefix(long long unixSeconds);

}  // namespace ferrowick
