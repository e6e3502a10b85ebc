// Tests on an HTTP request that decide what a connection may do: whether it
// comes from this computer, and whether a page of another site opened it.
#pragma once

#include "web/http.h"

namespace nimbrel::sfu {

// True only for a request made on this computer and addressed to it: the
// peer is a loopback address, the request was not relayed by the public
// tunnel (no "Cf-Connecting-Ip" or "Cf-Ray" header with a value), and its
// Host names a loopback address literal (127.0.0.0/8, [::1]) or
// "localhost", with any port. The last rule stops a page of another site
// whose name was pointed at 127.0.0.1 (DNS rebinding).
bool isLocal(const web::Request& req);

// True when the request has no Origin header (or an empty one), or when the
// origin's host and port, as written, equal the Host header byte for byte.
// An opaque origin such as "null" has no host and is refused.
bool sameOrigin(const web::Request& req);

}  // namespace nimbrel::sfu
