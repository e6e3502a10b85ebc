// The hub's real media layer: cameras and subscriptions on our WebRTC stack.
#pragma once

#include "rtc/settings.h"
#include "sfu/media.h"

namespace nimbrel::sfu {

// Makes each camera's receiving connection (newUpstream) with `settings`;
// its subscriptions use the same settings. The app passes
// rtc::defaultSettings().
MediaFactory rtcMediaFactory(rtc::Settings settings);

}  // namespace nimbrel::sfu
