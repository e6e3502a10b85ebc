// The two edges of the program output: the cameras it reads (the camera
// hub) and the sink its frames go to (the virtual-camera output).
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/signal.h"

namespace nimbrel::program {

// Every frame handed to the sink: 1280×720, blue green red alpha, rows top
// to bottom without gaps.
constexpr int kFrameWidth = 1280;
constexpr int kFrameHeight = 720;
constexpr size_t kFrameBytes = size_t(kFrameWidth) * kFrameHeight * 4;  // 3,686,400

// Called with each RTP packet of a camera on the camera's packet thread;
// the bytes are valid only during the call and the call must not block.
using PacketListener = std::function<void(std::span<const uint8_t> packet)>;

struct SourceTap {
  std::string mimeType;  // "video/VP8"
  uint32_t clockRate = 0;
  std::function<void()> remove;  // detaches the listener; later calls do nothing
  SignalPtr done;                // raised when the camera's connection ends
};

class Source {
 public:
  virtual ~Source() = default;
  // Slots whose camera sends video now, in any order.
  virtual std::vector<std::string> liveSlots() = 0;
  // Attaches a listener to the slot's camera; an error when it has none.
  virtual Result<SourceTap> tap(const std::string& slot, PacketListener listener) = 0;
  // Asks the slot's camera for a key frame; nothing without a camera.
  virtual void requestKeyframe(const std::string& slot) = 0;
};

class Sink {
 public:
  virtual ~Sink() = default;
  // Someone consumes the frames; decoders run only while true.
  virtual bool active() = 0;
  // One frame, valid only during the call.
  virtual Result<> writeBGRA(int width, int height, std::span<const uint8_t> frame) = 0;
};

}  // namespace nimbrel::program
