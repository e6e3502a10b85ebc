#include "sfu/msg.h"

#include <gtest/gtest.h>

namespace nimbrel::sfu {
namespace {

struct EncodeCase {
  const char* name;
  Msg msg;
  const char* json;
};

Msg make(std::string type) {
  Msg m;
  m.type = std::move(type);
  return m;
}

std::vector<EncodeCase> encodeCases() {
  std::vector<EncodeCase> cases;
  cases.push_back({"empty type still written", Msg{}, R"({"type":""})"});
  {
    Msg m = make("welcome");
    m.id = "0b17e4aa";
    cases.push_back({"downstream welcome", m, R"({"type":"welcome","id":"0b17e4aa"})"});
    m.name = "Cámara 1";
    cases.push_back(
        {"camera welcome", m, R"({"type":"welcome","name":"Cámara 1","id":"0b17e4aa"})"});
  }
  cases.push_back({"empty lists left out", make("slots"), R"({"type":"slots"})"});
  {
    Msg m = make("slots");
    m.slots = {SlotInfo{"cam1", "Cámara 1", "", "", false},
               SlotInfo{"cam2", "Cámara 2", "https://b/join?slot=cam2#t=x", "data:q", true}};
    cases.push_back({"slot entries keep every key", m,
                     R"({"type":"slots","slots":[)"
                     R"({"id":"cam1","label":"Cámara 1","url":"","qr":"","connected":false},)"
                     R"({"id":"cam2","label":"Cámara 2","url":"https://b/join?slot=cam2#t=x",)"
                     R"("qr":"data:q","connected":true}]})"});
  }
  {
    Msg m = make("upstream-ready");
    m.peer = PeerInfo{"3fa9c2d1", "Cámara 2", "upstream", "cam2"};
    cases.push_back({"peer", m,
                     R"({"type":"upstream-ready","peer":{"id":"3fa9c2d1","name":"Cámara 2",)"
                     R"("role":"upstream","slot":"cam2"}})"});
  }
  {
    Msg m = make("peers");
    m.peers = {PeerInfo{"", "", "", ""}};
    cases.push_back({"peer without slot keeps id, name and role", m,
                     R"({"type":"peers","peers":[{"id":"","name":"","role":""}]})"});
  }
  {
    Msg m = make("set-slots");
    m.count = -3;
    cases.push_back({"non-zero count", m, R"({"type":"set-slots","count":-3})"});
  }
  {
    Msg m;
    m.type = "t";
    m.role = "r";
    m.name = "n";
    m.sdp = "v=0\r\n";
    m.id = "i";
    m.peer = PeerInfo{"a", "b", "c", "d"};
    m.peers = {PeerInfo{"e", "f", "g", ""}};
    m.error = "x";
    m.slot = "s";
    m.token = "k";
    m.count = 9223372036854775807;
    m.slots = {SlotInfo{"1", "2", "3", "4", true}};
    cases.push_back({"every field in order", m,
                     R"({"type":"t","role":"r","name":"n","sdp":"v=0\r\n","id":"i",)"
                     R"("peer":{"id":"a","name":"b","role":"c","slot":"d"},)"
                     R"("peers":[{"id":"e","name":"f","role":"g"}],"error":"x","slot":"s",)"
                     R"("token":"k","count":9223372036854775807,)"
                     R"("slots":[{"id":"1","label":"2","url":"3","qr":"4","connected":true}]})"});
  }
  {
    Msg m = make("error");
    m.error = "a\"b\\c\x01 ñ";
    cases.push_back({"escapes", m, "{\"type\":\"error\",\"error\":\"a\\\"b\\\\c\\u0001 ñ\"}"});
    m.error = "bad \xff byte";
    cases.push_back({"invalid UTF-8 becomes U+FFFD", m,
                     "{\"type\":\"error\",\"error\":\"bad \xEF\xBF\xBD byte\"}"});
  }
  return cases;
}

TEST(MsgEncode, ExactBytes) {
  for (const auto& c : encodeCases()) {
    auto got = encode(c.msg);
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(*got, c.json) << c.name;
  }
}

struct DecodeCase {
  const char* json;
  bool valid;
  Msg want;  // when valid
};

Msg with(std::function<void(Msg&)> fill) {
  Msg m;
  fill(m);
  return m;
}

TEST(MsgDecode, Rules) {
  const DecodeCase cases[] = {
      {R"({"type":"join","role":"upstream","slot":"cam1","token":"ab"})", true, with([](Msg& m) {
         m.type = "join";
         m.role = "upstream";
         m.slot = "cam1";
         m.token = "ab";
       })},
      // keys without regard to case
      {R"({"TYPE":"join","Role":"downstream","NaMe":"obs","SDP":"x","Id":"i","Count":2})", true,
       with([](Msg& m) {
         m.type = "join";
         m.role = "downstream";
         m.name = "obs";
         m.sdp = "x";
         m.id = "i";
         m.count = 2;
       })},
      // the long s and the Kelvin sign fold to ASCII letters
      {"{\"\xC5\xBFlot\":\"cam1\",\"to\xE2\x84\xAA\x65n\":\"t\"}", true, with([](Msg& m) {
         m.slot = "cam1";
         m.token = "t";
       })},
      // unknown keys of any type are ignored
      {R"({"type":"bye","extra":[1,{"a":null}],"more":3.5})", true,
       with([](Msg& m) { m.type = "bye"; })},
      // null leaves the field empty
      {R"({"type":"join","name":null,"count":null,"peer":null,"peers":null,"slots":null})", true,
       with([](Msg& m) { m.type = "join"; })},
      // of two keys for one field, the later one wins, null included
      {R"({"type":"join","TYPE":"bye"})", true, with([](Msg& m) { m.type = "bye"; })},
      {R"({"Type":"bye","type":"join"})", true, with([](Msg& m) { m.type = "join"; })},
      {R"({"name":"a","NAME":null})", true, Msg{}},
      {R"({"count":9223372036854775807})", true,
       with([](Msg& m) { m.count = 9223372036854775807; })},
      {R"({"count":-9223372036854775808})", true,
       with([](Msg& m) { m.count = std::numeric_limits<int64_t>::min(); })},
      {R"({"count":-0})", true, Msg{}},
      {R"({"peer":{"ID":"a","name":"b","role":"upstream","slot":"cam1","x":1}})", true,
       with([](Msg& m) {
         m.peer = PeerInfo{"a", "b", "upstream", "cam1"};
       })},
      {R"({"peers":[null,{"id":"a"}]})", true, with([](Msg& m) {
         m.peers = {PeerInfo{}, PeerInfo{"a", "", "", ""}};
       })},
      {R"({"slots":[{"id":"cam1","label":"L","url":"u","qr":"q","connected":true}]})", true,
       with([](Msg& m) {
         m.slots = {SlotInfo{"cam1", "L", "u", "q", true}};
       })},
      {R"({"peers":[],"slots":[]})", true, Msg{}},
      {" \n{\"type\":\"bye\"}\t ", true, with([](Msg& m) { m.type = "bye"; })},

      // not one JSON object
      {"", false, {}},
      {"hola", false, {}},
      {"{", false, {}},
      {R"({"type":"bye"}x)", false, {}},
      {R"({"type":"bye"}{})", false, {}},
      {"[]", false, {}},
      {"\"join\"", false, {}},
      {"3", false, {}},
      {"null", false, {}},
      {"{\"type\":\"b\xffye\"}", false, {}},  // invalid UTF-8
      // wrong JSON type for a known key
      {R"({"count":"3"})", false, {}},
      {R"({"count":2.5})", false, {}},
      {R"({"count":3.0})", false, {}},
      {R"({"count":1e1})", false, {}},
      {R"({"count":9223372036854775808})", false, {}},
      {R"({"count":true})", false, {}},
      {R"({"type":1})", false, {}},
      {R"({"type":["join"]})", false, {}},
      {R"({"TOKEN":{}})", false, {}},
      {R"({"type":"join","Type":2})", false, {}},
      {R"({"peer":"x"})", false, {}},
      {R"({"peer":{"id":3}})", false, {}},
      {R"({"peers":{}})", false, {}},
      {R"({"peers":["x"]})", false, {}},
      {R"({"slots":[{"connected":"yes"}]})", false, {}},
      {R"({"slots":[{"url":false}]})", false, {}},
  };
  for (const auto& c : cases) {
    auto got = decode(c.json);
    EXPECT_EQ(got.ok(), c.valid) << c.json;
    if (got && c.valid) {
      EXPECT_EQ(*got, c.want) << c.json;
    }
    if (!got) {
      EXPECT_EQ(got.error().message(), "mensaje inválido");
    }
  }
}

TEST(MsgDecode, ReadsWhatEncodeWrites) {
  for (const auto& c : encodeCases()) {
    if (c.msg.error.find('\xff') != std::string::npos) continue;  // not valid UTF-8
    auto text = encode(c.msg);
    ASSERT_TRUE(text);
    auto back = decode(*text);
    ASSERT_TRUE(back) << *text;
    EXPECT_EQ(*back, c.msg) << c.name;
  }
}

TEST(MsgDecode, DeepNestingInUnknownKeyIsHarmless) {
  std::string deep =
      R"({"type":"bye","x":)" + std::string(4000, '[') + std::string(4000, ']') + "}";
  auto got = decode(deep);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->type, "bye");
}

}  // namespace
}  // namespace nimbrel::sfu
