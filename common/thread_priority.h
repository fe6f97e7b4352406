#pragma once

// Priority of some of this process's threads over its others.

#include <sys/types.h>

#include <cstddef>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace ferrowick {

// Sets every thread of this process whose name begins with `prefix` to
// `steps` nice levels above the process's own priority (the main thread's),
// leaving threads already there or higher alone. Returns how many it
// changed, and in `err` the system's error text for the first thread it
// could not change (EACCES or EPERM without CAP_SYS_NICE or a matching
// RLIMIT_NICE). Reads /proc/self/task.
size_t RaiseThreadsNamed(std::string_view prefix, int steps, Error& err);

// The ids of this process's threads whose names begin with `prefix`, as
// /proc/self/task lists them now; where it cannot be read, none, and the
// system's error text in `err`.
std::vector<pid_t> ThreadsNamed(std::string_view prefix, Error& err);

}  // namespace ferrowick
