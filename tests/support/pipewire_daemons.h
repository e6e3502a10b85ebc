// A private PipeWire for tests: the daemon and its session manager run
// under runtime and configuration directories of their own (no D-Bus
// session, nothing of the machine's session touched), and can be killed and
// started again.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/process.h"

namespace nimbrel::test {

class PipeWireDaemons {
 public:
  using Env = std::vector<std::pair<std::string, std::string>>;

  explicit PipeWireDaemons(std::filesystem::path dir);
  ~PipeWireDaemons() { stop(); }

  // Starts pipewire, then wireplumber, and waits until the session manager
  // has joined; false (with a test failure) when either does not come up.
  bool start();
  // Kills both at once, as a crash would, and reaps them.
  void stop();

  // The variables that point a client at this daemon.
  const Env& env() const { return env_; }
  // The objects as "pw-dump" prints them (a JSON array), empty on failure.
  std::string dump() const;

 private:
  std::filesystem::path dir_;
  Env env_;
  std::unique_ptr<Process> pipewire_, wireplumber_;
};

// Runs `path` with `args` and `env`, returning its standard output.
std::string captureOutput(const std::string& path, const std::vector<std::string>& args,
                          const PipeWireDaemons::Env& env);

}  // namespace nimbrel::test
