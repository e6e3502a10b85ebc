/*
 * Parses, edits and builds RTP packets in place. rtpHeaderSize finds where the fixed header, the
 * CSRC list and the extension block end. ConstRtpView::parse adds the padding check and records
 * the extension profile, so extension() can walk one-byte or two-byte elements; RtpView reuses
 * that walk to hand out writable spans for same-size rewrites. buildRtp writes a whole packet,
 * wrapRtx and unwrapRtx add or remove the original sequence number that prefixes a retransmission
 * payload, and SequenceUnwrapper extends 16-bit sequence numbers into a running 64-bit count.
 */
#include "rtc/rtp.h"

#include <cstring>

namespace nimbrel::rtc {

std::optional<size_t> rtpHeaderSize(std::span<const uint8_t> bytes) {
  if (bytes.size() < kRtpFixedHeaderSize || (bytes[0] >> 6) != 2) return std::nullopt;
  // The low 4 bits count the CSRCs. E.g. 2 CSRCs give 20 bytes, and an extension of length 3 then
  // makes it 20 + 4 + 12 = 36.
  size_t header = kRtpFixedHeaderSize + 4 * size_t(bytes[0] & 0x0F);
  if (bytes.size() < header) return std::nullopt;
  if (bytes[0] & 0x10) {
    if (bytes.size() < header + 4) return std::nullopt;
    // The extension length field counts 32-bit words after the block's own 4-byte header.
    header += 4 + 4 * size_t(readU16(&bytes[header + 2]));
    if (bytes.size() < header) return std::nullopt;
  }
  return header;
}

std::optional<ConstRtpView> ConstRtpView::parse(std::span<const uint8_t> bytes) {
  auto size = rtpHeaderSize(bytes);
  if (!size) return std::nullopt;
  size_t header = *size;
  // The extension block's profile word sits right after the CSRCs.
  uint16_t profile =
      (bytes[0] & 0x10) ? readU16(&bytes[kRtpFixedHeaderSize + 4 * size_t(bytes[0] & 0x0F)]) : 0;
  size_t padding = 0;
  if (bytes[0] & 0x20) {
    // A padded packet needs at least the padding-count byte after the header. The padding may take
    // the whole payload, but never the header.
    if (bytes.size() == header) return std::nullopt;
    padding = bytes.back();
    if (padding == 0 || header + padding > bytes.size()) return std::nullopt;
  }
  return ConstRtpView(bytes.data(), bytes.size(), header, padding, profile);
}

std::optional<std::span<const uint8_t>> ConstRtpView::extension(uint8_t id) const {
  if (!hasExtension() || id == 0) return std::nullopt;
  bool oneByte = extensionProfile_ == kOneByteExtensionProfile;
  bool twoByte = (extensionProfile_ & kTwoByteExtensionProfileMask) == kTwoByteExtensionProfile;
  // One-byte elements carry IDs 1 to 14 only.
  if (oneByte && id > 14) return std::nullopt;
  if (!oneByte && !twoByte) return std::nullopt;
  // Element data starts past the fixed header, the CSRCs and the 4-byte extension header, and runs
  // to the end of the header.
  size_t pos = kRtpFixedHeaderSize + 4 * size_t(csrcCount()) + 4;
  const size_t end = headerSize_;
  while (pos < end) {
    uint8_t first = data_[pos];
    if (first == 0) {  // padding between elements
      ++pos;
      continue;
    }
    uint8_t elementId;
    size_t length;
    if (oneByte) {
      elementId = first >> 4;
      if (elementId == 15) return std::nullopt;  // the rest is to be ignored
      // The one-byte form stores length minus one, so 0x12 is ID 1 with 3 bytes.
      length = size_t(first & 0x0F) + 1;
      pos += 1;
    } else {
      if (pos + 2 > end) return std::nullopt;
      elementId = first;
      // The two-byte form stores the real length, which may be 0.
      length = data_[pos + 1];
      pos += 2;
    }
    if (pos + length > end) return std::nullopt;
    // The first element with the ID wins.
    if (elementId == id) return std::span<const uint8_t>(data_ + pos, length);
    pos += length;
  }
  return std::nullopt;
}

std::optional<uint16_t> ConstRtpView::transportSequence(uint8_t id) const {
  auto value = extension(id);
  // Only a value of exactly 2 bytes is read as a sequence number.
  if (!value || value->size() != 2) return std::nullopt;
  return readU16(value->data());
}

std::optional<RtpView> RtpView::parse(std::span<uint8_t> bytes) {
  auto view = ConstRtpView::parse(bytes);
  if (!view) return std::nullopt;
  return RtpView(*view);
}

std::optional<std::span<uint8_t>> RtpView::extension(uint8_t id) const {
  auto value = ConstRtpView::extension(id);
  if (!value) return std::nullopt;
  // Carries the found span's offset from the const view over into the mutable buffer.
  return std::span<uint8_t>(mutableData() + (value->data() - data_), value->size());
}

bool RtpView::setExtension(uint8_t id, std::span<const uint8_t> value) {
  auto current = extension(id);
  // Rewrites happen only in place: the new value must match the current size, since the header
  // cannot grow here.
  if (!current || current->size() != value.size()) return false;
  if (!value.empty()) std::memcpy(current->data(), value.data(), value.size());
  return true;
}

bool RtpView::setTransportSequence(uint8_t id, uint16_t seq) {
  uint8_t value[2];
  writeU16(value, seq);
  return setExtension(id, value);
}

size_t buildRtp(std::span<uint8_t> out, const RtpHeader& header,
                std::span<const RtpExtension> extensions, std::span<const uint8_t> payload,
                uint8_t paddingSize) {
  if (header.csrcs.size() > 15) return 0;
  bool oneByte = true;
  for (const auto& e : extensions) {
    if (e.id == 0 || e.value.size() > 255) return 0;
    // The one-byte form is used only when every element has an ID from 1 to 14 and 1 to 16 bytes;
    // otherwise all elements use the two-byte form.
    if (e.id > 14 || e.value.empty() || e.value.size() > 16) oneByte = false;
  }
  size_t extBytes = 0;
  for (const auto& e : extensions) extBytes += (oneByte ? 1 : 2) + e.value.size();
  // E.g. one-byte elements of 2 and 3 bytes need 3 + 4 = 7 bytes, which rounds up to 2 words.
  size_t extWords = (extBytes + 3) / 4;
  size_t headerSize = kRtpFixedHeaderSize + 4 * header.csrcs.size();
  if (!extensions.empty()) headerSize += 4 + 4 * extWords;
  size_t total = headerSize + payload.size() + paddingSize;
  if (total > out.size() || extWords > 0xFFFF) return 0;

  uint8_t* p = out.data();
  // Zeroing the header fills the space between the last element and the word boundary, which
  // extension() skips as padding.
  std::memset(p, 0, headerSize);
  p[0] = uint8_t(0x80 | (paddingSize ? 0x20 : 0) | (extensions.empty() ? 0 : 0x10) |
                 header.csrcs.size());
  p[1] = uint8_t((header.marker ? 0x80 : 0) | (header.payloadType & 0x7F));
  writeU16(p + 2, header.sequence);
  writeU32(p + 4, header.timestamp);
  writeU32(p + 8, header.ssrc);
  size_t pos = kRtpFixedHeaderSize;
  for (uint32_t csrc : header.csrcs) {
    writeU32(p + pos, csrc);
    pos += 4;
  }
  if (!extensions.empty()) {
    writeU16(p + pos, oneByte ? kOneByteExtensionProfile : kTwoByteExtensionProfile);
    writeU16(p + pos + 2, uint16_t(extWords));
    pos += 4;
    for (const auto& e : extensions) {
      if (oneByte) {
        p[pos++] = uint8_t(e.id << 4 | (e.value.size() - 1));
      } else {
        p[pos++] = e.id;
        p[pos++] = uint8_t(e.value.size());
      }
      if (!e.value.empty()) std::memcpy(p + pos, e.value.data(), e.value.size());
      pos += e.value.size();
    }
  }
  if (!payload.empty()) std::memcpy(p + headerSize, payload.data(), payload.size());
  if (paddingSize) {
    std::memset(p + headerSize + payload.size(), 0, paddingSize);
    // The last byte counts the padding including itself, while a paddingSize of 0 leaves the P bit
    // clear.
    p[total - 1] = paddingSize;
  }
  return total;
}

std::optional<size_t> unwrapRtx(std::span<uint8_t> packet, uint32_t mediaSsrc,
                                uint8_t mediaPayloadType) {
  auto view = RtpView::parse(packet);
  // The payload must be long enough to hold the original sequence number.
  if (!view || view->payload().size() < kRtxOverhead) return std::nullopt;
  size_t header = view->headerSize();
  uint16_t osn = readU16(&packet[header]);
  // Payload and padding move down over the OSN; the padding count stays last.
  std::memmove(&packet[header], &packet[header + kRtxOverhead],
               packet.size() - header - kRtxOverhead);
  view->setSequence(osn);
  view->setSsrc(mediaSsrc);
  view->setPayloadType(mediaPayloadType);
  // Bytes past the returned length are left stale. The header size is unchanged, so the view's
  // setters above still address the right fields.
  return packet.size() - kRtxOverhead;
}

size_t wrapRtx(std::span<const uint8_t> original, std::span<uint8_t> out, uint32_t rtxSsrc,
               uint8_t rtxPayloadType, uint16_t rtxSequence) {
  auto view = ConstRtpView::parse(original);
  if (!view || out.size() < original.size() + kRtxOverhead) return 0;
  size_t header = view->headerSize();
  std::memcpy(out.data(), original.data(), header);
  // The original sequence number is inserted between the header and the payload.
  writeU16(&out[header], view->sequence());
  std::memcpy(&out[header + kRtxOverhead], &original[header], original.size() - header);
  size_t total = original.size() + kRtxOverhead;
  // The copy is parsed again to get a writable view before its identity fields are changed.
  auto rtx = RtpView::parse(out.first(total));
  rtx->setSequence(rtxSequence);
  rtx->setSsrc(rtxSsrc);
  rtx->setPayloadType(rtxPayloadType);
  return total;
}

int64_t SequenceUnwrapper::unwrap(uint16_t seq) {
  // The first call seeds the state and returns seq unchanged.
  if (!last_) {
    last_ = seq;
    return seq;
  }
  *last_ += int16_t(uint16_t(seq - uint16_t(*last_)));
  return *last_;
}

}  // namespace nimbrel::rtc
