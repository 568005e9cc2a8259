#include "bus/base64.h"

#include <gtest/gtest.h>

#include <random>

namespace velmora {
namespace {

std::string as_text(const std::vector<std::uint8_t>& v) { return std::string(v.begin(), v.end()); }

TEST(Base64, EncodesAndDecodesTheStandardVectors) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},          {"f", "Zg=="},         {"fo", "Zm8="},       {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
      {"\xfb\xff\xbf", "+/+/"},  // the two characters beyond letters and digits
  };
  for (const auto& [plain, encoded] : cases) {
    EXPECT_EQ(base64::encode(plain), encoded) << plain;
    auto back = base64::decode(encoded);
    ASSERT_TRUE(back.has_value()) << encoded;
    EXPECT_EQ(as_text(*back), plain) << encoded;
  }
}

TEST(Base64, PaddedSingleByteDecodes) {
  auto v = base64::decode("QQ==");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(*v, std::vector<std::uint8_t>{0x41});
}

TEST(Base64, RejectsMalformedText) {
  const char* bad[] = {
      "Q",          // length not a multiple of 4
      "QQQ",        // three characters
      "QQ=",        // padded but short
      "Q=Q=",       // "=" before the last two places
      "QQ=Q",       // "=" then a character
      "====",       // nothing but padding
      "Q===",       // three padding characters
      "Zg==Zg==",   // padding inside the text
      "Zm9v!A==",   // outside the alphabet
      "Zm 9",       // a space
      "Zm9v\n",     // a line break
      "Zm-_",       // the URL-safe alphabet
      "Zm9\xC3\xA9",  // a non-ASCII byte
  };
  for (const char* text : bad) EXPECT_FALSE(base64::decode(text).has_value()) << text;
}

TEST(Base64, RoundTripsEveryLengthAndByte) {
  std::mt19937 rng(7);
  for (std::size_t n = 0; n < 300; ++n) {
    std::vector<std::uint8_t> bytes(n);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
    std::string text = base64::encode(bytes);
    EXPECT_EQ(text.size(), (n + 2) / 3 * 4);
    auto back = base64::decode(text);
    ASSERT_TRUE(back.has_value()) << n;
    EXPECT_EQ(*back, bytes) << n;
  }
}

TEST(Base64, RoundTripsTheLargestReadSize) {
  // One fs_read_range answer: 64 MiB of bytes.
  std::vector<std::uint8_t> bytes(64u << 20);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 2654435761u >> 13);
  std::string text = base64::encode(bytes);
  auto back = base64::decode(text);
  ASSERT_TRUE(back.has_value());
  EXPECT_TRUE(*back == bytes);
}

}  // namespace
}  // namespace velmora
