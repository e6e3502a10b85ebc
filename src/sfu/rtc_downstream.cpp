/*
 * Builds one subscriber's sending peer connection around a camera's hub track and wraps it as
 * DownstreamMedia. The offer, answer and close calls pass straight to that connection, and
 * destruction closes it.
 */
#include "sfu/rtc_downstream.h"

#include <array>

#include "rtc/codecs.h"
#include "rtc/default_interceptors.h"
#include "sfu/offer.h"

namespace nimbrel::sfu {

Result<std::unique_ptr<DownstreamMedia>> newDownstream(const rtc::Settings& settings,
                                                       std::shared_ptr<rtc::LocalTrack> hub) {
  if (!hub) return Error("la cámara todavía no tiene video", "no-video");
  auto pc = rtc::PeerConnection::make(settings, rtc::defaultCodecs(), rtc::defaultInterceptors());
  if (!pc) return std::move(pc).error();
  // A failed addTrack closes the connection made just above before returning, so no half-built
  // connection stays open.
  if (auto sender = (*pc)->addTrack(std::move(hub)); !sender) {
    (*pc)->close();
    return std::move(sender).error();
  }
  return std::unique_ptr<DownstreamMedia>(std::make_unique<RtcDownstream>(*pc));
}

RtcDownstream::RtcDownstream(std::shared_ptr<rtc::PeerConnection> pc) : pc_(std::move(pc)) {}

RtcDownstream::~RtcDownstream() {
  close();
}

boost::asio::awaitable<Result<std::string>> RtcDownstream::offer() {
  co_return co_await offerWithCandidates(pc_);
}

Result<> RtcDownstream::acceptAnswer(const std::string& sdp) {
  return pc_->setRemoteAnswer(sdp);
}

void RtcDownstream::close() {
  pc_->close();
}

}  // namespace nimbrel::sfu
