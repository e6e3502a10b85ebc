// The platform's virtual-camera senders. Where no virtual-camera driver
// exists both kinds are stubs that never report a consumer. A platform
// with a driver provides a Sender (or an MfSender) here: active() tells
// whether someone reads the camera, and a send takes one 1280×720 BGRA
// frame valid only during the call, failing while nobody consumes it.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "base/error.h"

namespace nimbrel::vcam {

// What a send answers while nobody reads the virtual camera.
Error notInUse();
// What a send answers for a frame that is not 1280×720 BGRA.
Error wrongSize();

class Sender {
 public:
  virtual ~Sender() = default;
  virtual bool ready() = 0;
  virtual Result<> send(int width, int height, std::span<const uint8_t> frame) = 0;
  virtual bool active() = 0;
  virtual void close() = 0;
};

// The second kind of platform sender; a stub here.
class MfSender {
 public:
  bool ready() { return false; }
  Result<> sendBGRA(int width, int height, std::span<const uint8_t> frame);
  bool active() { return false; }
  void close() {}
};

// This platform's sender: on Linux built with PipeWire, a PipeWire camera
// node; elsewhere the stub.
std::unique_ptr<Sender> newSender();
// Never has a consumer.
std::unique_ptr<Sender> newStubSender();
// For browser tests of the whole path: always has a consumer and takes
// every frame of the right size.
std::unique_ptr<Sender> newTestSender();

}  // namespace nimbrel::vcam
