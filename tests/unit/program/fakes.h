// Test stand-ins for the program output's edges: a camera source whose
// packets the test pushes, and a sink that records what reaches it.
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "program/source.h"

namespace nimbrel::program::testing {

// Slots are live only through setLive. Each tap gets a fresh id, and all taps on a slot share one
// done signal, made on the first tap and dropped by leave so that a later tap gets a new one.
class FakeSource : public Source {
 public:
  std::vector<std::string> liveSlots() override {
    std::lock_guard lock(mu_);
    return live_;
  }

  Result<SourceTap> tap(const std::string& slot, PacketListener listener) override {
    std::lock_guard lock(mu_);
    if (std::find(live_.begin(), live_.end(), slot) == live_.end()) {
      return Error("esa cámara no está transmitiendo");
    }
    const int id = ++nextTap_;
    taps_[id] = {slot, std::move(listener)};
    auto done = done_[slot];
    if (!done) done = done_[slot] = makeSignal();
    // The remover captures this, so a SourceTap must not outlive the FakeSource; removed_ counts
    // only the first removal of an id.
    return SourceTap{mime_, 90000,
                     [this, id] {
                       std::lock_guard lock(mu_);
                       if (taps_.erase(id)) ++removed_;
                     },
                     done};
  }

  void requestKeyframe(const std::string& slot) override {
    std::lock_guard lock(mu_);
    keyRequests_.push_back(slot);
  }

  void setLive(std::vector<std::string> live) {
    std::lock_guard lock(mu_);
    live_ = std::move(live);
  }
  void setMime(std::string mime) {
    std::lock_guard lock(mu_);
    mime_ = std::move(mime);
  }
  // Hands a packet to every tap on the slot, as the hub's packet thread does.
  void send(const std::string& slot, std::span<const uint8_t> packet) {
    // Listeners are copied under the lock and called after it is released, so a listener may tap,
    // remove or query the source without deadlocking on the non-recursive mutex.
    std::vector<PacketListener> ls;
    {
      std::lock_guard lock(mu_);
      for (auto& [id, t] : taps_) {
        if (t.first == slot) ls.push_back(t.second);
      }
    }
    for (auto& l : ls) l(packet);
  }
  // The camera of the slot leaves: its taps' done signal is raised.
  void leave(const std::string& slot) {
    SignalPtr done;
    {
      std::lock_guard lock(mu_);
      std::erase(live_, slot);
      done = done_[slot];
      done_.erase(slot);
    }
    // Raised outside the lock for the same reason; a slot that was never tapped has no signal and
    // raises nothing.
    if (done) done->raise();
  }
  int taps(const std::string& slot) {
    std::lock_guard lock(mu_);
    int n = 0;
    for (auto& [id, t] : taps_) n += t.first == slot;
    return n;
  }
  int removed() {
    std::lock_guard lock(mu_);
    return removed_;
  }
  std::vector<std::string> keyRequests() {
    std::lock_guard lock(mu_);
    return keyRequests_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> live_;
  std::string mime_ = "video/VP8";
  std::map<int, std::pair<std::string, PacketListener>> taps_;
  std::map<std::string, SignalPtr> done_;
  int nextTap_ = 0;
  int removed_ = 0;
  std::vector<std::string> keyRequests_;
};

// Accepts only 1280 by 720 frames of kFrameBytes bytes; the size check comes before refuse, and
// only accepted frames are counted.
class FakeSink : public Sink {
 public:
  bool active() override { return hasConsumer.load(); }
  Result<> writeBGRA(int width, int height, std::span<const uint8_t> frame) override {
    if (width != 1280 || height != 720 || frame.size() != kFrameBytes) {
      return Error("tamaño inesperado");
    }
    if (refuse.load()) return Error("la cámara virtual todavía no está en uso");
    ++frames;
    return ok();
  }
  // Atomics because the program's thread writes frames while the test thread flips these flags and
  // reads the count.
  std::atomic<bool> hasConsumer{true};
  std::atomic<bool> refuse{false};
  std::atomic<int> frames{0};
};

}  // namespace nimbrel::program::testing
