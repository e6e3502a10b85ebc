// The hub's real media layer, a camera's publishing side on our WebRTC
// stack: the receiving peer connection, the packet pump that copies the
// phone's RTP into the hub track (which every subscription sends) and hands
// it to the taps, and the key frame requests towards the phone.
//
// A camera's packet path, every hop on the stack's network thread, with no
// hand-over to another thread; the packet is copied once into the camera
// connection's receive buffer and once into each subscriber's send buffer:
//   1. socket: the camera connection's ICE agent hands the datagram to
//      PeerConnection::Impl::onDatagram (rtc/peer_connection_media.cpp);
//   2. SRTP: unprotected in place (onRtp); an RTX repair is unwrapped into
//      the original stream;
//   3. interceptors of the camera's connection (onRtpReceived): NACKs,
//      receiver reports, transport-wide feedback, periodic PLIs;
//   4. the camera's track: RemoteTrack::deliver calls the inline handler
//      set by RtcUpstream::pump;
//   5. the hub track: LocalTrack::writeRtp hands the packet to each
//      subscriber's connection in turn (PeerConnection::Impl::forward):
//      SSRC, payload type and transport-wide sequence rewritten, its
//      interceptors' onRtpSent (the history NACKs are answered from);
//   6. SRTP, then the subscriber's socket;
//   7. the taps (the program output), each copying what it keeps.
// RTCP ends where it arrives: the phone's in the camera connection's
// interceptors, each subscriber's in its own connection's (NACKs answered,
// reports read); subscribers' key frame requests stop there too, the hub
// asks the phone for key frames itself.
#pragma once

#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "base/error.h"
#include "rtc/peer_connection.h"
#include "rtc/settings.h"
#include "rtc/track.h"
#include "sfu/media.h"

namespace nimbrel::sfu {

// Shared by the hub and the camera's packet task, which may outlive the
// hub's hold by the end of one packet; the hub closes it when it lets go.
class RtcUpstream final : public UpstreamMedia, public std::enable_shared_from_this<RtcUpstream> {
 public:
  RtcUpstream(std::shared_ptr<rtc::PeerConnection> pc, UpstreamEvents events,
              rtc::Settings settings);
  ~RtcUpstream() override;
  RtcUpstream(const RtcUpstream&) = delete;
  RtcUpstream& operator=(const RtcUpstream&) = delete;

  boost::asio::awaitable<Result<std::string>> offer() override;
  Result<> acceptAnswer(const std::string& sdp) override;
  bool live() override { return hubTrack() != nullptr; }

  // The stack's track handler: makes the hub track, tells the hub and runs
  // the pump on the track's own thread.
  void onTrack(std::shared_ptr<rtc::RemoteTrack> remote);
  // The packet loop: packets are forwarded to the hub track and the taps
  // as the stack receives them (on its network thread) while this thread
  // waits for the track's end; closes the upstream when it ends.
  void pump(const std::shared_ptr<rtc::RemoteTrack>& remote,
            const std::shared_ptr<rtc::LocalTrack>& hub);

  TapHandle addTap(TapListener listener) override;
  Result<CodecInfo> codec() override;
  void requestKeyframe() override;
  // The hub track once the video arrived and while open.
  std::shared_ptr<rtc::LocalTrack> hubTrack();
  // A subscription that sends the hub track.
  Result<std::unique_ptr<DownstreamMedia>> subscribe() override;
  // Idempotent: raises every tap's done signal, then closes the connection
  // (which ends the pump).
  void close() override;

 private:
  struct TapEntry {
    TapListener fn;
    SignalPtr done;
  };
  using TapList = std::vector<std::shared_ptr<TapEntry>>;
  void removeTap(const TapEntry* tap);

  const std::shared_ptr<rtc::PeerConnection> pc_;
  const UpstreamEvents events_;
  const rtc::Settings settings_;  // also for the subscriptions' connections

  std::mutex mu_;  // guards the four below; innermost, never held in a call out
  std::shared_ptr<rtc::LocalTrack> hub_;
  bool closed_ = false;
  std::shared_ptr<rtc::RemoteTrack> remote_;
  std::shared_ptr<const TapList> taps_;  // replaced as a whole, never changed in place
};

// The receiving connection for one camera: the default codecs, the default
// interceptors and the periodic picture loss indications, one receive-only
// video section; the pump starts when the phone's track arrives.
Result<std::shared_ptr<RtcUpstream>> newUpstream(const rtc::Settings& settings,
                                                 UpstreamEvents events);

// Makes each camera's receiving connection (newUpstream) with `settings`;
// its subscriptions use the same settings. The app passes
// rtc::defaultSettings().
MediaFactory rtcMediaFactory(rtc::Settings settings);

}  // namespace nimbrel::sfu
