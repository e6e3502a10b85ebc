#include "app/window/engine_env.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>
#include <vector>

namespace nimbrel::window {
namespace {

constexpr std::string_view kOwnSwitches[] = {
    "--allow-loopback-in-peer-connection",
    // The dark appearance: pages see prefers-color-scheme: dark.
    "--force-dark-mode",
    "--disable-background-networking",
    "--disable-component-update",
    "--disable-sync",
    "--disable-quic",
};
constexpr std::string_view kDisableFeatures = "--disable-features=";
constexpr std::string_view kOwnDisabledFeature = "WebRtcHideLocalIpsWithMdns";

}  // namespace

std::string engineFlags(std::string_view existing) {
  std::vector<std::string> tokens;
  std::istringstream in{std::string(existing)};
  for (std::string t; in >> t;) tokens.push_back(t);

  for (std::string_view sw : kOwnSwitches) {
    if (std::find(tokens.begin(), tokens.end(), sw) == tokens.end()) tokens.emplace_back(sw);
  }
  // Chromium keeps only the last --disable-features: add ours to the user's
  // list instead of giving a second one.
  auto features = std::find_if(tokens.rbegin(), tokens.rend(), [](const std::string& t) {
    return t.starts_with(kDisableFeatures);
  });
  if (features == tokens.rend()) {
    tokens.push_back(std::string(kDisableFeatures) + std::string(kOwnDisabledFeature));
  } else {
    // Comma-fenced, so that a whole name is matched; built by appending
    // (g++ 12 warns wrongly about a literal-first concatenation at -O3).
    std::string list(1, ',');
    list.append(*features, kDisableFeatures.size()).append(1, ',');
    std::string own(1, ',');
    own.append(kOwnDisabledFeature).append(1, ',');
    if (list.find(own) == std::string::npos) {
      if (features->size() > kDisableFeatures.size()) *features += ',';
      *features += kOwnDisabledFeature;
    }
  }

  std::string flags;
  for (const auto& t : tokens) {
    if (!flags.empty()) flags += ' ';
    flags += t;
  }
  return flags;
}

void prepareEngineEnvironment() {
  const char* existing = std::getenv("QTWEBENGINE_CHROMIUM_FLAGS");
  std::string flags = engineFlags(existing ? existing : "");
  setenv("QTWEBENGINE_CHROMIUM_FLAGS", flags.c_str(), 1);
  if (geteuid() == 0) setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 0);
}

}  // namespace nimbrel::window
