// The hub's record of one camera connection: who it is and its media side.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <mutex>
#include <string>

#include "base/error.h"
#include "sfu/media.h"

namespace nimbrel::sfu {

class Upstream {
 public:
  // `media` may be null when the hub runs without a media layer.
  Upstream(std::string clientID, std::shared_ptr<UpstreamMedia> media);
  ~Upstream();

  // The camera: its client id, its slot's label and id. Set before the
  // upstream is registered in the room, never changed after.
  const std::string id;
  std::string name;
  std::string slotID;

  bool hasMedia() const { return media_ != nullptr; }
  // The phone's video is being forwarded.
  bool live();
  boost::asio::awaitable<Result<std::string>> offer();
  Result<> acceptAnswer(const std::string& sdp);
  // "la cámara todavía no tiene video" while nothing is forwarded.
  Result<std::unique_ptr<DownstreamMedia>> subscribe();
  // The program output's view: the phone's codec (an error without video or
  // after close), packet taps and key frame requests.
  Result<CodecInfo> codec();
  TapHandle addTap(TapListener listener);
  void requestKeyframe();
  // Idempotent; the media side is closed outside the lock.
  void close();
  bool closed();

 private:
  std::mutex mu_;
  bool closed_ = false;
  std::shared_ptr<UpstreamMedia> media_;
};

}  // namespace nimbrel::sfu
