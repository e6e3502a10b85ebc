// The interceptor chain: small RTCP behaviours (NACK, reports, TWCC
// feedback, periodic PLI) that watch a connection's RTP and RTCP and emit
// RTCP or retransmissions of their own.
//
// A registry (a list of factories) is built once and handed to a peer
// connection, which builds its own chain from it. The chain is not
// thread-safe; its connection makes one call at a time, under its chainMu,
// from several threads: the receive hooks, binds and tick from the network
// thread, onRtpSent from whichever thread writes the connection's local
// track (the network thread too when the hub forwards a camera), writeRtcp
// from the thread of the application that writes. Every call carries the
// current time, so the behaviours need no clock of their own.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "base/error.h"
#include "rtc/rtcp.h"
#include "rtc/rtp.h"

namespace nimbrel::rtc {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;

// How often the connection should call InterceptorChain::tick.
constexpr std::chrono::milliseconds kInterceptorTickInterval{20};

// What was negotiated for one bound stream (received or sent): its SSRCs,
// payload types, clock rate, RTCP feedback and the transport-cc extension id.
struct StreamInfo {
  uint32_t ssrc = 0;
  uint32_t rtxSsrc = 0;  // 0 without RTX
  uint8_t payloadType = 0;
  uint8_t rtxPayloadType = 0;  // 0 without RTX
  uint32_t clockRate = 90000;
  std::vector<RtcpFeedback> feedback;
  uint8_t transportCcExtensionId = 0;  // 0 when not negotiated

  bool hasFeedback(std::string_view type, std::string_view parameter = {}) const;
  bool hasRtx() const { return rtxSsrc != 0 && rtxPayloadType != 0; }
};

// Where interceptors send RTCP. The connection's implementation protects it
// with SRTCP and sends it; failures are its own business.
class RtcpSink {
 public:
  virtual ~RtcpSink() = default;
  virtual void sendRtcp(std::span<const uint8_t> compound) = 0;
};

// Where the NACK responder sends retransmissions: finished RTP packets
// (already RTX-wrapped when the stream has RTX) that go straight to SRTP and
// the network, not through the chain again.
class RtpResendSink {
 public:
  virtual ~RtpResendSink() = default;
  virtual void resendRtp(std::span<const uint8_t> packet) = 0;
};

// What each interceptor of a connection is built with. The sinks outlive the
// chain. `rtcpSsrc` is the sender SSRC the connection's own RTCP carries.
struct InterceptorEnv {
  RtcpSink* rtcp = nullptr;
  RtpResendSink* resend = nullptr;
  uint32_t rtcpSsrc = 1;
};

// One behaviour. Every hook has an empty default; one runs at a time (see
// above) and must not block or allocate per packet: the hooks of the
// network thread hold up every connection's packets while they run.
class Interceptor {
 public:
  virtual ~Interceptor() = default;

  // A received stream became known (SDP or first packets) / went away.
  virtual void bindRemoteStream(const StreamInfo& stream, TimePoint now) {
    (void)stream, (void)now;
  }
  virtual void unbindRemoteStream(uint32_t ssrc) { (void)ssrc; }
  // A stream this connection sends was bound / went away.
  virtual void bindLocalStream(const StreamInfo& stream, TimePoint now) { (void)stream, (void)now; }
  virtual void unbindLocalStream(uint32_t ssrc) { (void)ssrc; }

  // Every received RTP packet after SRTP and RTX unwrap. `repaired` is true
  // for a retransmission unwrapped from RTX. RTX packets that carry no
  // original (padding-only bandwidth probes) are passed as they are, with
  // the RTX SSRC, so transport-wide feedback counts them too.
  virtual void onRtpReceived(const ConstRtpView& packet, TimePoint arrival, bool repaired) {
    (void)packet, (void)arrival, (void)repaired;
  }
  // Every RTP packet sent, after the connection's rewrite, before SRTP
  // (retransmissions from RtpResendSink excluded).
  virtual void onRtpSent(const ConstRtpView& packet, TimePoint now) { (void)packet, (void)now; }
  // Every packet of every received (and decrypted) compound RTCP packet.
  virtual void onRtcpReceived(const RtcpMessage& message, TimePoint now) {
    (void)message, (void)now;
  }
  // Every packet of RTCP the application writes, before it is sent.
  virtual void onRtcpWritten(const RtcpMessage& message, TimePoint now) {
    (void)message, (void)now;
  }
  // Periodic: about every kInterceptorTickInterval.
  virtual void tick(TimePoint now) { (void)now; }
};

using InterceptorFactory = std::function<std::unique_ptr<Interceptor>(const InterceptorEnv&)>;

// A connection's interceptors, in registration order.
class InterceptorChain {
 public:
  InterceptorChain(const InterceptorEnv& env, std::vector<std::unique_ptr<Interceptor>> items);

  void bindRemoteStream(const StreamInfo& stream, TimePoint now);
  void unbindRemoteStream(uint32_t ssrc);
  void bindLocalStream(const StreamInfo& stream, TimePoint now);
  void unbindLocalStream(uint32_t ssrc);
  void onRtpReceived(const ConstRtpView& packet, TimePoint arrival, bool repaired = false);
  void onRtpSent(const ConstRtpView& packet, TimePoint now);
  // Parses the compound packet and hands every packet to the interceptors;
  // a malformed tail is ignored after the packets read before it.
  void onRtcpReceived(std::span<const uint8_t> compound, TimePoint now);
  // RTCP from the application: checked, shown to the interceptors, then sent
  // through the RtcpSink. An error when it is not well-formed RTCP.
  Result<> writeRtcp(std::span<const uint8_t> compound, TimePoint now);
  void tick(TimePoint now);

  size_t size() const { return items_.size(); }

 private:
  InterceptorEnv env_;
  std::vector<std::unique_ptr<Interceptor>> items_;
};

// The recipe a connection builds its chain from; cheap to copy.
class InterceptorRegistry {
 public:
  void add(InterceptorFactory factory) { factories_.push_back(std::move(factory)); }
  std::unique_ptr<InterceptorChain> build(const InterceptorEnv& env) const;
  size_t size() const { return factories_.size(); }

 private:
  std::vector<InterceptorFactory> factories_;
};

}  // namespace nimbrel::rtc
