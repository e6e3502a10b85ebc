// RTP depacketizers for the codecs a camera may send: each strips the
// payload format's own header and gives the bytes the decoder reads (VP8
// and VP9 frames, H.264 in Annex B form). They keep state between packets
// (H.264 fragments, the VP9 descriptor's flags), so one depacketizer sees
// one stream in order.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "base/error.h"

namespace nimbrel::program {

class Depacketizer {
 public:
  virtual ~Depacketizer() = default;
  // Appends the unpacked bytes of one payload to `out` (possibly none, for
  // a fragment that does not finish a unit). A malformed payload is an
  // error and appends nothing.
  virtual Result<> unpack(std::span<const uint8_t> payload, std::vector<uint8_t>& out) = 0;
  // Whether the payload starts a frame, by the payload format alone.
  virtual bool isPartitionHead(std::span<const uint8_t> payload) const = 0;
};

// RFC 7741.
std::unique_ptr<Depacketizer> newVP8Depacketizer();

// RFC 9628. Keeps the flags of the last descriptor it parsed.
class VP9Depacketizer : public Depacketizer {
 public:
  Result<> unpack(std::span<const uint8_t> payload, std::vector<uint8_t>& out) override;
  bool isPartitionHead(std::span<const uint8_t> payload) const override;
  // P of the last payload unpacked: the picture is predicted from others.
  bool interPredicted() const { return p_; }

 private:
  bool p_ = false;
};

// RFC 6184, single NAL units, STAP-A and FU-A, each unit preceded by the
// start code 00 00 00 01.
std::unique_ptr<Depacketizer> newH264Depacketizer();

}  // namespace nimbrel::program
