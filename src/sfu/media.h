// What the hub needs from the media layer: the receiving peer connection of
// a camera, its packet taps, and the sending peer connections of its
// subscribers. The hub makes one UpstreamMedia per camera join through
// HubOptions::media; all SDP texts are complete, with every ICE candidate
// gathered. The real one is rtcMediaFactory (sfu/rtc_upstream.h); tests
// give the hub fakes.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/signal.h"

namespace nimbrel::sfu {

// A camera's codec as the media layer negotiated it.
struct CodecInfo {
  std::string mimeType;  // "video/VP8"
  uint32_t clockRate = 0;
  uint16_t channels = 0;
  std::string sdpFmtpLine;
  std::vector<std::string> rtcpFeedback;  // "nack", "nack pli", ...
  uint8_t payloadType = 0;
};

// Called with each RTP packet of a camera, on the camera's packet task; the
// bytes are valid only during the call. A listener copies what it keeps and
// returns at once: while it runs nothing else of that camera is forwarded.
using TapListener = std::function<void(std::span<const uint8_t> packet)>;

// An attached listener.
struct TapHandle {
  std::function<void()> remove;  // detaches the listener; later calls do nothing
  SignalPtr done;                // raised when the camera's connection closes
};

// One subscriber's connection carrying a camera's video.
class DownstreamMedia {
 public:
  virtual ~DownstreamMedia() = default;
  // The offer to send to the subscriber.
  virtual boost::asio::awaitable<Result<std::string>> offer() = 0;
  // Applies the subscriber's answer.
  virtual Result<> acceptAnswer(const std::string& sdp) = 0;
  // Closes the peer connection; idempotent.
  virtual void close() = 0;
};

// The camera's receiving connection and, once its video arrived, the
// fan-out track that subscriptions send.
class UpstreamMedia {
 public:
  virtual ~UpstreamMedia() = default;
  // The offer to send to the phone: one receive-only video section.
  virtual boost::asio::awaitable<Result<std::string>> offer() = 0;
  // Applies the phone's answer.
  virtual Result<> acceptAnswer(const std::string& sdp) = 0;
  // True while the phone's video is being forwarded (the fan-out track
  // exists and the connection is open). Must not block.
  virtual bool live() = 0;
  // A new subscription to the fan-out track; fails while there is none.
  virtual Result<std::unique_ptr<DownstreamMedia>> subscribe() = 0;
  // Closes the receiving connection and raises every tap's done signal;
  // idempotent.
  virtual void close() = 0;

  // The phone's codec; an error while no video has arrived or after close.
  virtual Result<CodecInfo> codec() { return Error("sin video", "no-video"); }
  // Attaches a listener to the packet stream. After close the done signal
  // is raised at once and the listener is never called.
  virtual TapHandle addTap(TapListener listener) {
    (void)listener;
    auto done = makeSignal();
    done->raise();
    return TapHandle{[] {}, done};
  }
  // Asks the phone for a key frame; nothing happens without video.
  virtual void requestKeyframe() {}
};

// Told to the media layer when it makes a camera's connection. Each may be
// called from any thread; empty ones are skipped.
struct UpstreamEvents {
  // Once, when the phone's video has arrived and is forwarded; the hub then
  // tells every other connection.
  std::function<void()> videoReady;
  // The fan-out track could not be made: the camera never becomes live.
  std::function<void(const Error&)> hubTrackFailed;
  // Reading the phone's video failed other than by the connection closing.
  std::function<void(const Error&)> videoEnded;
};

// Makes the media side of a camera join; `label` names the camera before
// its join is accepted. An error is sent to the phone as it is.
using MediaFactory = std::function<Result<std::shared_ptr<UpstreamMedia>>(const std::string& label,
                                                                          UpstreamEvents events)>;

}  // namespace nimbrel::sfu
