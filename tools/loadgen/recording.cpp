/*
 * Reads, writes, trims and replays recorded RTP streams. readRecording parses the text header and
 * then the length-prefixed packets, rejecting any packet that does not parse as RTP, and
 * writeRecording emits the same layout. trimToKeyframes cuts the packet list to start at a key
 * frame and end on a marker packet. LoopPlayer walks the packets again and again, offsetting each
 * pass by spanUs and spanTimestamp, both of which add the median timestamp step from frameStep.
 */
#include "loadgen/recording.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>

#include "rtc/keyframe.h"
#include "rtc/rtp.h"

namespace nimbrel::loadgen {

double Recording::bitrate() const {
  uint64_t bytes = 0;
  for (const auto& p : packets) bytes += p.bytes.size();
  // An empty recording gives 0 rather than dividing by zero. For example, 1,000,000 bytes over
  // 5,000,000 us gives 8e12 / 5e6 = 1.6e6 bits per second.
  return spanUs() == 0 ? 0 : double(bytes) * 8e6 / double(spanUs());
}

namespace {
// The most common timestamp step between frames, as a frame interval.
uint32_t frameStep(const Recording& r) {
  std::vector<uint32_t> steps;
  uint32_t last = 0;
  bool have = false;
  for (const auto& p : r.packets) {
    auto v = rtc::ConstRtpView::parse(p.bytes);
    if (!v) continue;
    // Packets of one frame share a timestamp, so only changes count. Unsigned subtraction keeps
    // the step right across a timestamp wrap.
    if (have && v->timestamp() != last) steps.push_back(v->timestamp() - last);
    last = v->timestamp();
    have = true;
  }
  // With no step seen (a single frame or no parseable packet), this assumes 30 frames per second,
  // e.g. 90000 / 30 = 3000.
  if (steps.empty()) return r.clockRate / 30;
  // nth_element places only the middle element, giving the median step (the upper one for an even
  // count) without a full sort.
  std::nth_element(steps.begin(), steps.begin() + long(steps.size() / 2), steps.end());
  return steps[steps.size() / 2];
}

uint32_t timestampOf(const RecordedPacket& p) {
  auto v = rtc::ConstRtpView::parse(p.bytes);
  // An unparseable packet counts as timestamp 0.
  return v ? v->timestamp() : 0;
}
}  // namespace

uint64_t Recording::spanUs() const {
  if (packets.empty()) return 0;
  // For example, a last arrival of 4,966,000 us with a step of 3000 at 90000 Hz adds 3000 * 1e6 /
  // 90000 = 33,333 us, giving 4,999,333.
  return uint64_t(packets.back().atUs) + uint64_t(frameStep(*this)) * 1000000 / clockRate;
}

uint32_t Recording::spanTimestamp() const {
  if (packets.empty()) return 0;
  // The difference wraps correctly in uint32 arithmetic, and the extra step leaves room for the
  // last frame before the next pass starts.
  return timestampOf(packets.back()) - timestampOf(packets.front()) + frameStep(*this);
}

Result<> trimToKeyframes(Recording& r) {
  size_t first = r.packets.size(), last = 0;
  for (size_t i = 0; i < r.packets.size(); ++i) {
    auto v = rtc::ConstRtpView::parse(r.packets[i].bytes);
    if (!v) continue;
    // first stays at size() until the first key frame start, so later key frames are ignored.
    if (first == r.packets.size() && rtc::startsKeyframe(r.mimeType, v->payload())) first = i;
    // last follows the final marker packet at or after first. A marker on the key frame's own
    // first packet alone still fails the check below.
    if (first < r.packets.size() && v->marker()) last = i;
  }
  if (first == r.packets.size() || last <= first)
    return Error("la grabación no tiene un cuadro clave");
  // Packets after the last marker are dropped, so a loop ends on a whole frame.
  std::vector<RecordedPacket> kept(std::make_move_iterator(r.packets.begin() + long(first)),
                                   std::make_move_iterator(r.packets.begin() + long(last) + 1));
  uint32_t base = kept.front().atUs;
  for (auto& p : kept) p.atUs -= base;
  r.packets = std::move(kept);
  return ok();
}

Result<Recording> readRecording(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Error("no se pudo abrir " + path);
  std::string header;
  std::getline(in, header);
  std::istringstream h(header);
  std::string magic;
  int version = 0;
  size_t count = 0;
  Recording r;
  h >> magic >> version >> r.mimeType >> r.clockRate >> count;
  // A zero clock rate is refused because spanUs divides by it.
  if (magic != "nimbrel-rtp" || version != 1 || r.clockRate == 0) {
    return Error(path + " no es una grabación RTP");
  }
  r.packets.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    uint8_t head[6];
    // Each packet is preceded by 6 bytes: a 4-byte arrival time, then a 2-byte length.
    if (!in.read(reinterpret_cast<char*>(head), 6)) return Error(path + " está truncado");
    RecordedPacket p;
    p.atUs = rtc::readU32(head);
    p.bytes.resize(rtc::readU16(head + 4));
    // Zero-length and oversized packets are refused before any bytes are read into them.
    if (p.bytes.empty() || p.bytes.size() > rtc::kMaxRtpPacketSize ||
        !in.read(reinterpret_cast<char*>(p.bytes.data()), long(p.bytes.size()))) {
      return Error(path + " está truncado");
    }
    if (!rtc::ConstRtpView::parse(p.bytes)) return Error(path + ": un paquete no es RTP");
    r.packets.push_back(std::move(p));
  }
  // An empty recording is refused because LoopPlayer reads packets.front().
  if (r.packets.empty()) return Error(path + " no tiene paquetes");
  return r;
}

