#pragma once

// What the kernel says of a process's memory and threads (/proc/<pid>/status),
// in the units it gives them: KB and a count.

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace ferrowick::bench {

struct ProcStatus {
  long rssKB = -1, hwmKB = -1, threads = -1;
};

// `pid` "self" or a number.
inline ProcStatus ReadProcStatus(const std::string& pid = "self") {
  ProcStatus s;
  std::ifstream in("/proc/" + pid + "/status");
  std::string line;
  auto field = [&](const char* key, long& out) {
    if (line.rfind(key, 0) == 0) out = std::atol(line.c_str() + std::strlen(key));
  };
  while (std::getline(in, line)) {
    field("VmRSS:", s.rssKB);
    field("VmHWM:", s.hwmKB);
    field("Threads:", s.threads);
  }
  return s;
}

}  // namespace ferrowick::bench
