// Transport-wide congestion-control feedback on the receiving side
// (draft-holmer-rmcat-transport-wide-cc-extensions-01): records the arrival
// of every packet carrying a transport-wide sequence number and reports them
// to the sender, which drives its bandwidth estimate with it.
#pragma once

#include <array>
#include <chrono>
#include <vector>

#include "rtc/interceptor.h"

namespace nimbrel::rtc {

struct TwccConfig {
  std::chrono::milliseconds interval{100};
  // Arrivals kept before they are reported; a power of two.
  size_t window = 4096;
  // Packets per feedback packet (keeps each under kMaxRtcpPacketSize).
  size_t maxPerFeedback = 400;
};

// Active once a received stream negotiated "transport-cc" with the
// extension. Every interval it reports the packets from the first one not
// yet reported to the newest one received; packets arriving after their
// sequence number was reported are left out.
class TwccFeedbackGenerator : public Interceptor {
 public:
  TwccFeedbackGenerator(const InterceptorEnv& env, TwccConfig config = {});

  void bindRemoteStream(const StreamInfo& stream, TimePoint now) override;
  void onRtpReceived(const ConstRtpView& packet, TimePoint arrival, bool repaired) override;
  void tick(TimePoint now) override;

 private:
  struct Arrival {
    int64_t seq = -1;  // extended transport sequence number, -1 when empty
    int64_t us = 0;    // arrival, microseconds of the steady clock
  };
  void sendFeedback();
  // Writes and sends one feedback for `count` packets from `base`.
  void sendOne(int64_t base, size_t count);

  InterceptorEnv env_;
  TwccConfig config_;
  uint8_t extensionId_ = 0;
  uint32_t mediaSsrc_ = 0;
  SequenceUnwrapper unwrapper_;
  bool started_ = false;
  int64_t nextBase_ = 0;  // first sequence number not yet reported
  int64_t highest_ = 0;
  uint8_t feedbackCount_ = 0;
  std::optional<TimePoint> lastSent_;
  std::vector<Arrival> arrivals_;
  std::vector<TwccPacket> packets_;
  std::array<uint8_t, kMaxRtcpPacketSize> buffer_{};
};

}  // namespace nimbrel::rtc
