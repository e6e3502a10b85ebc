/*
 * Runs one signalling client of the SFU hub. readPump reads and decodes messages, passes them
 * through handle to the join, answer, set-slots and subscribe handlers, and replies with an
 * "error" message on failure. writePump drains a bounded queue, fed from any thread by send and
 * trySend, and pings when idle. queueMu_ guards the queue and mu_ guards the upstream and
 * subscriptions, while joined_, name_ and slotID_ belong to the reading loop. close runs once,
 * when readPump ends: it closes media, leaves the room, raises done_ to stop the writer and closes
 * the socket.
 */
#include "sfu/client.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/log.h"
#include "sfu/room.h"
#include "sfu/upstream.h"

namespace nimbrel::sfu {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {
constexpr const char* kTooSlow = "el cliente no procesa los mensajes a tiempo";
}  // namespace

Msg errorMsg(const std::string& text) {
  Msg m;
  m.type = "error";
  m.error = text;
  return m;
}

// options_ is kept as a reference, so the HubOptions must outlive the client. wake_ runs on the
// socket's executor.
Client::Client(Room& room, const HubOptions& options, std::shared_ptr<web::WebSocket> ws,
               std::string id, bool local)
    : room_(room),
      options_(options),
      ws_(std::move(ws)),
      id_(std::move(id)),
      local_(local),
      wake_(ws_->executor()) {}

Client::~Client() = default;

std::string Client::label() const {
  // Name "Cam 1" and id "c7" give "Cam 1 (c7)"; with no name, just "c7".
  return name_.empty() ? id_ : name_ + " (" + id_ + ")";
}

std::string Client::role() {
  std::lock_guard lock(mu_);
  // Locked because a camera join sets up_ while other threads ask.
  return up_ ? "upstream" : "downstream";
}

std::shared_ptr<Upstream> Client::upstream() {
  std::lock_guard lock(mu_);
  return up_;
}

Client::Queued Client::enqueue(Encoded bytes) {
  {
    std::lock_guard lock(queueMu_);
    // done_ is read under the same lock close raises it under, so nothing enters the queue after
    // close cleared it.
    if (done_.raised()) return Queued::closed;
    // With 16 messages waiting, the 17th is refused as full.
    if (queue_.size() >= kSendQueueSize) return Queued::full;
    queue_.push_back(std::move(bytes));
  }
  wakeWriter();
  return Queued::ok;
}

void Client::wakeWriter() {
  // The timer is touched only on the socket's executor. The captured pointer keeps the client
  // alive until the cancel runs.
  asio::post(ws_->executor(), [self = shared_from_this()] { self->wake_.cancel(); });
}

Result<> Client::send(const Msg& m) {
  auto text = encode(m);
  if (!text) return text.error();
  // A closed client drops the message but still returns ok; only a full queue is an error.
  if (enqueue(std::make_shared<const std::string>(std::move(*text))) == Queued::full) {
    return Error(kTooSlow, "queue-full");
  }
  return ok();
}

void Client::trySend(Encoded bytes) {
  if (enqueue(std::move(bytes)) == Queued::full) {
    logf("[%s] buffer lleno, se descarta el mensaje", label().c_str());
  }
}

namespace {
asio::awaitable<void> closeLater(std::shared_ptr<web::WebSocket> ws, HubOptions::Duration delay) {
  asio::steady_timer timer(ws->executor(), delay);
  boost::system::error_code ec;
  // The wait's error is ignored, so the socket is closed after the delay or on cancellation.
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  ws->closeNow();
}
}  // namespace

void Client::sendAndClose(const Msg& m) {
  (void)send(m);
  // The delay gives the writer time to send m before the socket closes.
  asio::co_spawn(ws_->executor(), closeLater(ws_, options_.closeDelay), asio::detached);
}

asio::awaitable<void> Client::writePump() {
  auto self = shared_from_this();
  // Wakes the writer when close raises done_, so it leaves its wait and breaks out.
  done_.onRaise([this] { wakeWriter(); });
  auto nextPing = Clock::now() + options_.pingPeriod;
  for (;;) {
    if (done_.raised()) break;
    Encoded next;
    {
      std::lock_guard lock(queueMu_);
      if (!queue_.empty()) {
        next = std::move(queue_.front());
        // One message per pass, so done_ is checked again between writes.
        queue_.pop_front();
      }
    }
    if (next) {
      ws_->setWriteDeadline(Clock::now() + options_.writeWait);
      if (!co_await ws_->writeText(*next)) break;
      // The queue is drained before a ping is considered.
      continue;
    }
    if (Clock::now() >= nextPing) {
      ws_->setWriteDeadline(Clock::now() + options_.writeWait);
      if (!co_await ws_->ping()) break;
      nextPing = Clock::now() + options_.pingPeriod;
      continue;
    }
    // Nothing between the empty queue and this wait gives up the strand, so
    // a message queued from now on wakes it.
    wake_.expires_at(nextPing);
    boost::system::error_code ec;
    // Expiry means a ping is due; cancellation means a message or done_. Both just loop.
    co_await wake_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  ws_->closeNow();
}

asio::awaitable<void> Client::readPump() {
  auto self = shared_from_this();
  // A message over 8192 bytes fails the read and ends the loop.
  ws_->setReadLimit(kMaxMessageSize);
  ws_->setReadDeadline(Clock::now() + options_.pongWait);
  std::weak_ptr<web::WebSocket> weakWs = ws_;
  // Each pong moves the read deadline forward, so a silent peer times out after pongWait. The
  // callback holds the socket weakly.
  ws_->onPong([weakWs, wait = options_.pongWait] {
    if (auto ws = weakWs.lock()) ws->setReadDeadline(Clock::now() + wait);
  });

  // Stays empty unless a read fails.
  Error failure("", "");
  for (;;) {
    auto text = co_await ws_->read();
    if (!text) {
      failure = std::move(text).error();
      break;
    }
    auto m = decode(*text);
    if (!m) {
      (void)send(errorMsg("mensaje inválido"));
      continue;
    }
    auto handled = co_await handle(*m);
    if (!handled) {
      const Error& e = handled.error();
      logf("[%s] error: %s", label().c_str(), e.message().c_str());
      // A kReplied failure already queued its reply; sending another would duplicate it.
      if (!e.is(kReplied)) (void)send(errorMsg(e.message()));
    }
  }
  int code = ws_->closeCode();
  // Close codes 1000 (normal) and 1001 (going away) are ordinary ends and are not logged.
  if (!(failure.is("close") && (code == 1000 || code == 1001))) {
    logf("[%s] se cortó la conexión: %s", label().c_str(), failure.message().c_str());
  }
  close();
}

void Client::close() {
  if (!closeOnce_.claim()) return;
  std::shared_ptr<Upstream> up;
  std::map<std::string, std::shared_ptr<DownstreamMedia>> down;
  {
    std::lock_guard lock(mu_);
    up = up_;
    // Swapped out under the lock, then closed outside it along with the upstream.
    down.swap(down_);
  }
  if (up) up->close();
  for (auto& [id, d] : down) d->close();
  room_.removeClient(shared_from_this(), up);
  {
    // Under the queue lock, so that no message enters the queue after this.
    std::lock_guard lock(queueMu_);
    done_.raise();
    queue_.clear();
  }
  ws_->closeNow();
  logf("[%s] desconectado", label().c_str());
}

// The subscription is taken out under mu_ and closed after the lock is released.
void Client::endSubscription(const std::string& cameraID) {
  std::shared_ptr<DownstreamMedia> down;
  {
    std::lock_guard lock(mu_);
    auto it = down_.find(cameraID);
    if (it == down_.end()) return;
    down = std::move(it->second);
    down_.erase(it);
  }
  if (down) down->close();
}

asio::awaitable<Result<>> Client::handle(const Msg& m) {
  // "bye" is accepted and does nothing here; the loop goes on reading.
  if (m.type == "bye") co_return ok();
  if (m.type == "join") co_return co_await handleJoin(m);
  // Every type below "join" needs a finished join.
  if (!joined_) co_return Error("primero entra con join", "not-joined");
  if (m.type == "answer") co_return handleAnswer(m);
  if (m.type == "set-slots") co_return handleSetSlots(m);
  if (m.type == "subscribe") co_return co_await handleSubscribe(m);
  co_return Error("tipo de mensaje desconocido", "unknown-type");
}

asio::awaitable<Result<>> Client::handleJoin(const Msg& m) {
  // A connection joins once, with one exception: a camera may join its own
  // slot again (a phone whose video connection failed asks for a new offer);
  // the new publishing connection replaces the old one, which is closed.
  // Any other second join would change a name or role that other tasks read.
  if (joined_ && !(m.role == "upstream" && !slotID_.empty() && m.slot == slotID_)) {
    co_return Error("ya estás conectado", "already-joined");
  }
  if (m.role == "upstream") co_return co_await handleUpstreamJoin(m);
  // Every role other than "upstream" joins as a panel.
  co_return handleDownstreamJoin(m);
}

Result<> Client::handleDownstreamJoin(const Msg& m) {
  if (!local_) {
    const char* text = "el panel solo puede conectarse desde esta computadora";
    // The error is queued before closing. kReplied keeps readPump from sending a second one.
    sendAndClose(errorMsg(text));
    return Error(text, kReplied);
  }
  name_ = m.name.empty() ? "panel" : m.name;
  // The client enters the room before joined_ is set, and name_ is set before both.
  room_.addClient(shared_from_this());
  joined_ = true;

  Msg welcome;
  welcome.type = "welcome";
  welcome.id = id_;
  // Welcome, slots and peers go out in this order. A full queue stops the sequence with kTooSlow.
  if (auto r = send(welcome); !r) return r;
  if (auto r = send(room_.slotsMessage()); !r) return r;
  Msg peers;
  peers.type = "peers";
  peers.peers = room_.upstreamsList();
  if (auto r = send(peers); !r) return r;
  logf("[%s] conectado como panel", label().c_str());
  return ok();
}

asio::awaitable<Result<>> Client::handleUpstreamJoin(const Msg& m) {
  auto self = shared_from_this();
  // The link is checked before anything is made for it: a connection with
  // a wrong token must not cost a peer connection (and its keys).
  auto slot = room_.claimSlot(m.slot, m.token, self);
  // A wrong slot or token fails here, before any media is made.
  if (!slot) co_return slot.error();
  std::shared_ptr<UpstreamMedia> media;
  if (options_.media) {
    // The callbacks hold the client weakly, so media events do not keep a closed client alive.
    std::weak_ptr<Client> weak = self;
    UpstreamEvents events;
    events.videoReady = [weak] {
      if (auto c = weak.lock()) c->videoReady();
    };
    events.hubTrackFailed = [weak](const Error& e) {
      if (auto c = weak.lock()) {
        logf("[%s] no se pudo crear el track hub: %s", c->label().c_str(), e.message().c_str());
      }
    };
    events.videoEnded = [weak](const Error& e) {
      if (auto c = weak.lock()) {
        logf("[%s] se terminó de leer el video: %s", c->label().c_str(), e.message().c_str());
      }
    };
    auto made = options_.media(label(), std::move(events));
    if (!made) {
      // A first join lets the slot go again; a camera joining its own slot
      // again keeps it for the connection it already has.
      if (!joined_) room_.removeClient(self, nullptr);
      co_return std::move(made).error();
    }
    media = std::move(*made);
  }
  auto up = std::make_shared<Upstream>(id_, std::move(media));
  if (!joined_) {
    // Other tasks read these once the client is in the room; a camera's
    // repeated join is for the same slot, so they stay as they are.
    name_ = slot->label;
    slotID_ = slot->id;
  }
  up->name = slot->label;
  up->slotID = slot->id;
  std::shared_ptr<Upstream> replaced;
  {
    std::lock_guard lock(mu_);
    // Swapped under mu_; the old upstream is closed below, once the new one is in the room.
    replaced = std::exchange(up_, up);
  }
  room_.addClient(self);
  room_.addUpstream(up);
  if (replaced) {
    // Its video and every subscription to it end here; subscribers take the
    // new one on its "upstream-ready".
    replaced->close();
    room_.closeSubscriptionsTo(id_, this);
  }
  joined_ = true;
  // Announced after joined_ is set, so every client sees the new slot holder.
  room_.broadcastSlots();

  Msg welcome;
  welcome.type = "welcome";
  welcome.id = id_;
  welcome.name = name_;
  if (auto r = send(welcome); !r) co_return r;
  // Without a media factory, no offer is made and the welcome is the whole reply.
  if (up->hasMedia()) {
    auto sdp = co_await up->offer();
    if (!sdp) co_return std::move(sdp).error();
    Msg offer;
    offer.type = "offer";
    offer.sdp = std::move(*sdp);
    if (auto r = send(offer); !r) co_return r;
  }
  logf("[%s] conectado como cámara", label().c_str());
  co_return ok();
}

void Client::videoReady() {
  auto up = upstream();
  // Nothing is announced until the upstream reports it is live.
  if (!up || !up->live()) return;
  logf("[%s] video recibido, listo para repartir", label().c_str());
  Msg ready;
  ready.type = "upstream-ready";
  ready.peer = PeerInfo{id_, name_, role(), slotID_};
  // Everyone but this camera learns it can subscribe.
  room_.broadcastExcept(ready, this);
}

Result<> Client::handleAnswer(const Msg& m) {
  std::shared_ptr<Upstream> up;
  std::shared_ptr<DownstreamMedia> down;
  {
    std::lock_guard lock(mu_);
    up = up_;
    if (auto it = down_.find(m.id); it != down_.end()) down = it->second;
  }
  // A camera's answer goes to its own upstream, and m.id is ignored. A panel's is routed by m.id
  // to that camera's subscription.
  if (up) return up->acceptAnswer(m.sdp);
  if (down) return down->acceptAnswer(m.sdp);
  return Error("esa cámara no existe o todavía no tiene video", "no-camera");
}

Result<> Client::handleSetSlots(const Msg& m) {
  if (role() == "upstream" || !local_) {
    return Error("solo el panel puede cambiar el número de cámaras", "not-panel");
  }
  // Counts outside 1 to kMaxSlots are refused before the room is touched.
  if (m.count < 1 || m.count > kMaxSlots) {
    return Error("el número de cámaras debe estar entre 1 y 12", "bad-count");
  }
  auto removed = room_.setSlotCount(static_cast<int>(m.count));
  if (!removed) {
    // Without a token source this connection cannot go on.
    sendAndClose(errorMsg(removed.error().message()));
    return Error(removed.error().message(), kReplied);
  }
  // Each camera whose slot was removed gets the error and is cut after the close delay.
  for (const auto& holder : *removed) holder->sendAndClose(errorMsg("el panel quitó esta cámara"));
  room_.broadcastSlots();
  return ok();
}

asio::awaitable<Result<>> Client::handleSubscribe(const Msg& m) {
  if (role() == "upstream") co_return Error("ya estás conectado como cámara", "is-camera");
  auto up = room_.findUpstream(m.id);
  if (!up) co_return Error("esa cámara no existe o todavía no tiene video", "no-camera");
  auto made = up->subscribe();
  if (!made) co_return std::move(made).error();
  std::shared_ptr<DownstreamMedia> down = std::move(*made);
  std::shared_ptr<DownstreamMedia> replaced;
  {
    std::lock_guard lock(mu_);
    // operator[] makes the entry when it is missing. Any earlier subscription to the same camera
    // is closed outside the lock.
    auto& slot = down_[m.id];
    replaced = std::move(slot);
    slot = down;
  }
  if (replaced) replaced->close();
  auto sdp = co_await down->offer();
  if (!sdp) co_return std::move(sdp).error();
  Msg offer;
  offer.type = "offer";
  offer.sdp = std::move(*sdp);
  // The offer carries the camera's id, so the reply's id finds this subscription in handleAnswer.
  offer.id = m.id;
  co_return send(offer);
}

}  // namespace nimbrel::sfu
