#include "common/thread_priority.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace ferrowick {

std::vector<pid_t> ThreadsNamed(std::string_view prefix, Error& err) {
  std::vector<pid_t> tids;
  DIR* dir = opendir("/proc/self/task");
  if (!dir) {
    err = Error::New(std::string("/proc/self/task: ") + std::strerror(errno));
    return tids;
  }
  while (dirent* e = readdir(dir)) {
    char* end = nullptr;
    const long tid = std::strtol(e->d_name, &end, 10);
    if (tid <= 0 || *end != '\0') continue;
    std::string name;
    std::getline(std::ifstream(std::string("/proc/self/task/") + e->d_name + "/comm"), name);
    if (name.starts_with(prefix)) tids.push_back(static_cast<pid_t>(tid));
  }
  closedir(dir);
  return tids;
}

size_t RaiseThreadsNamed(std::string_view prefix, int steps, Error& err) {
  size_t changed = 0;
  errno = 0;
  const int base = getpriority(PRIO_PROCESS, static_cast<id_t>(getpid()));
  if (base == -1 && errno != 0) {
    err = Error::New(std::string("getpriority: ") + std::strerror(errno));
    return 0;
  }
  const int want = std::max(-20, base - std::max(0, steps));
  for (pid_t tid : ThreadsNamed(prefix, err)) {
    // On Linux a nice value belongs to a thread, named by its own id.
    errno = 0;
    const int now = getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
    if ((now == -1 && errno != 0) || now <= want) continue;  // gone, or already there
    if (setpriority(PRIO_PROCESS, static_cast<id_t>(tid), want) == 0) {
      changed++;
    } else if (!err && errno != ESRCH) {
      err = Error::New(std::string("setpriority: ") + std::strerror(errno));
    }
  }
  return changed;
}

}  // namespace ferrowick
