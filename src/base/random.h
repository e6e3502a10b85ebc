// Identifiers and secrets from the system's cryptographic random source.
#pragma once

#include <cstddef>
#include <string>

#include "base/error.h"

namespace nimbrel {

// `n` random bytes as 2n lower-case hexadecimal digits.
Result<std::string> randomHex(size_t n);
// Fills `out` with random bytes.
Result<> randomBytes(void* out, size_t n);

// A connection id: 8 hex digits; "desconocido" when the source fails.
std::string newID();
// A slot token: 32 hex digits. A failing source is an error
// ("crypto/rand no disponible: ..."); no token is made from anything else.
Result<std::string> newToken();

}  // namespace nimbrel
