/*
 * Parses compound RTCP into the typed views declared in rtcp.h, and serializes each supported
 * packet kind into a caller buffer. RtcpReader::next checks the common header and padding, then
 * parseBody dispatches on the packet type, and parseFeedback on the FMT carried in the count
 * field. Each body is validated before a view is returned. The views still point into the input
 * bytes and decode lazily: ReportBlocks, SourceDescription and TwccReader read fields only when
 * asked, so the input must outlive every message taken from it. The writers return 0 when the
 * packet does not fit or cannot be encoded; all but writeTwcc size the packet before writing any
 * byte.
 */
#include "rtc/rtcp.h"

#include <algorithm>
#include <cstring>

namespace nimbrel::rtc {
namespace {

// Each reception report block is 24 bytes: SSRC, fraction lost, 24-bit cumulative loss and four
// 32-bit fields.
constexpr size_t kReportBlockSize = 24;
constexpr size_t kSenderInfoSize = 24;     // SSRC + 20 bytes of sender information
constexpr size_t kFeedbackHeaderSize = 8;  // sender SSRC, media SSRC
constexpr size_t kTwccFixedSize = 8;       // base, count, reference time, feedback count
// Thirteen-bit length of a TWCC run-length chunk; it also caps how many packets the writer folds
// into one run.
constexpr uint16_t kMaxRunLength = 0x1FFF;

// Rounds up to a multiple of 4, e.g. 5 gives 8 and 8 stays 8.
size_t align4(size_t n) {
  return (n + 3) & ~size_t(3);
}

int32_t signExtend24(uint32_t v) {
  // Shifting left puts bit 23 in the sign bit, and the arithmetic right shift copies it back down,
  // so 0xFFFFFF gives -1 while 0x7FFFFF stays 8388607.
  return int32_t(v << 8) >> 8;
}

// Writes the common header; `size` is the whole packet in bytes, a multiple
// of 4.
void writeHeader(uint8_t* p, uint8_t count, RtcpType type, size_t size, bool padding = false) {
  // Version 2 goes in the top two bits, then the padding flag, then the 5-bit count or FMT field;
  // the mask drops anything above 31.
  p[0] = uint8_t(0x80 | (padding ? 0x20 : 0) | (count & 0x1F));
  p[1] = uint8_t(type);
  // The length field counts 32-bit words minus one, so a 28-byte packet writes 6.
  writeU16(p + 2, uint16_t(size / 4 - 1));
}

void writeReportBlock(uint8_t* p, const ReportBlock& b) {
  writeU32(p, b.ssrc);
  p[4] = b.fractionLost;
  int32_t lost = b.cumulativeLost;
  // Clamps to the 24-bit signed range before masking, so a loss of 10,000,000 is sent as 8388607
  // instead of wrapping.
  if (lost > 0x7FFFFF) lost = 0x7FFFFF;
  if (lost < -0x800000) lost = -0x800000;
  writeU24(p + 5, uint32_t(lost) & 0xFFFFFF);
  writeU32(p + 8, b.highestSequence);
  writeU32(p + 12, b.jitter);
  writeU32(p + 16, b.lastSenderReport);
  writeU32(p + 20, b.delaySinceLastSenderReport);
}

// Checks the chunks of an SDES body.
bool validSdes(uint8_t chunks, std::span<const uint8_t> body) {
  // pos is relative to the body start, which sits 4 bytes into the packet, so aligning pos also
  // aligns the packet offset.
  size_t pos = 0;
  for (uint8_t c = 0; c < chunks; ++c) {
    if (pos + 4 > body.size()) return false;
    pos += 4;
    while (true) {
      if (pos >= body.size()) return false;
      uint8_t type = body[pos];
      // A zero type ends the chunk's item list. The chunk is then padded up to the next 4-byte
      // boundary, and that padding must fit in the body.
      if (type == 0) {
        pos = align4(pos + 1);
        if (pos > body.size()) return false;
        break;
      }
      // Each item is a type, one length byte, then that many text bytes; both the length byte and
      // the text must lie in the body.
      if (pos + 2 > body.size() || pos + 2 + body[pos + 1] > body.size()) return false;
      pos += 2 + body[pos + 1];
    }
  }
  return true;
}

bool validTwcc(const TransportCcFeedback& fb) {
  // A zero count is rejected outright. Otherwise every status is decoded with the same reader
  // callers use: the chunks must describe exactly statusCount packets and every delta byte must be
  // present, while a reserved symbol or a short body stops the reader early and fails the count.
  if (fb.statusCount == 0) return false;
  TwccReader reader = fb.reader();
  TwccPacket packet;
  size_t read = 0;
  while (reader.next(packet)) ++read;
  return read == fb.statusCount;
}

// fmt is the header's 5-bit count field, which feedback packets use as the message type.
std::optional<RtcpMessage> parseFeedback(RtcpType type, uint8_t fmt,
                                         std::span<const uint8_t> body) {
  if (body.size() < kFeedbackHeaderSize) return std::nullopt;
  uint32_t sender = readU32(&body[0]);
  uint32_t media = readU32(&body[4]);
  std::span<const uint8_t> fci = body.subspan(kFeedbackHeaderSize);
  if (type == RtcpType::kTransportFeedback) {
    if (fmt == kFmtGenericNack) {
      // Generic NACK FCI is a list of 4-byte PID/BLP pairs, and at least one is required.
      if (fci.empty() || fci.size() % 4 != 0) return std::nullopt;
      return GenericNack{sender, media, fci};
    }
    if (fmt == kFmtTransportCc) {
      if (fci.size() < kTwccFixedSize) return std::nullopt;
      TransportCcFeedback fb;
      fb.senderSsrc = sender;
      fb.mediaSsrc = media;
      fb.baseSequence = readU16(&fci[0]);
      fb.statusCount = readU16(&fci[2]);
      // Bytes 4 to 6 of the FCI hold the signed 24-bit reference time, and byte 7 the feedback
      // count.
      fb.referenceTime = signExtend24(readU24(&fci[4]));
      fb.feedbackCount = fci[7];
      fb.body = fci.subspan(kTwccFixedSize);
      if (!validTwcc(fb)) return std::nullopt;
      return fb;
    }
  } else {
    // PLI carries no FCI, so any trailing bytes are ignored.
    if (fmt == kFmtPictureLoss) return PictureLossIndication{sender, media};
    if (fmt == kFmtFullIntraRequest) {
      // FIR entries are 8 bytes each: SSRC, sequence number and three reserved bytes.
      if (fci.empty() || fci.size() % 8 != 0) return std::nullopt;
      return FullIntraRequest{sender, media, fci};
    }
    // REMB is recognized only by the four-byte identifier at the start of the application-layer
    // FCI; other application-layer messages fall through to UnknownRtcp.
    if (fmt == kFmtApplicationLayer && fci.size() >= 8 && std::memcmp(fci.data(), "REMB", 4) == 0) {
      size_t count = fci[4];
      // Byte 5 holds a 6-bit exponent above the top of an 18-bit mantissa. E.g. 0x09 then 0x0000
      // gives exponent 2 and mantissa 65536, so the bitrate is 262144.
      uint8_t exponent = fci[5] >> 2;
      uint64_t mantissa = uint64_t(fci[5] & 0x03) << 16 | readU16(&fci[6]);
      uint64_t bitrate = mantissa << exponent;
      // Shifting back must restore the mantissa. With exponents up to 63, high bits can fall off
      // the 64-bit value, and such a bitrate is rejected.
      if ((bitrate >> exponent) != mantissa) return std::nullopt;
      // count SSRCs of 4 bytes follow the 8 fixed bytes; any bytes beyond them are ignored.
      if (fci.size() < 8 + 4 * count) return std::nullopt;
      return Remb{sender, bitrate, fci.subspan(8, 4 * count)};
    }
  }
  // Feedback with an FMT other than those handled above is passed through undecoded rather than
  // rejected.
  return UnknownRtcp{uint8_t(type), fmt, body};
}

std::optional<RtcpMessage> parseBody(uint8_t type, uint8_t count, std::span<const uint8_t> body) {
  switch (RtcpType(type)) {
    case RtcpType::kSenderReport: {
      // Only the sender info and count blocks are required; any bytes after them are left out of
      // the view.
      if (body.size() < kSenderInfoSize + count * kReportBlockSize) return std::nullopt;
      SenderReport sr;
      sr.info.ssrc = readU32(&body[0]);
      sr.info.ntpTime = uint64_t(readU32(&body[4])) << 32 | readU32(&body[8]);
      sr.info.rtpTime = readU32(&body[12]);
      sr.info.packetCount = readU32(&body[16]);
      sr.info.octetCount = readU32(&body[20]);
      sr.blocks = ReportBlocks(body.subspan(kSenderInfoSize, count * kReportBlockSize));
      return sr;
    }
    case RtcpType::kReceiverReport: {
      // The leading 4 bytes are the reporter's own SSRC.
      if (body.size() < 4 + count * kReportBlockSize) return std::nullopt;
      return ReceiverReport{readU32(&body[0]),
                            ReportBlocks(body.subspan(4, count * kReportBlockSize))};
    }
    case RtcpType::kSourceDescription:
      if (!validSdes(count, body)) return std::nullopt;
      return SourceDescription(count, body);
    case RtcpType::kGoodbye: {
      // count SSRCs come first, then an optional reason made of one length byte and its text.
      // Bytes after the reason are not examined.
      if (body.size() < 4 * size_t(count)) return std::nullopt;
      Goodbye bye{body.first(4 * size_t(count)), {}};
      std::span<const uint8_t> rest = body.subspan(4 * size_t(count));
      if (!rest.empty()) {
        if (size_t(1) + rest[0] > rest.size()) return std::nullopt;
        bye.reason = std::string_view(reinterpret_cast<const char*>(&rest[1]), rest[0]);
      }
      return bye;
    }
    case RtcpType::kTransportFeedback:
    case RtcpType::kPayloadFeedback:
      return parseFeedback(RtcpType(type), count, body);
    default:
      // Covers APP packets and any unrecognized type, kept undecoded together with the count
      // field.
      return UnknownRtcp{type, count, body};
  }
}

}  // namespace

ReportBlock ReportBlocks::operator[](size_t i) const {
  // There is no bounds check, so i must be below size().
  const uint8_t* p = &raw_[i * kReportBlockSize];
  ReportBlock b;
  b.ssrc = readU32(p);
  b.fractionLost = p[4];
  b.cumulativeLost = signExtend24(readU24(p + 5));
  b.highestSequence = readU32(p + 8);
  b.jitter = readU32(p + 12);
  b.lastSenderReport = readU32(p + 16);
  b.delaySinceLastSenderReport = readU32(p + 20);
  return b;
}

// Acts as a resumable cursor. inChunk_ records whether the current chunk's SSRC has been read, so
// each call returns one item and the next call continues at pos_; chunks are consumed up to
// chunkCount_ or until the bytes run out.
bool SourceDescription::next(Item& item) {
  while (true) {
    if (!inChunk_) {
      if (chunk_ >= chunkCount_ || pos_ + 4 > raw_.size()) return false;
      ssrc_ = readU32(&raw_[pos_]);
      pos_ += 4;
      inChunk_ = true;
      ++chunk_;
    }
    if (pos_ >= raw_.size()) return false;
    uint8_t type = raw_[pos_];
    // At the end of an item list, skip the terminator and the alignment padding, then loop to read
    // the next chunk's SSRC.
    if (type == 0) {
      pos_ = align4(pos_ + 1);
      inChunk_ = false;
      continue;
    }
    uint8_t length = raw_[pos_ + 1];
    item.ssrc = ssrc_;
    item.type = type;
    // The text view points into the packet bytes and has no terminating zero.
    item.text = std::string_view(reinterpret_cast<const char*>(&raw_[pos_ + 2]), length);
    pos_ += 2 + length;
    return true;
  }
}

std::optional<std::string_view> SourceDescription::cname(uint32_t ssrc) const {
  // Walks a fresh copy from the first chunk, so this object's own cursor is left untouched; the
  // first CNAME item for ssrc wins.
  SourceDescription walk(chunkCount_, raw_);
  Item item;
  while (walk.next(item))
    if (item.ssrc == ssrc && item.type == kSdesCname) return item.text;
  return std::nullopt;
}

bool TwccReader::loadChunk() {
  // This block runs on the first call, which next() makes before reading any packet, so remaining_
  // still equals the full status count.
  if (!deltasLocated_) {
    // Deltas follow the last chunk: find it by counting statuses.
    size_t pos = 0;
    uint32_t covered = 0;
    // A run-length chunk covers its 13-bit length, and a status vector covers 14 one-bit or 7
    // two-bit symbols. The last chunk may cover more than needed, e.g. 10 statuses inside one
    // 14-symbol vector.
    while (covered < remaining_) {
      if (pos + 2 > body_.size()) return false;
      uint16_t chunk = readU16(&body_[pos]);
      pos += 2;
      if (!(chunk & 0x8000))
        covered += chunk & kMaxRunLength;
      else
        covered += (chunk & 0x4000) ? 7 : 14;
    }
    deltaPos_ = pos;
    deltasLocated_ = true;
  }
  do {
    // Chunks end where the deltas begin, so a chunk read must stay before deltaPos_.
    if (chunkPos_ + 2 > deltaPos_) return false;
    chunk_ = readU16(&body_[chunkPos_]);
    chunkPos_ += 2;
    if (!(chunk_ & 0x8000))
      chunkLeft_ = chunk_ & kMaxRunLength;
    else
      chunkLeft_ = (chunk_ & 0x4000) ? 7 : 14;
    chunkIndex_ = 0;
  } while (chunkLeft_ == 0);
  return true;
}

bool TwccReader::next(TwccPacket& packet) {
  if (remaining_ == 0) return false;
  if (chunkLeft_ == 0 && !loadChunk()) return false;
  uint8_t symbol;
  // In a run-length chunk, bits 13 and 14 hold the symbol shared by the whole run, so chunkIndex_
  // is not used.
  if (!(chunk_ & 0x8000))
    symbol = (chunk_ >> 13) & 0x03;
  else if (!(chunk_ & 0x4000))
    symbol = (chunk_ >> (13 - chunkIndex_)) & 0x01;
  else
    symbol = (chunk_ >> (12 - 2 * chunkIndex_)) & 0x03;
  int32_t delta = 0;
  // Symbol 1 is an unsigned one-byte delta (0 to 255) and symbol 2 a signed two-byte delta; symbol
  // 0, not received, keeps delta 0.
  if (symbol == 1) {
    if (deltaPos_ + 1 > body_.size()) return false;
    delta = body_[deltaPos_];
    deltaPos_ += 1;
  } else if (symbol == 2) {
    if (deltaPos_ + 2 > body_.size()) return false;
    delta = int16_t(readU16(&body_[deltaPos_]));
    deltaPos_ += 2;
  } else if (symbol == 3) {
    // Symbol 3 is reserved and ends the reading.
    return false;
  }
  // The sequence number wraps modulo 2^16, so 65535 is followed by 0.
  packet.sequence = next_++;
  packet.status = TwccStatus(symbol);
  packet.delta = delta;
  --remaining_;
  --chunkLeft_;
  ++chunkIndex_;
  return true;
}

size_t TwccReader::consumed() const {
  // Once located, deltaPos_ has moved past the chunks and every delta read, so it equals the bytes
  // used.
  return deltasLocated_ ? deltaPos_ : 0;
}

std::optional<RtcpMessage> RtcpReader::next() {
  // malformed_ is sticky: after one bad packet, the rest of the compound is never read.
  if (malformed_ || rest_.empty()) return std::nullopt;
  if (rest_.size() < kRtcpHeaderSize || (rest_[0] >> 6) != 2) {
    malformed_ = true;
    return std::nullopt;
  }
  // The length field counts words minus one, so 6 means 28 bytes, header included.
  size_t size = (size_t(readU16(&rest_[2])) + 1) * 4;
  if (size > rest_.size()) {
    malformed_ = true;
    return std::nullopt;
  }
  std::span<const uint8_t> packet = rest_.first(size);
  rest_ = rest_.subspan(size);
  size_t end = size;
  // With the P bit set, the last byte gives the padding length including itself. It must be
  // nonzero and must leave the 4-byte header intact.
  if (packet[0] & 0x20) {
    uint8_t padding = packet[size - 1];
    if (padding == 0 || padding > size - kRtcpHeaderSize) {
      malformed_ = true;
      return std::nullopt;
    }
    end -= padding;
  }
  // The body passed on excludes both the 4-byte header and the padding; the low 5 bits of the
  // first byte are the count or FMT.
  auto message = parseBody(packet[1], packet[0] & 0x1F, packet.subspan(4, end - 4));
  if (!message) malformed_ = true;
  return message;
}

bool validRtcp(std::span<const uint8_t> compound) {
  RtcpReader reader(compound);
  size_t packets = 0;
  while (reader.next()) ++packets;
  // An empty compound yields no packet and is invalid, and so is one whose walk stopped at a
  // malformed packet rather than at the end.
  return packets > 0 && !reader.malformed();
}

size_t writeSenderReport(std::span<uint8_t> out, const SenderInfo& info,
                         std::span<const ReportBlock> blocks) {
  // E.g. two blocks give 4 + 24 + 48 = 76 bytes.
  size_t size = kRtcpHeaderSize + kSenderInfoSize + blocks.size() * kReportBlockSize;
  // 31 is the largest value the 5-bit count field can hold.
  if (blocks.size() > 31 || size > out.size()) return 0;
  uint8_t* p = out.data();
  writeHeader(p, uint8_t(blocks.size()), RtcpType::kSenderReport, size);
  writeU32(p + 4, info.ssrc);
  writeU32(p + 8, uint32_t(info.ntpTime >> 32));
  writeU32(p + 12, uint32_t(info.ntpTime));
  writeU32(p + 16, info.rtpTime);
  writeU32(p + 20, info.packetCount);
  writeU32(p + 24, info.octetCount);
  for (size_t i = 0; i < blocks.size(); ++i)
    writeReportBlock(p + 28 + i * kReportBlockSize, blocks[i]);
  return size;
}

size_t writeReceiverReport(std::span<uint8_t> out, uint32_t ssrc,
                           std::span<const ReportBlock> blocks) {
  size_t size = kRtcpHeaderSize + 4 + blocks.size() * kReportBlockSize;
  if (blocks.size() > 31 || size > out.size()) return 0;
  uint8_t* p = out.data();
  writeHeader(p, uint8_t(blocks.size()), RtcpType::kReceiverReport, size);
  writeU32(p + 4, ssrc);
  for (size_t i = 0; i < blocks.size(); ++i)
    writeReportBlock(p + 8 + i * kReportBlockSize, blocks[i]);
  return size;
}

size_t writeSdesCname(std::span<uint8_t> out, uint32_t ssrc, std::string_view cname) {
  if (cname.size() > 255) return 0;
  // SSRC, type, length, text, at least one terminating zero, padded to 4.
  size_t size = kRtcpHeaderSize + align4(4 + 2 + cname.size() + 1);
  if (size > out.size()) return 0;
  uint8_t* p = out.data();
  // Zeroing first supplies the item-list terminator and the alignment bytes after the text.
  std::memset(p, 0, size);
  writeHeader(p, 1, RtcpType::kSourceDescription, size);
  writeU32(p + 4, ssrc);
  p[8] = kSdesCname;
  p[9] = uint8_t(cname.size());
  std::memcpy(p + 10, cname.data(), cname.size());
  return size;
}

size_t writeBye(std::span<uint8_t> out, std::span<const uint32_t> ssrcs, std::string_view reason) {
  if (ssrcs.size() > 31 || reason.size() > 255) return 0;
  // A reason takes a length byte plus its text, padded to 4, so a 3-byte reason takes exactly 4
  // bytes. An empty reason is omitted entirely.
  size_t body = 4 * ssrcs.size() + (reason.empty() ? 0 : align4(1 + reason.size()));
  size_t size = kRtcpHeaderSize + body;
  if (size > out.size()) return 0;
  uint8_t* p = out.data();
  std::memset(p, 0, size);
  writeHeader(p, uint8_t(ssrcs.size()), RtcpType::kGoodbye, size);
  for (size_t i = 0; i < ssrcs.size(); ++i) writeU32(p + 4 + 4 * i, ssrcs[i]);
  if (!reason.empty()) {
    uint8_t* r = p + 4 + 4 * ssrcs.size();
    r[0] = uint8_t(reason.size());
    std::memcpy(r + 1, reason.data(), reason.size());
  }
  return size;
}

size_t writePli(std::span<uint8_t> out, uint32_t senderSsrc, uint32_t mediaSsrc) {
  // PLI is a fixed 12 bytes (header, sender SSRC, media SSRC), so its length field is 2.
  constexpr size_t size = kRtcpHeaderSize + kFeedbackHeaderSize;
  if (size > out.size()) return 0;
  uint8_t* p = out.data();
  writeHeader(p, kFmtPictureLoss, RtcpType::kPayloadFeedback, size);
  writeU32(p + 4, senderSsrc);
  writeU32(p + 8, mediaSsrc);
  return size;
}

size_t writeFir(std::span<uint8_t> out, uint32_t senderSsrc, std::span<const FirEntry> entries) {
  size_t size = kRtcpHeaderSize + kFeedbackHeaderSize + 8 * entries.size();
  // The 16-bit length field limits the packet to 65536 words.
  if (entries.empty() || size > out.size() || size / 4 - 1 > 0xFFFF) return 0;
  uint8_t* p = out.data();
  // Zeroing leaves the media SSRC field and each entry's three reserved bytes as zero.
  std::memset(p, 0, size);
  writeHeader(p, kFmtFullIntraRequest, RtcpType::kPayloadFeedback, size);
  writeU32(p + 4, senderSsrc);
  for (size_t i = 0; i < entries.size(); ++i) {
    writeU32(p + 12 + 8 * i, entries[i].ssrc);
    p[12 + 8 * i + 4] = entries[i].sequence;
  }
  return size;
}

size_t writeNack(std::span<uint8_t> out, uint32_t senderSsrc, uint32_t mediaSsrc,
                 std::span<const uint16_t> lost) {
  if (lost.empty()) return 0;
  // First pass counts the pairs, the second writes them.
  size_t pairs = 0;
  uint16_t pid = 0;
  for (size_t i = 0; i < lost.size(); ++i) {
    // The uint16 subtraction wraps, so a number below pid gives a large distance and starts a new
    // pair; a repeat, with distance 0, does too.
    uint16_t distance = uint16_t(lost[i] - pid);
    if (i == 0 || distance == 0 || distance > 16) {
      ++pairs;
      pid = lost[i];
    }
  }
  // Both passes apply the same rule, so the computed size equals the bytes written. E.g. lost
  // {100, 101, 105, 120} give pairs at 100 and 120, for a size of 20.
  size_t size = kRtcpHeaderSize + kFeedbackHeaderSize + 4 * pairs;
  if (size > out.size() || size / 4 - 1 > 0xFFFF) return 0;
  uint8_t* p = out.data();
  writeHeader(p, kFmtGenericNack, RtcpType::kTransportFeedback, size);
  writeU32(p + 4, senderSsrc);
  writeU32(p + 8, mediaSsrc);
  // pair starts one slot before the first pair's offset of 12, so the first new-pair step moves it
  // there.
  uint8_t* pair = p + 12 - 4;
  uint16_t blp = 0;
  for (size_t i = 0; i < lost.size(); ++i) {
    uint16_t distance = uint16_t(lost[i] - pid);
    if (i == 0 || distance == 0 || distance > 16) {
      // Starting a new pair first flushes the previous pair's bitmask, which is complete once a
      // number outside its window arrives.
      if (i > 0) writeU16(pair + 2, blp);
      pair += 4;
      pid = lost[i];
      blp = 0;
      writeU16(pair, pid);
    } else {
      // Bit distance-1 marks pid + distance. In the example, 101 sets bit 0 and 105 sets bit 4, so
      // pair 100 gets mask 0x0011.
      blp |= uint16_t(1u << (distance - 1));
    }
  }
  // The last pair's mask is flushed here, since no later pair does it.
  writeU16(pair + 2, blp);
  return size;
}

size_t writeRemb(std::span<uint8_t> out, uint32_t senderSsrc, uint64_t bitrate,
                 std::span<const uint32_t> ssrcs) {
  if (ssrcs.size() > 255) return 0;
  size_t size = kRtcpHeaderSize + kFeedbackHeaderSize + 8 + 4 * ssrcs.size();
  if (size > out.size()) return 0;
  uint8_t exponent = 0;
  uint64_t mantissa = bitrate;
  // Halves the value until it fits the 18-bit mantissa, dropping low bits. E.g. 1,000,000 becomes
  // mantissa 250000 with exponent 2, which decodes exactly.
  while (mantissa > 0x3FFFF) {
    mantissa >>= 1;
    ++exponent;
  }
  uint8_t* p = out.data();
  writeHeader(p, kFmtApplicationLayer, RtcpType::kPayloadFeedback, size);
  writeU32(p + 4, senderSsrc);
  // The media SSRC field is 0; the streams concerned go in the SSRC list.
  writeU32(p + 8, 0);
  std::memcpy(p + 12, "REMB", 4);
  p[16] = uint8_t(ssrcs.size());
  p[17] = uint8_t(exponent << 2 | mantissa >> 16);
  writeU16(p + 18, uint16_t(mantissa));
  for (size_t i = 0; i < ssrcs.size(); ++i) writeU32(p + 20 + 4 * i, ssrcs[i]);
  return size;
}

namespace {

// The status symbol a packet is written with; -1 when its delta cannot be.
int twccSymbol(const TwccPacket& packet) {
  // The returned symbol also equals the number of delta bytes the packet needs.
  if (packet.status == TwccStatus::kNotReceived) return 0;
  if (packet.delta >= 0 && packet.delta <= 255) return 1;
  if (packet.delta >= -32768 && packet.delta <= 32767) return 2;
  return -1;
}

}  // namespace

size_t writeTwcc(std::span<uint8_t> out, const TwccFeedbackHeader& header,
                 std::span<const TwccPacket> packets) {
  size_t n = packets.size();
  if (n == 0 || n > 0xFFFF) return 0;
  // Symbols, checked first.
  size_t deltaBytes = 0;
  for (size_t i = 0; i < n; ++i) {
    // The sequence numbers must run consecutively modulo 2^16 from the first packet, since the
    // header carries only a base and a count.
    if (packets[i].sequence != uint16_t(packets[0].sequence + i)) return 0;
    int s = twccSymbol(packets[i]);
    if (s < 0) return 0;
    deltaBytes += size_t(s);
  }
  auto symbol = [&](size_t i) { return twccSymbol(packets[i]); };

  // Chunks start after the header, the two SSRCs and the 8 fixed TWCC bytes, at offset 20.
  const size_t chunksAt = kRtcpHeaderSize + kFeedbackHeaderSize + kTwccFixedSize;
  uint8_t* p = out.data();
  size_t pos = chunksAt;
  // Chunks are written before the final size is known, so each one is checked against out
  // directly.
  auto putChunk = [&](uint16_t chunk) {
    if (pos + 2 > out.size()) return false;
    writeU16(p + pos, chunk);
    pos += 2;
    return true;
  };
  size_t i = 0;
  while (i < n) {
    int s = symbol(i);
    size_t run = 1;
    while (i + run < n && run < kMaxRunLength && symbol(i + run) == s) ++run;
    // window is the span a one-bit vector would cover; small means every symbol in it fits one
    // bit.
    size_t window = std::min<size_t>(14, n - i);
    bool small = true;
    for (size_t k = 0; k < window; ++k) small = small && symbol(i + k) <= 1;
    // A run chunk is chosen when it covers at least as much as either vector, or reaches the end.
    // E.g. 20 small-delta packets give the single chunk 0x2000 | 20 = 0x2014.
    if (run >= 14 || run == n - i || (!small && run >= 7)) {
      if (!putChunk(uint16_t(s << 13 | run))) return 0;
      i += run;
    } else if (small) {
      uint16_t chunk = 0x8000;
      // If fewer than 14 packets remain, the low bits stay zero and the reader stops by count.
      for (size_t k = 0; k < window; ++k) chunk |= uint16_t(symbol(i + k) << (13 - k));
      if (!putChunk(chunk)) return 0;
      i += window;
    } else {
      // Otherwise a two-bit vector of up to 7 symbols is written. E.g. symbols 2, 1, 1 at the end
      // give 0xC000 | 2<<12 | 1<<10 | 1<<8 = 0xE500.
      size_t count = std::min<size_t>(7, n - i);
      uint16_t chunk = 0xC000;
      for (size_t k = 0; k < count; ++k) chunk |= uint16_t(symbol(i + k) << (12 - 2 * k));
      if (!putChunk(chunk)) return 0;
      i += count;
    }
  }
  size_t unpadded = pos + deltaBytes;
  size_t size = align4(unpadded);
  // This is checked before any delta or header byte is written.
  if (size > out.size() || size / 4 - 1 > 0xFFFF) return 0;
  for (size_t k = 0; k < n; ++k) {
    int s = symbol(k);
    if (s == 1) {
      p[pos++] = uint8_t(packets[k].delta);
    } else if (s == 2) {
      writeU16(p + pos, uint16_t(int16_t(packets[k].delta)));
      pos += 2;
    }
  }
  // E.g. 25 unpadded bytes give a size of 28: bytes 25 and 26 are zero, byte 27 holds the count 3,
  // and the header gets the P bit.
  size_t padding = size - unpadded;
  if (padding) {
    std::memset(p + pos, 0, padding);
    p[size - 1] = uint8_t(padding);
  }
  // The header is written last because the padding flag is known only now.
  writeHeader(p, kFmtTransportCc, RtcpType::kTransportFeedback, size, padding != 0);
  writeU32(p + 4, header.senderSsrc);
  writeU32(p + 8, header.mediaSsrc);
  writeU16(p + 12, packets[0].sequence);
  writeU16(p + 14, uint16_t(n));
  writeU24(p + 16, uint32_t(header.referenceTime) & 0xFFFFFF);
  p[19] = header.feedbackCount;
  return size;
}

}  // namespace nimbrel::rtc
