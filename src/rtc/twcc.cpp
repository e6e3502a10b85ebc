/*
 * Builds transport-wide congestion-control feedback from arrival times. onRtpReceived stores each
 * packet's extended transport sequence number and arrival time in a ring indexed by number modulo
 * the window. tick sends feedback at most once per interval, and only when arrivals are still
 * unreported. sendFeedback splits the unreported range into RTCP packets of at most maxPerFeedback
 * entries, then moves nextBase_ past everything it covered.
 */
#include "rtc/twcc.h"

#include <algorithm>
#include <bit>

namespace nimbrel::rtc {
namespace {

constexpr int64_t kTicksPerReference = kTwccReferenceTickUs / kTwccDeltaTickUs;  // 256

}  // namespace

TwccFeedbackGenerator::TwccFeedbackGenerator(const InterceptorEnv& env, TwccConfig config)
    : env_(env), config_(config) {
  // The window is clamped, then rounded down to a power of two. For example, 5000 becomes 4096 and
  // 10 becomes 64.
  config_.window = std::bit_floor(std::clamp<size_t>(config_.window, 64, 32768));
  config_.maxPerFeedback = std::clamp<size_t>(config_.maxPerFeedback, 1, 400);
  arrivals_.resize(config_.window);
  packets_.resize(config_.maxPerFeedback);
}

void TwccFeedbackGenerator::bindRemoteStream(const StreamInfo& stream, TimePoint) {
  // Only the first stream that negotiated transport-cc with an extension id is bound. Later
  // streams are ignored.
  if (extensionId_ || !stream.transportCcExtensionId || !stream.hasFeedback("transport-cc")) return;
  extensionId_ = stream.transportCcExtensionId;
  mediaSsrc_ = stream.ssrc;
}

void TwccFeedbackGenerator::onRtpReceived(const ConstRtpView& packet, TimePoint arrival, bool) {
  if (!extensionId_) return;
  auto seq = packet.transportSequence(extensionId_);
  if (!seq) return;
  int64_t ext = unwrapper_.unwrap(*seq);
  if (!started_) {
    started_ = true;
    nextBase_ = highest_ = ext;
  }
  // Numbers below nextBase_ were already reported, so late arrivals are dropped.
  if (ext < nextBase_) return;  // its number was already reported
  const int64_t window = int64_t(config_.window);
  // A jump beyond the window moves the base forward, so overwritten slots go unreported. For
  // example, with window 4096, nextBase_ 100 and ext 5000, the base becomes 905.
  if (ext - nextBase_ >= window) nextBase_ = ext - window + 1;
  arrivals_[size_t(ext % window)] = Arrival{
      ext,
      std::chrono::duration_cast<std::chrono::microseconds>(arrival.time_since_epoch()).count()};
  highest_ = std::max(highest_, ext);
}

void TwccFeedbackGenerator::tick(TimePoint now) {
  if (!started_ || highest_ < nextBase_) return;
  // No feedback has been sent yet, so the first tick sends at once.
  if (lastSent_ && now - *lastSent_ < config_.interval) return;
  lastSent_ = now;
  sendFeedback();
}

void TwccFeedbackGenerator::sendFeedback() {
  int64_t base = nextBase_;
  while (base <= highest_) {
    size_t count = size_t(std::min<int64_t>(highest_ - base + 1, int64_t(packets_.size())));
    const int64_t window = int64_t(config_.window);
    // Statuses and deltas; a delta too large for 16 bits ends this feedback.
    bool haveReference = false;
    int32_t reference = 0;
    int64_t lastTicks = 0;
    size_t n = 0;
    for (; n < count; ++n) {
      int64_t seq = base + int64_t(n);
      const Arrival& a = arrivals_[size_t(seq % window)];
      TwccPacket& p = packets_[n];
      p = TwccPacket{uint16_t(seq), TwccStatus::kNotReceived, 0};
      // A slot holding a different number was overwritten or never filled, so the packet is
      // reported as not received.
      if (a.seq != seq) continue;
      int64_t ticks = a.us / kTwccDeltaTickUs;
      if (!haveReference) {
        haveReference = true;
        // The first received packet sets the reference time. lastTicks starts at the reference
        // converted to delta ticks, so its delta is its offset inside the reference tick, 0 to
        // 255. For example, ticks 1000 give reference 3, lastTicks 768 and delta 232. Because of
        // this, the break below never fires on the first packet.
        reference = int32_t(a.us / kTwccReferenceTickUs);
        lastTicks = (a.us / kTwccReferenceTickUs) * kTicksPerReference;
      }
      int64_t delta = ticks - lastTicks;
      if (delta < -32768 || delta > 32767) break;
      p.status = delta >= 0 && delta <= 255 ? TwccStatus::kSmallDelta : TwccStatus::kLargeDelta;
      p.delta = int32_t(delta);
      lastTicks = ticks;
    }
    // feedbackCount_ is 8 bits and wraps after 255.
    TwccFeedbackHeader header{env_.rtcpSsrc, mediaSsrc_, reference, feedbackCount_++};
    size_t size = writeTwcc(buffer_, header, std::span(packets_.data(), n));
    // A zero size skips the send, but base still advances, so those packets count as reported.
    if (size && env_.rtcp) env_.rtcp->sendRtcp(std::span(buffer_.data(), size));
    base += int64_t(n);
  }
  nextBase_ = highest_ + 1;
}

}  // namespace nimbrel::rtc
