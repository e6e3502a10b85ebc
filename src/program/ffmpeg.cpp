/*
 * Finds the ffmpeg executable, builds its arguments, and frames the bytes ffmpeg reads on stdin.
 * For "ivf" the stream is ivfHeader's 32 bytes followed by one writeFrame per frame, each carrying
 * a 12-byte size-and-timestamp header. For "h264" writeFrame writes the Annex B frame and then a
 * delimiter, with no header at all.
 */
#include "program/ffmpeg.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "base/strings.h"

namespace nimbrel::program {

namespace fs = std::filesystem;

namespace {

// symlink_status is used, so a dangling link still counts as present; any error makes the path
// count as absent.
bool pathExists(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() != fs::file_type::not_found && !ec;
}

// Little-endian, low byte first: putLE(h, 1280, 2) appends 0x00 then 0x05, and bits past `bytes`
// are dropped.
void putLE(std::vector<uint8_t>& out, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(uint8_t(v >> (8 * i)));
}

}  // namespace

Result<std::string> findFFmpeg() {
  // These first candidates only need to exist; PATH entries below must also be executable regular
  // files.
  if (const char* env = std::getenv("NIMBREL_FFMPEG"); env && *env && pathExists(env))
    return std::string(env);
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    fs::path dir = self.parent_path();
    for (const fs::path& p :
         {dir / "bin" / "ffmpeg", dir / "ffmpeg", dir / ".." / "Resources" / "bin" / "ffmpeg"}) {
      if (pathExists(p)) return p.string();
    }
  }
  if (const char* path = std::getenv("PATH")) {
    std::string_view rest = path;
    while (true) {
      size_t colon = rest.find(':');
      std::string_view d = rest.substr(0, colon);
      // An empty PATH entry means the current directory, so "/usr/bin::/bin" tries /usr/bin, then
      // ., then /bin.
      fs::path p = fs::path(d.empty() ? "." : std::string(d)) / "ffmpeg";
      if (::access(p.c_str(), X_OK) == 0 && fs::is_regular_file(p, ec)) return p.string();
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  return Error("no se encontró ffmpeg; reinstala Nimbrel WebRTC", "no-ffmpeg");
}

std::vector<std::string> ffmpegArgs(const std::string& format) {
  // Fits the picture inside 1280×720 keeping its aspect, then centres it with padding: 640×480
  // scales to 960×720 and gets 160 columns on each side.
  const std::string filter = strf(
      "scale=%d:%d:force_original_aspect_ratio=decrease:flags=bilinear,pad=%d:%d:(ow-iw)/2:(oh-ih)/"
      "2,format=bgra",
      1280, 720, 1280, 720);
  // clang-format off
  return {"-hide_banner", "-loglevel", "error", "-nostats", "-flags", "low_delay",
          "-probesize", "32", "-analyzeduration", "0", "-threads", "1",
          "-f", format, "-i", "pipe:0",
          // Again for the output side: ffmpeg 5.1's rawvideo encoder otherwise
          // runs frame-threaded and holds each frame until the next arrives.
          "-threads", "1",
          "-an", "-vf", filter, "-fps_mode", "passthrough", "-flush_packets", "1",
          "-f", "rawvideo", "pipe:1"};
  // clang-format on
}

std::vector<uint8_t> ivfHeader(const std::string& fourcc) {
  std::vector<uint8_t> h = {'D', 'K', 'I', 'F'};
  putLE(h, 0, 2);
  putLE(h, 32, 2);
  for (size_t i = 0; i < 4; ++i) h.push_back(i < fourcc.size() ? uint8_t(fourcc[i]) : 0);
  putLE(h, 1280, 2);
  putLE(h, 720, 2);
  // IVF stores the time base as rate then scale, so 90000 followed by 1 declares 1/90000; the
  // frame count stays 0.
  putLE(h, 90000, 4);
  putLE(h, 1, 4);
  putLE(h, 0, 4);
  putLE(h, 0, 4);
  return h;
}

Result<> writeFrame(ByteWriter& w, const std::string& format, std::span<const uint8_t> frame,
                    uint32_t relativeTs) {
  if (format == "h264") {
    static constexpr uint8_t kAud[] = {0, 0, 0, 1, 0x09, 0xF0};
    if (auto r = w.write(frame); !r) return r;
    return w.write(kAud);
  }
  // The IVF frame header is a 32-bit size then a 64-bit timestamp, which ffmpeg reads in the
  // header's 1/90000 time base.
  std::vector<uint8_t> header;
  header.reserve(12);
  putLE(header, frame.size(), 4);
  putLE(header, relativeTs, 8);
  if (auto r = w.write(header); !r) return r;
  return w.write(frame);
}

}  // namespace nimbrel::program
