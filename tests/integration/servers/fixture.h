// Shared pieces of the server tests: an io_context with its threads, free
// loopback ports and temporary directories.
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace nimbrel::testing {

class IoThreads {
 public:
  explicit IoThreads(unsigned n = 2) : work_(io.get_executor()) {
    for (unsigned i = 0; i < n; ++i) threads_.emplace_back([this] { io.run(); });
  }
  ~IoThreads() {
    work_.reset();
    io.stop();
    for (auto& t : threads_) t.join();
  }
  boost::asio::io_context io;

 private:
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

// A loopback port nobody listens on right now.
inline int freePort() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

inline std::string loopback(int port) {
  return "127.0.0.1:" + std::to_string(port);
}

// True when the port can be bound (nobody listens on it).
inline bool portFree(int port) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor a(io);
  boost::system::error_code ec;
  a.open(boost::asio::ip::tcp::v4(), ec);
  a.set_option(boost::asio::socket_base::reuse_address(true), ec);
  a.bind({boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)}, ec);
  return !ec;
}

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/nimbrel-test-XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path); }
  std::filesystem::path path;
};

}  // namespace nimbrel::testing
