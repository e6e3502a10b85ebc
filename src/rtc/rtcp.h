// RTCP (RFC 3550, 4585, 5104, goog-remb, transport-wide CC feedback):
// typed views over the packets of a compound packet, and writers that build
// each kind into a caller's buffer. Nothing here allocates.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "rtc/rtp.h"

namespace nimbrel::rtc {

constexpr size_t kRtcpHeaderSize = 4;
// The largest RTCP packet the interceptors build (fits any path MTU with
// SRTCP overhead).
constexpr size_t kMaxRtcpPacketSize = 1200;

// RTCP packet types.
enum class RtcpType : uint8_t {
  kSenderReport = 200,
  kReceiverReport = 201,
  kSourceDescription = 202,
  kGoodbye = 203,
  kApplication = 204,
  kTransportFeedback = 205,  // RTPFB
  kPayloadFeedback = 206,    // PSFB
};

// Feedback message types (the FMT field).
constexpr uint8_t kFmtGenericNack = 1;        // RTPFB
constexpr uint8_t kFmtTransportCc = 15;       // RTPFB
constexpr uint8_t kFmtPictureLoss = 1;        // PSFB
constexpr uint8_t kFmtFullIntraRequest = 4;   // PSFB
constexpr uint8_t kFmtApplicationLayer = 15;  // PSFB (REMB)

// One negotiated RTCP feedback mechanism, as in "a=rtcp-fb:<pt> nack pli":
// type "nack", parameter "pli".
struct RtcpFeedback {
  std::string type;
  std::string parameter;
  bool operator==(const RtcpFeedback&) const = default;
};

// One reception report block (RFC 3550 6.4.1).
struct ReportBlock {
  uint32_t ssrc = 0;
  uint8_t fractionLost = 0;                 // fixed point, lost/expected * 256
  int32_t cumulativeLost = 0;               // 24-bit signed on the wire
  uint32_t highestSequence = 0;             // extended highest sequence number received
  uint32_t jitter = 0;                      // in RTP timestamp units
  uint32_t lastSenderReport = 0;            // middle 32 bits of the last SR's NTP time
  uint32_t delaySinceLastSenderReport = 0;  // in 1/65536 s
  bool operator==(const ReportBlock&) const = default;
};

// The report blocks of an SR or RR, read on demand.
class ReportBlocks {
 public:
  ReportBlocks() = default;
  explicit ReportBlocks(std::span<const uint8_t> raw) : raw_(raw) {}
  size_t size() const { return raw_.size() / 24; }
  ReportBlock operator[](size_t i) const;

 private:
  std::span<const uint8_t> raw_;
};

// The sender-information part of an SR.
struct SenderInfo {
  uint32_t ssrc = 0;
  uint64_t ntpTime = 0;  // 32.32 fixed point seconds since 1900
  uint32_t rtpTime = 0;
  uint32_t packetCount = 0;
  uint32_t octetCount = 0;
  bool operator==(const SenderInfo&) const = default;
};

struct SenderReport {
  SenderInfo info;
  ReportBlocks blocks;
};

struct ReceiverReport {
  uint32_t ssrc = 0;
  ReportBlocks blocks;
};

// SDES item types.
constexpr uint8_t kSdesCname = 1;

// Source description: chunks of (SSRC, items). Walk them with next().
class SourceDescription {
 public:
  struct Item {
    uint32_t ssrc = 0;
    uint8_t type = 0;
    std::string_view text;
  };
  SourceDescription() = default;
  SourceDescription(uint8_t chunkCount, std::span<const uint8_t> raw)
      : chunkCount_(chunkCount), raw_(raw) {}
  uint8_t chunkCount() const { return chunkCount_; }
  // Reads the next item into `item`; false after the last one.
  bool next(Item& item);
  // The CNAME given for `ssrc`, if any.
  std::optional<std::string_view> cname(uint32_t ssrc) const;

