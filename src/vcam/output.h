// The virtual-camera output: the program output's sink, on top of the
// platform's senders. Without a consumer it is not active, and the program
// output then decodes nothing.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "base/error.h"
#include "vcam/sender.h"

namespace nimbrel::vcam {

struct OutputStatus {
  bool receiver = false;
  uint64_t frames = 0;   // frames delivered to a consumer
  uint64_t dropped = 0;  // frames a consumer was there for but no buffer was free
};

class Output {
 public:
  // With this platform's sender.
  static std::shared_ptr<Output> make();
  explicit Output(std::unique_ptr<Sender> sender);

  // The platform's virtual camera can be used (a consumer may come).
  bool ready();
  bool active();
  // One frame, valid only during the call; "la cámara virtual todavía no
  // está en uso" while nobody consumes it. Calls take turns.
  Result<> writeBGRA(int width, int height, std::span<const uint8_t> frame);
  OutputStatus status();
  void close();

 private:
  std::unique_ptr<Sender> sender_;
  MfSender mf_;
  std::atomic<uint64_t> frames_{0};
  std::atomic<uint64_t> dropped_{0};
  std::mutex mu_;              // serialises writeBGRA
  std::vector<uint8_t> rgba_;  // a sender's conversion space; unused by these senders
};

}  // namespace nimbrel::vcam
