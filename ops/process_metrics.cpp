#include "ops/process_metrics.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

namespace ferrowick::ops {

namespace {

std::string readFile(const char* path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The start time in /proc/self/stat counts clock ticks since boot. The boot
// time comes from the clocks rather than /proc/stat, which a unit with
// ProcSubset=pid hides.
double startTime() {
  std::string stat = readFile("/proc/self/stat");
  // The command name may hold blanks and parentheses: fields count from the
  // last ')'.
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  // After the name, field 3 (state) is the first; starttime is field 22.
  for (int i = 3; i < 22 && fields >> field; i++) {
  }
  unsigned long long ticks = 0;
  if (!(fields >> ticks)) return 0;
  timespec real{}, boot{};
  clock_gettime(CLOCK_REALTIME, &real);
  clock_gettime(CLOCK_BOOTTIME, &boot);
  auto seconds = [](const timespec& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9; };
  long hz = sysconf(_SC_CLK_TCK);
  if (hz <= 0) return 0;
  return seconds(real) - seconds(boot) + static_cast<double>(ticks) / static_cast<double>(hz);
}

double openFDs() {
  DIR* d = opendir("/proc/self/fd");
  if (!d) return 0;
  double n = 0;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] != '.') n++;
  }
  closedir(d);
  return n - 1;  // the directory's own descriptor
}

}  // namespace

ProcessFigures ReadProcessFigures() {
  ProcessFigures f;
  unsigned long long pages = 0, resident = 0;
  if (FILE* statm = std::fopen("/proc/self/statm", "re")) {
    if (std::fscanf(statm, "%llu %llu", &pages, &resident) == 2) {
      f.residentBytes = static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE));
    }
    std::fclose(statm);
  }
  f.openFDs = openFDs();
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY) {
    f.maxFDs = static_cast<double>(lim.rlim_cur);
  }
  rusage ru{};
  if (getrusage(RUSAGE_SELF, &ru) == 0) {
    auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    f.cpuSeconds = seconds(ru.ru_utime) + seconds(ru.ru_stime);
  }
  f.startTime = startTime();
  return f;
}

Registry::Registration RegisterProcessMetrics(Registry& registry, std::string_view version) {
  // The start time never changes; reading it once keeps scrapes cheap. The
  // other figures are read once per scrape, not once per family: reading
  // /proc is most of what a scrape costs. Collectors run one at a time under
  // the registry's lock, so the cache needs no lock of its own.
  double start = startTime();
  struct Cache {
    std::chrono::steady_clock::time_point at{};
    ProcessFigures figures;
  };
  auto cache = std::make_shared<Cache>();
  auto figure = [cache](std::string name, std::string help, MetricType type, double ProcessFigures::*field) {
    return Family{std::move(name), std::move(help), type, [cache, field](SampleSink& s) {
                    auto now = std::chrono::steady_clock::now();
                    if (now - cache->at > std::chrono::milliseconds(50)) {
                      cache->figures = ReadProcessFigures();
                      cache->at = now;
                    }
                    s.Sample(cache->figures.*field);
                  }};
  };
  std::vector<Family> families;
  families.push_back(figure("process_resident_memory_bytes", "Resident memory size in bytes.",
                            MetricType::Gauge, &ProcessFigures::residentBytes));
  families.push_back(figure("process_open_fds", "Number of open file descriptors.", MetricType::Gauge,
                            &ProcessFigures::openFDs));
  families.push_back(figure("process_max_fds", "Maximum number of open file descriptors.",
                            MetricType::Gauge, &ProcessFigures::maxFDs));
  families.push_back(figure("process_cpu_seconds_total", "Total user and system CPU time spent in seconds.",
                            MetricType::Counter, &ProcessFigures::cpuSeconds));
  families.push_back(Family{"process_start_time_seconds",
                            "Start time of the process since unix epoch in seconds.", MetricType::Gauge,
                            [start](SampleSink& s) { s.Sample(start); }});
  families.push_back(Family{"ferrowick_build_info", "The version of this build; the value is always 1.",
                            MetricType::Gauge, [v = std::string(version)](SampleSink& s) {
                              s.Sample({{"version", v}}, 1);
                            }});
  return registry.Add(std::move(families));
}

}  // namespace ferrowick::ops
