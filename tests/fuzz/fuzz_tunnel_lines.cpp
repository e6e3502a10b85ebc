// link: nimbrel_tunnel
// The tunnel client's output, split into lines, through the line step: a
// URL handed over is always one the pattern allows and that the output held.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tunnel/lines.h"
#include "tunnel/tunnel.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace nimbrel::tunnel;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  ReadyWatch watch{std::string(kQuickDomain)};
  int handed = 0;
  while (!in.empty()) {
    size_t nl = in.find('\n');
    std::string_view line = in.substr(0, nl);
    in.remove_prefix(nl == std::string_view::npos ? in.size() : nl + 1);
    auto url = watch.feed(line);
    if (!url) continue;
    ++handed;
    std::string_view u = *url;
    constexpr std::string_view scheme = "https://", suffix = ".trycloudflare.com";
    if (handed > 1 || u.substr(0, scheme.size()) != scheme ||
        u.size() <= scheme.size() + suffix.size() || u.substr(u.size() - suffix.size()) != suffix) {
      abort();
    }
    for (char c : u.substr(scheme.size(), u.size() - scheme.size() - suffix.size())) {
      if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) abort();
    }
    if (std::string_view(reinterpret_cast<const char*>(data), size).find(u) ==
        std::string_view::npos)
      abort();
  }
  return 0;
}
