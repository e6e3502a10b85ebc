// One ffmpeg process per camera slot: the slot's tapped packets are
// assembled into frames and written to ffmpeg, which writes 1280×720 BGRA
// frames back. Four threads per decoder (feeder, frame reader, error reader,
// waiter); the camera's packet thread only copies into a queue that never
// blocks it.
#pragma once

#include <memory>
#include <mutex>
#include <span>
#include <string>

#include "base/error.h"
#include "base/process.h"
#include "base/signal.h"
#include "program/codec_spec.h"
#include "program/source.h"

namespace nimbrel::program {

class PacketQueue;
class Decoder;

// Gets each decoded frame on the decoder's frame-reader thread; the bytes
// are reused for the next frame once the call returns.
using FrameCallback = std::function<void(Decoder& decoder, std::span<const uint8_t> frame)>;

class Decoder : public std::enable_shared_from_this<Decoder> {
 public:
  static constexpr size_t kQueueCapacity = 2048;

  ~Decoder();
  const std::string& slot() const { return slot_; }
  // Copies one packet into the queue; drops it when 2048 are waiting.
  void enqueue(std::span<const uint8_t> packet);
  // The last non-empty line ffmpeg wrote to standard error.
  std::string lastError() const;
  // Detaches the tap, ends the feeder and kills ffmpeg; does not wait. Only
  // the first call acts.
  void kill();
  // kill, then waits until the process is reaped and every thread ended.
  void stop();
  bool finished() const { return done_->raised(); }

 private:
  friend Result<std::shared_ptr<Decoder>> startDecoder(const std::string&, const std::string&,
                                                       std::shared_ptr<Source>, FrameCallback);
  Decoder() = default;
  void feed(CodecSpec codec, UniqueFd stdinFd);
  void read(UniqueFd stdoutFd);
  void logErrors(UniqueFd stderrFd);
  void onKey();

  std::string slot_;
  std::shared_ptr<Source> src_;
  FrameCallback onFrm_;
  std::unique_ptr<Process> cmd_;
  std::shared_ptr<PacketQueue> pkts_;
  SignalPtr quit_ = makeSignal();
  SignalPtr gone_;
  std::function<void()> remove_;
  SignalPtr done_ = makeSignal();
  Once stopOnce_;
  mutable std::mutex mu_;  // guards errMsg_
  std::string errMsg_;
};

// Taps the slot, starts ffmpeg and the decoder's threads, and asks the
// camera for a key frame. Errors: the source's tap error; "<mime type>:
// códec no soportado por el switcher"; the system's error starting ffmpeg.
Result<std::shared_ptr<Decoder>> startDecoder(const std::string& ffmpeg, const std::string& slot,
                                              std::shared_ptr<Source> src, FrameCallback onFrame);

}  // namespace nimbrel::program
