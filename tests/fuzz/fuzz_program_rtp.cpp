// link: nimbrel_base
// sources: src/program/rtp_packet.cpp
// Fuzzes the program output's RTP header reader: the payload it gives lies
// inside the packet.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "program/rtp_packet.h"

using namespace nimbrel::program;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto p = parseRtp(std::vector<uint8_t>(data, data + size));
  if (!p) return 0;
  if (size_t(p->payloadOffset) + p->payloadSize > size) abort();
  uint8_t x = 0;
  for (uint8_t b : p->payload()) x ^= b;
  volatile uint8_t sink = x;
  (void)sink;
  return 0;
}
