/*
 * Builds the hub's default video codec set and compares codec descriptions for forwarding. Every
 * entry goes through video(), which gives it the same feedback list and an RTX payload type one
 * above its own. sameCodec matches by MIME type and clock rate, then by codec-specific fmtp
 * parameters, read with fmtpValue and, for H.264, mapped from profile-level-id to a profile by
 * h264Profile.
 */
#include "rtc/codecs.h"

#include <charconv>

#include "base/strings.h"

namespace nimbrel::rtc {

namespace {

std::vector<RtcpFeedback> videoFeedback() {
  return {{"goog-remb", ""}, {"transport-cc", ""}, {"ccm", "fir"}, {"nack", ""}, {"nack", "pli"}};
}

Codec video(const char* mime, const char* fmtp, uint8_t pt) {
  Codec c;
  c.params.capability = CodecCapability{mime, 90000, 0, fmtp, videoFeedback()};
  c.params.payloadType = pt;
  // RTX takes the next payload type, so the defaults (96, 98 … 110) must stay two apart.
  c.rtxPayloadType = uint8_t(pt + 1);
  return c;
}

}  // namespace

// The first matching entry wins; 0 serves as "none".
uint8_t extensionId(const std::vector<HeaderExtension>& exts, std::string_view uri) {
  for (const auto& e : exts) {
    if (e.uri == uri) return e.id;
  }
  return 0;
}

CodecSet defaultCodecs() {
  CodecSet set;
  set.codecs = {
      video("video/VP8", "", 96),
      video("video/VP9", "profile-id=0", 98),
      video("video/H264", "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42001f",
            100),
      video("video/H264", "level-asymmetry-allowed=1;packetization-mode=0;profile-level-id=42001f",
            102),
      video("video/H264", "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f",
            104),
      video("video/H264", "level-asymmetry-allowed=1;packetization-mode=0;profile-level-id=42e01f",
            106),
      video("video/H264", "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=4d001f",
            108),
      video("video/H264", "level-asymmetry-allowed=1;packetization-mode=0;profile-level-id=4d001f",
            110),
  };
  set.extensions = {{1, kMidUri}, {3, kTransportCcUri}};
  return set;
}

// Items are split on ';' and trimmed; the key compares case-insensitively, items without '=' are
// skipped and the first match wins: key "packetization-mode" in "a=1; Packetization-Mode = 1"
// gives "1".
std::optional<std::string> fmtpValue(const std::string& fmtpLine, const std::string& key) {
  std::string_view rest(fmtpLine);
  while (!rest.empty()) {
    size_t semi = rest.find(';');
    std::string_view item = trim(rest.substr(0, semi));
    size_t eq = item.find('=');
    if (eq != std::string_view::npos && iequals(trim(item.substr(0, eq)), key)) {
      return std::string(trim(item.substr(eq + 1)));
    }
    if (semi == std::string_view::npos) break;
    rest.remove_prefix(semi + 1);
  }
  return std::nullopt;
}

namespace {

enum class H264Profile {
  ConstrainedBaseline,
  Baseline,
  Main,
  ConstrainedHigh,
  High,
  PredictiveHigh444
};

// The profile a profile-level-id names: profile_idc and the constraint flags
// of profile_iop (the level is not part of it). A missing parameter reads
// as 42e01f, constrained baseline level 3.1, as libwebrtc reads it: peers
// that leave it out (GStreamer's webrtcbin among them) expect that profile
// rather than RFC 6184's own default (baseline, 420010). Nothing when the
// value is malformed or names no known profile.
std::optional<H264Profile> h264Profile(const std::string& fmtpLine) {
  std::string id = fmtpValue(fmtpLine, "profile-level-id").value_or("42e01f");
  // A parameter that is present but not exactly six hex digits gives nothing.
  if (id.size() != 6) return std::nullopt;
  uint32_t value = 0;
  auto [end, err] = std::from_chars(id.data(), id.data() + id.size(), value, 16);
  if (err != std::errc() || end != id.data() + id.size()) return std::nullopt;
  // "42e01f" gives idc 0x42 and iop 0xe0; 0xe0 & 0x4f is 0x40, so constrained baseline. "42001f"
  // matches Baseline and "4d001f" matches Main.
  unsigned idc = value >> 16, iop = (value >> 8) & 0xff;
  // profile_idc, then which bits of profile_iop must hold which values.
  struct Pattern {
    unsigned idc, mask, value;
    H264Profile profile;
  };
  static constexpr Pattern kPatterns[] = {
      {0x42, 0x4f, 0x40, H264Profile::ConstrainedBaseline},  // x1xx0000
      {0x4d, 0x8f, 0x80, H264Profile::ConstrainedBaseline},  // 1xxx0000
      {0x58, 0xcf, 0xc0, H264Profile::ConstrainedBaseline},  // 11xx0000
      {0x42, 0x4f, 0x00, H264Profile::Baseline},             // x0xx0000
      {0x58, 0xcf, 0x80, H264Profile::Baseline},             // 10xx0000
      {0x4d, 0xaf, 0x00, H264Profile::Main},                 // 0x0x0000
      {0x64, 0xff, 0x00, H264Profile::High},                 // 00000000
      {0x64, 0xff, 0x0c, H264Profile::ConstrainedHigh},      // 00001100
      {0xf4, 0xff, 0x00, H264Profile::PredictiveHigh444},    // 00000000
  };
  // A set low nibble in profile_iop matches no pattern, so "420f1f" names no profile.
  for (const auto& p : kPatterns) {
    if (p.idc == idc && (iop & p.mask) == p.value) return p.profile;
  }
  return std::nullopt;
}

}  // namespace

bool sameCodec(const CodecCapability& a, const CodecCapability& b) {
  if (!iequals(a.mimeType, b.mimeType) || a.clockRate != b.clockRate) return false;
  if (iequals(a.mimeType, "video/H264")) {
    // Modes compare as strings, so "01" and "1" differ.
    auto modeA = fmtpValue(a.sdpFmtpLine, "packetization-mode").value_or("0");
    auto modeB = fmtpValue(b.sdpFmtpLine, "packetization-mode").value_or("0");
    if (modeA != modeB) return false;
    auto profileA = h264Profile(a.sdpFmtpLine), profileB = h264Profile(b.sdpFmtpLine);
    // Both profiles must be known, so two unrecognised values never match. Levels are ignored:
    // 42e01f and 42e034 match.
    return profileA && profileA == profileB;
  }
  if (iequals(a.mimeType, "video/VP9")) {
    return fmtpValue(a.sdpFmtpLine, "profile-id").value_or("0") ==
           fmtpValue(b.sdpFmtpLine, "profile-id").value_or("0");
  }
  // Any other type matches on MIME type and clock rate alone; channels and fmtp are never
  // compared.
  return true;
}

// Both fields compare case-insensitively and whole, so type "nack" with the default empty
// parameter matches "nack" but not "nack pli".
bool hasFeedback(const CodecCapability& c, const std::string& type, const std::string& parameter) {
  for (const auto& fb : c.rtcpFeedback) {
    if (iequals(fb.type, type) && iequals(fb.parameter, parameter)) return true;
  }
  return false;
}

}  // namespace nimbrel::rtc
