/*
 * Builds RTCP reports. ReceptionStats keeps each received stream's sequence range, packet count
 * and interarrival jitter, and the last sender report seen. ReceiverReports feeds it from received
 * RTP and RTCP and, each interval, sends one receiver report with a block for every stream that
 * has packets. SenderReports counts packets and payload octets per bound local stream and, each
 * interval, sends a sender report for each stream that has sent. That report pairs an NTP time
 * with the RTP time carried forward to now.
 */
#include "rtc/reports.h"

#include <algorithm>
#include <cstdlib>

namespace nimbrel::rtc {
namespace {

using std::chrono::duration_cast;
using std::chrono::microseconds;
using std::chrono::nanoseconds;

constexpr uint64_t kNtpUnixOffset = 2208988800ULL;  // seconds from 1900 to 1970

// `d` in RTP units of a `clockRate` clock.
int64_t toRtpUnits(nanoseconds d, uint32_t clockRate) {
  // The 128-bit product keeps the nanosecond count times clockRate from overflowing. One second at
  // 90000 Hz gives 90000.
  return int64_t(__int128(d.count()) * clockRate / 1000000000);
}

ReportsConfig withDefaults(ReportsConfig config) {
  // An empty NTP clock and a non-positive interval are replaced with the defaults.
  if (!config.ntp) config.ntp = systemNtpClock();
  if (config.interval.count() <= 0) config.interval = std::chrono::milliseconds(1000);
  return config;
}

}  // namespace

uint64_t toNtp(std::chrono::system_clock::time_point t) {
  auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  uint64_t seconds = uint64_t(ns / 1000000000) + kNtpUnixOffset;
  // The nanosecond remainder is scaled to 2^32 parts of a second, so 500000000 ns gives
  // 0x80000000.
  uint64_t fraction = (uint64_t(ns % 1000000000) << 32) / 1000000000;
  return seconds << 32 | fraction;
}

NtpClock systemNtpClock() {
  auto wall = std::chrono::system_clock::now();
  auto steady = Clock::now();
  // Wall and steady time are paired once, so later jumps of the wall clock do not move the
  // mapping.
  return [wall, steady](TimePoint now) {
    return toNtp(wall + duration_cast<std::chrono::system_clock::duration>(now - steady));
  };
}

void ReceptionStats::onPacket(const ConstRtpView& packet, TimePoint arrival, bool repaired) {
  int64_t seq = unwrapper_.unwrap(packet.sequence());
  if (!started_) {
    started_ = true;
    baseSeq_ = maxSeq_ = seq;
  } else {
    maxSeq_ = std::max(maxSeq_, seq);
    // Lowering baseSeq_ lets a reordered, older packet widen the expected range.
    baseSeq_ = std::min(baseSeq_, seq);
  }
  ++received_;
  if (repaired) return;  // a retransmission's arrival says nothing about jitter
  // Transit is the arrival time in RTP units minus the RTP timestamp. Its absolute value means
  // nothing; only differences are used.
  int64_t transit = toRtpUnits(arrival.time_since_epoch(), clockRate_) - packet.timestamp();
  if (haveTransit_) {
    // Modulo 2^32, so a wrapping RTP timestamp gives the right difference.
    int32_t d = int32_t(uint32_t(transit) - uint32_t(lastTransit_));
    uint32_t magnitude = uint32_t(std::abs(int64_t(d)));
    // J += (|D| - J) / 16 in fixed point scaled by 16, with +8 rounding. Starting from 0, a |D| of
    // 160 gives jitterQ4_ 160, which reports as jitter 10.
    jitterQ4_ = jitterQ4_ + magnitude - ((jitterQ4_ + 8) >> 4);
  }
  haveTransit_ = true;
  lastTransit_ = transit;
}

void ReceptionStats::onSenderReport(const SenderInfo& info, TimePoint now) {
  // LSR is the middle 32 bits of the NTP time.
  lastSr_ = uint32_t(info.ntpTime >> 16);
  lastSrArrival_ = now;
}

ReportBlock ReceptionStats::report(TimePoint now) {
  // Expected comes from the sequence range. Sequences 100..199 with 95 received give expected 100
  // and lost 5. Duplicates can make lost negative, which the clamp keeps within 24 signed bits.
  int64_t expected = maxSeq_ - baseSeq_ + 1;
  int64_t lost = expected - received_;
  int64_t expectedInterval = expected - expectedPrior_;
  int64_t lostInterval = expectedInterval - (received_ - receivedPrior_);
  expectedPrior_ = expected;
  receivedPrior_ = received_;

  ReportBlock b;
  b.ssrc = ssrc_;
  if (expectedInterval > 0 && lostInterval > 0)
    b.fractionLost = uint8_t(std::min<int64_t>((lostInterval << 8) / expectedInterval, 255));
  b.cumulativeLost = int32_t(std::clamp<int64_t>(lost, -0x800000, 0x7FFFFF));
  b.highestSequence = uint32_t(maxSeq_);
  b.jitter = jitterQ4_ >> 4;
  if (lastSr_) {
    b.lastSenderReport = *lastSr_;
    auto delay = duration_cast<microseconds>(now - lastSrArrival_).count();
    // DLSR is in 1/65536 seconds, so 0.5 s gives 32768.
    b.delaySinceLastSenderReport = uint32_t(std::max<int64_t>(delay, 0) * 65536 / 1000000);
  }
  return b;
}

ReceiverReports::ReceiverReports(const InterceptorEnv& env, ReportsConfig config)
    : env_(env), config_(withDefaults(std::move(config))) {}

void ReceiverReports::bindRemoteStream(const StreamInfo& stream, TimePoint) {
  for (const auto& s : streams_)
    if (s.ssrc() == stream.ssrc) return;
  // A clock rate of 0 is taken as 90000.
  streams_.emplace_back(stream.ssrc, stream.clockRate ? stream.clockRate : 90000);
}

void ReceiverReports::unbindRemoteStream(uint32_t ssrc) {
  std::erase_if(streams_, [&](const ReceptionStats& s) { return s.ssrc() == ssrc; });
}

void ReceiverReports::onRtpReceived(const ConstRtpView& packet, TimePoint arrival, bool repaired) {
  for (auto& s : streams_)
    if (s.ssrc() == packet.ssrc()) return s.onPacket(packet, arrival, repaired);
}

void ReceiverReports::onRtcpReceived(const RtcpMessage& message, TimePoint now) {
  const auto* sr = std::get_if<SenderReport>(&message);
  if (!sr) return;
  for (auto& s : streams_)
    if (s.ssrc() == sr->info.ssrc) return s.onSenderReport(sr->info, now);
}

void ReceiverReports::tick(TimePoint now) {
  // The first tick only schedules, so the first report comes one interval later.
  if (!next_) next_ = now + config_.interval;
  if (now < *next_) return;
  next_ = now + config_.interval;
  size_t count = 0;
  for (auto& s : streams_)
    if (s.hasPackets() && count < blocks_.size()) blocks_[count++] = s.report(now);
  if (count == 0 || !env_.rtcp) return;
  size_t n = writeReceiverReport(buffer_, env_.rtcpSsrc, std::span(blocks_.data(), count));
  if (n) env_.rtcp->sendRtcp(std::span(buffer_.data(), n));
}

SenderReports::SenderReports(const InterceptorEnv& env, ReportsConfig config)
    : env_(env), config_(withDefaults(std::move(config))) {}

void SenderReports::bindLocalStream(const StreamInfo& stream, TimePoint) {
  for (const auto& s : streams_)
    if (s.ssrc == stream.ssrc) return;
  Stream s;
  s.ssrc = stream.ssrc;
  s.clockRate = stream.clockRate ? stream.clockRate : 90000;
  streams_.push_back(s);
}

void SenderReports::unbindLocalStream(uint32_t ssrc) {
  std::erase_if(streams_, [&](const Stream& s) { return s.ssrc == ssrc; });
}

void SenderReports::onRtpSent(const ConstRtpView& packet, TimePoint now) {
  for (auto& s : streams_) {
    if (s.ssrc != packet.ssrc()) continue;
    ++s.packets;
    s.octets += uint32_t(packet.payload().size());
    s.sent = true;
    s.lastRtpTime = packet.timestamp();
    s.lastSendTime = now;
    return;
  }
}

void SenderReports::tick(TimePoint now) {
  if (!next_) next_ = now + config_.interval;
  if (now < *next_) return;
  next_ = now + config_.interval;
  if (!env_.rtcp) return;
  uint64_t ntp = config_.ntp(now);
  for (const auto& s : streams_) {
    if (!s.sent) continue;
    SenderInfo info;
    info.ssrc = s.ssrc;
    info.ntpTime = ntp;
    // RTP time is carried forward from the last sent packet. Timestamp 1000 sent 10 ms earlier at
    // 90000 Hz gives 1900.
    info.rtpTime = s.lastRtpTime + uint32_t(toRtpUnits(now - s.lastSendTime, s.clockRate));
    info.packetCount = s.packets;
    info.octetCount = s.octets;
    // Each stream gets its own sender report, with no report blocks.
    size_t n = writeSenderReport(buffer_, info, {});
    if (n) env_.rtcp->sendRtcp(std::span(buffer_.data(), n));
  }
}

}  // namespace nimbrel::rtc
