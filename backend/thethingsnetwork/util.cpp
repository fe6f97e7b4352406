#include "backend/thethingsnetwork/util.h"

#include <pwd.h>
#include <unistd.h>

#include <climits>
#include <vector>

namespace ferrowick::thethingsnetwork {

std::string getID() {
  std::string id;
  // The password database, not $USER: the environment may lie or be empty
  // under a service manager.
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  if (getpwuid_r(geteuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
      found->pw_name != nullptr) {
    id += "-";
    id += found->pw_name;
  }
  char host[HOST_NAME_MAX + 1] = {};
  if (gethostname(host, sizeof host) == 0) {
    host[HOST_NAME_MAX] = '\0';
    id += "@";
    id += host;
  }
  return id;
}

}  // namespace ferrowick::thethingsnetwork
