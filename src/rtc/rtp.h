// RTP packets (RFC 3550): a parsed view over a caller's buffer that never
// allocates, in-place rewrites for forwarding, a builder, and RTX (RFC 4588)
// wrap/unwrap.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace nimbrel::rtc {

// Received RTP longer than this is dropped; buffers on the packet path have
// this size.
constexpr size_t kMaxRtpPacketSize = 1500;
constexpr size_t kRtpFixedHeaderSize = 12;
// Bytes an RTX packet adds in front of the original payload (the OSN).
constexpr size_t kRtxOverhead = 2;

// Header-extension profiles (RFC 8285).
constexpr uint16_t kOneByteExtensionProfile = 0xBEDE;
constexpr uint16_t kTwoByteExtensionProfileMask = 0xFFF0;
constexpr uint16_t kTwoByteExtensionProfile = 0x1000;

// Big-endian helpers shared by the RTP and RTCP code.
inline uint16_t readU16(const uint8_t* p) {
  return uint16_t(p[0] << 8 | p[1]);
}
inline uint32_t readU24(const uint8_t* p) {
  return uint32_t(p[0]) << 16 | p[1] << 8 | p[2];
}
inline uint32_t readU32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
inline void writeU16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}
inline void writeU24(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 16);
  p[1] = uint8_t(v >> 8);
  p[2] = uint8_t(v);
}
inline void writeU32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}

// Length of the RTP header (fixed part, CSRCs, extension block) at the start
// of `bytes`; empty when they hold no valid header. Says nothing of the
// payload, so it also serves for SRTP, whose padding is encrypted.
std::optional<size_t> rtpHeaderSize(std::span<const uint8_t> bytes);

// A read-only view over one RTP packet held in someone else's buffer. It
// copies nothing and stays valid as long as the buffer does.
class ConstRtpView {
 public:
  // Checks version 2, CSRC list, extension block and padding against the
  // buffer's length. Empty when the bytes are not a well-formed RTP packet.
  static std::optional<ConstRtpView> parse(std::span<const uint8_t> bytes);

  std::span<const uint8_t> bytes() const { return {data_, size_}; }
  size_t size() const { return size_; }

  uint8_t version() const { return data_[0] >> 6; }
  bool padding() const { return (data_[0] & 0x20) != 0; }
  bool hasExtension() const { return (data_[0] & 0x10) != 0; }
  uint8_t csrcCount() const { return data_[0] & 0x0F; }
  uint32_t csrc(size_t i) const { return readU32(&data_[kRtpFixedHeaderSize + 4 * i]); }
  bool marker() const { return (data_[1] & 0x80) != 0; }
  uint8_t payloadType() const { return data_[1] & 0x7F; }
  uint16_t sequence() const { return readU16(&data_[2]); }
  uint32_t timestamp() const { return readU32(&data_[4]); }
  uint32_t ssrc() const { return readU32(&data_[8]); }

  // Size of the header with CSRCs and the extension block.
  size_t headerSize() const { return headerSize_; }
  // Number of padding bytes at the end (0 without the padding bit).
  size_t paddingSize() const { return paddingSize_; }
  // The payload, without header and padding.
  std::span<const uint8_t> payload() const {
    return {data_ + headerSize_, size_ - headerSize_ - paddingSize_};
  }
  // The profile of the extension block (0xBEDE one-byte, 0x100X two-byte),
  // 0 without one.
  uint16_t extensionProfile() const { return extensionProfile_; }
  // The value of header extension `id` (one-byte form: 1..14, two-byte form:
  // 1..255); empty when absent or the block uses another profile.
  std::optional<std::span<const uint8_t>> extension(uint8_t id) const;
  // The transport-wide sequence number carried in extension `id`.
  std::optional<uint16_t> transportSequence(uint8_t id) const;

 protected:
  ConstRtpView(const uint8_t* data, size_t size, size_t headerSize, size_t paddingSize,
               uint16_t profile)
      : data_(data),
        size_(size),
        headerSize_(headerSize),
        paddingSize_(paddingSize),
        extensionProfile_(profile) {}

  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
  size_t headerSize_ = 0;
  size_t paddingSize_ = 0;
  uint16_t extensionProfile_ = 0;
};

