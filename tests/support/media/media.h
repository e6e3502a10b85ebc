// Coded video for the decoder and virtual-camera tests: the RTP recordings
// captured from Chromium (tests/fixtures/media/*.rtp) and small streams of
// one solid colour encoded by ffmpeg at test time and cut into RTP packets
// here.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace nimbrel::program::testing {

using Packet = std::vector<uint8_t>;

struct Recorded {
  std::string mimeType;
  std::vector<Packet> packets;
};

// "nimbrel-rtp 1 <mime> <clock> <count>\n", then per packet its arrival
// (4 bytes), length (2 bytes, both big endian) and bytes.
Recorded readRecording(const std::string& path);

// `frames` frames of colour `color` (an ffmpeg colour name) at w×h, coded
// as "vp8", "vp9" or "h264" (only the first frame a key frame), as RTP
// packets with timestamps 3000 apart.
std::vector<Packet> solidColourStream(const std::string& codec, int w, int h,
                                      const std::string& color, int frames);

}  // namespace nimbrel::program::testing
