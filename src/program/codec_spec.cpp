/*
 * Maps a MIME type to what the decoder needs for that codec: container, IVF code, depacketizer
 * factory, and the frame-start and key-frame tests.
 */
#include "program/codec_spec.h"

#include "base/strings.h"

namespace nimbrel::program {

bool h264HasIDR(std::span<const uint8_t> d) {
  // The four-byte start code contains 00 00 01, so both start-code forms match. The low five bits
  // of the next byte are the NAL type.
  for (size_t i = 0; i + 3 < d.size(); ++i) {
    if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1 && (d[i + 3] & 0x1F) == 5) return true;
  }
  return false;
}

Result<CodecSpec> specFor(const std::string& mimeType) {
  const std::string mime = toLower(mimeType);
  if (mime == "video/vp8") {
    return CodecSpec{"ivf", "VP80", newVP8Depacketizer,
                     [](std::span<const uint8_t> p) {
                       // The start bit set together with partition index 0 marks a VP8 frame's
                       // first packet.
                       return !p.empty() && (p[0] & 0x10) && (p[0] & 0x07) == 0;
                     },
                     [](const Depacketizer*, std::span<const uint8_t> b) {
                       // A clear low bit in the VP8 frame tag marks a key frame.
                       return !b.empty() && !(b[0] & 0x01);
                     }};
  }
  if (mime == "video/vp9") {
    return CodecSpec{"ivf", "VP90", [] { return std::make_unique<VP9Depacketizer>(); }, nullptr,
                     [](const Depacketizer* d, std::span<const uint8_t>) {
                       auto vp9 = dynamic_cast<const VP9Depacketizer*>(d);
                       // Relies on the P bit the VP9 depacketizer kept from the first packet's
                       // descriptor.
                       return vp9 && !vp9->interPredicted();
                     }};
  }
  if (mime == "video/h264") {
    return CodecSpec{"h264", "", newH264Depacketizer, nullptr,
                     [](const Depacketizer*, std::span<const uint8_t> b) { return h264HasIDR(b); }};
  }
  return Error("códec no soportado por el switcher", "codec");
}

}  // namespace nimbrel::program