// A view over a packet in a writable buffer: adds the in-place rewrites used
// when forwarding. Passes as a ConstRtpView wherever one is expected.
class RtpView : public ConstRtpView {
 public:
  static std::optional<RtpView> parse(std::span<uint8_t> bytes);

  std::span<uint8_t> bytes() const { return {mutableData(), size_}; }
  std::span<uint8_t> payload() const {
    return {mutableData() + headerSize_, size_ - headerSize_ - paddingSize_};
  }
  std::optional<std::span<uint8_t>> extension(uint8_t id) const;

  void setMarker(bool m) { mutableData()[1] = uint8_t((data_[1] & 0x7F) | (m ? 0x80 : 0)); }
  void setPayloadType(uint8_t pt) { mutableData()[1] = uint8_t((data_[1] & 0x80) | (pt & 0x7F)); }
  void setSequence(uint16_t seq) { writeU16(mutableData() + 2, seq); }
  void setTimestamp(uint32_t ts) { writeU32(mutableData() + 4, ts); }
  void setSsrc(uint32_t ssrc) { writeU32(mutableData() + 8, ssrc); }
  // Overwrites the value of an existing extension of the same length. False
  // when the extension is absent or its length differs.
  bool setExtension(uint8_t id, std::span<const uint8_t> value);
  bool setTransportSequence(uint8_t id, uint16_t seq);

 private:
  explicit RtpView(const ConstRtpView& view) : ConstRtpView(view) {}
  // The buffer was given as writable to parse().
  uint8_t* mutableData() const { return const_cast<uint8_t*>(data_); }
};

// The fields a new packet is built from.
struct RtpHeader {
  bool marker = false;
  uint8_t payloadType = 0;
  uint16_t sequence = 0;
  uint32_t timestamp = 0;
  uint32_t ssrc = 0;
  std::span<const uint32_t> csrcs;
};

// One header extension to write.
struct RtpExtension {
  uint8_t id = 0;
  std::span<const uint8_t> value;
};

// Writes an RTP packet into `out` and gives its size; 0 when `out` is too
// small or an extension cannot be encoded (id 0, id 15 in the one-byte form,
// value longer than 255 bytes). Extensions use the one-byte form when every
// id is 1..14 and every value 1..16 bytes long, the two-byte form otherwise.
size_t buildRtp(std::span<uint8_t> out, const RtpHeader& header,
                std::span<const RtpExtension> extensions, std::span<const uint8_t> payload,
                uint8_t paddingSize = 0);

// RTX (RFC 4588). Turns the RTX packet in `packet` back into the original one
// in place: the original sequence number (the first two payload bytes) is
// taken out, the sequence number, SSRC and payload type set to the
// original's. Gives the new size (2 bytes less), or empty when the packet
// carries no original payload (padding-only probes, too short, malformed);
// the bytes are then left untouched.
std::optional<size_t> unwrapRtx(std::span<uint8_t> packet, uint32_t mediaSsrc,
                                uint8_t mediaPayloadType);

// Writes the RTX form of `original` into `out` (size + 2 bytes): header and
// extensions kept, OSN inserted before the payload, SSRC, payload type and
// sequence replaced by the RTX stream's. Gives its size, 0 when `out` is too
// small or `original` is not RTP.
size_t wrapRtx(std::span<const uint8_t> original, std::span<uint8_t> out, uint32_t rtxSsrc,
               uint8_t rtxPayloadType, uint16_t rtxSequence);

// Sequence-number arithmetic modulo 2^16.
inline bool seqNewer(uint16_t a, uint16_t b) {
  return a != b && uint16_t(a - b) < 0x8000;
}

// Extends 16-bit sequence numbers to 64 bits across wrap-arounds: the first
// value is taken as is, later ones land nearest to the last extended value.
class SequenceUnwrapper {
 public:
  int64_t unwrap(uint16_t seq);
  std::optional<int64_t> last() const { return last_; }

 private:
  std::optional<int64_t> last_;
};

}  // namespace nimbrel::rtc
