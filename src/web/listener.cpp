// Bound TCP listeners. The acceptor lives on a strand of its own so that the
// server's accept loop and close() never touch it at the same time.
#include "web/listener_impl.h"

#include <boost/asio/strand.hpp>
#include <charconv>

#include "base/strings.h"

namespace nimbrel::web {

namespace {

// Splits at the last ':', so bracketed IPv6 such as "[::1]:5000" keeps its inner colons in the
// host. Text with no colon is rejected.
Result<asio::ip::tcp::endpoint> parseEndpoint(const std::string& addr) {
  size_t colon = addr.rfind(':');
  if (colon == std::string::npos) {
    return Error(strf("dirección sin puerto: \"%s\"", addr.c_str()), "bad-address");
  }
  std::string host = addr.substr(0, colon);
  std::string_view portText = std::string_view(addr).substr(colon + 1);
  unsigned port = 0;
  auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  // from_chars must consume the whole port text, and the value must fit in 16 bits. "x:80a", "x:"
  // and "x:70000" are all errors.
  if (ec != std::errc() || end != portText.data() + portText.size() || port > 65535 ||
      portText.empty()) {
    return Error(strf("puerto no válido en \"%s\"", addr.c_str()), "bad-address");
  }
  if (startsWith(host, "[") && endsWith(host, "]")) host = host.substr(1, host.size() - 2);
  asio::ip::address ip;
  if (host.empty()) {
    ip = asio::ip::address_v4::any();
  } else if (host == "localhost") {
    ip = asio::ip::address_v4::loopback();
  } else {
    boost::system::error_code perr;
    ip = asio::ip::make_address(host, perr);
    if (perr) return Error(strf("dirección no válida: \"%s\"", host.c_str()), "bad-address");
  }
  return asio::ip::tcp::endpoint(ip, static_cast<unsigned short>(port));
}

std::string formatEndpoint(const asio::ip::tcp::endpoint& ep) {
  std::string host = ep.address().to_string();
  if (ep.address().is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(ep.port());
}

}  // namespace

// The acceptor is created on its own strand. Work posted to acceptor().get_executor() is therefore
// serialised with the server's accept loop.
ListenerImpl::ListenerImpl(asio::io_context& io) : io_(io), acceptor_(asio::make_strand(io)) {}

std::string ListenerImpl::address() const {
  return address_;
}

void ListenerImpl::close() {
  boost::system::error_code ec;
  acceptor_.close(ec);
}

Result<std::unique_ptr<Listener>> Listener::listen(asio::io_context& io, const std::string& addr) {
  auto endpoint = parseEndpoint(addr);
  if (!endpoint) return std::move(endpoint).error();
  auto l = std::make_unique<ListenerImpl>(io);
  auto& acc = l->acceptor();
  boost::system::error_code ec;
  acc.open(endpoint->protocol(), ec);
  // Each step runs only when every earlier one succeeded. The first failure becomes a "listen"
  // error carrying the system message.
  if (!ec) acc.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acc.bind(*endpoint, ec);
  if (!ec) acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Error(ec.message(), "listen");
  // The address is read back from the bound socket, so a request for port 0 reports the port the
  // system actually chose.
  auto bound = acc.local_endpoint(ec);
  if (ec) return Error(ec.message(), "listen");
  l->setAddress(formatEndpoint(bound));
  return std::unique_ptr<Listener>(std::move(l));
}

std::string formatPeer(const asio::ip::tcp::endpoint& ep) {
  return formatEndpoint(ep);
}

}  // namespace nimbrel::web
