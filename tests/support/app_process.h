// The real app binary as a child process for integration tests: headless,
// its own loopback ports and data directory, the fake tunnel client (so that
// join links exist), every line it logs collected.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/process.h"

namespace nimbrel::test {

struct AppOptions {
  std::filesystem::path dir;  // data directory and the fake tunnel client's files
  std::string stun;           // NIMBREL_STUN
  std::vector<std::pair<std::string, std::string>> env;
  // Runs the app through this program and arguments (e.g. a wrapper that
  // changes its view of the system); the app's path and arguments follow.
  std::vector<std::string> wrapper;
};

class AppProcess {
 public:
  using Duration = std::chrono::milliseconds;

  // Starts the app and waits until /api/status reports a tunnel.
  static std::unique_ptr<AppProcess> start(const AppOptions& options);
  ~AppProcess();

  std::string localAddress() const { return "127.0.0.1:" + std::to_string(localPort_); }
  std::string phoneAddress() const { return "127.0.0.1:" + std::to_string(phonePort_); }

  // Waits until a logged line (from line `from` on) contains `text`; the
  // index of that line.
  std::optional<size_t> waitForLine(const std::string& text, size_t from = 0,
                                    Duration limit = Duration(15000));
  size_t lineCount();
  std::string log();

  // Sends `sig` and waits at most `limit` for the exit; nothing when it did
  // not end in time (it is then killed).
  std::optional<ExitStatus> stop(int sig, Duration limit);
  std::optional<ExitStatus> exited() { return proc_->exitStatus(); }
  pid_t pid() const { return proc_->pid(); }

 private:
  AppProcess() = default;
  std::unique_ptr<Process> proc_;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  int localPort_ = 0, phonePort_ = 0;
};

}  // namespace nimbrel::test
