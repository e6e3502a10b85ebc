/*
 * Connects the program output to the server. HubSource adapts the SFU hub as the camera source,
 * and OutputSink adapts the virtual-camera output as the frame sink. attachProgramOutput builds a
 * Program from the two and runs it on its own thread. It returns closures that report camera
 * readiness, serve "/vcam" and shut everything down.
 */
#include "server/output_wiring.h"

#include <cstdlib>
#include <thread>

#include "program/ffmpeg.h"
#include "program/program.h"
#include "server/vcam.h"
#include "sfu/hub.h"
#include "vcam/output.h"

namespace nimbrel::server {

namespace {

// The hub as the program output's camera source.
class HubSource : public program::Source {
 public:
  explicit HubSource(std::shared_ptr<sfu::Hub> hub) : hub_(std::move(hub)) {}
  std::vector<std::string> liveSlots() override { return hub_->liveSlots(); }
  Result<program::SourceTap> tap(const std::string& slot,
                                 program::PacketListener listener) override {
    auto tap = hub_->tap(slot, std::move(listener));
    if (!tap) return std::move(tap).error();
    // Copies only the codec's MIME type and clock rate, plus the hub's remove and done handles.
    return program::SourceTap{tap->codec.mimeType, tap->codec.clockRate, tap->remove, tap->done};
  }
  void requestKeyframe(const std::string& slot) override { hub_->requestKeyframe(slot); }

 private:
  std::shared_ptr<sfu::Hub> hub_;
};

// The virtual-camera output as the program output's sink.
class OutputSink : public program::Sink {
 public:
  explicit OutputSink(std::shared_ptr<vcam::Output> out) : out_(std::move(out)) {}
  bool active() override { return out_->active(); }
  Result<> writeBGRA(int width, int height, std::span<const uint8_t> frame) override {
    return out_->writeBGRA(width, height, frame);
  }

 private:
  std::shared_ptr<vcam::Output> out_;
};

// Browser tests put a sender with a consumer in place of the platform's
// (NIMBREL_VCAM_TEST_SINK=1), so that the whole decoding path runs.
std::shared_ptr<vcam::Output> makeOutput() {
  const char* test = std::getenv("NIMBREL_VCAM_TEST_SINK");
  // Only the exact value "1" selects the test sender.
  if (test && std::string(test) == "1") {
    return std::make_shared<vcam::Output>(vcam::newTestSender());
  }
  return vcam::Output::make();
}

}  // namespace

ProgramOutput attachProgramOutput(boost::asio::io_context&, const Config& config) {
  std::string ffmpeg = config.ffmpeg;
  if (ffmpeg.empty()) {
    auto found = program::findFFmpeg();
    // When no path is configured and none is found, an empty path is passed to the program.
    if (found) ffmpeg = *found;
  }
  auto out = makeOutput();
  auto prog = program::Program::make(std::make_shared<HubSource>(config.hub),
                                     std::make_shared<OutputSink>(out), ffmpeg);
  // The thread is kept in a shared_ptr so that the copyable close closure can own it.
  auto run = std::make_shared<std::thread>([prog] { prog->run(); });

  ProgramOutput po;
  po.virtualCamera = [out] { return out->ready(); };
  po.vcam = vcamHandler(prog);
  // close must come before join, because run() only returns after the program is closed.
  po.close = [prog, run] {
    prog->close();
    if (run->joinable()) run->join();
  };
  return po;
}

}  // namespace nimbrel::server
