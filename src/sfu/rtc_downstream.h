// One subscription on our WebRTC stack: a sending peer connection that
// carries a camera's hub track to one subscriber. The subscriber's feedback
// ends in the connection's interceptors (retransmissions, reports); its key
// frame requests are not passed on to the phone, which the hub asks for key
// frames on its own.
#pragma once

#include <memory>

#include "rtc/peer_connection.h"
#include "rtc/settings.h"
#include "rtc/track.h"
#include "sfu/media.h"

namespace nimbrel::sfu {

class RtcDownstream : public DownstreamMedia {
 public:
  explicit RtcDownstream(std::shared_ptr<rtc::PeerConnection> pc);
  ~RtcDownstream() override;

  // Makes the offer with every candidate (the hub's side of negotiate).
  boost::asio::awaitable<Result<std::string>> offer() override;
  Result<> acceptAnswer(const std::string& sdp) override;
  // Idempotent.
  void close() override;

 private:
  const std::shared_ptr<rtc::PeerConnection> pc_;
};

// A sending connection for `hub` with the default codecs and interceptors.
// "la cámara todavía no tiene video" without a hub track.
Result<std::unique_ptr<DownstreamMedia>> newDownstream(const rtc::Settings& settings,
                                                       std::shared_ptr<rtc::LocalTrack> hub);

}  // namespace nimbrel::sfu
