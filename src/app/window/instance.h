// The single-instance rule: the first copy holds a lock file and listens on a
// local socket beside it, in a directory only the user can open; a later
// launch finds the lock taken, hands its arguments and working directory to
// the socket and ends. The lock is an flock(2) lock, so a crashed copy leaves
// nothing that stops the next one: its socket file is removed and made anew.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/window/window.h"
#include "base/error.h"

class QByteArray;
class QLocalServer;

namespace nimbrel::window {

// The directory for the lock and the socket: $XDG_RUNTIME_DIR when it is a
// directory of this user's that nobody else can open, else
// "<$TMPDIR or /tmp>/nimbrel-<uid>", made with mode 0700 when missing.
// Errors when that directory exists but is not a directory, belongs to
// another user or cannot be made private.
Result<std::string> instanceDir();

// Checks (and with `create`, makes) a directory that only this user can open.
Result<> checkPrivateDir(const std::string& path, bool create);

class InstanceLock {
 public:
  // Takes the lock for `id` in `dir`. primary() tells whether this copy got
  // it; a secondary holds nothing. Errors: the lock file cannot be opened.
  static Result<InstanceLock> acquire(const std::string& dir, const std::string& id);

  InstanceLock(InstanceLock&&) noexcept;
  InstanceLock& operator=(InstanceLock&&) noexcept;
  ~InstanceLock();

  bool primary() const { return fd_ >= 0; }
  const std::string& socketPath() const { return socketPath_; }

 private:
  InstanceLock(int fd, std::string socketPath) : fd_(fd), socketPath_(std::move(socketPath)) {}
  int fd_ = -1;
  std::string socketPath_;
};

// One line of JSON: {"args": [...], "cwd": "..."}.
QByteArray encodeLaunch(const SecondLaunch& launch);
std::optional<SecondLaunch> decodeLaunch(const QByteArray& line);

// The primary's listener. Needs a QCoreApplication; calls `onLaunch` on the
// application's thread for every hand-over that arrives.
class InstanceServer {
 public:
  InstanceServer();
  ~InstanceServer();
  // Removes a stale socket file and listens. Errors: the listen failed.
  Result<> listen(const std::string& socketPath, std::function<void(SecondLaunch)> onLaunch);

 private:
  std::unique_ptr<QLocalServer> server_;
  std::function<void(SecondLaunch)> onLaunch_;
};

// The secondary's hand-over: connects (retrying while the primary is still
// coming up), sends `launch` and waits for the acknowledgement, all within
// `timeout`. Needs a QCoreApplication.
Result<> handOff(const std::string& socketPath, const SecondLaunch& launch,
                 std::chrono::milliseconds timeout);

}  // namespace nimbrel::window
