/*
 * Holds one hub's shared state under one mutex. Clients are kept by id as weak pointers and
 * upstreams by client id as strong ones. Slots are an ordered list with tokens and weak holders.
 * Methods copy what they need under the lock, then send through snapshot after releasing it, so
 * Client calls never run with mu_ held. Slot messages get the public base from the hub callback
 * and take QR codes from the shared cache outside the lock.
 */
#include "sfu/room.h"

#include "base/log.h"
#include "base/random.h"
#include "base/strings.h"
#include "sfu/client.h"
#include "sfu/upstream.h"

namespace nimbrel::sfu {

namespace {
constexpr const char* kBadLink = "este enlace ya no es válido; escanea el QR que muestra el panel";
constexpr const char* kSlotTaken = "esa cámara ya está conectada desde otro celular";
}  // namespace

std::string joinLink(const std::string& base, const std::string& slotID, const std::string& token) {
  // Slot ids are "cam" and digits: nothing to escape in the query.
  return base + "/join?slot=" + slotID + "#t=" + token;
}

Room::Room(std::function<std::string()> publicBase, QrCache& qr)
    : publicBase_(std::move(publicBase)), qr_(qr) {}

Room::~Room() = default;

void Room::addClient(const std::shared_ptr<Client>& c) {
  std::lock_guard lock(mu_);
  // A later client with the same id replaces the entry.
  clients_[c->id()] = c;
}

void Room::addUpstream(const std::shared_ptr<Upstream>& up) {
  std::lock_guard lock(mu_);
  upstreams_[up->id] = up;
}

void Room::removeClient(const std::shared_ptr<Client>& c, const std::shared_ptr<Upstream>& up) {
  bool freed = false;
  {
    std::lock_guard lock(mu_);
    // Only this very client: another connection may carry the same id.
    if (auto it = clients_.find(c->id()); it != clients_.end() && it->second.lock() == c) {
      clients_.erase(it);
    }
    if (up) {
      // Upstreams are keyed by client id, and erased only if the entry is this same object.
      if (auto it = upstreams_.find(c->id()); it != upstreams_.end() && it->second == up) {
        upstreams_.erase(it);
      }
    }
    for (auto& s : slots_) {
      // Every slot held by c is freed; expired holders give null and never match.
      if (s.holder.lock() == c) {
        s.holder.reset();
        freed = true;
      }
    }
  }
  if (up) {
    Msg left;
    left.type = "peer-left";
    left.id = c->id();
    broadcastExcept(left, c.get());
    // Nothing plays them any more: the pages drop their side on "peer-left".
    closeSubscriptionsTo(c->id(), c.get());
  }
  // Freeing a slot changes its connected flag, so the slot list is resent.
  if (freed) broadcastSlots();
}

std::shared_ptr<Upstream> Room::findUpstream(const std::string& clientID) {
  std::lock_guard lock(mu_);
  auto it = upstreams_.find(clientID);
  return it == upstreams_.end() ? nullptr : it->second;
}

std::shared_ptr<Upstream> Room::upstreamBySlot(const std::string& slotID) {
  std::lock_guard lock(mu_);
  for (const auto& [id, up] : upstreams_) {
    // Linear scan in id order; the first upstream with this slot wins.
    if (up->slotID == slotID) return up;
  }
  return nullptr;
}

void Room::closeSubscriptionsTo(const std::string& cameraID, const Client* except) {
  for (const auto& c : snapshot(except)) c->endSubscription(cameraID);
}

std::vector<PeerInfo> Room::upstreamsList() {
  std::vector<PeerInfo> out;
  std::lock_guard lock(mu_);
  for (const auto& [id, up] : upstreams_) {
    // Only upstreams whose video is live are listed.
    if (up->live()) out.push_back(PeerInfo{id, up->name, "upstream", up->slotID});
  }
  return out;
}

std::vector<std::shared_ptr<Upstream>> Room::upstreams() {
  std::vector<std::shared_ptr<Upstream>> out;
  std::lock_guard lock(mu_);
  for (const auto& [id, up] : upstreams_) out.push_back(up);
  return out;
}

std::vector<std::shared_ptr<Client>> Room::snapshot(const Client* except) {
  std::vector<std::shared_ptr<Client>> out;
  std::lock_guard lock(mu_);
  out.reserve(clients_.size());
  for (const auto& [id, weak] : clients_) {
    // Expired entries are skipped here, not erased.
    auto c = weak.lock();
    if (c && c.get() != except) out.push_back(std::move(c));
  }
  return out;
}

void Room::broadcastExcept(const Msg& m, const Client* except) {
  auto text = encode(m);
  // When encoding fails, nothing is sent.
  if (!text) return;
  auto bytes = std::make_shared<const std::string>(std::move(*text));
  for (const auto& c : snapshot(except)) c->trySend(bytes);
}

Result<std::vector<std::shared_ptr<Client>>> Room::setSlotCount(int count) {
  std::vector<std::shared_ptr<Client>> removed;
  std::lock_guard lock(mu_);
  // New slots continue the numbering: growing from 1 to 3 adds cam2 and cam3, each with a fresh
  // token. If a token fails, the slots added so far stay.
  while (slots_.size() < static_cast<size_t>(count)) {
    auto token = newToken();
    if (!token) return token.error();
    size_t k = slots_.size() + 1;
    slots_.push_back(Slot{strf("cam%zu", k), strf("Cámara %zu", k), std::move(*token), {}});
  }
  while (slots_.size() > static_cast<size_t>(count)) {
    // Slots are removed from the end; their live holders are returned to the caller and not
    // disconnected here.
    if (auto holder = slots_.back().holder.lock()) removed.push_back(std::move(holder));
    slots_.pop_back();
  }
  return removed;
}

Result<ClaimedSlot> Room::claimSlot(const std::string& slotID, const std::string& token,
                                    const std::shared_ptr<Client>& c) {
  std::lock_guard lock(mu_);
  for (auto& s : slots_) {
    if (s.id != slotID) continue;
    // The token is checked before the holder, so a wrong token reports bad-link even for a taken
    // slot.
    if (!constantTimeEquals(token, s.token)) return Error(kBadLink, "bad-link");
    auto holder = s.holder.lock();
    // The same client may claim again, and an expired holder is replaced.
    if (holder && holder != c) return Error(kSlotTaken, "slot-taken");
    s.holder = c;
    return ClaimedSlot{s.id, s.label};
  }
  // An unknown slot id gives the same error as a wrong token.
  return Error(kBadLink, "bad-link");
}

Msg Room::slotsMessage() {
  // Read before taking mu_, because the callback locks the hub's mutex.
  std::string base = publicBase_();
  Msg m;
  m.type = "slots";
  {
    std::lock_guard lock(mu_);
    m.slots.reserve(slots_.size());
    for (const auto& s : slots_) {
      // Without a tunnel address, url and qr stay empty.
      m.slots.push_back(SlotInfo{s.id, s.label, base.empty() ? "" : joinLink(base, s.id, s.token),
                                 "", !s.holder.expired()});
    }
  }
  for (auto& s : m.slots) {
    if (s.url.empty()) continue;
    // Drawn outside mu_; a failure is logged and the slot is sent without a QR.
    auto qr = qr_.dataURL(s.url);
    if (qr) {
      s.qr = std::move(*qr);
    } else {
      logf("no se pudo generar el QR de %s: %s", s.label.c_str(), qr.error().message().c_str());
    }
  }
  return m;
}

void Room::broadcastSlots() {
  std::vector<std::shared_ptr<Client>> receivers;
  for (auto& c : snapshot(nullptr)) {
    // Camera connections do not receive the slot list.
    if (c->role() != "upstream") receivers.push_back(std::move(c));
  }
  // With no receivers, no QR codes are drawn.
  if (receivers.empty()) return;
  // The list is the same for every receiver: made and encoded once.
  auto text = encode(slotsMessage());
  if (!text) return;
  auto bytes = std::make_shared<const std::string>(std::move(*text));
  for (const auto& c : receivers) c->trySend(bytes);
}

size_t Room::slotCount() {
  std::lock_guard lock(mu_);
  return slots_.size();
}

}  // namespace nimbrel::sfu
