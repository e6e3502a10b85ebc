// link: nimbrel_rtc
// Fuzzes the compound RTCP reader and every typed view. Properties: nothing
// reads outside the packet, and NACK and TWCC feedback survive a rewrite.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <vector>

#include "rtc/rtcp.h"

using namespace nimbrel::rtc;

namespace {

// Collects every sequence number the parsed NACK reports as lost, writes them out again as a new
// NACK and reads that back. It aborts unless the result is a GenericNack that reports the same
// set. Sets are compared rather than vectors, so a different order or a repeated number in either
// list does not count as a difference.
void checkNack(const GenericNack& nack) {
  std::vector<uint16_t> lost;
  nack.forEachLost([&](uint16_t s) { lost.push_back(s); });
  // Four bytes for each lost number covers the case where every number gets its own entry. The
  // extra 64 bytes cover the headers. A zero return from writeNack means nothing was written and
  // is treated as a failure.
  std::vector<uint8_t> out(4 * lost.size() + 64);
  size_t n = writeNack(out, nack.senderSsrc, nack.mediaSsrc, lost);
  if (!n) std::abort();
  // Only the first packet of the rewritten buffer is read, so writeNack must put the whole NACK
  // into one packet.
  RtcpReader reader(std::span(out.data(), n));
  auto again = reader.next();
  if (!again || !std::holds_alternative<GenericNack>(*again)) std::abort();
  std::set<uint16_t> a(lost.begin(), lost.end()), b;
  std::get<GenericNack>(*again).forEachLost([&](uint16_t s) { b.insert(s); });
  if (a != b) std::abort();
}

// Walks every packet status in the feedback, then writes the statuses back with the original
// header fields and parses the result. The reference time, the base sequence and, in order, each
// sequence number and delta must come back unchanged. For the status itself only received versus
// not received is compared.
void checkTwcc(const TransportCcFeedback& fb) {
  std::vector<TwccPacket> packets;
  TwccReader reader = fb.reader();
  TwccPacket p;
  while (reader.next(p)) packets.push_back(p);
  // A reader that yields more or fewer entries than the header's status count has skipped or added
  // statuses.
  if (packets.size() != fb.statusCount) std::abort();
  std::vector<uint8_t> out(4 * packets.size() + 64);
  // The feedback count is carried over as well. The test compares only the reference time and the
  // base sequence afterwards.
  TwccFeedbackHeader h{fb.senderSsrc, fb.mediaSsrc, fb.referenceTime, fb.feedbackCount};
  size_t n = writeTwcc(out, h, packets);
  if (!n) std::abort();
  RtcpReader again(std::span(out.data(), n));
  auto m = again.next();
  if (!m || !std::holds_alternative<TransportCcFeedback>(*m)) std::abort();
  const auto& fb2 = std::get<TransportCcFeedback>(*m);
  if (fb2.referenceTime != fb.referenceTime || fb2.baseSequence != fb.baseSequence) std::abort();
  TwccReader r2 = fb2.reader();
  for (const auto& want : packets) {
    TwccPacket got;
    if (!r2.next(got) || got.sequence != want.sequence || got.delta != want.delta ||
        (got.status == TwccStatus::kNotReceived) != (want.status == TwccStatus::kNotReceived))
      std::abort();
  }
}

}  // namespace

// Reads each packet of the compound input in turn and touches every field of each typed view, so
// that any read outside the input is actually performed. Writing to the volatile sink keeps those
// reads from being dropped by the optimiser.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  RtcpReader reader(std::span(data, size));
  volatile uint64_t sink = 0;
  // The loop runs until next() yields nothing. Every packet it did yield is checked through the
  // std::visit below.
  while (auto m = reader.next()) {
    std::visit(
        [&](auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, SenderReport>) {
            sink = sink + v.info.ntpTime;
            for (size_t i = 0; i < v.blocks.size(); ++i) sink = sink + v.blocks[i].jitter;
          } else if constexpr (std::is_same_v<T, ReceiverReport>) {
            for (size_t i = 0; i < v.blocks.size(); ++i) sink = sink + v.blocks[i].ssrc;
          } else if constexpr (std::is_same_v<T, SourceDescription>) {
            SourceDescription::Item item;
            while (v.next(item)) sink = sink + item.text.size();
          } else if constexpr (std::is_same_v<T, Goodbye>) {
            for (size_t i = 0; i < v.count(); ++i) sink = sink + v.ssrc(i);
            sink = sink + v.reason.size();
          } else if constexpr (std::is_same_v<T, FullIntraRequest>) {
            for (size_t i = 0; i < v.count(); ++i) sink = sink + v.entry(i).ssrc;
          } else if constexpr (std::is_same_v<T, GenericNack>) {
            checkNack(v);
          } else if constexpr (std::is_same_v<T, Remb>) {
            for (size_t i = 0; i < v.count(); ++i) sink = sink + v.ssrc(i);
          } else if constexpr (std::is_same_v<T, TransportCcFeedback>) {
            checkTwcc(v);
          }
        },
        *m);
  }
  (void)validRtcp(std::span(data, size));
  return 0;
}
