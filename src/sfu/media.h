// What the hub needs from the media layer: the receiving peer connection of
// a camera and the sending peer connections of its subscribers. The hub
// makes one UpstreamMedia per camera join through HubOptions::media; all
// SDP texts are complete, with every ICE candidate gathered.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <string>

#include "base/error.h"

namespace nimbrel::sfu {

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
  // Closes the receiving connection; idempotent.
  virtual void close() = 0;
};

// Told to the media layer when it makes a camera's connection.
struct UpstreamEvents {
  // Call once, from any thread, when the phone's video has arrived and is
  // forwarded; the hub then tells every other connection.
  std::function<void()> videoReady;
};

// Makes the media side of a camera join; `label` names the camera in log
// lines. An error is sent to the phone as it is.
using MediaFactory = std::function<Result<std::unique_ptr<UpstreamMedia>>(const std::string& label,
                                                                          UpstreamEvents events)>;

}  // namespace nimbrel::sfu
