/*
 * Asks the peer for lost RTP packets and answers the peer's own requests. NackGenerator keeps a
 * ring of missing sequence numbers for each received stream with nack feedback, indexed by
 * unwrapped number modulo the window; onRtpReceived fills and clears it, and tick turns due
 * entries into Generic NACK RTCP. NackResponder keeps a copy of each packet sent on a nack stream
 * and resends the copies a received NACK names, RTX-wrapped when the stream has RTX.
 */
#include "rtc/nack.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace nimbrel::rtc {
namespace {

// Sequence numbers per NACK packet: at most one pair each, well inside
// kMaxRtcpPacketSize.
constexpr size_t kMaxPerNack = 200;

}  // namespace

NackGenerator::NackGenerator(const InterceptorEnv& env, NackGeneratorConfig config)
    : env_(env), config_(config) {
  config_.window = std::clamp<size_t>(config_.window, 16, 0x7FFF);
  due_.reserve(kMaxPerNack);
}

NackGenerator::Stream* NackGenerator::find(uint32_t ssrc) {
  for (auto& s : streams_)
    if (s.ssrc == ssrc) return &s;
  return nullptr;
}

void NackGenerator::bindRemoteStream(const StreamInfo& stream, TimePoint) {
  if (!stream.hasFeedback("nack") || find(stream.ssrc)) return;
  Stream s;
  s.ssrc = stream.ssrc;
  s.slots.resize(config_.window);
  streams_.push_back(std::move(s));
}

void NackGenerator::unbindRemoteStream(uint32_t ssrc) {
  std::erase_if(streams_, [&](const Stream& s) { return s.ssrc == ssrc; });
}

size_t NackGenerator::missing(uint32_t ssrc) const {
  for (const auto& s : streams_)
    if (s.ssrc == ssrc)
      return size_t(std::count_if(s.slots.begin(), s.slots.end(),
                                  [](const Missing& m) { return m.seq >= 0; }));
  return 0;
}

void NackGenerator::onRtpReceived(const ConstRtpView& packet, TimePoint, bool) {
  Stream* s = find(packet.ssrc());
  if (!s) return;
  int64_t seq = s->unwrapper.unwrap(packet.sequence());
  const int64_t window = int64_t(config_.window);
  // The first packet only sets the reference, so losses before it are never asked for.
  if (!s->started) {
    s->started = true;
    s->highest = seq;
    return;
  }
  if (seq > s->highest) {
    if (seq - s->highest > window) {
      // Too far ahead to be worth asking for: start again from here.
      for (auto& m : s->slots) m.seq = -1;
    } else {
      // With window 16, highest 100 and seq 104 mark 101, 102 and 103 missing in slots 5, 6 and 7.
      for (int64_t k = s->highest + 1; k < seq; ++k) {
        Missing& m = s->slots[size_t(k % window)];
        m = Missing{k, 0, {}};
      }
    }
    s->highest = seq;
    // The slot of the new packet may hold an entry a full window old.
    s->slots[size_t(seq % window)].seq = -1;
    return;
  }
  // Late or repaired packet: no longer missing.
  if (seq >= 0) {
    Missing& m = s->slots[size_t(seq % window)];
    // The seq check keeps a packet older than the window from clearing the entry that now holds
    // its slot.
    if (m.seq == seq) m.seq = -1;
  }
}

void NackGenerator::flush(Stream& stream, size_t count) {
  if (count == 0 || !env_.rtcp) return;
  size_t n = writeNack(buffer_, env_.rtcpSsrc, stream.ssrc, std::span(due_.data(), count));
  if (n) env_.rtcp->sendRtcp(std::span(buffer_.data(), n));
}

void NackGenerator::tick(TimePoint now) {
  const int64_t window = int64_t(config_.window);
  for (auto& s : streams_) {
    if (!s.started) continue;
    due_.clear();
    // Oldest first, so the sequence numbers go out in order.
    for (int64_t k = std::max<int64_t>(s.highest - window + 1, 0); k < s.highest; ++k) {
      Missing& m = s.slots[size_t(k % window)];
      if (m.seq != k) continue;
      // A new loss is asked for at the first tick. Later asks wait retryInterval, and the entry is
      // dropped at the first tick past that wait once maxRetries asks were made.
      if (m.retries > 0 && now - m.lastAsked < config_.retryInterval) continue;
      if (m.retries >= config_.maxRetries) {
        m.seq = -1;  // given up
        continue;
      }
      ++m.retries;
      m.lastAsked = now;
      // The unwrapped number is cut back to the 16 bits carried on the wire.
      due_.push_back(uint16_t(k));
      if (due_.size() == kMaxPerNack) {
        flush(s, due_.size());
        due_.clear();
      }
    }
    flush(s, due_.size());
  }
}

NackResponder::NackResponder(const InterceptorEnv& env, NackResponderConfig config)
    : env_(env), history_(std::bit_floor(std::clamp<size_t>(config.history, 16, 32768))) {}

NackResponder::Stream* NackResponder::find(uint32_t ssrc) {
  for (auto& s : streams_)
    if (s.info.ssrc == ssrc) return &s;
  return nullptr;
}

void NackResponder::bindLocalStream(const StreamInfo& stream, TimePoint) {
  if (!stream.hasFeedback("nack") || find(stream.ssrc)) return;
  Stream s;
  s.info = stream;
  s.slots.resize(history_);
  // Storage for every slot is reserved at bind time at the largest packet size, so storing a
  // packet never allocates.
  s.data.resize(history_ * kMaxRtpPacketSize);
  streams_.push_back(std::move(s));
}

void NackResponder::unbindLocalStream(uint32_t ssrc) {
  std::erase_if(streams_, [&](const Stream& s) { return s.info.ssrc == ssrc; });
}

void NackResponder::onRtpSent(const ConstRtpView& packet, TimePoint) {
  Stream* s = find(packet.ssrc());
  // Packets larger than a slot are not kept, so a NACK for them gets no answer.
  if (!s || packet.size() > kMaxRtpPacketSize) return;
  size_t index = packet.sequence() % history_;
  std::memcpy(&s->data[index * kMaxRtpPacketSize], packet.bytes().data(), packet.size());
  s->slots[index] = Slot{true, packet.sequence(), uint16_t(packet.size())};
}

void NackResponder::resend(Stream& stream, uint16_t seq) {
  size_t index = seq % history_;
  const Slot& slot = stream.slots[index];
  // The stored seq tells a requested packet apart from one a full history later that overwrote its
  // slot.
  if (!slot.used || slot.seq != seq || !env_.resend) return;
  std::span<const uint8_t> original(&stream.data[index * kMaxRtpPacketSize], slot.size);
  if (!stream.info.hasRtx()) {
    env_.resend->resendRtp(original);
    return;
  }
  size_t n =
      wrapRtx(original, rtx_, stream.info.rtxSsrc, stream.info.rtxPayloadType, stream.rtxSequence);
  if (!n) return;
  // The RTX sequence advances only when a wrapped packet is actually sent.
  ++stream.rtxSequence;
  env_.resend->resendRtp(std::span(rtx_.data(), n));
}

void NackResponder::onRtcpReceived(const RtcpMessage& message, TimePoint) {
  const auto* nack = std::get_if<GenericNack>(&message);
  if (!nack) return;
  Stream* s = find(nack->mediaSsrc);
  if (!s) return;
  nack->forEachLost([&](uint16_t seq) { resend(*s, seq); });
}

}  // namespace nimbrel::rtc
