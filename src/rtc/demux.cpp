#include "rtc/demux.h"

namespace nimbrel::rtc {

PacketKind classify(std::span<const uint8_t> p) {
  if (p.empty()) return PacketKind::Unknown;
  uint8_t b = p[0];
  if (b <= 3) return PacketKind::Stun;
  if (b >= 20 && b <= 63) return PacketKind::Dtls;
  if (b >= 128 && b <= 191) {
    if (p.size() < 2) return PacketKind::Unknown;
    // RTCP packet types 192..223 (SR 200, RR 201, ..., FIR 192); RTP payload
    // types with the marker bit set would collide only for 64..95, which
    // dynamic video payload types never use.
    uint8_t pt = p[1];
    if (pt >= 192 && pt <= 223) return PacketKind::Rtcp;
    return PacketKind::Rtp;
  }
  return PacketKind::Unknown;
}

}  // namespace nimbrel::rtc
