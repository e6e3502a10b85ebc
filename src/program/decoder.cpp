/*
 * Runs one ffmpeg process per camera slot. The source's tap copies packets into a PacketQueue. A
 * feeder thread pops them, assembles frames and writes them through a buffer to ffmpeg's stdin; a
 * second thread reads fixed-size frames from stdout, and a third keeps ffmpeg's last stderr line.
 * Each thread ends by calling kill, which shuts down the others. A fourth thread raises done_ only
 * after all three have ended and the process is reaped.
 */
#include "program/decoder.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <optional>
#include <thread>
#include <vector>

#include "base/log.h"
#include "base/strings.h"
#include "program/assembler.h"
#include "program/ffmpeg.h"

namespace nimbrel::program {

// The hand-over from the camera's packet thread to the feeder. push never
// waits; stop wakes the feeder and drops what is queued.
class PacketQueue {
 public:
  using Clock = std::chrono::steady_clock;

  void push(std::span<const uint8_t> packet) {
    // The copy is made before the lock is taken, so the camera's thread holds the lock only to
    // append.
    std::vector<uint8_t> copy(packet.begin(), packet.end());
    {
      std::lock_guard lock(mu_);
      // A full or stopped queue drops the packet instead of making the caller wait.
      if (stopped_ || q_.size() >= Decoder::kQueueCapacity) return;
      q_.push_back(std::move(copy));
    }
    cv_.notify_one();
  }

  // The next packet, or nothing when `until` passed or the queue stopped.
  std::optional<std::vector<uint8_t>> pop(Clock::time_point until) {
    std::unique_lock lock(mu_);
    cv_.wait_until(lock, until, [&] { return stopped_ || !q_.empty(); });
    if (stopped_ || q_.empty()) return std::nullopt;
    auto p = std::move(q_.front());
    q_.pop_front();
    return p;
  }