 private:
  uint8_t chunkCount_ = 0;
  std::span<const uint8_t> raw_;
  size_t pos_ = 0;
  uint8_t chunk_ = 0;
  uint32_t ssrc_ = 0;
  bool inChunk_ = false;
};

struct Goodbye {
  std::span<const uint8_t> rawSsrcs;
  std::string_view reason;
  size_t count() const { return rawSsrcs.size() / 4; }
  uint32_t ssrc(size_t i) const { return readU32(&rawSsrcs[4 * i]); }
};

// Picture loss indication (RFC 4585 6.3.1).
struct PictureLossIndication {
  uint32_t senderSsrc = 0;
  uint32_t mediaSsrc = 0;
};

// Full intra request (RFC 5104 4.3.1): one entry per requested stream.
struct FirEntry {
  uint32_t ssrc = 0;
  uint8_t sequence = 0;
  bool operator==(const FirEntry&) const = default;
};

struct FullIntraRequest {
  uint32_t senderSsrc = 0;
  uint32_t mediaSsrc = 0;
  std::span<const uint8_t> rawEntries;
  size_t count() const { return rawEntries.size() / 8; }
  FirEntry entry(size_t i) const { return {readU32(&rawEntries[8 * i]), rawEntries[8 * i + 4]}; }
};

// One PID/BLP pair of a generic NACK: `pid` is lost, and `pid + i + 1` for
// every set bit i of `blp`.
struct NackPair {
  uint16_t pid = 0;
  uint16_t blp = 0;
};

// Generic NACK (RFC 4585 6.2.1).
struct GenericNack {
  uint32_t senderSsrc = 0;
  uint32_t mediaSsrc = 0;
  std::span<const uint8_t> rawPairs;
  size_t count() const { return rawPairs.size() / 4; }
  NackPair pair(size_t i) const {
    return {readU16(&rawPairs[4 * i]), readU16(&rawPairs[4 * i + 2])};
  }
  // Calls fn(seq) for every lost sequence number, pair by pair.
  template <class Fn>
  void forEachLost(Fn&& fn) const {
    for (size_t i = 0; i < count(); ++i) {
      NackPair p = pair(i);
      fn(p.pid);
      for (int b = 0; b < 16; ++b)
        if (p.blp & (1u << b)) fn(uint16_t(p.pid + b + 1));
    }
  }
};

// Receiver estimated maximum bitrate ("goog-remb").
struct Remb {
  uint32_t senderSsrc = 0;
  uint64_t bitrate = 0;  // bits per second
  std::span<const uint8_t> rawSsrcs;
  size_t count() const { return rawSsrcs.size() / 4; }
  uint32_t ssrc(size_t i) const { return readU32(&rawSsrcs[4 * i]); }
};

// Transport-wide CC feedback: the status of one packet.
enum class TwccStatus : uint8_t { kNotReceived = 0, kSmallDelta = 1, kLargeDelta = 2 };

// One packet of a TWCC feedback. `delta` is the receive delta from the
// previous received packet (the reference time for the first one), in 250 µs
// ticks; 0 for packets not received.
struct TwccPacket {
  uint16_t sequence = 0;
  TwccStatus status = TwccStatus::kNotReceived;
  int32_t delta = 0;
  bool operator==(const TwccPacket&) const = default;
};

// One microsecond count per TWCC delta tick and per reference-time unit.
constexpr int64_t kTwccDeltaTickUs = 250;
constexpr int64_t kTwccReferenceTickUs = 64000;

// Decodes the packet statuses and deltas of a TWCC feedback, in order.
class TwccReader {
 public:
  TwccReader(uint16_t baseSequence, uint16_t statusCount, std::span<const uint8_t> body)
      : next_(baseSequence), remaining_(statusCount), body_(body) {}
  // Reads the next packet; false after the last one or on malformed input.
  bool next(TwccPacket& packet);
  // Bytes of the body used by chunks and deltas so far.
  size_t consumed() const;