Result<> writeRecording(const std::string& path, const Recording& r) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return Error("no se pudo escribir " + path);
  out << "nimbrel-rtp 1 " << r.mimeType << ' ' << r.clockRate << ' ' << r.packets.size() << '\n';
  for (const auto& p : r.packets) {
    uint8_t head[6];
    rtc::writeU32(head, p.atUs);
    rtc::writeU16(head + 4, uint16_t(p.bytes.size()));
    out.write(reinterpret_cast<const char*>(head), 6);
    out.write(reinterpret_cast<const char*>(p.bytes.data()), long(p.bytes.size()));
  }
  // The stream state is checked once, after all writes, which catches a failure in any of them.
  if (!out) return Error("no se pudo escribir " + path);
  return ok();
}

// The player keeps a reference to r, so the Recording must outlive it, and r must have at least
// one packet.
LoopPlayer::LoopPlayer(const Recording& r, double speed, uint16_t firstSequence,
                       uint32_t firstTimestamp)
    : r_(r),
      speed_(speed),
      seq_(firstSequence),
      ts0_(firstTimestamp),
      firstTs_(timestampOf(r.packets.front())),
      spanUs_(r.spanUs()),
      spanTs_(r.spanTimestamp()) {}

uint64_t LoopPlayer::nextDueUs() const {
  // For example, at speed 2 on pass 1 with a 5,000,000 us span and atUs 1,000,000, the packet is
  // due at 6,000,000 / 2 = 3,000,000 us.
  double us = double(pass_ * spanUs_ + r_.packets[at_].atUs) / speed_;
  return uint64_t(us);
}

size_t LoopPlayer::next(std::span<uint8_t> out, uint64_t& index) {
  const auto& p = r_.packets[at_];
  size_t n = std::min(p.bytes.size(), out.size());
  std::memcpy(out.data(), p.bytes.data(), n);
  // The sequence number and timestamp are rewritten in the copy in out, and the recording itself
  // is left unchanged.
  if (auto v = rtc::RtpView::parse(out.first(n))) {
    v->setSequence(seq_++);
    // For example, with firstTs 1000, a packet timestamp of 4000, pass 2, spanTs 450,000 and ts0
    // 7, this gives 3000 + 900,000 + 7 = 903,007.
    uint32_t ts = timestampOf(p) - firstTs_ + uint32_t(pass_) * spanTs_ + ts0_;
    v->setTimestamp(ts);
  }
  index = index_++;
  // After the last packet, playback wraps to the first one and the pass count advances.
  if (++at_ == r_.packets.size()) {
    at_ = 0;
    ++pass_;
  }
  return n;
}

}  // namespace nimbrel::loadgen