  void stop() {
    {
      std::lock_guard lock(mu_);
      stopped_ = true;
      // Waiting packets are discarded, so every later pop returns nothing.
      q_.clear();
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::vector<uint8_t>> q_;
  bool stopped_ = false;
};

namespace {

constexpr size_t kWriteBuffer = 262144;
constexpr auto kKeyEvery = std::chrono::milliseconds(400);

// A write buffer in front of ffmpeg's standard input.
class BufferedWriter : public ByteWriter {
 public:
  explicit BufferedWriter(int fd) : fd_(fd) { buf_.reserve(kWriteBuffer); }

  Result<> write(std::span<const uint8_t> bytes) override {
    // When the bytes do not fit, the buffer is written out first. A chunk at least as large as the
    // whole buffer then goes straight to the descriptor.
    if (buf_.size() + bytes.size() > kWriteBuffer) {
      if (auto r = flush(); !r) return r;
      if (bytes.size() >= kWriteBuffer) return writeAll(fd_, asChars(bytes));
    }
    buf_.insert(buf_.end(), bytes.begin(), bytes.end());
    return ok();
  }

  Result<> flush() {
    if (buf_.empty()) return ok();
    auto r = writeAll(fd_, asChars(buf_));
    // The buffer is emptied even when the write fails.
    buf_.clear();
    return r;
  }

 private:
  static std::span<const char> asChars(std::span<const uint8_t> b) {
    return {reinterpret_cast<const char*>(b.data()), b.size()};
  }
  int fd_;
  std::vector<uint8_t> buf_;
};

// Fills `buf` completely; false at the end of the stream or on an error.
bool readFull(int fd, std::span<uint8_t> buf) {
  size_t got = 0;
  while (got < buf.size()) {
    ssize_t n = ::read(fd, buf.data() + got, buf.size() - got);
    // An interrupted read is retried. End of stream, even partway through a frame, returns false.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += size_t(n);
  }
  return true;
}

}  // namespace

Decoder::~Decoder() = default;

void Decoder::enqueue(std::span<const uint8_t> packet) {
  pkts_->push(packet);
}

std::string Decoder::lastError() const {
  std::lock_guard lock(mu_);
  return errMsg_;
}

void Decoder::onKey() {
  src_->requestKeyframe(slot_);
}

void Decoder::kill() {
  // Only the first caller gets past claim, so tap removal, quit and SIGKILL each happen once.
  if (!stopOnce_.claim()) return;
  if (remove_) remove_();
  quit_->raise();  // the feeder closes ffmpeg's input as it leaves
  if (cmd_) cmd_->kill(SIGKILL);
}

void Decoder::stop() {
  kill();
  done_->wait();
}

void Decoder::feed(CodecSpec codec, UniqueFd stdinFd) {
  Assembler assembler(codec);
  BufferedWriter out(stdinFd.get());
  std::optional<uint32_t> base;
  bool ok = true;
  // An IVF stream needs its file header ahead of any frame, so it is flushed at once.
  if (codec.format == "ivf") ok = out.write(ivfHeader(codec.fourcc)).ok() && out.flush().ok();
  auto tick = PacketQueue::Clock::now() + kKeyEvery;
  while (ok && !quit_->raised() && !gone_->raised()) {
    auto raw = pkts_->pop(tick);
    if (!raw) {
      // The pop timed out. Every 400 ms while frames are held for a key frame, the camera is asked
      // for one again.
      if (PacketQueue::Clock::now() >= tick) {
        if (assembler.waitKey()) onKey();
        tick += kKeyEvery;
      }
      continue;
    }
    auto pkt = parseRtp(std::move(*raw));
    if (!pkt) continue;
    const bool waited = assembler.waitKey();
    auto frames = assembler.push(std::move(*pkt));
    // A key frame is also requested the moment the assembler starts waiting, not only on the
    // timer.
    if (assembler.waitKey() && !waited) onKey();
    for (const Frame& f : frames) {
      if (!base) base = f.ts;
      // Timestamps are written relative to the first frame, with uint32 wrap. For example, base
      // 90000 and ts 93000 give 3000.
      if (!writeFrame(out, codec.format, f.data, f.ts - *base)) {
        ok = false;
        break;
      }
    }
    // One flush per batch keeps ffmpeg's input current without a system write per frame.
    if (ok && !frames.empty()) ok = out.flush().ok();
  }
  // Closing stdin before kill lets ffmpeg see the end of its input.
  stdinFd.reset();
  kill();
}

void Decoder::read(UniqueFd stdoutFd) {
  std::vector<uint8_t> buf(kFrameBytes);
  while (readFull(stdoutFd.get(), buf)) onFrm_(*this, buf);
  kill();
}

void Decoder::logErrors(UniqueFd stderrFd) {
  auto r = readLines(stderrFd.get(), 64 * 1024, [&](std::string_view line) {
    line = trim(line);
    if (line.empty()) return;
    {
      std::lock_guard lock(mu_);
      // Each new non-empty line overwrites the last, so lastError reports only the latest.
      errMsg_ = std::string(line);
    }
    logf("[programa %s] ffmpeg: %.*s", slot_.c_str(), int(line.size()), line.data());
  });
  // An over-long line ends the line reader: the rest is read and thrown
  // away so ffmpeg never blocks on a full pipe.
  if (!r) drain(stderrFd.get());
}

Result<std::shared_ptr<Decoder>> startDecoder(const std::string& ffmpeg, const std::string& slot,
                                              std::shared_ptr<Source> src, FrameCallback onFrame) {
  // new is used because the constructor is private and only this friend may call it.
  std::shared_ptr<Decoder> d(new Decoder());
  d->slot_ = slot;
  d->src_ = src;
  d->onFrm_ = std::move(onFrame);
  d->pkts_ = std::make_shared<PacketQueue>();
  // The tap's callback holds only the queue, not the decoder.
  auto tap = src->tap(slot, [q = d->pkts_](std::span<const uint8_t> p) { q->push(p); });
  if (!tap) return std::move(tap).error();
  auto codec = specFor(tap->mimeType);
  if (!codec) {
    // The tap is removed before returning, so no packets keep flowing to a decoder that never
    // started.
    if (tap->remove) tap->remove();
    return Error::wrap(tap->mimeType, std::move(codec).error());
  }
  d->remove_ = tap->remove;
  // Without a done signal from the tap, gone_ gets a fresh signal that nothing here raises.
  d->gone_ = tap->done ? tap->done : makeSignal();

  ProcessOptions opts;
  opts.path = ffmpeg;
  opts.args = ffmpegArgs(codec->format);
  opts.pipeStdin = opts.pipeStdout = opts.pipeStderr = true;
  auto proc = Process::start(opts);
  if (!proc) {
    if (d->remove_) d->remove_();
    return std::move(proc).error();
  }
  d->cmd_ = std::move(proc).value();

  // The feeder waits on the queue: both ways of ending wake it.
  d->quit_->onRaise([q = d->pkts_] { q->stop(); });
  d->gone_->onRaise([q = d->pkts_] { q->stop(); });

  auto fed = makeSignal(), read = makeSignal(), logged = makeSignal();
  // Each thread holds d, so the decoder stays alive until every thread has ended.
  std::thread([d, codec = *codec, in = d->cmd_->takeStdin(), fed]() mutable {
    d->feed(std::move(codec), std::move(in));
    fed->raise();
  }).detach();
  std::thread([d, out = d->cmd_->takeStdout(), read]() mutable {
    d->read(std::move(out));
    read->raise();
  }).detach();
  std::thread([d, err = d->cmd_->takeStderr(), logged]() mutable {
    d->logErrors(std::move(err));
    logged->raise();
  }).detach();
  // The waiter reaps ffmpeg only after the three pipe threads end, then raises done_ for stop and
  // finished.
  std::thread([d, fed, read, logged] {
    fed->wait();
    read->wait();
    logged->wait();
    d->cmd_->wait();
    d->done_->raise();
  }).detach();
  // The assembler starts out waiting for a key frame, so one is asked for right away.
  d->onKey();
  return d;
}

}  // namespace nimbrel::program
