// The self-signed certificate of the phone server: one pair (cert.pem,
// key.pem) in a directory, reused across runs and made anew when it is
// missing, unreadable, mismatched or does not name the wanted addresses.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "web/server.h"

namespace nimbrel::server {

// The stored pair when it loads and names every wanted IP address, else a
// new pair written to `dir` (created 0700; files 0600).
Result<web::TlsIdentity> loadOrCreateCert(const std::string& dir,
                                          const std::vector<std::string>& wantedIPs);

// True when the pair's first certificate parses and names every wanted IP
// address (an IPv4 address and its IPv4-in-IPv6 form count as equal).
bool covers(const std::vector<std::string>& wantedIPs, const web::TlsIdentity& pair);

// A new P-256 key and a certificate for "localhost", 127.0.0.1 and the extra
// addresses, as PEM texts ("CERTIFICATE", "EC PRIVATE KEY").
Result<web::TlsIdentity> newSelfSigned(const std::vector<std::string>& extraIPs);

}  // namespace nimbrel::server
