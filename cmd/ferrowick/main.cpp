#include <iostream>
#include <string>
#include <vector>

#include "cmd/ferrowick/options.h"
#include "cmd/ferrowick/real_backends.h"
#include "cmd/ferrowick/run.h"

int main(int argc, char** argv) {
  // Before any thread exists, so that every thread inherits the mask and the
  // signals reach only the run operation's wait.
  ferrowick::BlockShutdownSignals();

  std::vector<std::string> args(argv, argv + argc);
  ferrowick::Options options;
  auto outcome = ferrowick::ParseCommandLine(args, ferrowick::ProcessEnvironment(), std::cout,
                                             std::cerr, options);
  std::cout.flush();
  if (!outcome.run) return outcome.exitStatus;

  auto factory = ferrowick::NewRealBackendFactory();
  return ferrowick::Run(options, *factory, ferrowick::WaitForShutdownSignal);
}
