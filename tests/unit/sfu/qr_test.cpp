#include "sfu/qr.h"

#include <gtest/gtest.h>
#include <png.h>

#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <vector>

#include "base/strings.h"

namespace nimbrel::sfu {
namespace {

std::string zbar(const std::string& png) {
  char path[] = "/tmp/nimbrel-qr-XXXXXX";
  int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  ::close(fd);
  std::ofstream(path, std::ios::binary) << png;
  std::string cmd = std::string("zbarimg --raw -q ") + path + " 2>/dev/null";
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    std::array<char, 4096> buf;
    size_t n;
    while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
    pclose(p);
  }
  std::remove(path);
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// Gray pixels of a PNG, one byte each.
std::vector<uint8_t> pixels(const std::string& png, png_uint_32& w, png_uint_32& h) {
  png_image img;
  std::memset(&img, 0, sizeof img);
  img.version = PNG_IMAGE_VERSION;
  EXPECT_TRUE(png_image_begin_read_from_memory(&img, png.data(), png.size()));
  img.format = PNG_FORMAT_GRAY;
  std::vector<uint8_t> out(PNG_IMAGE_SIZE(img));
  EXPECT_TRUE(png_image_finish_read(&img, nullptr, out.data(), 0, nullptr));
  w = img.width;
  h = img.height;
  return out;
}

const char* kLinks[] = {
    "https://abc-def.trycloudflare.com/join?slot=cam1#t=0123456789abcdef0123456789abcdef",
    "https://a.trycloudflare.com/join?slot=cam12#t=ffffffffffffffffffffffffffffffff",
    "x",
};

TEST(Qr, DecodesBackToTheLink) {
  for (const char* link : kLinks) {
    auto png = qrPNG(link);
    ASSERT_TRUE(png) << link;
    EXPECT_EQ(zbar(*png), link);
  }
}

TEST(Qr, TwoColour384PngWithQuietZone) {
  for (const char* link : kLinks) {
    auto png = qrPNG(link);
    ASSERT_TRUE(png);
    // IHDR: width, height, bit depth 1, colour type 3 (palette of two).
    ASSERT_GT(png->size(), 33u);
    const auto* b = reinterpret_cast<const uint8_t*>(png->data());
    EXPECT_EQ((b[16] << 24 | b[17] << 16 | b[18] << 8 | b[19]), kQrImageSize);
    EXPECT_EQ((b[20] << 24 | b[21] << 16 | b[22] << 8 | b[23]), kQrImageSize);
    EXPECT_EQ(b[24], 1);
    EXPECT_EQ(b[25], 3);

    png_uint_32 w, h;
    auto px = pixels(*png, w, h);
    ASSERT_EQ(w, 384u);
    ASSERT_EQ(h, 384u);
    int top = -1, left = 384, right = -1, bottom = -1;
    for (int y = 0; y < 384; ++y) {
      for (int x = 0; x < 384; ++x) {
        uint8_t v = px[y * 384 + x];
        ASSERT_TRUE(v == 0 || v == 255);
        if (v == 0) {
          if (top < 0) top = y;
          bottom = y;
          left = std::min(left, x);
          right = std::max(right, x);
        }
      }
    }
    // The finder patterns fix the symbol's corners; the module size is the
    // symbol's width over its module count, and at least 4 modules of white
    // surround it, centred within a pixel.
    int side = right - left + 1;
    EXPECT_EQ(side, bottom - top + 1);
    int modules = 21;
    while ((side % modules) != 0 || side / modules * (modules + 8) > 384) modules += 4;
    int scale = side / modules;
    EXPECT_EQ(scale, 384 / (modules + 8)) << link;
    EXPECT_GE(left, 4 * scale);
    EXPECT_GE(top, 4 * scale);
    EXPECT_LE(std::abs((383 - right) - left), 1);
    EXPECT_LE(std::abs((383 - bottom) - top), 1);
  }
}

TEST(Qr, DataUrlAndCacheGiveTheSameBytes) {
  auto url = qrDataURL(kLinks[0]);
  ASSERT_TRUE(url);
  auto png = qrPNG(kLinks[0]);
  ASSERT_TRUE(png);
  EXPECT_EQ(*url, "data:image/png;base64," + base64Encode(*png));

  QrCache cache(2);
  for (int round = 0; round < 3; ++round) {
    for (const char* link : kLinks) {
      auto cached = cache.dataURL(link);
      ASSERT_TRUE(cached);
      EXPECT_EQ(*cached, *qrDataURL(link));
    }
  }
}

TEST(Qr, EmptyTextFails) {
  EXPECT_FALSE(qrPNG(""));
}

}  // namespace
}  // namespace nimbrel::sfu
