// One signalling connection: its reading loop, which decodes and handles
// messages one at a time, and its writing loop, which sends queued messages
// and keep-alive pings. Both run as coroutines on the connection's strand;
// send and trySend may be called from any thread and never wait.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/error.h"
#include "base/signal.h"
#include "sfu/hub.h"
#include "sfu/msg.h"
#include "web/websocket.h"

namespace nimbrel::sfu {

class Room;
class Upstream;

// Messages already encoded, shared by every receiver of a broadcast.
using Encoded = std::shared_ptr<const std::string>;

inline constexpr size_t kSendQueueSize = 16;
inline constexpr size_t kMaxMessageSize = 8192;

// Error kind of a handler failure whose "error" reply is already queued.
inline constexpr const char* kReplied = "replied";

class Client : public std::enable_shared_from_this<Client> {
 public:
  Client(Room& room, const HubOptions& options, std::shared_ptr<web::WebSocket> ws, std::string id,
         bool local);
  ~Client();

  boost::asio::awaitable<void> readPump();
  boost::asio::awaitable<void> writePump();

  // Queues a message. Fails with "el cliente no procesa los mensajes a
  // tiempo" when 16 are already waiting; after close it drops the message
  // and succeeds.
  Result<> send(const Msg& m);
  // Queues bytes for a broadcast: a full queue drops them with a log line.
  void trySend(Encoded bytes);
  // Sends `m`, then cuts the network connection after the close delay.
  void sendAndClose(const Msg& m);
  // Ends the connection: media closed, out of the room, queue shut. Runs
  // once, at the end of readPump.
  void close();
  // Closes and forgets this client's subscription to a camera, if any.
  void endSubscription(const std::string& cameraID);

  boost::asio::awaitable<Result<>> handle(const Msg& m);

  const std::string& id() const { return id_; }
  // Set by the reading loop before the client enters the room, never
  // changed while it is there.
  const std::string& name() const { return name_; }
  const std::string& slotID() const { return slotID_; }
  // "name (id)", or the bare id before a name is known.
  std::string label() const;
  // "upstream" once joined as a camera, else "downstream".
  std::string role();
  bool local() const { return local_; }
  std::shared_ptr<Upstream> upstream();

 private:
  enum class Queued { ok, full, closed };
  Queued enqueue(Encoded bytes);
  void wakeWriter();

  boost::asio::awaitable<Result<>> handleJoin(const Msg& m);
  boost::asio::awaitable<Result<>> handleUpstreamJoin(const Msg& m);
  Result<> handleDownstreamJoin(const Msg& m);
  Result<> handleAnswer(const Msg& m);
  Result<> handleSetSlots(const Msg& m);
  boost::asio::awaitable<Result<>> handleSubscribe(const Msg& m);
  void videoReady();

  Room& room_;
  const HubOptions& options_;
  std::shared_ptr<web::WebSocket> ws_;
  const std::string id_;
  std::string name_;
  std::string slotID_;
  const bool local_;
  bool joined_ = false;  // reading loop only

  std::mutex queueMu_;
  std::deque<Encoded> queue_;
  boost::asio::steady_timer wake_;  // the writer sleeps on it; strand only

  std::mutex mu_;  // guards up_ and down_
  std::shared_ptr<Upstream> up_;
  std::map<std::string, std::shared_ptr<DownstreamMedia>> down_;

  Signal done_;
  Once closeOnce_;
};

Msg errorMsg(const std::string& text);

}  // namespace nimbrel::sfu
