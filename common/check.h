#pragma once

// Invariants checked in every build, the shipped one included: a broken
// one is logged at error level (where, the condition, what it means) with
// every pending line before it, and the process aborts. For states the code
// must never reach, not for errors that outside input can cause: those are
// values (common/error.h).

#include <cstdlib>
#include <string_view>

#include "common/log.h"

namespace ferrowick::internal {

[[noreturn]] [[gnu::cold]] inline void CheckFailed(std::string_view where, std::string_view cond,
                                                   std::string_view what) {
  log::Error("invariant broken", log::F("at", where), log::F("check", cond), log::F("what", what));
  log::FlushAll();
  std::abort();
}

}  // namespace ferrowick::internal

#define FERROWICK_CHECK_STR2(x) #x
#define FERROWICK_CHECK_STR(x) FERROWICK_CHECK_STR2(x)

// Aborts with `what` (a text literal) when `cond` is false.
#define FERROWICK_CHECK(cond, what)                                                       \
  do {                                                                                    \
    if (!(cond)) [[unlikely]]                                                             \
      ::ferrowick::internal::CheckFailed(__FILE__ ":" FERROWICK_CHECK_STR(__LINE__), #cond, \
                                         what);                                           \
  } while (0)
