#include "sfu/qr.h"

#include <png.h>
#include <qrencode.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "base/strings.h"

namespace nimbrel::sfu {
namespace {

constexpr int kQuietZone = 4;

struct QrFree {
  void operator()(QRcode* q) const { QRcode_free(q); }
};

}  // namespace

Result<std::string> qrPNG(std::string_view text) {
  std::string input(text);  // the encoder wants a NUL-terminated string
  std::unique_ptr<QRcode, QrFree> code(
      QRcode_encodeString(input.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1));
  if (!code) return Error(strf("no se pudo codificar el QR: %s", std::strerror(errno)), "qr");

  int modules = code->width + 2 * kQuietZone;
  int scale = kQrImageSize / modules;
  if (scale < 1) return Error("el texto es demasiado largo para el QR", "qr");
  int offset = (kQrImageSize - scale * modules) / 2 + kQuietZone * scale;

  // One byte per pixel, each an index into the two-entry colour map.
  // Kept per thread: a fresh picture this large would be new pages from the
  // kernel, each one a fault, every time.
  thread_local std::vector<uint8_t> pixels;
  pixels.assign(static_cast<size_t>(kQrImageSize) * kQrImageSize, 1);
  for (int y = 0; y < code->width; ++y) {
    for (int x = 0; x < code->width; ++x) {
      if ((code->data[y * code->width + x] & 1) == 0) continue;
      for (int dy = 0; dy < scale; ++dy) {
        uint8_t* row = &pixels[static_cast<size_t>(offset + y * scale + dy) * kQrImageSize];
        std::memset(row + offset + x * scale, 0, static_cast<size_t>(scale));
      }
    }
  }

  const uint8_t colormap[] = {0, 0, 0, 255, 255, 255};  // black, white
  // Writes into `png`; on success `size` is the length written, and when
  // only room was missing it is the length needed.
  auto write = [&](std::string& png, png_alloc_size_t& size) {
    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    image.width = kQrImageSize;
    image.height = kQrImageSize;
    image.format = PNG_FORMAT_RGB_COLORMAP;
    image.colormap_entries = 2;
    size = png.size();
    if (png_image_write_to_memory(&image, png.data(), &size, 0, pixels.data(), 0, colormap)) {
      return std::string();
    }
    return std::string(image.message[0] ? image.message : "sin espacio");
  };
  // A QR picture compresses to a few kilobytes: written once into a buffer
  // that usually fits, again only when libpng says it needs more (asking
  // for the size first would compress the picture twice).
  std::string png(16384, '\0');
  png_alloc_size_t size = 0;
  std::string failure = write(png, size);
  if (!failure.empty() && size > png.size()) {
    png.assign(size, '\0');
    failure = write(png, size);
  }
  if (!failure.empty()) return Error(strf("no se pudo escribir el PNG: %s", failure.c_str()), "qr");
  png.resize(size);
  return png;
}

Result<std::string> qrDataURL(std::string_view text) {
  auto png = qrPNG(text);
  if (!png) return png.error();
  return "data:image/png;base64," + base64Encode(*png);
}

Result<std::string> QrCache::dataURL(const std::string& text) {
  {
    std::lock_guard lock(mu_);
    if (auto it = urls_.find(text); it != urls_.end()) return it->second;
  }
  auto url = qrDataURL(text);  // drawn without the lock
  if (!url) return url;
  std::lock_guard lock(mu_);
  if (urls_.size() >= capacity_) urls_.clear();
  urls_.emplace(text, *url);
  return url;
}

void QrCache::clear() {
  std::lock_guard lock(mu_);
  urls_.clear();
}

}  // namespace nimbrel::sfu
