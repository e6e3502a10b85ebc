// The hub's one room: joined connections, the cameras' upstreams and the
// camera slots, all under one lock. Broadcasts take a snapshot under the
// lock and send after releasing it. The room only points at its clients:
// each one is owned by its connection's tasks, so it never outlives the
// io_context they run on (the hub may be destroyed after it).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "sfu/msg.h"
#include "sfu/qr.h"

namespace nimbrel::sfu {

class Client;
class Upstream;

inline constexpr int kMaxSlots = 12;

// What a successful claim gives the camera.
struct ClaimedSlot {
  std::string id;
  std::string label;
};

class Room {
 public:
  // `publicBase` gives the base of the join links (empty: no links).
  Room(std::function<std::string()> publicBase, QrCache& qr);
  ~Room();

  void addClient(const std::shared_ptr<Client>& c);
  // Takes the client out, with its upstream (`up`, may be null) and any slot
  // it holds; then tells the others that the camera left, closes their
  // subscriptions to it and re-sends the slot list when a slot was freed.
  void removeClient(const std::shared_ptr<Client>& c, const std::shared_ptr<Upstream>& up);
  void addUpstream(const std::shared_ptr<Upstream>& up);
  std::shared_ptr<Upstream> findUpstream(const std::string& clientID);
  // The first upstream found whose camera holds (or held) `slotID`.
  std::shared_ptr<Upstream> upstreamBySlot(const std::string& slotID);
  // Closes every other client's subscription to the camera `cameraID`.
  void closeSubscriptionsTo(const std::string& cameraID, const Client* except);
  // Cameras whose video has arrived.
  std::vector<PeerInfo> upstreamsList();
  std::vector<std::shared_ptr<Upstream>> upstreams();
  // Encodes once and queues the bytes to every client but `except`.
  void broadcastExcept(const Msg& m, const Client* except);

  // Grows or shrinks the slot list to `count` (1 to 12). Gives the holders
  // of removed slots, highest slot first. Fails only when no token can be
  // made; the slots made before that stay.
  Result<std::vector<std::shared_ptr<Client>>> setSlotCount(int count);
  // "este enlace ya no es válido; escanea el QR que muestra el panel" for an
  // unknown slot or a wrong token, "esa cámara ya está conectada desde otro
  // celular" when another connection holds it.
  Result<ClaimedSlot> claimSlot(const std::string& slotID, const std::string& token,
                                const std::shared_ptr<Client>& c);
  // The "slots" message, the same for every receiver.
  Msg slotsMessage();
  // Sends the slot list to every downstream client.
  void broadcastSlots();
  size_t slotCount();

 private:
  struct Slot {
    std::string id;
    std::string label;
    std::string token;
    std::weak_ptr<Client> holder;
  };
  std::vector<std::shared_ptr<Client>> snapshot(const Client* except);

  std::function<std::string()> publicBase_;
  QrCache& qr_;
  std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<Upstream>> upstreams_;
  std::unordered_map<std::string, std::weak_ptr<Client>> clients_;
  std::vector<Slot> slots_;
};

// base + "/join?slot=" + id + "#t=" + token.
std::string joinLink(const std::string& base, const std::string& slotID, const std::string& token);

}  // namespace nimbrel::sfu
