// A camera's publishing side on our WebRTC stack: the receiving peer
// connection, the packet pump that copies the phone's RTP into the hub
// track (which every subscription sends) and hands it to the taps, and the
// key frame requests towards the phone.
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

class RtcUpstream : public std::enable_shared_from_this<RtcUpstream> {
 public:
  RtcUpstream(std::shared_ptr<rtc::PeerConnection> pc, UpstreamEvents events,
              rtc::Settings settings);
  ~RtcUpstream();
  RtcUpstream(const RtcUpstream&) = delete;
  RtcUpstream& operator=(const RtcUpstream&) = delete;

  const std::shared_ptr<rtc::PeerConnection>& pc() const { return pc_; }

  // The stack's track handler: makes the hub track, tells the hub and runs
  // the pump on the track's own thread.
  void onTrack(std::shared_ptr<rtc::RemoteTrack> remote);
  // The packet loop: packets are forwarded to the hub track and the taps
  // as the stack receives them (on its network thread) while this thread
  // waits for the track's end; closes the upstream when it ends.
  void pump(const std::shared_ptr<rtc::RemoteTrack>& remote,
            const std::shared_ptr<rtc::LocalTrack>& hub);

  TapHandle addTap(TapListener listener);
  Result<CodecInfo> codec();
  void requestKeyframe();
  // The hub track once the video arrived and while open.
  std::shared_ptr<rtc::LocalTrack> hubTrack();
  // A subscription that sends the hub track.
  Result<std::unique_ptr<DownstreamMedia>> subscribe();
  // Idempotent: raises every tap's done signal, then closes the connection
  // (which ends the pump).
  void close();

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

}  // namespace nimbrel::sfu
