/*
 * Validates an RTP packet's layout and records where its payload lies inside the moved-in bytes.
 */
#include "program/rtp_packet.h"

namespace nimbrel::program {

namespace {
uint16_t u16(const uint8_t* p) {
  return uint16_t(p[0] << 8 | p[1]);
}
}  // namespace

std::optional<RtpPacket> parseRtp(std::vector<uint8_t> bytes) {
  const size_t n = bytes.size();
  if (n < 12 || (bytes[0] >> 6) != 2) return std::nullopt;
  // The fixed 12 bytes plus 4 per CSRC; an extension then adds its 4-byte header and its length in
  // 32-bit words, so two CSRCs and length 1 give 12+8+4+4 = 28.
  size_t header = 12 + 4 * size_t(bytes[0] & 0x0F);
  if (bytes[0] & 0x10) {
    if (n < header + 4) return std::nullopt;
    header += 4 + 4 * size_t(u16(&bytes[header + 2]));
  }
  if (n < header) return std::nullopt;
  size_t padding = 0;
  if (bytes[0] & 0x20) {
    // The last byte counts the padding, itself included.
    padding = bytes[n - 1];
    if (padding == 0 || n - header < padding) return std::nullopt;
  }
  RtpPacket p;
  p.seq = u16(&bytes[2]);
  p.ts = uint32_t(bytes[4]) << 24 | uint32_t(bytes[5]) << 16 | uint32_t(bytes[6]) << 8 | bytes[7];
  p.marker = (bytes[1] & 0x80) != 0;
  p.payloadOffset = uint32_t(header);
  p.payloadSize = uint32_t(n - header - padding);
  p.bytes = std::move(bytes);
  return p;
}

}  // namespace nimbrel::program
