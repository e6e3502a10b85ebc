// Frame assembly: groups a camera's RTP packets by timestamp and hands out
// whole coded frames, oldest first, each once. Reordering within 100 ms (or
// 16 waiting frames) is tolerated; a frame that cannot be completed is
// discarded, and after any loss frames are held back until a key frame so
// the decoder never sees a frame whose references it missed. Used by one
// decoder's feeding thread alone: no locks.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "program/codec_spec.h"
#include "program/rtp_packet.h"

namespace nimbrel::program {

struct Frame {
  uint32_t ts = 0;
  std::vector<uint8_t> data;
  bool key = false;
};

class Assembler {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr auto kStaleAfter = std::chrono::milliseconds(100);
  static constexpr size_t kMaxPending = 16;

  explicit Assembler(CodecSpec codec, std::function<Clock::time_point()> now = Clock::now);

  // Takes one packet; gives the frames that became ready, oldest first.
  std::vector<Frame> push(RtpPacket pkt);
  // Frames are being held back until a key frame.
  bool waitKey() const { return waitKey_; }

  // Timestamp order with wrap-around: a is newer than b.
  static bool tsNewer(uint32_t a, uint32_t b) { return a != b && uint32_t(a - b) < 0x80000000u; }

 private:
  struct Pending {
    std::map<uint16_t, RtpPacket> pkts;
    uint16_t end = 0;
    bool hasEnd = false;
    Clock::time_point seen;
  };
  struct Built {
    std::vector<uint8_t> data;
    bool key = false;
  };
  using Entries = std::map<uint32_t, Pending>;

  Entries::iterator oldest();
  std::optional<uint16_t> complete(const Pending& p) const;
  Result<Built> build(const Pending& p, uint16_t first, Depacketizer& depack) const;
  bool dropUntilKey(uint32_t t);

  CodecSpec codec_;
  std::unique_ptr<Depacketizer> depack_;
  Entries byTS_;
  uint32_t lastTS_ = 0;
  bool hasLastTS_ = false;
  uint16_t lastSeq_ = 0;
  bool hasLastSeq_ = false;
  bool waitKey_ = true;
  std::function<Clock::time_point()> now_;
};

}  // namespace nimbrel::program
