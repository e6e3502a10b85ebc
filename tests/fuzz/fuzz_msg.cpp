// link: nimbrel_base nlohmann_json::nlohmann_json
// sources: src/sfu/msg.cpp
// The signalling decoder on arbitrary frames: it must never crash, and what
// it accepts must survive an encode and decode unchanged.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "sfu/msg.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto m = nimbrel::sfu::decode(text);
  if (!m) return 0;
  auto encoded = nimbrel::sfu::encode(*m);
  if (!encoded) std::abort();
  auto again = nimbrel::sfu::decode(*encoded);
  if (!again || !(*again == *m)) std::abort();
  return 0;
}
