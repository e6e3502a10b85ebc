// One subscription on our WebRTC stack: a sending peer connection that
// carries a camera's hub track to one subscriber, and the task that drains
// the feedback it sends back.
#pragma once

#include <memory>
#include <thread>

#include "base/signal.h"
#include "rtc/peer_connection.h"
#include "rtc/settings.h"
#include "rtc/track.h"
#include "sfu/media.h"

namespace nimbrel::sfu {

class RtcDownstream : public DownstreamMedia {
 public:
  RtcDownstream(std::shared_ptr<rtc::PeerConnection> pc, std::shared_ptr<rtc::RtpSender> sender);
  ~RtcDownstream() override;

  // Makes the offer with every candidate (the hub's side of negotiate).
  boost::asio::awaitable<Result<std::string>> offer() override;
  Result<> acceptAnswer(const std::string& sdp) override;
  // Idempotent; returns once the feedback task has ended.
  void close() override;

 private:
  const std::shared_ptr<rtc::PeerConnection> pc_;
  const std::shared_ptr<rtc::RtpSender> sender_;
  std::thread drain_;
  Once closeOnce_;
};

// Reads and discards the RTCP arriving for `sender` until its connection is
// closed; the interceptors act on it as it passes. Keyframe requests from
// subscribers are not passed on to the phone.
void drainRTCP(const std::shared_ptr<rtc::RtpSender>& sender);

// A sending connection for `hub` with the default codecs and interceptors,
// its feedback task already running. "la cámara todavía no tiene video"
// without a hub track.
Result<std::unique_ptr<DownstreamMedia>> newDownstream(const rtc::Settings& settings,
                                                       std::shared_ptr<rtc::LocalTrack> hub);

}  // namespace nimbrel::sfu
