#pragma once

// Network namespaces for end-to-end tests that need real routing between
// processes (a balancer in front of bridges, each on its own addresses).
// The namespaces are named after the test process, so that runs side by
// side never meet; ones left by a run that died are removed by the next.
// Needs root (CAP_SYS_ADMIN and CAP_NET_ADMIN).

#include <string>
#include <vector>

namespace ferrowick::e2e {

// Runs `argv` (argv[0] looked up in PATH) to its end; returns its exit
// status (-1 when it could not start or ran over 10 s) and appends its
// standard output and error to `out` when given.
int RunCommand(std::vector<std::string> argv, std::string* out = nullptr);

// The absolute path of `program` from PATH (and the sbin folders, which a
// test runner's PATH may lack); empty when there is none.
std::string FindProgram(const std::string& program);

class Namespaces {
 public:
  // Creates one namespace per short name, each with its loopback up.
  // Failure leaves Error() set and nothing behind.
  explicit Namespaces(const std::vector<std::string>& shortNames);
  // Kills every process still in the namespaces (the children of children
  // that a test cannot wait for) and deletes them.
  ~Namespaces();
  Namespaces(const Namespaces&) = delete;
  Namespaces& operator=(const Namespaces&) = delete;

  // Why the namespaces could not be made; empty when they were.
  const std::string& Error() const { return error_; }

  // The full name of a namespace given by its short name.
  std::string Name(const std::string& shortName) const { return prefix_ + shortName; }

  // Runs `ip ARGS` inside the namespace; false (and Error() set) on failure.
  bool IP(const std::string& shortName, std::vector<std::string> args);

  // Runs `argv` (argv[0] looked up in PATH) inside the namespace to its end,
  // as RunCommand does; false (and Error() set) on failure.
  bool Run(const std::string& shortName, std::vector<std::string> argv, std::string* out = nullptr);

  // `argv` wrapped to run inside the namespace, for Process: the child
  // gets SIGKILL when the thread that started it ends.
  std::vector<std::string> Exec(const std::string& shortName, std::vector<std::string> argv) const;

  // A socket(AF_INET, type, 0) made inside the namespace, or -1.
  int Socket(const std::string& shortName, int type) const;

 private:
  void remove(const std::string& fullName);

  std::string prefix_;
  std::vector<std::string> made_;
  std::string error_;
};

}  // namespace ferrowick::e2e
