// Running without a window: the same start-up and shutdown, the panel's
// address on standard output, and SIGINT or SIGTERM to quit.
#pragma once

#include "app/app.h"

namespace nimbrel::app {

// Blocks SIGINT and SIGTERM for the calling thread and every thread it
// starts later, so that runHeadless can wait for them. Call before the App
// (and its threads) exist.
void blockStopSignals();

// Runs startup, prints the panel's address and waits for SIGINT or SIGTERM,
// then runs shutdown. A start-up error goes to standard error and gives
// exit status 1; a clean stop gives 0.
int runHeadless(App& app);

}  // namespace nimbrel::app
