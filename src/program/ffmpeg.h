// How the program output talks to ffmpeg: where the executable is, the
// argument list, and the input streams it reads (IVF for VP8 and VP9,
// H.264 Annex B with an access-unit delimiter after every frame).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"

namespace nimbrel::program {

// NIMBREL_FFMPEG when it names an existing path, then bin/ffmpeg, ffmpeg and
// ../Resources/bin/ffmpeg next to the running executable, then "ffmpeg" on
// PATH; otherwise "no se encontró ffmpeg; reinstala Nimbrel WebRTC".
Result<std::string> findFFmpeg();

// The arguments after the program name, for input format "ivf" or "h264":
// raw 1280×720 BGRA frames out, letterboxed, with as little delay as
// ffmpeg allows.
std::vector<std::string> ffmpegArgs(const std::string& format);

// The 32-byte IVF file header for "VP80" or "VP90", always 1280×720 with a
// 1/90000 time base.
std::vector<uint8_t> ivfHeader(const std::string& fourcc);

// Where writeFrame puts its bytes.
class ByteWriter {
 public:
  virtual ~ByteWriter() = default;
  virtual Result<> write(std::span<const uint8_t> bytes) = 0;
};

// One frame of the decoder's input: for "h264" the Annex B bytes and an
// access-unit delimiter; otherwise an IVF frame header (size, 64-bit
// timestamp) and the bytes. The first error is returned.
Result<> writeFrame(ByteWriter& w, const std::string& format, std::span<const uint8_t> frame,
                    uint32_t relativeTs);

}  // namespace nimbrel::program
