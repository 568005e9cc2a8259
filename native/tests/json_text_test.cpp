/*
 * Checks the platform JSON parser and dumper against nlohmann::json as the reference. The sources
 * are a fixed list of inputs, both accepted and refused, and 20000 random joins of JSON-like
 * pieces; results must agree on acceptance, value and dumped text. Dumping must match the library
 * byte for byte. Further tests cover replacement of invalid UTF-8 when dumping, and a nesting
 * limit that refuses very deep input rather than crashing.
 */
#include <gtest/gtest.h>

#include <random>

#include "platform/json_text.h"

namespace velmora::platform {
namespace {

using json = nlohmann::json;

// Whatever the library accepts we accept with the same value, and the reverse.
void expect_same_as_library(const std::string& text) {
  json ours;
  bool ok = parse_json(text, ours);
  // With a null callback and exceptions turned off, json::parse returns a discarded value on
  // error. Acceptance can then be compared as a plain boolean.
  json theirs = json::parse(text, nullptr, false);
  ASSERT_EQ(ok, !theirs.is_discarded()) << "input: " << text;
  if (ok) {
    EXPECT_EQ(ours, theirs) << "input: " << text;
    // Same types too: the bus tells integers from floats.
    EXPECT_EQ(ours.dump(), theirs.dump()) << "input: " << text;
  }
}

TEST(JsonText, ParsesLikeTheLibrary) {
  const char* cases[] = {
      R"({"path":"models/x.gguf","offset":0,"length":67108864})",
      R"({"a":[1,-2,3.5,1e3,-0,0.0,18446744073709551615,18446744073709551616,-9223372036854775808,-9223372036854775809]})",
      R"({"k":"dup","k":"last"})",
      R"(  {"nested":{"deeper":[{"x":[[]]},{}]}}  )",
      R"(["\u00e9\u4e2d\ud83d\ude00","\"\\\/\b\f\n\r\t","é中😀"])",
      "\xEF\xBB\xBF{\"bom\":true}",
      "true", "null", "\"just a string\"", "0", "-1", "1.5e-7",
      // Refused by both.
      "", " ", "{", "}", "[1,]", "{\"a\":1,}", "{\"a\" 1}", "{a:1}", "[01]", "[1.]", "[.5]", "[1e]", "[-]",
      "[+1]", "[NaN]", "[Infinity]", "\"\\ud800\"", "\"\\udc00\"", "\"\\ud800\\u0041\"", "\"\\x41\"", "\"\\u12G4\"",
      "\"tab\there\"", "\"\x01\"", "\"\xff\"", "\"\xc0\xaf\"", "\"\xed\xa0\x80\"", "\"\xf4\x90\x80\x80\"",
      "\"\xe2\x82\"", "[1] [2]", "{\"a\":1}x", "tru", "nul", "[true false]", "\"unterminated",
  };
  for (const char* text : cases) expect_same_as_library(text);
}

TEST(JsonText, RandomDocumentsRoundTripLikeTheLibrary) {
  // A fixed seed gives the same 20000 inputs on every run, so any failure can be reproduced.
  std::mt19937 rng(20261215);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  // Builds random text from JSON-ish pieces, valid or not.
  const char* pieces[] = {"{", "}", "[", "]", ",", ":", "\"", "\"k\"", "\"v\"", "1", "-2", "3.5", "1e9", "true",
                          "null", " ", "\\", "\\u00e9", "\\ud83d\\ude00", "é", "\xff", "\x01", "0", "00", "\"a\":"};
  for (int round = 0; round < 20000; ++round) {
    std::string text;
    // pick(12) yields 0 to 11 and the loop runs through zero, so each text joins 1 to 12 pieces.
    for (int k = pick(12); k >= 0; --k) text += pieces[pick(static_cast<int>(std::size(pieces)))];
    expect_same_as_library(text);
    // Stops at the first fatal mismatch instead of reporting thousands of follow-on failures.
    if (HasFatalFailure()) return;
  }
}

TEST(JsonText, DumpsLikeTheLibrary) {
  json values[] = {
      json::object(), json::array(), json{{"b", 1}, {"a", {1.5, -3, nullptr, true, "x"}}},
      json("quote \" backslash \\ slash / controls \x01\x1f\n\t\x7f"), json("é中😀"), json(18446744073709551615ull),
      json(-9223372036854775807LL - 1), json(0.1), json(1e300), json(std::string(1 << 20, 'Q')),
  };
  // Covers escapes, non-ASCII text, the integer extremes, floats and a 1 MiB string; each must
  // dump exactly as the library does.
  for (const json& v : values) EXPECT_EQ(dump_json(v), v.dump()) << v.dump();
}

TEST(JsonText, InvalidUtf8IsReplacedWhenDumped) {
  EXPECT_EQ(dump_json(json("a\xff" "b\xc3")), "\"a\xEF\xBF\xBD" "b\xEF\xBF\xBD\"");
}

TEST(JsonText, DeepNestingIsRefusedNotACrash) {
  std::string deep(100000, '[');
  json out;
  EXPECT_FALSE(parse_json(deep + std::string(100000, ']'), out));
  // Exactly kMaxJsonDepth levels must still parse, so the limit refuses only depths beyond it.
  std::string ok_depth = std::string(kMaxJsonDepth, '[') + std::string(kMaxJsonDepth, ']');
  EXPECT_TRUE(parse_json(ok_depth, out));
}

}  // namespace
}  // namespace velmora::platform
