/*
 * Chooses this build's virtual-camera sender and defines the stub and test senders, along with the
 * two errors that sends return. When NIMBREL_PIPEWIRE is defined, newSender hands off to the
 * PipeWire sender. Otherwise it logs on every call and returns a stub whose sends all fail with
 * notInUse.
 */
#include "vcam/sender.h"

#include "base/log.h"
#ifdef NIMBREL_PIPEWIRE
#include "vcam/pipewire_sender.h"
#endif

namespace nimbrel::vcam {

namespace {

// No virtual-camera driver on this platform.
class StubSender : public Sender {
 public:
  bool ready() override { return false; }
  Result<> send(int, int, std::span<const uint8_t>) override { return notInUse(); }
  bool active() override { return false; }
  void close() override {}
};

class TestSender : public Sender {
 public:
  bool ready() override { return true; }
  Result<> send(int width, int height, std::span<const uint8_t> frame) override {
    // The frame must hold exactly width×height four-byte pixels: 1280×720 needs 3,686,400 bytes.
    // Any other length, or a zero or negative dimension, gives wrongSize. The product is computed
    // in size_t, not int.
    if (width <= 0 || height <= 0 || frame.size() != size_t(width) * size_t(height) * 4) {
      return wrongSize();
    }
    return ok();
  }
  bool active() override { return true; }
  void close() override {}
};

}  // namespace

Error notInUse() {
  return Error("la cámara virtual todavía no está en uso", "not-in-use");
}

Error wrongSize() {
  return Error("tamaño de imagen inesperado");
}

std::unique_ptr<Sender> newSender() {
#ifdef NIMBREL_PIPEWIRE
  return newPipeWireSender();
#else
  logLine("cámara virtual: esta compilación no tiene PipeWire; sin cámara virtual");
  return newStubSender();
#endif
}
std::unique_ptr<Sender> newStubSender() {
  return std::make_unique<StubSender>();
}
std::unique_ptr<Sender> newTestSender() {
  return std::make_unique<TestSender>();
}

}  // namespace nimbrel::vcam
