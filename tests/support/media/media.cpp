/*
 * Produces coded video as lists of RTP packets for tests, either read from a recording file or
 * encoded by ffmpeg into a temporary directory and then packetized. Packetizer puts a 12-byte RTP
 * header with a running sequence number before each payload. packetizeVpx and packetizeH264 choose
 * how frames are split and which packet carries the marker bit. Timestamps advance by 3000 per
 * frame.
 */
#include "support/media/media.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include "base/process.h"

namespace nimbrel::program::testing {

namespace {

std::vector<uint8_t> slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

uint32_t le32(const uint8_t* p) {
  // p[3] is widened before its shift so that a top byte of 0x80 or more is not shifted into an
  // int's sign bit.
  return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24;
}

struct Packetizer {
  uint16_t seq = 1000;
  std::vector<Packet> out;
  void add(uint32_t ts, bool marker, const std::vector<uint8_t>& payload) {
    // Byte 0x80 is RTP version 2 with no padding, extension or CSRCs. The second byte holds the
    // marker bit and payload type 96, and the last four bytes are a fixed SSRC.
    Packet p = {0x80,
                uint8_t((marker ? 0x80 : 0) | 96),
                uint8_t(seq >> 8),
                uint8_t(seq),
                uint8_t(ts >> 24),
                uint8_t(ts >> 16),
                uint8_t(ts >> 8),
                uint8_t(ts),
                0x11,
                0x22,
                0x33,
                0x44};
    p.insert(p.end(), payload.begin(), payload.end());
    out.push_back(std::move(p));
    ++seq;
  }
};

constexpr size_t kChunk = 1000;

// VP8 and VP9: the frame cut into chunks, each behind its descriptor.
void packetizeVpx(Packetizer& pz, bool vp9, uint32_t ts, bool key, std::span<const uint8_t> f) {
  for (size_t off = 0; off < f.size(); off += kChunk) {
    // For a 2500-byte frame the chunks start at 0, 1000 and 2000. Only the third has last set,
    // since 3000 >= 2500, so it alone carries the marker. An empty frame yields no packets.
    const bool first = off == 0, last = off + kChunk >= f.size();
    uint8_t d = vp9 ? uint8_t((key ? 0 : 0x40) | (first ? 0x08 : 0) | (last ? 0x04 : 0))
                    : uint8_t(first ? 0x10 : 0x00);
    std::vector<uint8_t> payload = {d};
    payload.insert(payload.end(), f.begin() + off, f.begin() + std::min(f.size(), off + kChunk));
    pz.add(ts, last, payload);
  }
}

// The NAL units of an Annex B stream.
std::vector<std::vector<uint8_t>> nalUnits(const std::vector<uint8_t>& s) {
  std::vector<size_t> starts;
  for (size_t i = 0; i + 2 < s.size(); ++i) {
    if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) starts.push_back(i + 3);
  }
  std::vector<std::vector<uint8_t>> out;
  for (size_t k = 0; k < starts.size(); ++k) {
    // Example: 00 00 00 01 67 AA 00 00 00 01 68 BB gives starts 4 and 10. The first unit ends at
    // 10 - 3 = 7, the zero at index 6 is trimmed, and 67 AA is left.
    size_t end = k + 1 < starts.size() ? starts[k + 1] - 3 : s.size();
    while (end > starts[k] && s[end - 1] == 0) --end;  // a four-byte start code's zero
    out.emplace_back(s.begin() + starts[k], s.begin() + end);
  }
  return out;
}

// Single NAL unit packets and FU-A; an access unit ends with its slice.
void packetizeH264(Packetizer& pz, const std::vector<uint8_t>& stream) {
  uint32_t ts = 0;
  for (const auto& nal : nalUnits(stream)) {
    const uint8_t type = nal[0] & 0x1F;
    // Types 1 and 5 are coded slices. With x264 set to one slice per frame, the slice closes the
    // access unit, so only it gets the marker and advances the timestamp, and parameter sets share
    // the timestamp of the next slice.
    const bool last = type == 1 || type == 5;
    if (nal.size() <= kChunk) {
      pz.add(ts, last, nal);
    } else {
      // Fragments start at 1 because the NAL header byte is not copied. Its F and NRI bits go into
      // the FU indicator with type 28, and its type goes into the FU header along with the start
      // (0x80) and end (0x40) bits.
      for (size_t off = 1; off < nal.size(); off += kChunk) {
        const bool end = off + kChunk >= nal.size();
        std::vector<uint8_t> p = {uint8_t((nal[0] & 0xE0) | 28),
                                  uint8_t((off == 1 ? 0x80 : 0) | (end ? 0x40 : 0) | type)};
        p.insert(p.end(), nal.begin() + off, nal.begin() + std::min(nal.size(), off + kChunk));
        pz.add(ts, last && end, p);
      }
    }
    if (last) ts += 3000;
  }
}

}  // namespace

