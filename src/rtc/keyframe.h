// Whether an RTP payload starts a key frame, read from the payload format of
// its codec (VP8, VP9, H.264). Other codecs never do.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace nimbrel::rtc {

// `mime` as negotiated ("video/VP8"; case does not matter).
bool startsKeyframe(std::string_view mime, std::span<const uint8_t> payload);

}  // namespace nimbrel::rtc
