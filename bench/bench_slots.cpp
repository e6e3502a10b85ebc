// A slot-list broadcast: 12 slots with join links and QR codes, sent to 10
// downstream clients whose writers drain their queues.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include "sfu/client.h"
#include "sfu/room.h"

namespace {

namespace asio = boost::asio;
using namespace nimbrel;

// Writes go nowhere, at once.
class NullSocket : public web::WebSocket {
 public:
  // Each socket gets its own strand on io, and its client's writePump runs on it; writes complete
  // at once and only count bytes.
  explicit NullSocket(asio::io_context& io) : ex_(asio::make_strand(io)) {}
  asio::any_io_executor executor() override { return ex_; }
  void setReadLimit(size_t) override {}
  void setReadDeadline(Clock::time_point) override {}
  void setWriteDeadline(Clock::time_point) override {}
  void onPong(std::function<void()>) override {}
  asio::awaitable<Result<std::string>> read() override { co_return Error("no", "closed"); }
  asio::awaitable<Result<>> writeText(std::string_view text) override {
    bytes += text.size();
    co_return ok();
  }
  asio::awaitable<Result<>> ping() override { co_return ok(); }
  int closeCode() const override { return 0; }
  void closeNow() override {}
  size_t bytes = 0;

 private:
  asio::any_io_executor ex_;
};

// Ten clients share one room of 12 slots. Each iteration broadcasts the slot list, then polls io
// until no handler is ready, so every writer has drained its queue before the next round. In the
// cold case the QR cache is emptied first, so codes are built again each time.
void slotBroadcast(benchmark::State& state, bool cold) {
  asio::io_context io;
  sfu::QrCache qr;
  sfu::HubOptions options;
  sfu::Room room([] { return std::string("https://abc-def-ghi.trycloudflare.com"); }, qr);
  if (!room.setSlotCount(12)) state.SkipWithError("no tokens");
  std::vector<std::shared_ptr<NullSocket>> sockets;
  std::vector<std::shared_ptr<sfu::Client>> clients;
  for (int i = 0; i < 10; ++i) {
    auto ws = std::make_shared<NullSocket>(io);
    auto c = std::make_shared<sfu::Client>(room, options, ws, "0000000" + std::to_string(i), true);
    asio::co_spawn(ws->executor(), c->writePump(), asio::detached);
    room.addClient(c);
    sockets.push_back(ws);
    clients.push_back(c);
  }
  for (auto _ : state) {
    if (cold) qr.clear();
    room.broadcastSlots();
    // poll leaves io stopped once it runs out of work; restart is needed before it will run
    // handlers again.
    io.restart();
    while (io.poll() > 0) {
    }
  }
  size_t bytes = 0;
  for (auto& ws : sockets) bytes += ws->bytes;
  state.counters["bytes_per_client"] =
      benchmark::Counter(static_cast<double>(bytes) / 10 / static_cast<double>(state.iterations()));
  for (auto& c : clients) c->close();
  // One more poll lets the handlers that the close leaves pending run before io and the sockets
  // are destroyed.
  io.restart();
  io.poll();
}

void slotBroadcastCachedCodes(benchmark::State& state) {
  slotBroadcast(state, false);
}
void slotBroadcastFreshCodes(benchmark::State& state) {
  slotBroadcast(state, true);
}

BENCHMARK(slotBroadcastCachedCodes)->Unit(benchmark::kMillisecond);
BENCHMARK(slotBroadcastFreshCodes)->Unit(benchmark::kMillisecond);

}  // namespace
