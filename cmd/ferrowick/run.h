#pragma once

#include <functional>

#include "cmd/ferrowick/backends.h"
#include "cmd/ferrowick/options.h"
#include "common/clock.h"

namespace ferrowick {

// Blocks until the process receives SIGINT or SIGTERM and returns its number.
// BlockShutdownSignals must have run on the main thread before any other
// thread was started, so that no thread takes the signal's default action.
void BlockShutdownSignals();
int WaitForShutdownSignal();

// The name a signal has in the log ("interrupt", "terminated").
std::string_view SignalName(int signal);

// The service: start-up, running, shutdown. Fatal start-up failures end the
// process with status 1 (log::Fatal); otherwise returns 0 after the shutdown.
// `waitSignal` blocks until a shutdown signal and returns it. The shutdown
// gives the records queued between the two sides options.shutdownGrace on
// `clock` to be handed on, and logs what it discarded ("records discarded
// at shutdown", warning, with uplinks, status and downlinks).
int Run(const Options& options, BackendFactory& factory, const std::function<int()>& waitSignal,
        Clock& clock = SystemClock());

}  // namespace ferrowick
