/*
 * Converts Msg to and from JSON using nlohmann's ordered_json, so encoded keys follow field order.
 * encode writes only non-empty fields and replaces invalid UTF-8 instead of failing. decode parses
 * without exceptions, then walks the object's members in order. It folds each key to lower case
 * and passes it to a typed reader for that field. One wrong type anywhere makes the whole message
 * "invalid". The nested peer and slot readers reuse the same walk and readers.
 */
#include "sfu/msg.h"

#include <functional>
#include <limits>
#include <nlohmann/json.hpp>

namespace nimbrel::sfu {
namespace {

using Json = nlohmann::ordered_json;

// id, name and role are always written, even when empty; only slot is left out when empty.
Json peerJson(const PeerInfo& p) {
  Json j = Json::object();
  j["id"] = p.id;
  j["name"] = p.name;
  j["role"] = p.role;
  if (!p.slot.empty()) j["slot"] = p.slot;
  return j;
}

// Unlike peers, every slot field is written, including an empty url or qr and a false connected.
Json slotJson(const SlotInfo& s) {
  Json j = Json::object();
  j["id"] = s.id;
  j["label"] = s.label;
  j["url"] = s.url;
  j["qr"] = s.qr;
  j["connected"] = s.connected;
  return j;
}

void putString(Json& j, const char* key, const std::string& value) {
  if (!value.empty()) j[key] = value;
}

// Lower-case ASCII, plus the two non-ASCII letters whose simple case
// folding lands on an ASCII one: U+017F (long s) and U+212A (Kelvin sign).
std::string fold(std::string_view key) {
  // For example "SLOT" and "ſlot" both become "slot", so either matches the same field.
  std::string out;
  out.reserve(key.size());
  for (size_t i = 0; i < key.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(key[i]);
    // The bound check keeps a lone trailing byte from reading past the end.
    if (c == 0xC5 && i + 1 < key.size() && static_cast<unsigned char>(key[i + 1]) == 0xBF) {
      out.push_back('s');
      i += 1;
    } else if (c == 0xE2 && key.substr(i, 3) == "\xE2\x84\xAA") {
      out.push_back('k');
      i += 2;
    } else {
      // Only A–Z change; every other byte, including the rest of any multi-byte character, is
      // copied as is.
      out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c));
    }
  }
  return out;
}

// Each reader stores a JSON value into its field and returns false when the
// value has the wrong type. A null empties the field.
bool readString(const Json& v, std::string& out) {
  // A null clears the field, so a later null key undoes an earlier value for the same field.
  if (v.is_null()) {
    out.clear();
    return true;
  }
  if (!v.is_string()) return false;
  out = v.get_ref<const std::string&>();
  return true;
}

bool readBool(const Json& v, bool& out) {
  if (v.is_null()) {
    out = false;
    return true;
  }
  if (!v.is_boolean()) return false;
  out = v.get<bool>();
  return true;
}

bool readCount(const Json& v, int64_t& out) {
  if (v.is_null()) {
    out = 0;
    return true;
  }
  // nlohmann stores non-negative integers as unsigned, which also count as integers; those go to
  // the branch below.
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    out = v.get<int64_t>();
    return true;
  }
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    // For example, 9223372036854775808 is one past the int64 maximum and fails the whole message.
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return false;
    out = static_cast<int64_t>(u);
    return true;
  }
  // A value such as 1.0 or 1e3 parses as a float and is refused even when it is whole.
  return false;  // fractional, exponent form, or not a number
}

// Walks the members of an object in order and hands each known one (by its
// folded key) to `field`, which returns false on a wrong type.
template <class Fn>
bool readObject(const Json& v, Fn field) {
  if (!v.is_object()) return false;
  // ordered_json keeps members in stored order, so later keys that fold to the same field
  // overwrite earlier ones.
  for (const auto& [key, value] : v.items()) {
    if (!field(fold(key), value)) return false;
  }
  return true;
}

