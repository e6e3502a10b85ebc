/*
 * Builds the hub's ICE settings from environment variables or from built-in STUN URLs, and parses
 * "stun:" and "turn:" URLs into a host, a port and a transport. defaultSettings reads the
 * environment through splitUrlList. parseStunUrl and parseTurnUrl check and strip the scheme, and
 * parseTurnUrl also checks the transport query. Both then share parseHostPort for the host and an
 * optional port, which defaults to 3478.
 */
#include "rtc/settings.h"

#include <cstdlib>

#include "base/strings.h"

namespace nimbrel::rtc {

const std::vector<std::string>& defaultStunUrls() {
  // A function-local static is built once, on the first call, and is returned by reference, so
  // every caller shares the one list.
  static const std::vector<std::string> urls = {"stun:stun.cloudflare.com:3478",
                                                "stun:stun.l.google.com:19302"};
  return urls;
}

std::vector<std::string> splitUrlList(std::string_view rest) {
  std::vector<std::string> out;
  // Each item is trimmed and blank items are dropped: " a, ,b," gives {"a", "b"}, and an empty
  // input gives an empty list.
  while (!rest.empty()) {
    size_t comma = rest.find(',');
    std::string_view item = trim(rest.substr(0, comma));
    if (!item.empty()) out.emplace_back(item);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return out;
}

namespace {

std::string envOr(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  // The fallback is used only when the variable is unset; a variable that is set but empty yields
  // an empty string.
  return v ? v : fallback;
}

struct HostPort {
  std::string host;
  uint16_t port = 0;
};

// "host[:port]" or "[v6][:port]" after a URL's scheme; `kind` names the
// server in errors.
Result<HostPort> parseHostPort(std::string_view rest, const std::string& url, const char* kind,
                               uint16_t defaultPort) {
  HostPort out;
  out.port = defaultPort;
  std::string_view portText;
  // A bracketed host may hold colons (IPv6). After the ']' only ":port" or nothing may follow, so
  // "[::1]x" is rejected.
  if (startsWith(rest, "[")) {
    size_t close = rest.find(']');
    if (close == std::string_view::npos) {
      return Error(strf("dirección %s no válida: %s", kind, url.c_str()), "invalid");
    }
    out.host = std::string(rest.substr(1, close - 1));
    rest.remove_prefix(close + 1);
    if (startsWith(rest, ":"))
      portText = rest.substr(1);
    else if (!rest.empty())
      return Error(strf("dirección %s no válida: %s", kind, url.c_str()), "invalid");
  } else {
    // rfind takes the last colon, so "h:1:2" gives host "h:1" and port text "2". With no colon at
    // all, substr(0, npos) keeps the whole text as the host, and the port stays at its default.
    size_t colon = rest.rfind(':');
    out.host = std::string(rest.substr(0, colon));
    if (colon != std::string_view::npos) portText = rest.substr(colon + 1);
  }
  if (out.host.empty()) {
    return Error(strf("dirección %s sin host: %s", kind, url.c_str()), "invalid");
  }
  // An empty port text, as in "host:", keeps the default port.
  if (!portText.empty()) {
    unsigned port = 0;
    for (char c : portText) {
      // The bound check inside the loop stops long digit strings before the unsigned value can
      // wrap. "70000" gets through the loop and fails below, and so does "0".
      if (c < '0' || c > '9' || port > 65535) {
        return Error(strf("puerto %s no válido: %s", kind, url.c_str()), "invalid");
      }
      port = port * 10 + unsigned(c - '0');
    }
    if (port == 0 || port > 65535) {
      return Error(strf("puerto %s no válido: %s", kind, url.c_str()), "invalid");
    }
    out.port = uint16_t(port);
  }
  return out;
}

}  // namespace

Settings defaultSettings() {
  Settings s;
  const char* env = std::getenv("NIMBREL_STUN");
  // A set but empty NIMBREL_STUN gives no STUN servers at all, while an unset one gives the
  // defaults.
  s.stunUrls = env ? splitUrlList(env) : defaultStunUrls();
  s.turn.urls = splitUrlList(envOr("NIMBREL_TURN", ""));
  s.turn.username = envOr("NIMBREL_TURN_USER", "");
  s.turn.credential = envOr("NIMBREL_TURN_CREDENTIAL", "");
  return s;
}

Result<StunServer> parseStunUrl(const std::string& url) {
  // The scheme is matched case-insensitively. "stuns:" fails because its fifth character is 's',
  // not ':'.
  if (!startsWith(toLower(url), "stun:")) {
    return Error(strf("dirección STUN no admitida: %s", url.c_str()), "invalid");
  }
  auto hp = parseHostPort(std::string_view(url).substr(5), url, "STUN", 3478);
  if (!hp) return std::move(hp).error();
  return StunServer{hp->host, hp->port};
}

std::string TurnServer::stunUrl() const {
  // A colon marks an IPv6 host, which needs its brackets again: host "::1" with port 3478 gives
  // "stun:[::1]:3478".
  bool v6 = host.find(':') != std::string::npos;
  return strf(v6 ? "stun:[%s]:%u" : "stun:%s:%u", host.c_str(), unsigned(port));
}

Result<TurnServer> parseTurnUrl(const std::string& url) {
  if (!startsWith(toLower(url), "turn:")) {
    return Error(strf("dirección TURN no admitida: %s", url.c_str()), "invalid");
  }
  std::string_view rest = std::string_view(url).substr(5);
  TurnServer out;
  size_t query = rest.find('?');
  if (query != std::string_view::npos) {
    // Only one transport parameter is accepted, in any letter case, and any other query is an
    // error. The query is cut off before the host is parsed.
    std::string q = toLower(std::string(rest.substr(query + 1)));
    if (q == "transport=tcp")
      out.tcp = true;
    else if (q != "transport=udp")
      return Error(strf("transporte TURN no admitido: %s", url.c_str()), "invalid");
    rest = rest.substr(0, query);
  }
  auto hp = parseHostPort(rest, url, "TURN", 3478);
  if (!hp) return std::move(hp).error();
  out.host = hp->host;
  out.port = hp->port;
  return out;
}

}  // namespace nimbrel::rtc
