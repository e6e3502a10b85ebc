// Shared pieces of the server tests: an io_context with its threads, free
// loopback ports and temporary directories.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <filesystem>
#include <fstream>
#include <random>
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

// A loopback port for a server the test starts later, kept for this test
// process until it ends. A port bound to 0 and released again can be taken
// by anything in between (a connection's own port, a parallel test), so the
// port comes from below the kernel's ephemeral range, which nothing takes
// on its own, and a lock file per port keeps the other test processes off
// it (they share /tmp even in separate network namespaces).
inline int freePort() {
  int ephemeralLow = 32768;
  if (std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range"); range) {
    range >> ephemeralLow;
  }
  const int high = ephemeralLow - 1;
  const int low = std::max(1024, high - 8000);
  const std::string dir = "/tmp/nimbrel-test-ports";
  ::mkdir(dir.c_str(), 0777);
  // A different starting point per process, so that parallel tests rarely
  // try the same ports.
  const int span = high - low + 1;
  const int first = int(std::random_device{}() % unsigned(span));
  for (int i = 0; i < span; ++i) {
    const int port = low + (first + i) % span;
    const std::string lock = dir + "/" + std::to_string(port);
    int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) continue;
    // Held (the descriptor stays open) until the process ends; a second
    // open in this process conflicts too, so no port is handed out twice.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && portFree(port)) return port;
    ::close(fd);
  }
  ADD_FAILURE() << "no free test port in " << low << ".." << high;
  return 0;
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
