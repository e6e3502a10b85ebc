// link: nimbrel_rtc
// Fuzzes the RTP view, the extension lookup and RTX wrap/unwrap. Properties:
// nothing reads outside the packet, and unwrapping a wrapped packet gives the
// original bytes back.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "rtc/rtp.h"

using namespace nimbrel::rtc;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxRtpPacketSize) return 0;
  std::vector<uint8_t> buf(data, data + size);
  auto view = RtpView::parse(buf);
  if (!view) return 0;
  ConstRtpView cv = *view;
  volatile uint32_t sink = cv.ssrc() ^ cv.timestamp() ^ cv.sequence() ^ cv.payloadType();
  for (uint8_t i = 0; i < cv.csrcCount(); ++i) sink = sink ^ cv.csrc(i);
  for (int id = 1; id < 256; ++id) {
    if (auto ext = cv.extension(uint8_t(id))) {
      for (uint8_t b : *ext) sink = sink + b;
      std::vector<uint8_t> value(ext->size(), 0xA5);
      if (!view->setExtension(uint8_t(id), value)) std::abort();
    }
  }
  if (cv.headerSize() + cv.payload().size() + cv.paddingSize() != cv.size()) std::abort();

  std::vector<uint8_t> wrapped(size + kRtxOverhead);
  size_t n = wrapRtx(buf, wrapped, 0x11223344, 97, 7);
  if (n != size + kRtxOverhead) std::abort();
  auto back = unwrapRtx(std::span(wrapped.data(), n), cv.ssrc(), cv.payloadType());
  if (!back || *back != size || std::memcmp(wrapped.data(), buf.data(), size) != 0) std::abort();

  std::vector<uint8_t> copy(buf);
  (void)unwrapRtx(copy, 1, 96);
  return 0;
}
