// Tells apart what arrives on the one ICE component (RFC 7983 with RTCP by
// its packet type, RFC 5761).
#pragma once

#include <cstdint>
#include <span>

namespace nimbrel::rtc {

enum class PacketKind { Stun, Dtls, Rtp, Rtcp, Unknown };

PacketKind classify(std::span<const uint8_t> packet);

}  // namespace nimbrel::rtc
