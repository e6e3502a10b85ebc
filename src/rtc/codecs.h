// Codec descriptions and the default codec set the hub negotiates.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rtc/rtcp.h"  // RtcpFeedback

namespace nimbrel::rtc {

// What a codec is, independent of the payload type it gets on a connection.
struct CodecCapability {
  std::string mimeType;  // "video/VP8"
  uint32_t clockRate = 90000;
  uint16_t channels = 0;
  std::string sdpFmtpLine;  // "profile-id=0", "" when none
  std::vector<RtcpFeedback> rtcpFeedback;
  bool operator==(const CodecCapability&) const = default;
};

// A codec as negotiated on one connection.
struct CodecParameters {
  CodecCapability capability;
  uint8_t payloadType = 0;
  bool operator==(const CodecParameters&) const = default;
};

// One entry of a codec set: the codec and its retransmission (RFC 4588)
// payload type, 0 when the codec has none.
struct Codec {
  CodecParameters params;
  uint8_t rtxPayloadType = 0;
  bool operator==(const Codec&) const = default;
};

struct HeaderExtension {
  uint8_t id = 0;
  std::string uri;
  bool operator==(const HeaderExtension&) const = default;
};

// The id a list gives the extension `uri`; 0 when it has none.
uint8_t extensionId(const std::vector<HeaderExtension>& exts, std::string_view uri);

inline constexpr const char* kMidUri = "urn:ietf:params:rtp-hdrext:sdes:mid";
inline constexpr const char* kTransportCcUri =
    "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01";

struct CodecSet {
  std::vector<Codec> codecs;
  std::vector<HeaderExtension> extensions;
};

// VP8, VP9 (profile 0) and H.264 (42001f, 42e01f, 4d001f in packetization
// modes 1 and 0), each with RTX and the feedback "nack", "nack pli",
// "ccm fir", "goog-remb", "transport-cc"; extensions mid and transport-wide
// sequence numbers.
CodecSet defaultCodecs();

// True when `a` and `b` describe the same codec for forwarding purposes:
// same MIME type (case-insensitive) and clock rate and, for H.264, the same
// packetization mode (missing: 0) and the same profile, the level aside
// (missing profile-level-id: 42e01f, constrained baseline); for VP9 the same
// profile-id.
bool sameCodec(const CodecCapability& a, const CodecCapability& b);

// The value of one fmtp parameter ("packetization-mode") or nullopt.
std::optional<std::string> fmtpValue(const std::string& fmtpLine, const std::string& key);

bool hasFeedback(const CodecCapability& c, const std::string& type,
                 const std::string& parameter = "");

}  // namespace nimbrel::rtc
