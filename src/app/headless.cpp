/*
 * Runs the App without a window: startup, the panel's address on standard output, then sigwait for
 * SIGINT or SIGTERM, which can receive them only because blockStopSignals blocked both before any
 * thread existed.
 */
#include "app/headless.h"

#include <csignal>
#include <cstdio>

namespace nimbrel::app {

namespace {

sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

void blockStopSignals() {
  sigset_t set = stopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

int runHeadless(App& app) {
  app.startup();
  StatusView status = app.status();
  if (!status.error.empty()) {
    std::fprintf(stderr, "%s\n", status.error.c_str());
    app.shutdown();
    return 1;
  }
  std::printf("Nimbrel WebRTC %s sin ventana. Panel de control: %s\n", status.version.c_str(),
              status.servers.panelURL.c_str());
  std::fflush(stdout);

  sigset_t set = stopSignals();
  int sig = 0;
  // sigwait returns nonzero on failure; the loop retries until a stop signal is actually taken.
  while (sigwait(&set, &sig) != 0) {
  }
  app.shutdown();
  return 0;
}

}  // namespace nimbrel::app
