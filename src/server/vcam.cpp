/*
 * Serves the "/vcam" WebSocket. After a local and same-origin check, each connection runs a reader
 * that applies "select" messages to the program, and a writer that pushes the program state as
 * JSON. Both coroutines share a Link on the socket's executor. The reader sets woken or
 * readerEnded and cancels the timer, and the writer wakes on that or on a 250 ms tick. When the
 * reader stops, the writer leaves its loop and closes the socket.
 */
#include "server/vcam.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <nlohmann/json.hpp>

#include "sfu/request_tests.h"
#include "web/websocket.h"

namespace nimbrel::server {

namespace asio = boost::asio;

namespace {

constexpr auto kTick = std::chrono::milliseconds(250);
// An unchanged state goes out at most once a second. With a send at 0.25 s, the same text is next
// sent on the tick at 1.25 s.
constexpr auto kRepeat = std::chrono::seconds(1);

// What the reader and the writer of one connection share; both run on the
// connection's strand.
struct Link {
  explicit Link(std::shared_ptr<web::WebSocket> socket)
      : ws(std::move(socket)), wake(ws->executor()) {}
  std::shared_ptr<web::WebSocket> ws;
  asio::steady_timer wake;  // the writer's wait; cancelled to wake it
  // Several selects before the writer runs leave a single send of the latest state.
  bool woken = false;       // a wake-up is waiting (one is enough)
  bool readerEnded = false;
};

// A "select" message: its slot; anything else that is valid JSON: nothing.
// Invalid JSON, or "type" or "slot" that are not strings, is an error.
Result<std::optional<std::string>> parseSelect(const std::string& text) {
  // Parses without exceptions; invalid text comes back discarded.
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded()) return Error("mensaje no válido");
  if (j.is_null()) return std::optional<std::string>{};
  if (!j.is_object()) return Error("mensaje no válido");
  std::string type, slot;
  // A missing or null key leaves its string empty. {"type":"select"} selects slot "", while
  // {"type":"select","slot":3} is an error.
  for (auto [key, out] : {std::pair{"type", &type}, std::pair{"slot", &slot}}) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) continue;
    if (!it->is_string()) return Error("mensaje no válido");
    *out = it->get<std::string>();
  }
  if (type != "select") return std::optional<std::string>{};
  return std::optional<std::string>{slot};
}

asio::awaitable<void> readLoop(std::shared_ptr<Link> link, std::shared_ptr<program::Program> prog) {
  for (;;) {
    auto text = co_await link->ws->read();
    if (!text) break;
    auto select = parseSelect(*text);
    // An invalid message ends the reader, and with it the connection.
    if (!select) break;
    if (*select) {
      prog->select(**select);
      // Wakes the writer so the new state goes out before the next tick.
      link->woken = true;
      link->wake.cancel();
    }
  }
  link->readerEnded = true;
  // Cancels the timer so a writer asleep on it sees readerEnded and leaves.
  link->wake.cancel();
}

asio::awaitable<void> writeLoop(std::shared_ptr<Link> link,
                                std::shared_ptr<program::Program> prog) {
  using Clock = std::chrono::steady_clock;
  std::string last;
  Clock::time_point lastSent;
  auto tick = Clock::now() + kTick;
  for (;;) {
    if (!link->woken && !link->readerEnded) {
      link->wake.expires_at(tick);
      boost::system::error_code ec;
      // The error is ignored: expiry and cancellation are told apart by the flags below.
      co_await link->wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    if (link->readerEnded) break;
    if (link->woken) {
      link->woken = false;
    } else if (Clock::now() >= tick) {
      // Advanced by fixed steps, keeping ticks on a 250 ms grid.
      tick += kTick;
    } else {
      continue;  // cancelled without a reason left: wait on
    }
    std::string msg = programMessage(prog->state());
    // A state equal to the last one sent is skipped until kRepeat has passed.
    if (msg == last && Clock::now() - lastSent < kRepeat) continue;
    if (!co_await link->ws->writeText(msg)) break;
    last = std::move(msg);
    lastSent = Clock::now();
  }
  link->ws->closeNow();
}

}  // namespace

std::string programMessage(const program::State& s) {
  nlohmann::ordered_json j;
  j["type"] = "program";
  j["selected"] = s.selected;
  // An empty live value is sent as null.
  j["live"] = s.live.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(s.live);
  j["receiver"] = s.receiver;
  j["fps"] = s.fps;
  j["onAir"] = s.onAir;
  j["maxGapMs"] = s.maxGapMs;
  j["stalls"] = s.stalls;
  if (!s.error.empty()) j["error"] = s.error;
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

web::Handler vcamHandler(std::shared_ptr<program::Program> prog) {
  return [prog](web::Exchange& ex) -> asio::awaitable<void> {
    if (!sfu::isLocal(ex.request())) {
      web::writeError(ex.response(), 403, "solo disponible en esta computadora");
      co_return;
    }
    web::UpgradeOptions upgrade;
    upgrade.readBufferSize = 1024;
    upgrade.writeBufferSize = 4096;
    upgrade.checkOrigin = [](const web::Request& req) { return sfu::sameOrigin(req); };
    auto ws = co_await ex.upgrade(upgrade);
    // A failed upgrade leaves nothing to run.
    if (!ws) co_return;
    auto link = std::make_shared<Link>(*ws);
    auto ex2 = (*ws)->executor();
    // The reader runs detached, while the writer is awaited, so the handler lasts until the writer
    // ends. Both hold link and prog.
    asio::co_spawn(ex2, readLoop(link, prog), asio::detached);
    co_await asio::co_spawn(ex2, writeLoop(link, prog), asio::use_awaitable);
  };
}

}  // namespace nimbrel::server