bool readPeer(const Json& v, PeerInfo& out) {
  // Reset first so fields missing from this object are empty, not carried over from a reused item.
  out = PeerInfo{};
  if (v.is_null()) return true;
  return readObject(v, [&](const std::string& k, const Json& x) {
    if (k == "id") return readString(x, out.id);
    if (k == "name") return readString(x, out.name);
    if (k == "role") return readString(x, out.role);
    if (k == "slot") return readString(x, out.slot);
    return true;
  });
}

bool readSlot(const Json& v, SlotInfo& out) {
  out = SlotInfo{};
  if (v.is_null()) return true;
  return readObject(v, [&](const std::string& k, const Json& x) {
    if (k == "id") return readString(x, out.id);
    if (k == "label") return readString(x, out.label);
    if (k == "url") return readString(x, out.url);
    if (k == "qr") return readString(x, out.qr);
    if (k == "connected") return readBool(x, out.connected);
    return true;
  });
}

template <class T>
bool readList(const Json& v, std::vector<T>& out, bool (*item)(const Json&, T&)) {
  // A null list becomes empty; any other non-array fails.
  out.clear();
  if (v.is_null()) return true;
  if (!v.is_array()) return false;
  // Items are filled in place, so when a later item fails the earlier ones stay, but the decode is
  // rejected anyway.
  out.resize(v.size());
  for (size_t i = 0; i < v.size(); ++i) {
    if (!item(v[i], out[i])) return false;
  }
  return true;
}

}  // namespace

Result<std::string> encode(const Msg& m) {
  Json j = Json::object();
  j["type"] = m.type;
  putString(j, "role", m.role);
  putString(j, "name", m.name);
  putString(j, "sdp", m.sdp);
  putString(j, "id", m.id);
  if (m.peer) j["peer"] = peerJson(*m.peer);
  if (!m.peers.empty()) {
    Json a = Json::array();
    for (const auto& p : m.peers) a.push_back(peerJson(p));
    j["peers"] = std::move(a);
  }
  putString(j, "error", m.error);
  putString(j, "slot", m.slot);
  putString(j, "token", m.token);
  // A zero count is omitted, so after decoding, zero and absence read the same.
  if (m.count != 0) j["count"] = m.count;
  if (!m.slots.empty()) {
    Json a = Json::array();
    for (const auto& s : m.slots) a.push_back(slotJson(s));
    j["slots"] = std::move(a);
  }
  try {
    // Compact output; the replace handler writes U+FFFD for bad UTF-8 instead of throwing.
    return j.dump(-1, ' ', false, Json::error_handler_t::replace);
  } catch (const std::exception& e) {
    return nimbrel::Error(std::string("no se pudo codificar el mensaje: ") + e.what(), "encode");
  }
}

Result<Msg> decode(std::string_view text) {
  // A syntax error yields a discarded value rather than an exception; readObject then also refuses
  // arrays, numbers and strings at the top level.
  Json v = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  Msg m;
  bool ok = !v.is_discarded() && readObject(v, [&](const std::string& k, const Json& x) {
    if (k == "type") return readString(x, m.type);
    if (k == "role") return readString(x, m.role);
    if (k == "name") return readString(x, m.name);
    if (k == "sdp") return readString(x, m.sdp);
    if (k == "id") return readString(x, m.id);
    if (k == "peer") {
      // An explicit null drops any peer read earlier; any other non-object value fails.
      if (x.is_null()) {
        m.peer.reset();
        return true;
      }
      PeerInfo p;
      if (!x.is_object() || !readPeer(x, p)) return false;
      m.peer = std::move(p);
      return true;
    }
    if (k == "peers") return readList(x, m.peers, &readPeer);
    if (k == "error") return readString(x, m.error);
    if (k == "slot") return readString(x, m.slot);
    if (k == "token") return readString(x, m.token);
    if (k == "count") return readCount(x, m.count);
    if (k == "slots") return readList(x, m.slots, &readSlot);
    // Unknown keys are skipped without error.
    return true;
  });
  if (!ok) return nimbrel::Error("mensaje inválido", "invalid");
  return m;
}

}  // namespace nimbrel::sfu
