/*
 * Tests the base utilities: Error wrapping and kinds, Result with and without a value, string
 * encoders and comparisons, the shapes of random IDs and tokens, and the one-shot Signal and Once.
 */
#include <gtest/gtest.h>

#include <thread>

#include "base/error.h"
#include "base/random.h"
#include "base/signal.h"
#include "base/strings.h"

namespace nimbrel {
namespace {

// wrap joins the context and the inner message with ": " and keeps the inner error as cause().
// is() finds a kind further down the chain.
TEST(Error, WrapKeepsTheInnerErrorAndReadsAsContextColonInner) {
  Error inner("dirección en uso", "addr-in-use");
  Error outer = Error::wrap("no se pudo abrir 127.0.0.1:8090 (¿ya está en uso?)", inner);
  EXPECT_EQ(outer.message(), "no se pudo abrir 127.0.0.1:8090 (¿ya está en uso?): dirección en uso");
  ASSERT_NE(outer.cause(), nullptr);
  EXPECT_EQ(outer.cause()->message(), "dirección en uso");
  EXPECT_TRUE(outer.is("addr-in-use"));
  EXPECT_FALSE(outer.is("eof"));
  // The two wraps are separate temporaries, yet the kind() references of their roots are equal by
  // address.
  EXPECT_EQ(&Error::wrap("b", outer).root().kind(), &Error::wrap("b", outer).root().kind());
  EXPECT_EQ(Error::wrap("b", outer).root().message(), "dirección en uso");
}

// Result<> without a type argument carries only success or an Error, and ok() builds the success.
TEST(Result, HoldsValueOrError) {
  Result<int> good = 7;
  Result<int> bad = Error("mal");
  ASSERT_TRUE(good);
  EXPECT_EQ(*good, 7);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "mal");
  Result<> fine = ok();
  Result<> failed = Error("x");
  EXPECT_TRUE(fine);
  EXPECT_FALSE(failed);
}

TEST(Strings, Encodings) {
  struct Case {
    std::string in, b64;
  };
  // Inputs of zero to four bytes show each padding case: none, one "=" and two "=". The last input
  // checks that bytes of 0x80 and above encode as unsigned.
  for (const Case& c : {Case{"", ""}, Case{"f", "Zg=="}, Case{"fo", "Zm8="}, Case{"foo", "Zm9v"},
                        Case{"foob", "Zm9vYg=="}, Case{"\xff\xfe", "//4="}}) {
    EXPECT_EQ(base64Encode(c.in), c.b64) << c.in;
  }
  const uint8_t bytes[] = {0x00, 0x3f, 0xa9, 0xff};
  EXPECT_EQ(hexEncode(bytes), "003fa9ff");
  EXPECT_TRUE(iequals("Cf-Ray", "cf-ray"));
  EXPECT_FALSE(iequals("Cf-Ray", "cf-ra"));
}

// A length difference fails even when one string is a prefix of the other, and two empty strings
// are equal.
TEST(Strings, ConstantTimeEqualsNeedsSameLengthAndBytes) {
  EXPECT_TRUE(constantTimeEquals("abc", "abc"));
  EXPECT_FALSE(constantTimeEquals("abc", "abd"));
  EXPECT_FALSE(constantTimeEquals("xbc", "abc"));
  EXPECT_FALSE(constantTimeEquals("abc", "abcd"));
  EXPECT_FALSE(constantTimeEquals("", "a"));
  EXPECT_TRUE(constantTimeEquals("", ""));
}

// IDs are 8 lowercase hex digits and tokens are 32. newToken returns a Result because generating
// it can fail.
TEST(Random, IdAndTokenShapes) {
  auto isHex = [](const std::string& s) {
    return s.find_first_not_of("0123456789abcdef") == std::string::npos;
  };
  std::string id = newID();
  EXPECT_EQ(id.size(), 8u);
  EXPECT_TRUE(isHex(id));
  auto token = newToken();
  ASSERT_TRUE(token);
  EXPECT_EQ(token->size(), 32u);
  EXPECT_TRUE(isHex(*token));
  EXPECT_NE(*token, *newToken());
}

// raise returns true only for the call that actually raised. The callback registered earlier runs
// once, and a callback added after the raise runs at once in the caller.
TEST(Signal, RaisesOnceAndRunsCallbacks) {
  Signal s;
  int calls = 0;
  s.onRaise([&] { ++calls; });
  EXPECT_FALSE(s.waitFor(std::chrono::milliseconds(1)));
  std::thread t([&] { EXPECT_TRUE(s.raise()); });
  s.wait();
  t.join();
  EXPECT_FALSE(s.raise());
  EXPECT_EQ(calls, 1);
  s.onRaise([&] { ++calls; });  // already raised: runs at once
  EXPECT_EQ(calls, 2);
}

TEST(Once, ClaimsOnlyTheFirstTime) {
  Once once;
  EXPECT_TRUE(once.claim());
  EXPECT_FALSE(once.claim());
  EXPECT_TRUE(once.done());
}

}  // namespace
}  // namespace nimbrel
