// Tracks: the remote track a connection receives (read after the
// interceptors, one packet per call), the local track whose packets fan out
// to every connection it was added to, and the sender of a local track on
// one connection.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "rtc/codecs.h"

namespace nimbrel::rtc {

// A bounded queue of packets in preallocated slots: push never blocks (a
// full queue drops the new packet), pop blocks until a packet arrives or the
// queue is closed. No allocation after construction.
class PacketQueue {
 public:
  PacketQueue(size_t slots, size_t slotSize);
  // False when the packet was dropped (queue full, closed or too long).
  bool push(std::span<const uint8_t> packet);
  // The next packet's size; error kind "eof" once closed, "short-buffer"
  // when `out` is too small (the packet is dropped).
  Result<size_t> pop(std::span<uint8_t> out);
  // The next packet's size without waiting; 0 when the queue is empty or
  // the packet does not fit `out` (then it is dropped).
  size_t tryPop(std::span<uint8_t> out);
  void close();
  bool closed() const;
  uint64_t dropped() const { return dropped_.load(); }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<uint8_t> storage_;
  std::vector<uint16_t> sizes_;
  size_t slotSize_, head_ = 0, count_ = 0;
  bool closed_ = false;
  std::atomic<uint64_t> dropped_{0};
};

class RemoteTrack {
 public:
  RemoteTrack(uint32_t ssrc, CodecParameters codec, std::string id, std::string streamId);

  // Blocks until the next RTP packet (after SRTP, RTX unwrap and the
  // interceptors) and copies it into `buf`. Error kind "eof" once the
  // connection is closed.
  Result<size_t> read(std::span<uint8_t> buf) { return queue_.pop(buf); }
  uint32_t ssrc() const { return ssrc_; }
  const CodecParameters& codec() const { return codec_; }
  const std::string& id() const { return id_; }
  const std::string& streamId() const { return streamId_; }

  // From now on each packet goes to `handler` on the network thread as it
  // arrives, with no hand-over to the reading thread; packets already
  // waiting go to it first, on the caller's thread. read() then only waits
  // for the end of the track. The handler must return quickly: no other
  // packet of any connection is received while it runs. No call reaches it
  // once end() has returned. Call at most once.
  using PacketHandler = std::function<void(std::span<const uint8_t>)>;
  void handleInline(PacketHandler handler);

  // Used by the connection (network thread).
  bool deliver(std::span<const uint8_t> packet);
  void end();

 private:
  uint32_t ssrc_;
  CodecParameters codec_;
  std::string id_, streamId_;
  PacketQueue queue_;
  // Recursive: a handler may end its own track (closing its connection).
  std::recursive_mutex handlerMu_;
  PacketHandler handler_;
  bool ended_ = false;
};

// Where a local track hands each packet, one per connection it was added to.
class TrackSink {
 public:
  virtual ~TrackSink() = default;
  // `scratch` is a buffer of at least kMaxRtpPacketSize + kSrtpMaxTrailer
  // bytes that the sink may use for its own copy.
  virtual void forward(std::span<const uint8_t> packet, std::span<uint8_t> scratch) = 0;
};

class LocalTrack {
 public:
  static Result<std::shared_ptr<LocalTrack>> make(CodecCapability codec, std::string id,
                                                  std::string streamId);

  // Sends one RTP packet on every connection the track was added to, with
  // SSRC and payload type rewritten to what each negotiated. Packets longer
  // than 1500 bytes or not RTP are refused. No allocation per packet.
  Result<> writeRtp(std::span<const uint8_t> packet);

  const CodecCapability& codec() const { return codec_; }
  const std::string& id() const { return id_; }
  const std::string& streamId() const { return streamId_; }

  // Used by the connections.
  void addSink(std::shared_ptr<TrackSink> sink);
  void removeSink(const TrackSink* sink);

 private:
  LocalTrack(CodecCapability codec, std::string id, std::string streamId);
  using SinkList = std::vector<std::shared_ptr<TrackSink>>;
  CodecCapability codec_;
  std::string id_, streamId_;
  std::mutex mu_;
  std::shared_ptr<const SinkList> sinks_;
};

// Whether the RTCP arriving for a sender is kept for readRtcp() once the
// connection's interceptors have handled it (answered NACKs, read reports),
// or dropped there.
enum class SenderRtcp { Drop, Keep };

class RtpSender {
 public:
  RtpSender(std::shared_ptr<LocalTrack> track, SenderRtcp rtcp);
  // Blocks until a compound RTCP packet arrives for this sender; error kind
  // "eof" once its connection is closed, "dropped" when the sender keeps no
  // RTCP.
  Result<size_t> readRtcp(std::span<uint8_t> buf);
  const std::shared_ptr<LocalTrack>& track() const { return track_; }

  // Used by the connection (network thread).
  void deliverRtcp(std::span<const uint8_t> packet) {
    if (rtcp_) rtcp_->push(packet);
  }
  void end() {
    if (rtcp_) rtcp_->close();
  }

 private:
  std::shared_ptr<LocalTrack> track_;
  const std::unique_ptr<PacketQueue> rtcp_;  // null: dropped
};

}  // namespace nimbrel::rtc
