#include "sandbox/utf8_text.h"

#include <gtest/gtest.h>

namespace velmora::sandbox {
namespace {

TEST(Utf8Lossy, ReplacesEachMaximalInvalidPartOnce) {
  const std::string R = "\xEF\xBF\xBD";  // U+FFFD
  const std::pair<std::string, std::string> cases[] = {
      {"plain ascii", "plain ascii"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"a\xFF" "b", "a" + R + "b"},
      {"\xE2\x82", R},                       // a sequence cut short: one replacement
      {"\xE2\x82x", R + "x"},
      {"\xF0\x9F\x98", R},
      {"\xC0\xAF", R + R},                   // overlong form: never valid as a start
      {"\xE0\x80\x80", R + R + R},           // overlong three-byte form
      {"\xED\xA0\x80", R + R + R},           // a surrogate
      {"\xF4\x90\x80\x80", R + R + R + R},   // beyond U+10FFFF
      {"\x80\x80", R + R},                   // lone continuation bytes
      {std::string("nul\0in", 6), std::string("nul\0in", 6)},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(utf8_lossy(in), out) << ::testing::PrintToString(in);
}

}  // namespace
}  // namespace velmora::sandbox
