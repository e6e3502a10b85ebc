// The SDP parser and the reading of one video section, on arbitrary text;
// what reads back must also write and read again.
// link: nimbrel_base
// sources: src/rtc/sdp.cpp src/rtc/codecs.cpp
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "rtc/sdp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto media = nimbrel::rtc::readMedia(text);
  if (media) {
    auto again = nimbrel::rtc::readMedia(nimbrel::rtc::writeSdp(*media, 1, true));
    if (!again) __builtin_trap();
  }
  (void)nimbrel::rtc::parseCandidate(text);
  return 0;
}
