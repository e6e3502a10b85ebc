// The Linux virtual camera: a PipeWire video source node that video-call
// apps, browsers and OBS list as a camera. The daemon may be missing at
// start or go away later; the sender keeps trying in the background and
// the node reappears when the daemon does.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "vcam/sender.h"

namespace nimbrel::vcam {

// The name consumers show for the camera.
inline constexpr const char* kCameraName = "Nimbrel WebRTC Camara Virtual";

struct PipeWireOptions {
  std::string name = kCameraName;  // node name and description
  int fps = 30;                    // the rate announced to consumers
  // How long to wait between attempts to reach the daemon.
  std::chrono::milliseconds retry{1000};
};

// Tries to reach the daemon before returning, so that ready() answers at once.
std::unique_ptr<Sender> newPipeWireSender(PipeWireOptions options = {});

}  // namespace nimbrel::vcam
