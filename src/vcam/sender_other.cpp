#include "vcam/sender.h"

namespace nimbrel::vcam {

namespace {

// No virtual-camera driver on this platform.
class StubSender : public Sender {
 public:
  bool Ready() override { return false; }
  Result<> Send(int, int, std::span<const uint8_t>) override { return notInUse(); }
  bool Active() override { return false; }
  void Close() override {}
};

class TestSender : public Sender {
 public:
  bool Ready() override { return true; }
  Result<> Send(int width, int height, std::span<const uint8_t> frame) override {
    if (width <= 0 || height <= 0 || frame.size() != size_t(width) * size_t(height) * 4) {
      return Error("tamaño de imagen inesperado");
    }
    return ok();
  }
  bool Active() override { return true; }
  void Close() override {}
};

}  // namespace

Error notInUse() {
  return Error("la cámara virtual todavía no está en uso", "not-in-use");
}

std::unique_ptr<Sender> newSender() {
  return std::make_unique<StubSender>();
}
std::unique_ptr<Sender> newTestSender() {
  return std::make_unique<TestSender>();
}

}  // namespace nimbrel::vcam
