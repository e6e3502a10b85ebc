/*
 * Runs the signalling endpoint and owns the room of connections. The room is built with a callback
 * that reads the tunnel address under the hub's mutex, and with the hub's QR cache. serveHTTP
 * upgrades each request to a websocket and wraps it in a Client bound to the room. It starts the
 * client's write pump detached and awaits its read pump. The remaining methods find a room
 * upstream by slot id for the program output.
 */
#include "sfu/hub.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "base/log.h"
#include "base/random.h"
#include "sfu/client.h"
#include "sfu/request_tests.h"
#include "sfu/room.h"
#include "sfu/upstream.h"
#include "web/websocket.h"

namespace nimbrel::sfu {

namespace asio = boost::asio;

Hub::Hub(HubOptions options)
    : options_(std::move(options)),
      room_(std::make_unique<Room>([this] { return publicBase(); }, qr_)) {}

Hub::~Hub() = default;

asio::awaitable<void> Hub::serveHTTP(web::Exchange& exchange) {
  web::UpgradeOptions upgrade;
  upgrade.readBufferSize = 1024;
  upgrade.writeBufferSize = 1024;
  // Requests without an Origin header pass, and cross-site pages are refused before the upgrade.
  upgrade.checkOrigin = [](const web::Request& req) { return sameOrigin(req); };
  auto ws = co_await exchange.upgrade(upgrade);
  if (!ws) {
    logf("no se pudo abrir el websocket: %s", ws.error().message().c_str());
    co_return;
  }
  auto client =
      std::make_shared<Client>(*room_, options_, *ws, newID(), isLocal(exchange.request()));
  asio::co_spawn((*ws)->executor(), client->writePump(), asio::detached);
  // serveHTTP returns only when reading ends, so the hub must still exist then.
  co_await client->readPump();
}

void Hub::setTunnelURL(const std::string& url) {
  {
    std::lock_guard lock(mu_);
    tunnel_ = url;
  }
  // Broadcast after the lock is released: the slot message calls publicBase, which locks mu_ again
  // through tunnelURL.
  room_->broadcastSlots();
}

std::string Hub::tunnelURL() const {
  std::lock_guard lock(mu_);
  return tunnel_;
}

std::string Hub::publicBase() const {
  return tunnelURL();
}

std::vector<std::string> Hub::liveSlots() {
  std::vector<std::string> out;
  for (const auto& up : room_->upstreams()) {
    // An upstream counts only once codec() succeeds, meaning video has arrived, and only if it has
    // a slot.
    if (up->codec() && !up->slotID.empty()) out.push_back(up->slotID);
  }
  return out;
}

Result<CameraTap> Hub::tap(const std::string& slotID, TapListener listener) {
  auto up = room_->upstreamBySlot(slotID);
  if (!up) return Error("esa cámara no está transmitiendo", "not-live");
  auto codec = up->codec();
  // An upstream can exist before its video does, so the codec is checked separately from the
  // lookup.
  if (!codec) return Error("esa cámara no está transmitiendo", "not-live");
  TapHandle tap = up->addTap(std::move(listener));
  return CameraTap{std::move(*codec), std::move(tap.remove), std::move(tap.done)};
}

void Hub::requestKeyframe(const std::string& slotID) {
  if (auto up = room_->upstreamBySlot(slotID)) up->requestKeyframe();
}

}  // namespace nimbrel::sfu
