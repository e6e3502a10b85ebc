/*
 * Reads the kernel's random source with getrandom and builds hex strings, connection ids and
 * tokens from it.
 */
#include "base/random.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

#include "base/strings.h"

namespace nimbrel {

Result<> randomBytes(void* out, size_t n) {
  auto* p = static_cast<uint8_t*>(out);
  size_t got = 0;
  while (got < n) {
    // getrandom may return fewer bytes than asked or fail with EINTR, so the loop goes on until
    // all n bytes are filled.
    ssize_t r = getrandom(p + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      return Error(std::strerror(errno));
    }
    got += static_cast<size_t>(r);
  }
  return ok();
}

Result<std::string> randomHex(size_t n) {
  std::vector<uint8_t> bytes(n);
  if (auto r = randomBytes(bytes.data(), n); !r) return r.error();
  return hexEncode(bytes);
}

std::string newID() {
  auto id = randomHex(4);
  // Every failed call gives the same fixed text, so ids made this way can repeat.
  return id ? *id : std::string("desconocido");
}

// The underlying error stays reachable through cause().
Result<std::string> newToken() {
  auto token = randomHex(16);
  if (!token) return Error::wrap("crypto/rand no disponible", token.error());
  return token;
}

}  // namespace nimbrel
