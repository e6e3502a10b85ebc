// The camera hub: the signalling endpoint behind "/ws" on both servers, the
// room of connected pages and phones, and the camera slots with their join
// links and QR codes.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/signal.h"
#include "sfu/media.h"
#include "sfu/qr.h"
#include "web/http.h"

namespace nimbrel::sfu {

class Room;

struct HubOptions {
  using Duration = std::chrono::steady_clock::duration;
  Duration pingPeriod = std::chrono::seconds(54);
  Duration pongWait = std::chrono::seconds(60);  // without a pong the connection ends
  Duration writeWait = std::chrono::seconds(10);
  Duration closeDelay = std::chrono::milliseconds(500);  // between a final error and the cut
  // Makes the media side of each camera join; without one a camera join
  // ends with "welcome" and its video never arrives.
  MediaFactory media;
};

// What tap() gives: the camera's codec and the attached listener's handle.
struct CameraTap {
  CodecInfo codec;
  std::function<void()> remove;  // stops the listener; later calls do nothing
  SignalPtr done;                // raised when the camera's connection closes
};

class Hub {
 public:
  explicit Hub(HubOptions options = {});
  ~Hub();
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;

  // Serves one "/ws" request: upgrades it and runs the connection until it
  // ends. The hub must outlive every connection it serves.
  boost::asio::awaitable<void> serveHTTP(web::Exchange& exchange);

  // The tunnel's public base address ("https://x.trycloudflare.com", no
  // trailing slash), or empty when there is none. Setting it re-sends the
  // slot list with new links, also when the value did not change.
  void setTunnelURL(const std::string& url);
  std::string tunnelURL() const;

  // For the program output: slots whose camera is sending video now.
  std::vector<std::string> liveSlots();
  Result<CameraTap> tap(const std::string& slotID, TapListener listener);
  void requestKeyframe(const std::string& slotID);

 private:
  std::string publicBase() const;

  HubOptions options_;
  mutable std::mutex mu_;
  std::string tunnel_;
  QrCache qr_;
  std::unique_ptr<Room> room_;
};

}  // namespace nimbrel::sfu
