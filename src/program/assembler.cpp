/*
 * Rebuilds whole coded frames from one camera's RTP packets, grouped by timestamp in byTS_. push
 * stores a packet, then keeps examining the oldest entry: complete finds its sequence run and
 * build unpacks it through the depacketizer. lastTS_ and lastSeq_ record what was handed out, so
 * late packets and gaps can be recognised. After a gap, a failed build or a stale drop, waitKey_
 * holds frames back, and dropUntilKey may jump ahead to a waiting key frame.
 */
#include "program/assembler.h"

namespace nimbrel::program {

Assembler::Assembler(CodecSpec codec, std::function<Clock::time_point()> now)
    : codec_(std::move(codec)), depack_(codec_.newDepack()), now_(std::move(now)) {}

Assembler::Entries::iterator Assembler::oldest() {
  auto best = byTS_.end();
  for (auto it = byTS_.begin(); it != byTS_.end(); ++it) {
    // Map order is numeric, so tsNewer picks the oldest entry instead. With keys 0x10 and
    // 0xFFFFFFF0, the second wins, because 0x10 counts as newer across the wrap.
    if (best == byTS_.end() || tsNewer(best->first, it->first)) best = it;
  }
  return best;
}

// The frame is the unbroken run of sequence numbers ending at the marker
// packet, as long as the packets held; its first packet must start a frame.
std::optional<uint16_t> Assembler::complete(const Pending& p) const {
  if (!p.hasEnd) return std::nullopt;
  // The number of packets held fixes where the run must start. End 5 with 3 packets gives first 3;
  // end 1 with 3 packets wraps to 65535.
  const uint16_t first = uint16_t(p.end - p.pkts.size() + 1);
  for (uint16_t s = first;; ++s) {
    if (!p.pkts.contains(s)) return std::nullopt;
    if (s == p.end) break;
  }
  auto payload = p.pkts.at(first).payload();
  const bool head = codec_.isHead ? codec_.isHead(payload) : depack_->isPartitionHead(payload);
  if (!head) return std::nullopt;
  return first;
}

Result<Assembler::Built> Assembler::build(const Pending& p, uint16_t first,
                                          Depacketizer& depack) const {
  Built b;
  for (uint16_t s = first;; ++s) {
    const size_t before = b.data.size();
    if (auto r = depack.unpack(p.pkts.at(s).payload(), b.data); !r) return std::move(r).error();
    if (s == first) {
      // For IVF codecs the key test needs the depacketizer's state right after the first packet,
      // together with only that packet's bytes.
      b.key = codec_.isKey(&depack, std::span<const uint8_t>(b.data).subspan(before));
    }
    if (s == p.end) break;
  }
  // H.264 is judged on the whole frame, and this replaces the answer from the first packet.
  if (codec_.format == "h264") b.key = codec_.isKey(nullptr, b.data);
  return b;
}

bool Assembler::dropUntilKey(uint32_t t) {
  std::optional<uint32_t> key;
  for (const auto& [ts, p] : byTS_) {
    // Skips the excluded timestamp and anything not older than a key frame already found, so the
    // search settles on the oldest complete key frame.
    if (ts == t || (key && !tsNewer(*key, ts))) continue;
    auto first = complete(p);
    if (!first) continue;
    auto trial = codec_.newDepack();  // leaves the real depacketizer's state alone
    auto built = build(p, *first, *trial);
    if (built && built->key) key = ts;
  }
  if (!key) return false;
  for (auto it = byTS_.begin(); it != byTS_.end();) {
    // Entries older than the key frame are erased. lastTS_ moves to the newest of them so their
    // late packets are refused.
    if (!tsNewer(*key, it->first)) {
      ++it;
      continue;
    }
    if (!hasLastTS_ || tsNewer(it->first, lastTS_)) lastTS_ = it->first;
    hasLastTS_ = true;
    it = byTS_.erase(it);
  }
  return true;
}

std::vector<Frame> Assembler::push(RtpPacket pkt) {
  std::vector<Frame> out;
  const uint32_t ts = pkt.ts;
  const uint16_t seq = pkt.seq;
  const bool marker = pkt.marker;
  // Packets for a timestamp already handed out or dropped are ignored.
  if (hasLastTS_ && !tsNewer(ts, lastTS_)) return out;
  auto [slot, created] = byTS_.try_emplace(ts);
  Pending& pending = slot->second;
  if (created) pending.seen = now_();
  // A repeated sequence number replaces the earlier packet.
  pending.pkts.insert_or_assign(seq, std::move(pkt));
  if (marker) {
    pending.end = seq;
    pending.hasEnd = true;
  }

  for (;;) {
    auto e = oldest();
    if (e == byTS_.end()) break;
    const auto first = complete(e->second);
    // An entry is stale after waiting 100 ms, or when more than 16 timestamps are pending.
    const bool stale = now_() - e->second.seen > kStaleAfter || byTS_.size() > kMaxPending;
    const bool contiguous = !hasLastSeq_ || (first && *first == uint16_t(lastSeq_ + 1));
    const uint32_t ets = e->first;
    if (first && (contiguous || stale)) {
      if (!contiguous) waitKey_ = true;
      // State advances even when the build fails, so a broken frame is never tried again.
      auto built = build(e->second, *first, *depack_);
      lastTS_ = ets;
      hasLastTS_ = true;
      lastSeq_ = e->second.end;
      hasLastSeq_ = true;
      byTS_.erase(e);
      if (!built) {
        waitKey_ = true;
        continue;
      }
      if (waitKey_ && !built->key) continue;
      waitKey_ = false;
      out.push_back(Frame{ets, std::move(built->data), built->key});
      continue;
    }
    if (!first && stale) {
      byTS_.erase(e);
      lastTS_ = ets;
      hasLastTS_ = true;
      hasLastSeq_ = false;
      waitKey_ = true;
      continue;
    }
    // An incomplete entry that is not yet stale blocks output. The exception is while frames are
    // held for a key frame and a newer complete key frame exists; clearing hasLastSeq_ then lets
    // that key frame count as contiguous.
    if (waitKey_ && dropUntilKey(ets)) {
      hasLastSeq_ = false;
      continue;
    }
    break;
  }
  return out;
}

}  // namespace nimbrel::program
