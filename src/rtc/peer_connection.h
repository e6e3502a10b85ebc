// A WebRTC peer connection with one video section (BUNDLE, rtcp-mux):
// ICE (libnice), DTLS-SRTP, and the interceptor chain. The hub is the
// offerer; answer mode exists for peers of our own (tests and tools).
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>

#include "base/error.h"
#include "base/signal.h"
#include "rtc/codecs.h"
#include "rtc/interceptor.h"
#include "rtc/settings.h"
#include "rtc/track.h"

namespace nimbrel::rtc {

// Counters of one connection's receive path.
struct ConnectionStats {
  uint64_t rtpReceived = 0;     // media packets delivered (repaired ones included)
  uint64_t rtpRepaired = 0;     // of those, recovered through RTX
  uint64_t srtpFailures = 0;    // packets that failed SRTP/SRTCP checks
  uint64_t droppedForTest = 0;  // Settings::dropIncomingMedia
};

enum class ConnectionState { New, Connecting, Connected, Disconnected, Failed, Closed };
const char* connectionStateName(ConnectionState s);

class PeerConnection {
 public:
  // Never waits for DNS: the connection uses the STUN server whose address
  // is known now (see StunServers).
  static Result<std::shared_ptr<PeerConnection>> make(Settings settings, CodecSet codecs,
                                                      InterceptorRegistry interceptors);
  ~PeerConnection();  // closes
  PeerConnection(const PeerConnection&) = delete;
  PeerConnection& operator=(const PeerConnection&) = delete;

  // A video section in which this side only receives.
  Result<> addRecvOnlyVideo();
  // A video section that sends `track` (and receives nothing). The RTCP the
  // receiver sends back is handled by the interceptors; with Keep it is also
  // queued for the sender's readRtcp(), which must then be read.
  Result<std::shared_ptr<RtpSender>> addTrack(std::shared_ptr<LocalTrack> track,
                                              SenderRtcp rtcp = SenderRtcp::Drop);

  // Offerer: SDP text without candidates; then setLocalDescription starts
  // gathering, gatheringComplete() is raised when it ends (or on close), and
  // localDescription() holds every candidate and end-of-candidates.
  Result<std::string> createOffer();
  Result<> setLocalDescription(const std::string& sdp);
  SignalPtr gatheringComplete();
  std::string localDescription();
  Result<> setRemoteAnswer(const std::string& sdp);

  // Answerer: the peer's offer, then createAnswer + setLocalDescription.
  Result<> setRemoteOffer(const std::string& sdp);
  Result<std::string> createAnswer();

  // Called once per incoming track, each on a thread of its own (a handler
  // set after a track arrived is called for it at once).
  void onTrack(std::function<void(std::shared_ptr<RemoteTrack>)> handler);
  ConnectionState state();
  // Called on the network thread; must not block.
  void onStateChange(std::function<void(ConnectionState)> handler);

  // Writes application RTCP (e.g. a keyframe request) through the
  // interceptors. Fails before the connection is up.
  Result<> writeRtcp(std::span<const uint8_t> compound);

  ConnectionStats stats();

  // Idempotent. Returns when no callback of this connection can still run
  // (except the caller's own, when called from one), track reads end with
  // "eof".
  void close();

  struct Impl;

 private:
  explicit PeerConnection(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace nimbrel::rtc
