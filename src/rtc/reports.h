// RTCP receiver and sender reports (RFC 3550 6.4), sent about every second.
#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <optional>
#include <vector>

#include "rtc/interceptor.h"

namespace nimbrel::rtc {

// NTP time (32.32 fixed point seconds since 1900) of a steady-clock instant.
using NtpClock = std::function<uint64_t(TimePoint)>;
// The default: the system clock, anchored to the steady clock once.
NtpClock systemNtpClock();

// The NTP form of a wall-clock time.
uint64_t toNtp(std::chrono::system_clock::time_point t);

struct ReportsConfig {
  std::chrono::milliseconds interval{1000};
  NtpClock ntp;  // empty: systemNtpClock()
};

// Reception statistics of one received stream (RFC 3550 appendix A.1, A.3,
// A.8) and the report block they give.
class ReceptionStats {
 public:
  ReceptionStats(uint32_t ssrc, uint32_t clockRate) : ssrc_(ssrc), clockRate_(clockRate) {}

  void onPacket(const ConstRtpView& packet, TimePoint arrival, bool repaired);
  void onSenderReport(const SenderInfo& info, TimePoint now);
  bool hasPackets() const { return started_; }
  uint32_t ssrc() const { return ssrc_; }
  // The report block for the interval since the previous call.
  ReportBlock report(TimePoint now);

 private:
  uint32_t ssrc_;
  uint32_t clockRate_;
  SequenceUnwrapper unwrapper_;
  bool started_ = false;
  int64_t baseSeq_ = 0;
  int64_t maxSeq_ = 0;
  int64_t received_ = 0;
  int64_t expectedPrior_ = 0;
  int64_t receivedPrior_ = 0;
  // Jitter in RTP units, scaled by 16 (A.8).
  bool haveTransit_ = false;
  int64_t lastTransit_ = 0;
  uint32_t jitterQ4_ = 0;
  std::optional<uint32_t> lastSr_;
  TimePoint lastSrArrival_;
};

// Every interval, one receiver report with a block per received stream that
// has had packets; LSR/DLSR from the sender reports received for them.
class ReceiverReports : public Interceptor {
 public:
  ReceiverReports(const InterceptorEnv& env, ReportsConfig config = {});

  void bindRemoteStream(const StreamInfo& stream, TimePoint now) override;
  void unbindRemoteStream(uint32_t ssrc) override;
  void onRtpReceived(const ConstRtpView& packet, TimePoint arrival, bool repaired) override;
  void onRtcpReceived(const RtcpMessage& message, TimePoint now) override;
  void tick(TimePoint now) override;

 private:
  InterceptorEnv env_;
  ReportsConfig config_;
  std::vector<ReceptionStats> streams_;
  std::optional<TimePoint> next_;
  std::array<ReportBlock, 31> blocks_{};
  std::array<uint8_t, kMaxRtcpPacketSize> buffer_{};
};

// Every interval, one sender report per sent stream that has sent packets:
// packet and payload-octet counts, and the RTP time matching the report's
// NTP time.
class SenderReports : public Interceptor {
 public:
  SenderReports(const InterceptorEnv& env, ReportsConfig config = {});

  void bindLocalStream(const StreamInfo& stream, TimePoint now) override;
  void unbindLocalStream(uint32_t ssrc) override;
  void onRtpSent(const ConstRtpView& packet, TimePoint now) override;
  void tick(TimePoint now) override;

 private:
  struct Stream {
    uint32_t ssrc = 0;
    uint32_t clockRate = 90000;
    uint32_t packets = 0;
    uint32_t octets = 0;
    bool sent = false;
    uint32_t lastRtpTime = 0;
    TimePoint lastSendTime;
  };
  InterceptorEnv env_;
  ReportsConfig config_;
  std::vector<Stream> streams_;
  std::optional<TimePoint> next_;
  std::array<uint8_t, kMaxRtcpPacketSize> buffer_{};
};

}  // namespace nimbrel::rtc