 private:
  bool loadChunk();
  uint16_t next_;
  uint16_t remaining_;
  std::span<const uint8_t> body_;
  size_t chunkPos_ = 0;  // next chunk to read
  size_t deltaPos_ = 0;  // next delta to read (after all chunks)
  bool deltasLocated_ = false;
  // Current chunk.
  uint16_t chunk_ = 0;
  uint16_t chunkLeft_ = 0;
  uint16_t chunkIndex_ = 0;
};

struct TransportCcFeedback {
  uint32_t senderSsrc = 0;
  uint32_t mediaSsrc = 0;
  uint16_t baseSequence = 0;
  uint16_t statusCount = 0;
  int32_t referenceTime = 0;  // 24-bit signed, in 64 ms units
  uint8_t feedbackCount = 0;
  std::span<const uint8_t> body;  // packet chunks then receive deltas
  TwccReader reader() const { return TwccReader(baseSequence, statusCount, body); }
};

// Any other packet: its type, count/FMT field and body after the header.
struct UnknownRtcp {
  uint8_t type = 0;
  uint8_t count = 0;
  std::span<const uint8_t> body;
};

using RtcpMessage =
    std::variant<SenderReport, ReceiverReport, SourceDescription, Goodbye, PictureLossIndication,
                 FullIntraRequest, GenericNack, Remb, TransportCcFeedback, UnknownRtcp>;

// Walks the packets of a compound RTCP packet. Each packet's body is checked
// before it is handed out (a TWCC feedback's chunks and deltas included), so
// the views can be read without further checks.
class RtcpReader {
 public:
  explicit RtcpReader(std::span<const uint8_t> compound) : rest_(compound) {}
  // The next packet; empty at the end or at a malformed packet, after which
  // malformed() is true and nothing more is read.
  std::optional<RtcpMessage> next();
  bool malformed() const { return malformed_; }

 private:
  std::span<const uint8_t> rest_;
  bool malformed_ = false;
};

// True when `compound` is a non-empty sequence of well-formed RTCP packets.
bool validRtcp(std::span<const uint8_t> compound);

// Writers: each puts one RTCP packet at the start of `out` and gives its
// size, or 0 when `out` is too small or the input cannot be encoded (more than
// 31 report blocks, SSRCs or chunks, a reason longer than 255 bytes, ...).
size_t writeSenderReport(std::span<uint8_t> out, const SenderInfo& info,
                         std::span<const ReportBlock> blocks);
size_t writeReceiverReport(std::span<uint8_t> out, uint32_t ssrc,
                           std::span<const ReportBlock> blocks);
size_t writeSdesCname(std::span<uint8_t> out, uint32_t ssrc, std::string_view cname);
size_t writeBye(std::span<uint8_t> out, std::span<const uint32_t> ssrcs,
                std::string_view reason = {});
size_t writePli(std::span<uint8_t> out, uint32_t senderSsrc, uint32_t mediaSsrc);
size_t writeFir(std::span<uint8_t> out, uint32_t senderSsrc, std::span<const FirEntry> entries);
// `lost` in sending order (increasing modulo 2^16); consecutive numbers within
// 16 of a pair's PID share its bitmask.
size_t writeNack(std::span<uint8_t> out, uint32_t senderSsrc, uint32_t mediaSsrc,
                 std::span<const uint16_t> lost);
size_t writeRemb(std::span<uint8_t> out, uint32_t senderSsrc, uint64_t bitrate,
                 std::span<const uint32_t> ssrcs);

struct TwccFeedbackHeader {
  uint32_t senderSsrc = 0;
  uint32_t mediaSsrc = 0;
  int32_t referenceTime = 0;  // 64 ms units; the low 24 bits are written
  uint8_t feedbackCount = 0;
};
// `packets` hold consecutive sequence numbers, the first being the base. A
// packet whose status is not kNotReceived is written as received, with a
// small delta when 0 <= delta <= 255 and a large one otherwise (it must fit
// in 16 signed bits). Chunks are chosen to keep the packet short.
size_t writeTwcc(std::span<uint8_t> out, const TwccFeedbackHeader& header,
                 std::span<const TwccPacket> packets);

}  // namespace nimbrel::rtc
