#include "rtc/codecs.h"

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
  c.rtxPayloadType = uint8_t(pt + 1);
  return c;
}

}  // namespace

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

bool sameCodec(const CodecCapability& a, const CodecCapability& b) {
  if (!iequals(a.mimeType, b.mimeType) || a.clockRate != b.clockRate) return false;
  if (iequals(a.mimeType, "video/H264")) {
    auto modeA = fmtpValue(a.sdpFmtpLine, "packetization-mode").value_or("0");
    auto modeB = fmtpValue(b.sdpFmtpLine, "packetization-mode").value_or("0");
    if (modeA != modeB) return false;
    auto plA = toLower(fmtpValue(a.sdpFmtpLine, "profile-level-id").value_or("42001f"));
    auto plB = toLower(fmtpValue(b.sdpFmtpLine, "profile-level-id").value_or("42001f"));
    if (plA.size() != 6 || plB.size() != 6) return plA == plB;
    // Constrained baseline (42e0) and baseline (4200) differ only in the
    // constraint flags; compare profile_idc and profile_iop.
    return plA.substr(0, 4) == plB.substr(0, 4);
  }
  if (iequals(a.mimeType, "video/VP9")) {
    return fmtpValue(a.sdpFmtpLine, "profile-id").value_or("0") ==
           fmtpValue(b.sdpFmtpLine, "profile-id").value_or("0");
  }
  return true;
}

bool hasFeedback(const CodecCapability& c, const std::string& type, const std::string& parameter) {
  for (const auto& fb : c.rtcpFeedback) {
    if (iequals(fb.type, type) && iequals(fb.parameter, parameter)) return true;
  }
  return false;
}

}  // namespace nimbrel::rtc
