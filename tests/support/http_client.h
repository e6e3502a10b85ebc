// A small HTTP/1.1 client for tests: one request per connection, plain or
// TLS (the server's certificate is not checked), any method, target and
// headers, sent as given.
#pragma once

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"

namespace nimbrel::testing {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpResponse {
  int status = 0;
  HeaderList headers;  // in arrival order
  std::string body;    // empty for HEAD
  // First value of a header (case-insensitive), empty when absent.
  std::string header(const std::string& name) const;
  bool has(const std::string& name) const;
};

struct HttpCall {
  std::string method = "GET";
  std::string target = "/";
  HeaderList headers;  // "Host" is added unless given
  std::string body;
  bool tls = false;
  std::chrono::milliseconds timeout{10000};
};

// `addr` is host:port ("127.0.0.1:8090").
Result<HttpResponse> httpRequest(const std::string& addr, const HttpCall& call);
Result<HttpResponse> httpGet(const std::string& addr, const std::string& target,
                             const HeaderList& headers = {}, bool tls = false);

// Writes raw bytes on a new plain connection and returns everything the
// server sends until it closes the connection or the time runs out.
Result<std::string> rawExchange(const std::string& addr, const std::string& bytes,
                                std::chrono::milliseconds timeout = std::chrono::seconds(5));

// The PEM text of the certificate a TLS server presents.
Result<std::string> peerCertificatePem(const std::string& addr);

}  // namespace nimbrel::testing
