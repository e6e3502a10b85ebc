#include "rtc/settings.h"

#include <cstdlib>

#include "base/strings.h"

namespace nimbrel::rtc {

const std::vector<std::string>& defaultStunUrls() {
  static const std::vector<std::string> urls = {"stun:stun.cloudflare.com:3478",
                                                "stun:stun.l.google.com:19302"};
  return urls;
}

Settings defaultSettings() {
  Settings s;
  const char* env = std::getenv("NIMBREL_STUN");
  if (env == nullptr) {
    s.stunUrls = defaultStunUrls();
    return s;
  }
  std::string_view rest(env);
  while (!rest.empty()) {
    size_t comma = rest.find(',');
    std::string_view item = trim(rest.substr(0, comma));
    if (!item.empty()) s.stunUrls.emplace_back(item);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return s;
}

Result<StunServer> parseStunUrl(const std::string& url) {
  if (!startsWith(toLower(url), "stun:")) {
    return Error(strf("dirección STUN no admitida: %s", url.c_str()), "invalid");
  }
  std::string_view rest = std::string_view(url).substr(5);
  StunServer out;
  std::string_view portText;
  if (startsWith(rest, "[")) {
    size_t close = rest.find(']');
    if (close == std::string_view::npos) {
      return Error(strf("dirección STUN no válida: %s", url.c_str()), "invalid");
    }
    out.host = std::string(rest.substr(1, close - 1));
    rest.remove_prefix(close + 1);
    if (startsWith(rest, ":"))
      portText = rest.substr(1);
    else if (!rest.empty())
      return Error(strf("dirección STUN no válida: %s", url.c_str()), "invalid");
  } else {
    size_t colon = rest.rfind(':');
    out.host = std::string(rest.substr(0, colon));
    if (colon != std::string_view::npos) portText = rest.substr(colon + 1);
  }
  if (out.host.empty()) return Error(strf("dirección STUN sin host: %s", url.c_str()), "invalid");
  if (!portText.empty()) {
    unsigned port = 0;
    for (char c : portText) {
      if (c < '0' || c > '9' || port > 65535) {
        return Error(strf("puerto STUN no válido: %s", url.c_str()), "invalid");
      }
      port = port * 10 + unsigned(c - '0');
    }
    if (port == 0 || port > 65535) {
      return Error(strf("puerto STUN no válido: %s", url.c_str()), "invalid");
    }
    out.port = uint16_t(port);
  }
  return out;
}

}  // namespace nimbrel::rtc
