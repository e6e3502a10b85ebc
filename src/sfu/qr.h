// QR codes of join links: level M, a 384×384 two-colour PNG (black modules
// on white, a quiet zone of four modules), as a base64 data URL.
#pragma once

#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"

namespace nimbrel::sfu {

inline constexpr int kQrImageSize = 384;

// The PNG bytes of the QR code of `text`. Every module is the same whole
// number of pixels; what does not divide evenly is white margin, split
// between both sides (the extra pixel, if any, right and below).
Result<std::string> qrPNG(std::string_view text);

// "data:image/png;base64," followed by qrPNG(text) in standard base64.
Result<std::string> qrDataURL(std::string_view text);

// Remembers the data URLs of recent links, so that resending a slot list
// does not draw every code again. The bytes are those of qrDataURL. Safe to
// use from any thread.
class QrCache {
 public:
  explicit QrCache(size_t capacity = 64) : capacity_(capacity) {}
  Result<std::string> dataURL(const std::string& text);
  void clear();

 private:
  std::mutex mu_;
  size_t capacity_;
  std::map<std::string, std::string, std::less<>> urls_;
};

}  // namespace nimbrel::sfu
