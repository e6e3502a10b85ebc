// Test doubles for the interceptor tests: sinks that keep what they get, and
// small packet makers.
#pragma once

#include <cstdint>
#include <vector>

#include "rtc/interceptor.h"

namespace nimbrel::rtc::testing {

class RecordingSink : public RtcpSink, public RtpResendSink {
 public:
  void sendRtcp(std::span<const uint8_t> compound) override {
    rtcp.emplace_back(compound.begin(), compound.end());
  }
  void resendRtp(std::span<const uint8_t> packet) override {
    resent.emplace_back(packet.begin(), packet.end());
  }
  InterceptorEnv env(uint32_t ssrc = 0xAAAA0001) { return InterceptorEnv{this, this, ssrc}; }

  // Every RTCP packet sent so far, parsed, in order.
  template <class T>
  std::vector<T> sent() const {
    std::vector<T> out;
    for (const auto& c : rtcp) {
      RtcpReader reader(c);
      while (auto m = reader.next())
        if (auto* v = std::get_if<T>(&*m)) out.push_back(*v);
    }
    return out;
  }

  std::vector<std::vector<uint8_t>> rtcp;
  std::vector<std::vector<uint8_t>> resent;
};

// An RTP packet with the given fields and `payloadSize` bytes of payload; a
// transport-wide sequence number in extension `twccId` when it is not 0.
inline std::vector<uint8_t> makeRtp(uint32_t ssrc, uint16_t seq, uint32_t ts = 0,
                                    size_t payloadSize = 100, uint8_t pt = 96, uint8_t twccId = 0,
                                    uint16_t twccSeq = 0) {
  std::vector<uint8_t> payload(payloadSize);
  for (size_t i = 0; i < payloadSize; ++i) payload[i] = uint8_t(seq + i);
  uint8_t tw[2] = {uint8_t(twccSeq >> 8), uint8_t(twccSeq)};
  RtpExtension ext{twccId, tw};
  std::vector<uint8_t> out(kMaxRtpPacketSize);
  RtpHeader h;
  h.payloadType = pt;
  h.sequence = seq;
  h.timestamp = ts;
  h.ssrc = ssrc;
  size_t n =
      buildRtp(out, h, twccId ? std::span(&ext, 1) : std::span<const RtpExtension>(), payload);
  out.resize(n);
  return out;
}

inline ConstRtpView view(const std::vector<uint8_t>& bytes) {
  return *ConstRtpView::parse(bytes);
}

inline StreamInfo videoStream(uint32_t ssrc, std::vector<RtcpFeedback> feedback,
                              uint8_t twccId = 0) {
  StreamInfo s;
  s.ssrc = ssrc;
  s.payloadType = 96;
  s.clockRate = 90000;
  s.feedback = std::move(feedback);
  s.transportCcExtensionId = twccId;
  return s;
}

}  // namespace nimbrel::rtc::testing
