/*
 * Runs a WebSocket client on its own io thread using Boost.Asio and Beast. dial connects and
 * handshakes synchronously, queues the first read and only then starts the thread running the
 * io_context. Each received text is decoded and pushed into inbox under mu, with cv waking waitFor
 * on the caller's thread. send posts the encoded text to the io thread, where writes are sent one
 * at a time. close shuts the socket, which makes the pending read fail and mark ended, and then
 * joins the thread.
 */
#include "loadgen/signalling.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <thread>

namespace nimbrel::loadgen {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

// Handlers capture shared_from_this, so Impl stays alive while any operation is pending.
struct Signalling::Impl : std::enable_shared_from_this<Impl> {
  asio::io_context io;
  beast::websocket::stream<tcp::socket> ws{io};
  beast::flat_buffer buffer;
  std::deque<std::string> writes;  // io thread only
  std::thread thread;

  std::mutex mu;
  std::condition_variable cv;
  std::deque<sfu::Msg> inbox;
  bool ended = false;

  void readNext() {
    // Each completion queues the next read, so exactly one read is outstanding until an error ends
    // the loop.
    ws.async_read(buffer, [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec) {
        std::lock_guard lock(self->mu);
        self->ended = true;
        self->cv.notify_all();
        return;
      }
      auto text = beast::buffers_to_string(self->buffer.data());
      // The whole buffer is consumed so the next message starts empty.
      self->buffer.consume(self->buffer.size());
      // A message that fails to decode is dropped.
      if (auto m = sfu::decode(text)) {
        std::lock_guard lock(self->mu);
        self->inbox.push_back(std::move(*m));
        self->cv.notify_all();
      }
      self->readNext();
    });
  }
  // This is called only when no write is in flight. The front string stays queued until its
  // completion, so the buffer it points to remains valid.
  void writeNext() {
    ws.async_write(asio::buffer(writes.front()),
                   [self = shared_from_this()](beast::error_code ec, size_t) {
                     self->writes.pop_front();
                     // On an error, chaining stops and any remaining queued texts are not sent.
                     if (!ec && !self->writes.empty()) self->writeNext();
                   });
  }
};

Result<std::unique_ptr<Signalling>> Signalling::dial(const std::string& address) {
  auto impl = std::make_shared<Impl>();
  size_t colon = address.rfind(':');
  if (colon == std::string::npos) return Error("dirección sin puerto: " + address);
  beast::error_code ec;
  tcp::resolver resolver(impl->io);
  auto endpoints = resolver.resolve(address.substr(0, colon), address.substr(colon + 1), ec);
  if (ec) return Error(ec.message());
  asio::connect(impl->ws.next_layer(), endpoints, ec);
  if (ec) return Error(ec.message());
  impl->ws.text(true);
  // The full "host:port" string is passed as the Host value.
  impl->ws.handshake(address, "/ws", ec);
  if (ec) return Error("handshake: " + ec.message());
  // The read is queued before the thread starts, so io.run() has work and does not return at once.
  impl->readNext();
  impl->thread = std::thread([impl = impl.get()] { impl->io.run(); });
  return std::unique_ptr<Signalling>(new Signalling(impl));
}

Signalling::~Signalling() {
  close();
}

void Signalling::send(const sfu::Msg& m) {
  auto text = sfu::encode(m);
  if (!text) return;
  // Posting keeps writes on the io thread. A size of 1 means no write was in flight, so one must
  // be started.
  asio::post(impl_->io, [impl = impl_, t = std::move(*text)]() mutable {
    impl->writes.push_back(std::move(t));
    if (impl->writes.size() == 1) impl->writeNext();
  });
}

Result<sfu::Msg> Signalling::waitFor(const std::function<bool(const sfu::Msg&)>& match,
                                     std::chrono::milliseconds limit) {
  std::unique_lock lock(impl_->mu);
  auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Unmatched messages stay queued for later calls, so callers may take messages out of arrival
    // order.
    for (auto it = impl_->inbox.begin(); it != impl_->inbox.end(); ++it) {
      if (match(*it)) {
        sfu::Msg m = std::move(*it);
        impl_->inbox.erase(it);
        return m;
      }
    }
    // This is checked after the scan, so messages that arrived before the end are still returned.
    if (impl_->ended) return Error("la conexión de señalización terminó");
    // The deadline is fixed at entry, so a spurious or unmatched wakeup just rescans without
    // extending the wait.
    if (impl_->cv.wait_until(lock, end) == std::cv_status::timeout) {
      return Error("tiempo agotado esperando un mensaje");
    }
  }
}

Result<sfu::Msg> Signalling::waitType(const std::string& type, std::chrono::milliseconds limit) {
  return waitFor([&](const sfu::Msg& m) { return m.type == type; }, limit);
}

void Signalling::close() {
  // The joinable check makes a second call, such as the one from the destructor, return without
  // posting.
  if (!impl_ || !impl_->thread.joinable()) return;
  asio::post(impl_->io, [impl = impl_] {
    beast::error_code ec;
    impl->ws.next_layer().shutdown(tcp::socket::shutdown_both, ec);
    impl->ws.next_layer().close(ec);
  });
  impl_->thread.join();
}

}  // namespace nimbrel::loadgen
