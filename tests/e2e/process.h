#pragma once

// A child process for end-to-end tests: started with pipes on its standard
// streams, its output collected line by line in the background, waited for
// with real time-outs (the processes are real; no clock to fake).

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace ferrowick::e2e {

class Process {
 public:
  // Starts `argv[0]` with `argv`; `env` entries are added to (or replace
  // those of) this process's environment; an empty value sets the variable
  // to the empty text. The child is killed when the thread that started it
  // ends, so that a test killed outright leaves no child behind.
  Process(std::vector<std::string> argv, std::map<std::string, std::string> env = {});

  // With `onStdout`, each line of standard output goes to it (on the reader
  // thread) instead of being kept: for children that print without end.
  Process(std::vector<std::string> argv, std::map<std::string, std::string> env,
          std::function<void(const std::string&)> onStdout);
  ~Process();  // kills the child if it still runs
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // Waits until a line of standard output (or error) satisfies `match` and
  // returns it; nullopt on time-out or when the stream ended first.
  std::optional<std::string> WaitStdout(const std::function<bool(const std::string&)>& match,
                                        std::chrono::milliseconds timeout = std::chrono::seconds(20));
  std::optional<std::string> WaitStderr(const std::function<bool(const std::string&)>& match,
                                        std::chrono::milliseconds timeout = std::chrono::seconds(20));

  std::vector<std::string> StdoutLines();
  std::vector<std::string> StderrLines();

  void WriteStdin(const std::string& text);
  void CloseStdin();
  void Signal(int sig);

  // Waits for the child to end; returns its exit status, or -1 on time-out,
  // or 128 + signal when a signal ended it.
  int Wait(std::chrono::milliseconds timeout = std::chrono::seconds(20));

  pid_t Pid() const { return pid_; }

 private:
  struct Stream {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> lines;  // guarded by mu
    bool ended = false;              // guarded by mu
    std::thread reader;
    std::function<void(const std::string&)> onLine;  // set before the reader starts
  };
  void read(int fd, Stream& s);
  std::optional<std::string> wait(Stream& s, const std::function<bool(const std::string&)>& match,
                                  std::chrono::milliseconds timeout);

  pid_t pid_ = -1;
  int stdin_ = -1;
  std::optional<int> status_;
  Stream out_, err_;
};

// A port on 127.0.0.1 that was free a moment ago (UDP or TCP).
int FreePort(bool udp);

}  // namespace ferrowick::e2e
