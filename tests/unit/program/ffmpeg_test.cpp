/*
 * Checks the bytes ffmpeg is fed and how it is launched and found. ivfHeader and writeFrame
 * produce the container bytes a decoder reads, checked through VectorWriter, which collects writes
 * and can fail a chosen one. ffmpegArgs must give an exact command line, and findFFmpeg resolves
 * the executable from NIMBREL_FFMPEG, then PATH, with the find helper swapping both variables
 * around each call.
 */
#include "program/ffmpeg.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

namespace nimbrel::program {
namespace {

using Bytes = std::vector<uint8_t>;

struct VectorWriter : ByteWriter {
  Result<> write(std::span<const uint8_t> b) override {
    // failAfter counts writes down: 0 fails the first, 1 the second, and -1 goes negative at once
    // so every write succeeds.
    if (failAfter-- == 0) return Error("tubería cerrada", "closed");
    out.insert(out.end(), b.begin(), b.end());
    return ok();
  }
  Bytes out;
  int failAfter = -1;
};

TEST(FFmpeg, IvfHeader) {
  // A 32-byte IVF header: signature, version 0, header size 32, fourcc, width 0x0500 = 1280,
  // height 0x02D0 = 720, then 0x00015F90 = 90000 and 1 as the time base, matching the 90 kHz RTP
  // clock, and a frame count of 0.
  EXPECT_EQ(ivfHeader("VP90"),
            (Bytes{'D',  'K',  'I',  'F',  0, 0, 32, 0, 'V', 'P', '9', '0', 0x00, 0x05, 0xD0, 0x02,
                   0x90, 0x5F, 0x01, 0x00, 1, 0, 0,  0, 0,   0,   0,   0,   0,    0,    0,    0}));
}

TEST(FFmpeg, FrameBytes) {
  struct Case {
    const char* format;
    uint32_t ts;
    Bytes want;
  };
  const Bytes frame = {0xAA, 0xBB, 0xCC};
  for (const Case& c : {
           // IVF frames get a 12-byte header: a 4-byte little-endian size, then an 8-byte
           // timestamp whose upper half stays zero even for 0xFFFFFFFF. H.264 frames go out as
           // they are, followed by an access unit delimiter NAL (type 9).
           Case{"ivf", 0, {3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xAA, 0xBB, 0xCC}},
           Case{"ivf",
                0xFFFFFFFF,
                {3, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0xAA, 0xBB, 0xCC}},
           Case{"h264", 1234, {0xAA, 0xBB, 0xCC, 0, 0, 0, 1, 0x09, 0xF0}},
       }) {
    VectorWriter w;
    ASSERT_TRUE(writeFrame(w, c.format, frame, c.ts).ok());
    EXPECT_EQ(w.out, c.want) << c.format << " " << c.ts;
  }
  for (const char* format : {"ivf", "h264"}) {
    // Failing the first or the second write both surface the writer's error, so each format's
    // frame takes at least two writes.
    for (int failAt : {0, 1}) {
      VectorWriter w;
      w.failAfter = failAt;
      auto r = writeFrame(w, format, frame, 0);
      ASSERT_FALSE(r.ok()) << format << failAt;
      EXPECT_EQ(r.error().message(), "tubería cerrada");
    }
  }
}

TEST(FFmpeg, ArgumentsForLowDelay) {
  // Scales to fit inside 1280 by 720 keeping the aspect ratio, then pads to centre: 640x480
  // becomes 960x720 with 160 columns on each side.
  const std::string filter =
      "scale=1280:720:force_original_aspect_ratio=decrease:flags=bilinear,"
      "pad=1280:720:(ow-iw)/2:(oh-ih)/2,format=bgra";
  EXPECT_EQ(ffmpegArgs("h264"), (std::vector<std::string>{"-hide_banner",
                                                          "-loglevel",
                                                          "error",
                                                          "-nostats",
                                                          "-flags",
                                                          "low_delay",
                                                          "-probesize",
                                                          "32",
                                                          "-analyzeduration",
                                                          "0",
                                                          "-threads",
                                                          "1",
                                                          "-f",
                                                          "h264",
                                                          "-i",
                                                          "pipe:0",
                                                          "-threads",
                                                          "1",
                                                          "-an",
                                                          "-vf",
                                                          filter,
                                                          "-fps_mode",
                                                          "passthrough",
                                                          "-flush_packets",
                                                          "1",
                                                          "-f",
                                                          "rawvideo",
                                                          "pipe:1"}));
}

// Runs the search with NIMBREL_FFMPEG and PATH set as given, restoring both.
std::string find(const char* env, const std::string& path) {
  std::string oldEnv = getenv("NIMBREL_FFMPEG") ? getenv("NIMBREL_FFMPEG") : "";
  std::string oldPath = getenv("PATH") ? getenv("PATH") : "";
  setenv("NIMBREL_FFMPEG", env, 1);
  setenv("PATH", path.c_str(), 1);
  auto r = findFFmpeg();
  setenv("NIMBREL_FFMPEG", oldEnv.c_str(), 1);
  setenv("PATH", oldPath.c_str(), 1);
  return r ? *r : "error: " + r.error().message();
}

TEST(FFmpeg, Search) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / ("nimbrel-find-" + std::to_string(getpid()));
  fs::create_directories(dir / "empty");
  const fs::path fake = dir / "ffmpeg";
  std::ofstream(fake) << "#!/bin/sh\n";
  fs::permissions(fake, fs::perms::owner_all);
  // The empty directory comes first on PATH, so the search must pass over it.
  const std::string path = (dir / "empty").string() + ":" + dir.string();
  EXPECT_EQ(find(fake.c_str(), ""), fake.string());
  // Any kind of entry counts, even a directory.
  EXPECT_EQ(find((dir / "empty").c_str(), ""), (dir / "empty").string());
  // A path that does not exist: the search goes on (the test binary has
  // no ffmpeg next to it).
  EXPECT_EQ(find("/nonexistent/ffmpeg", path), fake.string());
  // An empty NIMBREL_FFMPEG falls through to PATH like a missing one.
  EXPECT_EQ(find("", path), fake.string());
  EXPECT_EQ(find("", (dir / "empty").string()),
            "error: no se encontró ffmpeg; reinstala Nimbrel WebRTC");
  fs::remove_all(dir);
}

}  // namespace
}  // namespace nimbrel::program
