/*
 * Sends picture loss indications for bound remote streams whose feedback includes nack pli: one
 * right after the stream is bound, then one each interval from tick. Streams are kept by SSRC,
 * each with its next due time. The RTCP goes out through the environment's RTCP sink, and nothing
 * is sent when there is none.
 */
#include "rtc/pli.h"

#include <algorithm>

namespace nimbrel::rtc {

PliGenerator::PliGenerator(const InterceptorEnv& env, std::chrono::milliseconds interval)
    : env_(env), interval_(interval.count() > 0 ? interval : std::chrono::seconds(3)) {}

void PliGenerator::send(uint32_t ssrc) {
  if (!env_.rtcp) return;
  // A zero length from writePli sends nothing.
  size_t n = writePli(buffer_, env_.rtcpSsrc, ssrc);
  if (n) env_.rtcp->sendRtcp(std::span(buffer_.data(), n));
}

void PliGenerator::bindRemoteStream(const StreamInfo& stream, TimePoint now) {
  if (!stream.hasFeedback("nack", "pli")) return;
  for (const auto& s : streams_)
    if (s.ssrc == stream.ssrc) return;
  streams_.push_back(Stream{stream.ssrc, now + interval_});
  send(stream.ssrc);
}

void PliGenerator::unbindRemoteStream(uint32_t ssrc) {
  std::erase_if(streams_, [&](const Stream& s) { return s.ssrc == ssrc; });
}

void PliGenerator::tick(TimePoint now) {
  for (auto& s : streams_) {
    if (now < s.next) continue;
    s.next = now + interval_;
    send(s.ssrc);
  }
}

}  // namespace nimbrel::rtc
