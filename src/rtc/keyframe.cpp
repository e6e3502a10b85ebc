#include "rtc/keyframe.h"

#include "base/strings.h"

namespace nimbrel::rtc {
namespace {

// RFC 7741: the start of partition 0 (S=1, PID=0) with the frame tag's
// inverse key frame bit clear.
bool vp8(std::span<const uint8_t> p) {
  if (p.empty() || !(p[0] & 0x10) || (p[0] & 0x07) != 0) return false;
  size_t i = 1;
  if (p[0] & 0x80) {  // extended control bits
    if (p.size() < 2) return false;
    uint8_t x = p[1];
    i = 2;
    if (x & 0x80) i += (i < p.size() && (p[i] & 0x80)) ? 2 : 1;  // picture id
    if (x & 0x40) i += 1;                                        // TL0PICIDX
    if (x & 0x30) i += 1;                                        // TID / KEYIDX
  }
  return i < p.size() && (p[i] & 0x01) == 0;
}

// The VP9 payload descriptor: the beginning of a frame (B) that is not
// predicted from an earlier picture (P clear).
bool vp9(std::span<const uint8_t> p) {
  return !p.empty() && (p[0] & 0x40) == 0 && (p[0] & 0x08) != 0;
}

bool h264Nal(uint8_t type) {
  return type == 5 || type == 7;  // IDR slice or sequence parameter set
}

// RFC 6184: a single NAL unit, the first fragment of an FU-A, or any unit of
// a STAP-A.
bool h264(std::span<const uint8_t> p) {
  if (p.empty()) return false;
  uint8_t type = p[0] & 0x1f;
  if (type == 28) return p.size() > 1 && (p[1] & 0x80) && h264Nal(p[1] & 0x1f);
  if (type == 24) {
    for (size_t i = 1; i + 2 < p.size();) {
      size_t n = size_t(p[i] << 8 | p[i + 1]);
      if (n == 0) return false;
      if (h264Nal(p[i + 2] & 0x1f)) return true;
      i += 2 + n;
    }
    return false;
  }
  return h264Nal(type);
}

}  // namespace

bool startsKeyframe(std::string_view mime, std::span<const uint8_t> payload) {
  if (iequals(mime, "video/VP8")) return vp8(payload);
  if (iequals(mime, "video/VP9")) return vp9(payload);
  if (iequals(mime, "video/H264")) return h264(payload);
  return false;
}

}  // namespace nimbrel::rtc
