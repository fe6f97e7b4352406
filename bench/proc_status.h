#pragma once

// What the kernel says of a process's memory and threads (/proc/<pid>/status),
// in the units it gives them: KB and a count; and its CPU time.

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <sstream>
#include <string>
#include <string_view>

namespace ferrowick::bench {

struct ProcStatus {
  long rssKB = -1, hwmKB = -1, threads = -1;
};

// CPU time (user and system) a process has used so far, in seconds; -1 when
// it cannot be read.
inline double CPUSeconds(const std::string& pid = "self") {
  std::ifstream in("/proc/" + pid + "/stat");
  std::string stat;
  std::getline(in, stat);
  // The command name may hold blanks; the fields count from after it.
  auto close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream f(stat.substr(close + 2));
  std::string skip;
  for (int i = 3; i < 14; i++) f >> skip;
  long utime = 0, stime = 0;
  if (!(f >> utime >> stime)) return -1;
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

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

// CPU time, as CPUSeconds, of the threads of process `pid` ("self" or a
// number) whose names begin with one of `prefixes`: the part of a process
// that a benchmark measures when the process also drives the load, or one
// stage of a process under test.
inline double ThreadsCPUSeconds(std::initializer_list<std::string_view> prefixes,
                                const std::string& pid = "self") {
  double sum = 0;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + pid + "/task", ec)) {
    std::ifstream in(task.path() / "comm");
    std::string name;
    std::getline(in, name);
    for (std::string_view p : prefixes) {
      if (name.compare(0, p.size(), p) != 0) continue;
      double s = CPUSeconds(pid + "/task/" + task.path().filename().string());
      if (s > 0) sum += s;
      break;
    }
  }
  return sum;
}

}  // namespace ferrowick::bench
