/*
 * Keeps the raised flag and the queued callbacks under one mutex. raise() sets the flag once,
 * wakes the waiters and runs the callbacks outside the lock; onRaise() either queues a callback or
 * runs it at once.
 */
#include "base/signal.h"

namespace nimbrel {

bool Signal::raise() {
  std::vector<std::function<void()>> callbacks;
  {
    std::lock_guard lock(mu_);
    if (raised_) return false;
    raised_ = true;
    // The callbacks are taken out under the lock, so they may call raise() or onRaise() without a
    // deadlock.
    callbacks.swap(callbacks_);
  }
  cv_.notify_all();
  for (auto& fn : callbacks) fn();
  return true;
}

bool Signal::raised() const {
  std::lock_guard lock(mu_);
  return raised_;
}

void Signal::wait() const {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return raised_; });
}

bool Signal::waitFor(std::chrono::steady_clock::duration timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [this] { return raised_; });
}

// The check and the push share the lock with raise(), so each callback runs exactly once: it is
// either queued before the swap or run here.
void Signal::onRaise(std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    if (!raised_) {
      callbacks_.push_back(std::move(fn));
      return;
    }
  }
  fn();
}

}  // namespace nimbrel
