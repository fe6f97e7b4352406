#pragma once

// TTN_CHECK: an invariant of the TTN client checked in every build, the one
// that ships included. A broken one is logged (what and where) and the
// process aborts, so that the state that broke it is kept in a core dump
// rather than carried on from.

#include <cstdlib>

#include "common/log.h"

#define TTN_CHECK(cond)                                                                       \
  do {                                                                                        \
    if (!(cond)) [[unlikely]] {                                                               \
      ::ferrowick::log::Error("invariant broken", ::ferrowick::log::F("check", #cond),       \
                              ::ferrowick::log::F("file", __FILE__),                          \
                              ::ferrowick::log::F("line", __LINE__));                         \
      std::abort();                                                                           \
    }                                                                                         \
  } while (0)
