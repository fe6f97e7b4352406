#include <signal.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "cmd/ferrowick/options.h"
#include "cmd/ferrowick/real_backends.h"
#include "cmd/ferrowick/run.h"
#include "common/log.h"

namespace {

// Takes SIGINT and SIGTERM while the run operation starts (discovery, dial:
// they may wait on the network for a long time), so that a signal ends the
// process at once instead of waiting for a start-up that may never end.
// Nothing is running yet that a shutdown would have to close. Once the
// start-up is over, Take hands over: the signal it got, if any, or 0.
class StartupSignals {
 public:
  StartupSignals() : thread_([this] { run(); }) {}
  ~StartupSignals() { Take(); }

  int Take() {
    done_.store(true);
    if (thread_.joinable()) thread_.join();
    return got_;
  }

 private:
  void run() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    timespec slice{0, 50'000'000};
    while (!done_.load()) {
      int sig = sigtimedwait(&set, nullptr, &slice);
      if (sig <= 0) continue;
      if (done_.load()) {
        got_ = sig;  // the run operation is waiting for it now
        return;
      }
      ferrowick::log::Info("signal received",
                           ferrowick::log::F("signal", std::string(ferrowick::SignalName(sig))));
      ferrowick::log::Warning("shutting down server");
      std::_Exit(0);
    }
  }

  std::atomic<bool> done_{false};
  int got_ = 0;  // written by the thread before it ends
  std::thread thread_;
};

}  // namespace

int main(int argc, char** argv) {
  // Before any thread exists, so that every thread inherits the mask and the
  // signals reach only the waits below.
  ferrowick::BlockShutdownSignals();

  std::vector<std::string> args(argv, argv + argc);
  ferrowick::Options options;
  auto outcome = ferrowick::ParseCommandLine(args, ferrowick::ProcessEnvironment(), std::cout,
                                             std::cerr, options);
  std::cout.flush();
  if (!outcome.run) return outcome.exitStatus;

  auto factory = ferrowick::NewRealBackendFactory(options);
  StartupSignals startup;
  return ferrowick::Run(options, *factory, [&startup] {
    if (int sig = startup.Take()) return sig;
    return ferrowick::WaitForShutdownSignal();
  });
}
