#pragma once

// gRPC takes its deadlines as time points. A std::chrono::system_clock one
// is read off the wall clock, which a host steps (NTP, an operator, a
// resumed VM); a gpr_timespec on GPR_CLOCK_MONOTONIC is not. Every deadline
// and wait bound handed to gRPC goes through here. Header-only, so that it
// adds no gRPC dependency to the library it sits in.

#include <grpc/support/time.h>

#include <chrono>

namespace ferrowick {

// `d` from now, on the monotonic clock.
inline gpr_timespec GRPCDeadlineAfter(std::chrono::nanoseconds d) {
  return gpr_time_add(gpr_now(GPR_CLOCK_MONOTONIC),
                      gpr_time_from_nanos(static_cast<int64_t>(d.count()), GPR_TIMESPAN));
}

// A deadline that has already passed: the call or the shutdown ends at once.
inline gpr_timespec GRPCDeadlineNow() { return gpr_now(GPR_CLOCK_MONOTONIC); }

}  // namespace ferrowick
