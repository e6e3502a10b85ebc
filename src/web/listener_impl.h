// Internal to the web module: the concrete listener the server takes over.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <string>

#include "web/server.h"

namespace nimbrel::web {

class ListenerImpl final : public Listener {
 public:
  explicit ListenerImpl(asio::io_context& io);
  std::string address() const override;
  // Closes at once; only for a listener nobody accepts on yet (the server
  // closes its own on the acceptor's strand).
  void close() override;

  asio::io_context& io() { return io_; }
  asio::ip::tcp::acceptor& acceptor() { return acceptor_; }
  void setAddress(std::string addr) { address_ = std::move(addr); }

 private:
  asio::io_context& io_;
  asio::ip::tcp::acceptor acceptor_;
  std::string address_;
};

// host:port of a peer, IPv6 hosts in brackets.
std::string formatPeer(const asio::ip::tcp::endpoint& ep);

}  // namespace nimbrel::web
