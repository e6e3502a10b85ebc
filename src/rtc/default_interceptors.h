// The interceptors every connection gets, and the periodic keyframe
// requester the camera hub adds to receiving connections.
#pragma once

#include <chrono>

#include "rtc/interceptor.h"

namespace nimbrel::rtc {

// NACK generator (received streams negotiated with "nack"), NACK responder
// (sent streams with "nack", last 1024 packets), receiver and sender reports
// (every second) and transport-wide CC feedback (received streams with
// "transport-cc" and the extension).
InterceptorRegistry defaultInterceptors();

// Sends a picture loss indication for every received stream whose feedback
// includes "nack pli": once when the stream is bound, then every `interval`.
InterceptorFactory pliGenerator(std::chrono::milliseconds interval = std::chrono::seconds(3));

}  // namespace nimbrel::rtc