Recorded readRecording(const std::string& path) {
  auto d = slurp(path);
  Recorded r;
  auto nl = std::find(d.begin(), d.end(), '\n');
  std::istringstream head(std::string(d.begin(), nl));
  std::string magic, version;
  head >> magic >> version >> r.mimeType;
  // Only the first three header fields are read. Records begin after the first newline, the four
  // arrival bytes of each are skipped, and a record whose length runs past the end of the data
  // ends the loop.
  for (size_t i = size_t(nl - d.begin()) + 1; i + 6 <= d.size();) {
    const size_t n = size_t(d[i + 4]) << 8 | d[i + 5];
    i += 6;
    if (i + n > d.size()) break;
    r.packets.emplace_back(d.begin() + i, d.begin() + i + n);
    i += n;
  }
  return r;
}

std::vector<Packet> solidColourStream(const std::string& codec, int w, int h,
                                      const std::string& color, int frames) {
  char dir[] = "/tmp/nimbrel-media-XXXXXX";
  EXPECT_NE(::mkdtemp(dir), nullptr);
  const std::string out = std::string(dir) + (codec == "h264" ? "/s.h264" : "/s.ivf");
  // -g 1000 keeps frame 0 the only key frame as long as frames stays under 1000, which matches
  // passing n == 0 as the key flag below.
  std::vector<std::string> args = {
      "-hide_banner",
      "-loglevel",
      "error",
      "-f",
      "lavfi",
      "-i",
      "color=c=" + color + ":s=" + std::to_string(w) + "x" + std::to_string(h) + ":r=30",
      "-frames:v",
      std::to_string(frames),
      "-pix_fmt",
      "yuv420p",
      "-g",
      "1000"};
  if (codec == "vp8") args.insert(args.end(), {"-c:v", "libvpx", "-f", "ivf"});
  if (codec == "vp9") args.insert(args.end(), {"-c:v", "libvpx-vp9", "-f", "ivf"});
  if (codec == "h264") {
    args.insert(args.end(), {"-c:v", "libx264", "-preset", "ultrafast", "-bf", "0", "-x264-params",
                             "slices=1", "-f", "h264"});
  }
  args.push_back(out);
  auto p = Process::start({"/usr/bin/ffmpeg", args});
  EXPECT_TRUE(p.ok());
  if (p) {
    EXPECT_TRUE((*p)->wait().success());
  }
  auto bytes = slurp(out);
  std::filesystem::remove_all(dir);

  Packetizer pz;
  if (codec == "h264") {
    packetizeH264(pz, bytes);
    return pz.out;
  }
  uint32_t ts = 0;
  // IVF has a 32-byte file header, and each frame has a 12-byte header whose first four bytes are
  // the little-endian frame size. A truncated last frame stops the loop.
  for (size_t i = 32, n = 0; i + 12 <= bytes.size(); ++n, ts += 3000) {
    const size_t size = le32(&bytes[i]);
    i += 12;
    if (i + size > bytes.size()) break;
    packetizeVpx(pz, codec == "vp9", ts, n == 0, std::span<const uint8_t>(bytes).subspan(i, size));
    i += size;
  }
  return pz.out;
}

}  // namespace nimbrel::program::testing
