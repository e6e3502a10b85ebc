// Periodic picture loss indications: keeps keyframes coming from a camera.
#pragma once

#include <array>
#include <chrono>
#include <vector>

#include "rtc/interceptor.h"

namespace nimbrel::rtc {

// For every received stream whose feedback includes "nack pli": one PLI as
// soon as it is bound, then one every `interval` while it stays bound.
class PliGenerator : public Interceptor {
 public:
  PliGenerator(const InterceptorEnv& env, std::chrono::milliseconds interval);

  void bindRemoteStream(const StreamInfo& stream, TimePoint now) override;
  void unbindRemoteStream(uint32_t ssrc) override;
  void tick(TimePoint now) override;

 private:
  struct Stream {
    uint32_t ssrc = 0;
    TimePoint next;
  };
  void send(uint32_t ssrc);

  InterceptorEnv env_;
  std::chrono::milliseconds interval_;
  std::vector<Stream> streams_;
  std::array<uint8_t, 16> buffer_{};
};

}  // namespace nimbrel::rtc
