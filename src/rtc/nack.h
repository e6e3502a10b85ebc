// Retransmission requests: the generator asks the sender of a received
// stream for the packets missing from it, the responder answers the
// requests for a stream this connection sends.
#pragma once

#include <array>
#include <chrono>
#include <vector>

#include "rtc/interceptor.h"

namespace nimbrel::rtc {

struct NackGeneratorConfig {
  // How long to wait for a requested packet before asking again.
  std::chrono::milliseconds retryInterval{100};
  // Requests per missing packet before giving up on it.
  int maxRetries = 10;
  // Packets tracked behind the newest one; older gaps are given up, and a
  // jump forward of more than this many packets starts afresh.
  size_t window = 512;
};

// For received streams negotiated with "nack": notes gaps in the sequence
// numbers and, on every tick, sends one generic NACK listing the missing
// packets that are due (never asked, or asked retryInterval ago).
class NackGenerator : public Interceptor {
 public:
  NackGenerator(const InterceptorEnv& env, NackGeneratorConfig config = {});

  void bindRemoteStream(const StreamInfo& stream, TimePoint now) override;
  void unbindRemoteStream(uint32_t ssrc) override;
  void onRtpReceived(const ConstRtpView& packet, TimePoint arrival, bool repaired) override;
  void tick(TimePoint now) override;

  // Missing packets of `ssrc` still being asked for.
  size_t missing(uint32_t ssrc) const;

 private:
  struct Missing {
    int64_t seq = -1;  // extended sequence number, -1 for a free slot
    int retries = 0;
    TimePoint lastAsked;
  };
  struct Stream {
    uint32_t ssrc = 0;
    SequenceUnwrapper unwrapper;
    bool started = false;
    int64_t highest = 0;
    std::vector<Missing> slots;  // indexed by extended sequence modulo window
  };
  Stream* find(uint32_t ssrc);
  void flush(Stream& stream, size_t count);

  InterceptorEnv env_;
  NackGeneratorConfig config_;
  std::vector<Stream> streams_;
  std::vector<uint16_t> due_;  // scratch list of sequence numbers to request
  std::array<uint8_t, kMaxRtcpPacketSize> buffer_{};
};

struct NackResponderConfig {
  // Sent packets kept per stream; a power of two no larger than 32768.
  size_t history = 1024;
};

// For sent streams negotiated with "nack": keeps copies of the last packets
// sent and resends those a received NACK asks for (RTX-wrapped when the
// stream has RTX); requests for packets it no longer holds are ignored.
class NackResponder : public Interceptor {
 public:
  NackResponder(const InterceptorEnv& env, NackResponderConfig config = {});

  void bindLocalStream(const StreamInfo& stream, TimePoint now) override;
  void unbindLocalStream(uint32_t ssrc) override;
  void onRtpSent(const ConstRtpView& packet, TimePoint now) override;
  void onRtcpReceived(const RtcpMessage& message, TimePoint now) override;

 private:
  struct Slot {
    bool used = false;
    uint16_t seq = 0;
    uint16_t size = 0;
  };
  struct Stream {
    StreamInfo info;
    uint16_t rtxSequence = 0;
    std::vector<Slot> slots;
    std::vector<uint8_t> data;  // history * kMaxRtpPacketSize bytes
  };
  Stream* find(uint32_t ssrc);
  void resend(Stream& stream, uint16_t seq);

  InterceptorEnv env_;
  size_t history_;
  std::vector<Stream> streams_;
  std::array<uint8_t, kMaxRtpPacketSize + kRtxOverhead> rtx_{};
};

}  // namespace nimbrel::rtc
