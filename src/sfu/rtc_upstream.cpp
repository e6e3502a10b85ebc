/*
 * Builds and runs a camera's receiving side. newUpstream makes the peer connection and registers a
 * track handler that holds only a weak pointer. When the phone's track arrives, onTrack makes the
 * hub track that subscriptions send, reports videoReady and runs pump. pump forwards each RTP
 * packet to the hub track and the taps until the track ends, then closes the upstream. mu_ guards
 * the tracks, the closed flag and a copy-on-write tap list, so forwarding reads the list under a
 * brief lock and calls listeners outside it.
 */
#include "sfu/rtc_upstream.h"

#include <array>

#include "base/log.h"
#include "rtc/codecs.h"
#include "rtc/default_interceptors.h"
#include "rtc/rtcp.h"
#include "rtc/rtp.h"
#include "rtc/stun_servers.h"
#include "sfu/offer.h"
#include "sfu/rtc_downstream.h"

namespace nimbrel::sfu {

namespace {

constexpr const char* kNoVideo = "la cámara todavía no tiene video";

CodecInfo codecInfo(const rtc::CodecParameters& p) {
  CodecInfo c;
  c.mimeType = p.capability.mimeType;
  c.clockRate = p.capability.clockRate;
  c.channels = p.capability.channels;
  c.sdpFmtpLine = p.capability.sdpFmtpLine;
  for (const auto& fb : p.capability.rtcpFeedback) {
    // Each feedback entry becomes "type parameter", or the type alone when the parameter is empty,
    // e.g. "nack pli" or "nack".
    c.rtcpFeedback.push_back(fb.parameter.empty() ? fb.type : fb.type + " " + fb.parameter);
  }
  c.payloadType = p.payloadType;
  return c;
}

}  // namespace

Result<std::shared_ptr<RtcUpstream>> newUpstream(const rtc::Settings& settings,
                                                 UpstreamEvents events) {
  rtc::CodecSet codecs = rtc::defaultCodecs();
  rtc::InterceptorRegistry interceptors = rtc::defaultInterceptors();
  // Only the camera's connection adds the PLI generator; subscriptions use the plain defaults.
  interceptors.add(rtc::pliGenerator());
  auto pc = rtc::PeerConnection::make(settings, std::move(codecs), std::move(interceptors));
  if (!pc) return std::move(pc).error();
  if (auto r = (*pc)->addRecvOnlyVideo(); !r) {
    (*pc)->close();
    return std::move(r).error();
  }
  auto up = std::make_shared<RtcUpstream>(*pc, std::move(events), settings);
  // The handler holds a weak pointer so the connection's callback does not keep the upstream
  // alive; a track arriving after the upstream is gone is dropped.
  std::weak_ptr<RtcUpstream> weak = up;
  (*pc)->onTrack([weak](std::shared_ptr<rtc::RemoteTrack> remote) {
    // Held for the whole pump: the upstream outlives its own packet task.
    if (auto self = weak.lock()) self->onTrack(std::move(remote));
  });
  return up;
}

MediaFactory rtcMediaFactory(rtc::Settings settings) {
  // The first phone should not find the STUN names still unresolved.
  rtc::StunServers::get().prefetch(settings.stunUrls);
  // Resolves each TURN server's address ahead of time, like the STUN prefetch above; an unparsable
  // URL is only logged and skipped.
  for (const auto& url : settings.turn.urls) {
    auto turn = rtc::parseTurnUrl(url);
    if (turn)
      (void)rtc::StunServers::get().address(turn->stunUrl());
    else
      logf("[rtc] servidor TURN omitido: %s", turn.error().message().c_str());
  }
  if (!settings.turn.urls.empty() && settings.turn.username.empty()) {
    logf("[rtc] servidor TURN sin usuario (NIMBREL_TURN_USER): el servidor rechazará la reserva");
  }
  return [settings](const std::string&,
                    UpstreamEvents events) -> Result<std::shared_ptr<UpstreamMedia>> {
    auto up = newUpstream(settings, std::move(events));
    if (!up) return std::move(up).error();
    return std::shared_ptr<UpstreamMedia>(std::move(*up));
  };
}

RtcUpstream::RtcUpstream(std::shared_ptr<rtc::PeerConnection> pc, UpstreamEvents events,
                         rtc::Settings settings)
    : pc_(std::move(pc)), events_(std::move(events)), settings_(std::move(settings)) {}

RtcUpstream::~RtcUpstream() {
  close();
}

boost::asio::awaitable<Result<std::string>> RtcUpstream::offer() {
  co_return co_await offerWithCandidates(pc_);
}

Result<> RtcUpstream::acceptAnswer(const std::string& sdp) {
  return pc_->setRemoteAnswer(sdp);
}

void RtcUpstream::onTrack(std::shared_ptr<rtc::RemoteTrack> remote) {
  const rtc::CodecParameters& params = remote->codec();
  auto hub = rtc::LocalTrack::make(params.capability, remote->id(), remote->streamId());
  if (!hub) {
    if (events_.hubTrackFailed) events_.hubTrackFailed(hub.error());
    return;
  }
  {
    std::lock_guard lock(mu_);
    // A track arriving after close is dropped: the hub track is not published, and neither
    // videoReady nor the pump runs.
    if (closed_) return;
    hub_ = *hub;
    remote_ = remote;
  }
  if (events_.videoReady) events_.videoReady();
  pump(remote, *hub);
}

void RtcUpstream::pump(const std::shared_ptr<rtc::RemoteTrack>& remote,
                       const std::shared_ptr<rtc::LocalTrack>& hub) {
  // Whichever way pump returns, this closes the upstream, so the end of the phone's track raises
  // the taps' done signals and closes the connection.
  struct CloseAtEnd {
    RtcUpstream* up;
    ~CloseAtEnd() { up->close(); }
  } closeAtEnd{this};

  auto forward = [this, hub = hub.get()](std::span<const uint8_t> packet) {
    (void)hub->writeRtp(packet);  // a subscriber's failure is its own business
    std::shared_ptr<const TapList> taps;
    {
      std::lock_guard lock(mu_);
      // Only the shared pointer is copied under the lock and the taps run outside it; a tap added
      // or removed meanwhile takes effect from the next packet.
      taps = taps_;
    }
    if (taps) {
      for (const auto& t : *taps) t->fn(packet);
    }
  };
  // Each packet is forwarded where the stack receives it, on its network
  // thread: handing every packet over to this thread would cost two thread
  // switches per packet, more than the forwarding itself. This thread then
  // only waits for the end of the track; the loop still forwards whatever
  // the track queues for reading.
  remote->handleInline(forward);
  std::array<uint8_t, rtc::kMaxRtpPacketSize> buf;
  // Starts as a success; the loop exits only on a read error, so the check below always sees an
  // error.
  Result<size_t> n = size_t(0);
  for (;;) {
    n = remote->read(buf);
    if (!n) break;
    forward(std::span<const uint8_t>(buf.data(), *n));
  }
  // End of file is the normal end of the track and is not reported; any other read error reaches
  // videoEnded.
  if (!n.error().is("eof") && events_.videoEnded) events_.videoEnded(n.error());
}

TapHandle RtcUpstream::addTap(TapListener listener) {
  auto tap = std::make_shared<TapEntry>(TapEntry{std::move(listener), makeSignal()});
  {
    std::unique_lock lock(mu_);
    // A tap added after close gets its done signal raised at once and a removal that does nothing.
    if (closed_) {
      lock.unlock();
      tap->done->raise();
      return TapHandle{[] {}, tap->done};
    }
    // Copy on write: a new list with the tap appended replaces the old one, so a list already
    // handed to forwarding is never changed.
    auto next = taps_ ? std::make_shared<TapList>(*taps_) : std::make_shared<TapList>();
    next->push_back(tap);
    taps_ = std::move(next);
  }
  std::weak_ptr<RtcUpstream> weak = weak_from_this();
  // The Once lets the returned removal run at most once; the weak pointer lets it be called after
  // the upstream is gone.
  auto once = std::make_shared<Once>();
  auto remove = [weak, tap, once] {
    if (!once->claim()) return;
    if (auto self = weak.lock()) self->removeTap(tap.get());
  };
  return TapHandle{std::move(remove), tap->done};
}

void RtcUpstream::removeTap(const TapEntry* tap) {
  std::lock_guard lock(mu_);
  if (!taps_) return;
  auto next = std::make_shared<TapList>();
  // Compares by address, so only the entry made by that addTap is removed.
  for (const auto& t : *taps_) {
    if (t.get() != tap) next->push_back(t);
  }
  taps_ = std::move(next);
}

Result<CodecInfo> RtcUpstream::codec() {
  std::lock_guard lock(mu_);
  if (!remote_ || closed_) return Error(kNoVideo, "no-video");
  return codecInfo(remote_->codec());
}

void RtcUpstream::requestKeyframe() {
  std::shared_ptr<rtc::RemoteTrack> remote;
  {
    std::lock_guard lock(mu_);
    remote = remote_;
  }
  if (!remote) return;
  // Builds a picture loss indication for the phone's SSRC, with sender SSRC 0, in a 16-byte
  // buffer; a zero length sends nothing.
  std::array<uint8_t, 16> pli{};
  size_t n = rtc::writePli(pli, 0, remote->ssrc());
  if (n == 0) return;
  (void)pc_->writeRtcp(std::span<const uint8_t>(pli.data(), n));  // a failure changes nothing
}

std::shared_ptr<rtc::LocalTrack> RtcUpstream::hubTrack() {
  std::lock_guard lock(mu_);
  return closed_ ? nullptr : hub_;
}

Result<std::unique_ptr<DownstreamMedia>> RtcUpstream::subscribe() {
  auto hub = hubTrack();
  if (!hub) return Error(kNoVideo, "no-video");
  return newDownstream(settings_, std::move(hub));
}

void RtcUpstream::close() {
  std::shared_ptr<const TapList> taps;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    // Takes the tap list out under the lock so later packets find no taps, then raises the done
    // signals outside it, keeping mu_ out of every call out.
    taps.swap(taps_);
  }
  if (taps) {
    for (const auto& t : *taps) t->done->raise();
  }
  pc_->close();
}

}  // namespace nimbrel::sfu
