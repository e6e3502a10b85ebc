#include "sfu/rtc_downstream.h"

#include <array>

#include "rtc/codecs.h"
#include "rtc/default_interceptors.h"
#include "sfu/offer.h"

namespace nimbrel::sfu {

void drainRTCP(const std::shared_ptr<rtc::RtpSender>& sender) {
  std::array<uint8_t, 1500> buf;
  while (sender->readRtcp(buf)) {
  }
}

Result<std::unique_ptr<DownstreamMedia>> newDownstream(const rtc::Settings& settings,
                                                       std::shared_ptr<rtc::LocalTrack> hub) {
  if (!hub) return Error("la cámara todavía no tiene video", "no-video");
  auto pc = rtc::PeerConnection::make(settings, rtc::defaultCodecs(), rtc::defaultInterceptors());
  if (!pc) return std::move(pc).error();
  auto sender = (*pc)->addTrack(std::move(hub));
  if (!sender) {
    (*pc)->close();
    return std::move(sender).error();
  }
  return std::unique_ptr<DownstreamMedia>(std::make_unique<RtcDownstream>(*pc, *sender));
}

RtcDownstream::RtcDownstream(std::shared_ptr<rtc::PeerConnection> pc,
                             std::shared_ptr<rtc::RtpSender> sender)
    : pc_(std::move(pc)), sender_(std::move(sender)), drain_([s = sender_] { drainRTCP(s); }) {}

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
  if (!closeOnce_.claim()) return;
  pc_->close();  // ends the sender's reads
  if (drain_.joinable()) drain_.join();
}

}  // namespace nimbrel::sfu
