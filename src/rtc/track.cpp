/*
 * Carries RTP and RTCP packets between the network thread and reading threads. PacketQueue is a
 * fixed ring of equal-sized slots guarded by one mutex, with a condition variable that wakes
 * blocked readers. A RemoteTrack buffers packets in its queue until handleInline hands over to a
 * callback, which deliver then calls directly. A LocalTrack fans each written packet out to a list
 * of sinks that is replaced whole on every change, so a send works on a snapshot. An RtpSender
 * keeps incoming RTCP in a queue only when built with SenderRtcp::Keep.
 */
#include "rtc/track.h"

#include <cstring>

#include "rtc/rtp.h"
#include "rtc/srtp.h"

namespace nimbrel::rtc {

PacketQueue::PacketQueue(size_t slots, size_t slotSize)
    : storage_(slots * slotSize), sizes_(slots), slotSize_(slotSize) {}

bool PacketQueue::push(std::span<const uint8_t> packet) {
  {
    std::lock_guard lock(mu_);
    if (closed_ || packet.size() > slotSize_ || count_ == sizes_.size()) {
      dropped_.fetch_add(1, std::memory_order_relaxed);
      return false;
    }
    // The free slot follows the last queued one. For example, with 512 slots, head 510 and count
    // 5, the packet goes to slot 3.
    size_t slot = (head_ + count_) % sizes_.size();
    std::memcpy(&storage_[slot * slotSize_], packet.data(), packet.size());
    sizes_[slot] = uint16_t(packet.size());
    ++count_;
  }
  // Notifying after the lock is released means a woken reader does not block at once on the mutex.
  cv_.notify_one();
  return true;
}

Result<size_t> PacketQueue::pop(std::span<uint8_t> out) {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return closed_ || count_ > 0; });
  // Closing takes priority over the packets left in the queue: once closed, pop reports eof even
  // with packets still queued.
  if (closed_) return Error("la conexión está cerrada", "eof");
  size_t slot = head_;
  size_t n = sizes_[slot];
  head_ = (head_ + 1) % sizes_.size();
  --count_;
  // The slot was already released above, so a too-small `out` loses the packet.
  if (n > out.size()) return Error("búfer demasiado chico para el paquete", "short-buffer");
  std::memcpy(out.data(), &storage_[slot * slotSize_], n);
  return n;
}

size_t PacketQueue::tryPop(std::span<uint8_t> out) {
  std::lock_guard lock(mu_);
  if (count_ == 0) return 0;
  size_t slot = head_;
  size_t n = sizes_[slot];
  head_ = (head_ + 1) % sizes_.size();
  --count_;
  // A return of 0 here looks the same as an empty queue.
  if (n > out.size()) return 0;
  std::memcpy(out.data(), &storage_[slot * slotSize_], n);
  return n;
}

void PacketQueue::close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  // Wakes every blocked pop so that each one returns eof.
  cv_.notify_all();
}

bool PacketQueue::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

RemoteTrack::RemoteTrack(uint32_t ssrc, CodecParameters codec, std::string id, std::string streamId)
    : ssrc_(ssrc),
      codec_(std::move(codec)),
      id_(std::move(id)),
      streamId_(std::move(streamId)),
      queue_(512, kMaxRtpPacketSize) {}

// handlerMu_ is held while the queue is drained, so a concurrent deliver waits, and packets keep
// their order: first the queued ones, then the ones through handler_.
void RemoteTrack::handleInline(PacketHandler handler) {
  std::lock_guard lock(handlerMu_);
  if (ended_ || !handler) return;
  alignas(8) uint8_t buf[kMaxRtpPacketSize];
  while (size_t n = queue_.tryPop(buf)) handler(std::span<const uint8_t>(buf, n));
  handler_ = std::move(handler);
}

bool RemoteTrack::deliver(std::span<const uint8_t> packet) {
  std::lock_guard lock(handlerMu_);
  if (ended_) return false;
  // Until a handler is set, packets wait in the queue for read(). False means the track has ended
  // or the queue dropped the packet.
  if (!handler_) return queue_.push(packet);
  handler_(packet);
  return true;
}

void RemoteTrack::end() {
  std::lock_guard lock(handlerMu_);
  ended_ = true;
  // Closing the queue wakes a blocked read() with eof. Setting ended_ under the same lock keeps
  // any later deliver from reaching the handler.
  queue_.close();
}

LocalTrack::LocalTrack(CodecCapability codec, std::string id, std::string streamId)
    : codec_(std::move(codec)),
      id_(std::move(id)),
      streamId_(std::move(streamId)),
      sinks_(std::make_shared<const SinkList>()) {}

Result<std::shared_ptr<LocalTrack>> LocalTrack::make(CodecCapability codec, std::string id,
                                                     std::string streamId) {
  // A MIME type with no '/' or a clock rate of zero is rejected before a track exists.
  if (codec.mimeType.find('/') == std::string::npos || codec.clockRate == 0) {
    return Error("códec de track no válido: " + codec.mimeType, "invalid");
  }
  // The constructor is private, so make_shared cannot reach it.
  return std::shared_ptr<LocalTrack>(
      new LocalTrack(std::move(codec), std::move(id), std::move(streamId)));
}

Result<> LocalTrack::writeRtp(std::span<const uint8_t> packet) {
  if (packet.size() > kMaxRtpPacketSize || !ConstRtpView::parse(packet)) {
    return Error("paquete RTP no válido", "invalid");
  }
  std::shared_ptr<const SinkList> sinks;
  {
    std::lock_guard lock(mu_);
    // Only the snapshot pointer is copied under the lock. Sinks then forward without the lock, and
    // a sink removed meanwhile still gets this packet, kept alive by the snapshot.
    sinks = sinks_;
  }
  // One stack buffer is shared by all sinks in turn, so the send path needs no allocation.
  alignas(8) uint8_t scratch[kMaxRtpPacketSize + kSrtpMaxTrailer];
  for (const auto& s : *sinks) s->forward(packet, scratch);
  return ok();
}

void LocalTrack::addSink(std::shared_ptr<TrackSink> sink) {
  std::lock_guard lock(mu_);
  // The list is copied on write, so snapshots already taken by writeRtp stay unchanged.
  auto next = std::make_shared<SinkList>(*sinks_);
  next->push_back(std::move(sink));
  sinks_ = std::move(next);
}

void LocalTrack::removeSink(const TrackSink* sink) {
  std::lock_guard lock(mu_);
  // Every entry with this address is removed. An address not in the list leaves an equal copy.
  auto next = std::make_shared<SinkList>();
  for (const auto& s : *sinks_) {
    if (s.get() != sink) next->push_back(s);
  }
  sinks_ = std::move(next);
}

RtpSender::RtpSender(std::shared_ptr<LocalTrack> track, SenderRtcp rtcp)
    : track_(std::move(track)),
      rtcp_(rtcp == SenderRtcp::Keep ? std::make_unique<PacketQueue>(64, kMaxRtpPacketSize)
                                     : nullptr) {}

Result<size_t> RtpSender::readRtcp(std::span<uint8_t> buf) {
  if (!rtcp_) return Error("este emisor no guarda RTCP", "dropped");
  return rtcp_->pop(buf);
}

}  // namespace nimbrel::rtc
