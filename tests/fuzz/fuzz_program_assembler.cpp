// link: nimbrel_program nimbrel_base
// Fuzzes the three depacketizers and the frame assembler. The input is a
// codec choice followed by a run of packets, each with a clock step, so that
// reordering, loss, staleness and sequence and timestamp jumps are all
// reachable. Properties: nothing reads outside a packet, every frame the
// assembler hands out is newer than the one before, and the first frame (and
// the first after a wait) is a key frame.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <vector>

#include "program/assembler.h"

using namespace nimbrel::program;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static const char* kMimes[] = {"video/VP8", "video/VP9", "video/H264"};
  auto codec = specFor(kMimes[data[0] % 3]);
  if (!codec) abort();

  // Each depacketizer on the raw input as one payload.
  std::vector<uint8_t> out;
  (void)codec->newDepack()->unpack({data + 1, size - 1}, out);

  std::chrono::steady_clock::time_point now{};
  Assembler a(*codec, [&] { return now; });
  std::optional<uint32_t> last;
  bool waiting = true;
  size_t i = 1;
  uint16_t seq = 0;
  uint32_t ts = 0;
  // Packet record: clock step (1), sequence step (1), timestamp step (2),
  // flags (1: marker), payload length (1), payload.
  while (i + 6 <= size) {
    now += std::chrono::milliseconds(data[i]);
    seq = uint16_t(seq + int8_t(data[i + 1]));
    ts += uint32_t(int16_t(data[i + 2] << 8 | data[i + 3])) * 90;
    const bool marker = data[i + 4] & 1;
    const size_t n = std::min<size_t>(data[i + 5], size - i - 6);
    std::vector<uint8_t> pkt = {0x80,
                                uint8_t(marker ? 0x80 : 0),
                                uint8_t(seq >> 8),
                                uint8_t(seq),
                                uint8_t(ts >> 24),
                                uint8_t(ts >> 16),
                                uint8_t(ts >> 8),
                                uint8_t(ts),
                                0,
                                0,
                                0,
                                1};
    pkt.insert(pkt.end(), data + i + 6, data + i + 6 + n);
    i += 6 + n;
    auto parsed = parseRtp(std::move(pkt));
    if (!parsed) abort();
    for (const Frame& f : a.push(std::move(*parsed))) {
      if (last && !Assembler::tsNewer(f.ts, *last)) abort();
      if (waiting && !f.key) abort();
      waiting = false;
      last = f.ts;
    }
    if (a.waitKey()) waiting = true;
  }
  return 0;
}
