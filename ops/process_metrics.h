#pragma once

// The process's own figures under the names every Prometheus client library
// uses (process_*), and the build's version as ferrowick_build_info.

#include <optional>
#include <string_view>

#include "ops/registry.h"

namespace ferrowick::ops {

struct ProcessFigures {
  double residentBytes = 0;
  double openFDs = 0;
  double maxFDs = 0;
  double cpuSeconds = 0;  // user and system time of all threads
  double startTime = 0;   // seconds since the Unix epoch
};

// Reads /proc/self and getrusage; a figure that cannot be read stays 0.
ProcessFigures ReadProcessFigures();

// Registers process_resident_memory_bytes, process_open_fds,
// process_max_fds, process_cpu_seconds_total, process_start_time_seconds
// and ferrowick_build_info{version=...} 1. `version` is copied.
[[nodiscard]] Registry::Registration RegisterProcessMetrics(Registry& registry, std::string_view version);

}  // namespace ferrowick::ops
