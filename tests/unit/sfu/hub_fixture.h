// Drives clients of one room over in-memory WebSockets on a single-threaded
// io_context, so every step is deterministic.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <mutex>
#include <string>
#include <vector>

#include "base/log.h"
#include "sfu/client.h"
#include "sfu/room.h"
#include "sfu/upstream.h"
#include "unit/sfu/fake_ws.h"

namespace nimbrel::test {

// Collects log lines while alive.
class LogCapture {
 public:
  LogCapture() {
    setLogWatcher([this](const std::string& line) {
      std::lock_guard lock(mu_);
      lines_.push_back(line);
    });
  }
  ~LogCapture() { setLogWatcher({}); }
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  bool has(const std::string& line) {
    for (const auto& l : lines()) {
      if (l == line) return true;
    }
    return false;
  }
  void clear() {
    std::lock_guard lock(mu_);
    lines_.clear();
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

struct Conn {
  std::shared_ptr<FakeWebSocket> ws;
  std::shared_ptr<sfu::Client> client;
  size_t seen = 0;  // messages already taken by next()

  // Messages written since the last call.
  std::vector<std::string> next() {
    auto all = ws->written();
    std::vector<std::string> out(all.begin() + static_cast<long>(seen), all.end());
    seen = all.size();
    return out;
  }
};

class HubFixture : public ::testing::Test {
 protected:
  HubFixture() : room([this] { return base; }, qr) {
    options.closeDelay = std::chrono::milliseconds(20);
  }
  ~HubFixture() override {
    for (auto& c : conns) c->ws->closeNow();
    drain();
  }

  // Runs every handler that is ready, until none is.
  void drain() {
    io.restart();
    while (io.poll() > 0) {
    }
  }
  void runFor(std::chrono::milliseconds d) {
    io.restart();
    io.run_for(d);
    drain();
  }

  // A connection with both loops running; `start` false leaves them off.
  std::shared_ptr<Conn> connect(bool local = true, bool start = true) {
    auto c = std::make_shared<Conn>();
    c->ws = std::make_shared<FakeWebSocket>(io);
    c->client = std::make_shared<sfu::Client>(room, options, c->ws,
                                              "c" + std::to_string(++ids) + "00000", local);
    if (start) {
      boost::asio::co_spawn(c->ws->executor(), c->client->writePump(), boost::asio::detached);
      boost::asio::co_spawn(c->ws->executor(), c->client->readPump(), boost::asio::detached);
    }
    conns.push_back(c);
    drain();
    return c;
  }

  std::vector<std::string> say(Conn& c, const std::string& text) {
    c.ws->push(text);
    drain();
    return c.next();
  }

  // A downstream client joined and with its first three messages taken.
  std::shared_ptr<Conn> panel() {
    auto c = connect();
    auto got = say(*c, R"({"type":"join","role":"downstream"})");
    EXPECT_EQ(got.size(), 3u);
    return c;
  }

  std::string token(int slot) {
    auto m = room.slotsMessage();
    std::string url = m.slots.at(static_cast<size_t>(slot - 1)).url;
    return url.substr(url.find("#t=") + 3);
  }

  static std::string errorJson(const std::string& text) {
    return R"({"type":"error","error":")" + text + R"("})";
  }

  boost::asio::io_context io;
  std::string base = "https://b.example";
  sfu::QrCache qr;
  sfu::HubOptions options;
  sfu::Room room;
  std::vector<std::shared_ptr<Conn>> conns;
  int ids = 0;
};

}  // namespace nimbrel::test
