#include "tests/e2e/netns.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <thread>

#include "tests/e2e/process.h"

namespace ferrowick::e2e {

namespace {

const std::string prefixBase = "fwlb";

// Signal 0 just tests for existence. A refusal such as EPERM still means that the process exists,
// so only ESRCH counts as dead.
bool alive(pid_t pid) { return kill(pid, 0) == 0 || errno != ESRCH; }

}  // namespace

std::string FindProgram(const std::string& program) {
  if (program.find('/') != std::string::npos) return program;
  const char* env = std::getenv("PATH");
  // The fixed folders come last, so PATH wins. An unset PATH leaves an empty first entry, which
  // the loop skips.
  std::string path = std::string(env ? env : "") + ":/usr/sbin:/sbin:/usr/bin:/bin";
  std::stringstream dirs(path);
  for (std::string dir; std::getline(dirs, dir, ':');) {
    if (dir.empty()) continue;
    std::string candidate = dir + "/" + program;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

int RunCommand(std::vector<std::string> argv, std::string* out) {
  argv[0] = FindProgram(argv[0]);
  if (argv[0].empty()) return -1;
  Process p(argv);
  int status = p.Wait(std::chrono::seconds(10));
  if (out) {
    // The readers finish once the child's end closed its pipes.
    p.WaitStdout([](const std::string&) { return false; }, std::chrono::seconds(2));
    p.WaitStderr([](const std::string&) { return false; }, std::chrono::seconds(2));
    for (const auto& l : p.StdoutLines()) *out += l + "\n";
    for (const auto& l : p.StderrLines()) *out += l + "\n";
  }
  return status;
}

Namespaces::Namespaces(const std::vector<std::string>& shortNames)
    : prefix_(prefixBase + std::to_string(getpid()) + "-") {
  // Namespaces of runs that died before their clean-up.
  std::error_code ec;
  // The error code overload turns a missing folder into an empty loop instead of an exception.
  for (const auto& e : std::filesystem::directory_iterator("/run/netns", ec)) {
    std::string name = e.path().filename();
    if (name.rfind(prefixBase, 0) != 0) continue;
    // atoi stops at the dash: "fwlb1234-a" gives 1234. A name without a number gives 0 and is left
    // alone.
    pid_t owner = static_cast<pid_t>(std::atoi(name.c_str() + prefixBase.size()));
    if (owner > 0 && owner != getpid() && !alive(owner)) remove(name);
  }
  for (const auto& s : shortNames) {
    std::string out;
    if (RunCommand({"ip", "netns", "add", Name(s)}, &out) != 0) {
      error_ = "ip netns add " + Name(s) + ": " + (out.empty() ? "ip not found" : out);
      break;
    }
    // Recorded before the loopback step, so that a failure there still removes this namespace.
    made_.push_back(Name(s));
    if (!IP(s, {"link", "set", "lo", "up"})) break;
  }
  if (!error_.empty()) {
    for (const auto& n : made_) remove(n);
    made_.clear();
  }
}

Namespaces::~Namespaces() {
  for (const auto& n : made_) remove(n);
}

bool Namespaces::IP(const std::string& shortName, std::vector<std::string> args) {
  std::vector<std::string> argv{"ip", "-n", Name(shortName)};
  argv.insert(argv.end(), args.begin(), args.end());
  std::string out;
  if (RunCommand(argv, &out) == 0) return true;
  std::string line;
  for (const auto& a : argv) line += a + " ";
  error_ = line + ": " + out;
  return false;
}

bool Namespaces::Run(const std::string& shortName, std::vector<std::string> argv,
                     std::string* out) {
  std::string program = FindProgram(argv[0]);
  if (program.empty()) {
    error_ = argv[0] + ": not found";
    return false;
  }
  argv[0] = program;
  std::vector<std::string> wrapped{"ip", "netns", "exec", Name(shortName)};
  wrapped.insert(wrapped.end(), argv.begin(), argv.end());
  std::string text;
  if (RunCommand(wrapped, &text) == 0) {
    if (out) *out = text;
    return true;
  }
  error_ = argv[0] + ": " + text;
  return false;
}

std::vector<std::string> Namespaces::Exec(const std::string& shortName,
                                          std::vector<std::string> argv) const {
  // Each wrapper replaces itself by exec, so the process ID stays the same and a signal sent to
  // the child reaches `argv` itself. The death signal set by setpriv survives these execs.
  std::vector<std::string> wrapped{FindProgram("setpriv"), "--pdeathsig", "KILL",
                                   FindProgram("ip"),      "netns",       "exec",
                                   Name(shortName)};
  wrapped.insert(wrapped.end(), argv.begin(), argv.end());
  return wrapped;
}

// A socket stays in the namespace it was created in, so the calling thread enters, opens it and
// returns at once. setns moves just this thread, hence thread-self for the way back.
int Namespaces::Socket(const std::string& shortName, int type) const {
  int target = open(("/run/netns/" + Name(shortName)).c_str(), O_RDONLY | O_CLOEXEC);
  int self = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  int fd = -1;
  if (target >= 0 && self >= 0 && setns(target, CLONE_NEWNET) == 0) {
    fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    // Without the way back this thread would stay in the test's namespace.
    if (setns(self, CLONE_NEWNET) != 0) std::abort();
  }
  if (target >= 0) close(target);
  if (self >= 0) close(self);
  return fd;
}

void Namespaces::remove(const std::string& fullName) {
  // Processes outlive their namespace's name; those still in it are ours.
  for (int round = 0; round < 50; round++) {
    std::string out;
    RunCommand({"ip", "netns", "pids", fullName}, &out);
    std::stringstream pids(out);
    bool any = false;
    for (pid_t pid; pids >> pid;) {
      kill(pid, SIGKILL);
      any = true;
    }
    if (!any) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  RunCommand({"ip", "netns", "del", fullName});
}

}  // namespace ferrowick::e2e
