// A signalling client for the load generator: one WebSocket to the hub's
// "/ws", messages decoded into the hub's own record, writes queued.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/error.h"
#include "sfu/msg.h"

namespace nimbrel::loadgen {

class Signalling {
 public:
  // Connects to "host:port" and performs the handshake.
  static Result<std::unique_ptr<Signalling>> dial(const std::string& address);
  ~Signalling();

  void send(const sfu::Msg& m);
  // The first message (queued or arriving) that `match` accepts, taken out
  // of the queue; an error after `limit` or when the connection ended.
  Result<sfu::Msg> waitFor(const std::function<bool(const sfu::Msg&)>& match,
                           std::chrono::milliseconds limit = std::chrono::seconds(30));
  Result<sfu::Msg> waitType(const std::string& type,
                            std::chrono::milliseconds limit = std::chrono::seconds(30));
  void close();

  struct Impl;

 private:
  explicit Signalling(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace nimbrel::loadgen
