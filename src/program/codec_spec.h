// What the program output needs to know of a camera's codec: the container
// the decoder reads, the IVF four-character code, the depacketizer, and how
// a frame's first packet and a key frame are recognised.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "base/error.h"
#include "program/depacketizer.h"

namespace nimbrel::program {

struct CodecSpec {
  std::string format;  // "ivf" or "h264"
  std::string fourcc;  // "VP80", "VP90"; empty for H.264
  std::function<std::unique_ptr<Depacketizer>()> newDepack;
  // Frame-start test on a frame's first raw payload; when empty the
  // depacketizer's own test is used.
  std::function<bool(std::span<const uint8_t>)> isHead;
  // Key-frame test: for "ivf", on the depacketizer right after the frame's
  // first packet and that packet's unpacked bytes; for "h264", on the whole
  // frame with no depacketizer.
  std::function<bool(const Depacketizer*, std::span<const uint8_t>)> isKey;
};

// By MIME type, case-insensitive: video/vp8, video/vp9, video/h264.
// Otherwise "códec no soportado por el switcher".
Result<CodecSpec> specFor(const std::string& mimeType);

// Some 00 00 01 in the bytes is followed by an IDR slice's NAL header.
bool h264HasIDR(std::span<const uint8_t> data);

}  // namespace nimbrel::program
