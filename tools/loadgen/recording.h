// A recorded RTP stream: the packets of a few seconds of one camera as they
// reached a subscriber, with their arrival times. Stored as one text line
// "nimbrel-rtp 1 <mime type> <clock rate> <packets>" followed by, per
// packet, its arrival in microseconds after the first (4 bytes, big
// endian), its length (2 bytes, big endian) and its bytes.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"

namespace nimbrel::loadgen {

struct RecordedPacket {
  uint32_t atUs = 0;
  std::vector<uint8_t> bytes;
};

struct Recording {
  std::string mimeType = "video/VP8";
  uint32_t clockRate = 90000;
  std::vector<RecordedPacket> packets;

  // Bits per second over the recording's span.
  double bitrate() const;
  // The span of one pass in microseconds and in RTP clock units (up to the
  // last packet plus one frame interval), so that passes follow each other.
  uint64_t spanUs() const;
  uint32_t spanTimestamp() const;
};

// Cuts a recording (VP8, VP9 or H.264) so that it starts with a key frame's
// first packet and ends with a frame's last one (marker bit): a loop then
// decodes from its start. Arrival times are made relative to the new first
// packet.
Result<> trimToKeyframes(Recording& r);

Result<Recording> readRecording(const std::string& path);
Result<> writeRecording(const std::string& path, const Recording& r);

// Plays a recording in a loop, one packet after the other: each copy gets
// consecutive sequence numbers and timestamps shifted by whole passes, so
// the loop looks like one endless stream. `speed` above 1 plays faster
// (more bits per second). No allocation per packet.
class LoopPlayer {
 public:
  LoopPlayer(const Recording& r, double speed, uint16_t firstSequence, uint32_t firstTimestamp);
  // When the next packet is due, in microseconds after the start.
  uint64_t nextDueUs() const;
  // Writes the next packet into `out` (at least rtc::kMaxRtpPacketSize bytes) and gives its
  // size; `index` gets its number in the endless stream (from 0).
  size_t next(std::span<uint8_t> out, uint64_t& index);

 private:
  const Recording& r_;
  double speed_;
  uint16_t seq_;
  uint32_t ts0_;
  uint32_t firstTs_;
  uint64_t spanUs_;
  uint32_t spanTs_;
  uint64_t pass_ = 0;
  size_t at_ = 0;
  uint64_t index_ = 0;
};

}  // namespace nimbrel::loadgen
