// The few RTP header fields frame assembly needs, read from a packet the
// program output owns (a copy of what the camera's tap handed over).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace nimbrel::program {

struct RtpPacket {
  uint16_t seq = 0;
  uint32_t ts = 0;
  bool marker = false;
  std::vector<uint8_t> bytes;  // the whole packet
  uint32_t payloadOffset = 0;
  uint32_t payloadSize = 0;

  std::span<const uint8_t> payload() const { return {bytes.data() + payloadOffset, payloadSize}; }
};

// Checks version 2, the CSRC list, the extension block and the padding
// against the length; empty for anything else.
std::optional<RtpPacket> parseRtp(std::vector<uint8_t> bytes);

}  // namespace nimbrel::program
