// Internal to the web module: takes an HTTP connection over as a WebSocket.
// The HTTP session calls one of these for Exchange::upgrade with the request
// it has already read; co_await the call at once, since the arguments are
// used by reference until it completes. On failure the HTTP answer (403 for
// a refused origin, 400 for an invalid handshake) has been written and the
// stream is left for the caller to close.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <memory>

#include "base/error.h"
#include "web/http.h"
#include "web/websocket.h"

namespace nimbrel::web {

namespace beast = boost::beast;

using HttpRequest = beast::http::request<beast::http::string_body>;

asio::awaitable<Result<std::shared_ptr<WebSocket>>> acceptWebSocket(beast::tcp_stream&& stream,
                                                                    HttpRequest&& req,
                                                                    const Request& parsed,
                                                                    const UpgradeOptions& opts);

asio::awaitable<Result<std::shared_ptr<WebSocket>>> acceptWebSocket(
    beast::ssl_stream<beast::tcp_stream>&& stream, HttpRequest&& req, const Request& parsed,
    const UpgradeOptions& opts);

}  // namespace nimbrel::web
