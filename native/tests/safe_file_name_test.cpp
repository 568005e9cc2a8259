// Safe names for copies and exports, and the type of a file by its name.
#include "sandbox/safe_file_name.h"

#include <gtest/gtest.h>

namespace velmora::sandbox {
namespace {

// Returns `s` repeated `n` times; zero or a negative `n` gives an empty string. The long-name
// cases below use it to hit exact byte counts.
std::string times(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Each case pins one rule, and the expected outputs show how long names shrink. 200 a's plus
// ".pdf" comes back as a 100-byte stem plus ".pdf". 130 two-byte "é" plus ".pdf" is 264 bytes; a
// stem of 58 characters is 116 bytes, plus 4 gives exactly 120. An extension of eleven letters
// after the dot is kept and one of twelve is dropped. 120 plain bytes pass unchanged, while 121
// drop to 100.
TEST(SafeFileName, FollowsTheRulesInOrder) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"C:\\Users\\me\\Desktop\\report.pdf", "report.pdf"},
      {"/home/me/notes/a.txt", "a.txt"},
      {"dir/sub\\mixed.md", "mixed.md"},
      {"bad:na*me?<x>|\"q\".txt", "bad_na_me__x___q_.txt"},
      {std::string("tab\tnew\nline\x01.txt"), "tab_new_line_.txt"},
      {"trailing. . ", "trailing"},
      {"name...", "name"},
      {"con.txt", "file-con.txt"},
      {"CON", "file-CON"},
      {"LPT3", "file-LPT3"},
      {"com0.tar.gz", "file-com0.tar.gz"},
      {"nul", "file-nul"},
      {"aux.", "file-aux"},
      {"COM10", "COM10"},
      {"console.txt", "console.txt"},
      {"LPTX", "LPTX"},
      {"", "file-"},
      {"...", "file-"},
      {"folder/", "file-"},
      {"ünïcödé ✓.txt", "ünïcödé ✓.txt"},
      // Long names: 120 bytes at most, the extension kept when it is short.
      {times("a", 200) + ".pdf", times("a", 100) + ".pdf"},
      {times("b", 150) + ".abcdefghijkl", times("b", 100)},
      {times("c", 150) + ".abcdefghijk", times("c", 100) + ".abcdefghijk"},
      {times("d", 120), times("d", 120)},
      {times("d", 121), times("d", 100)},
      // 2-byte characters: the stem shrinks by whole characters to fit.
      {times("é", 130) + ".pdf", times("é", 58) + ".pdf"},
      // The cut lands on a dot: trimmed again.
      {times("a", 99) + "." + times("b", 50), times("a", 99)},
      {times("a", 98) + " ." + times("b", 50), times("a", 98)},
  };
  // Printing the input on failure names the case, because the table itself has no labels.
  for (const auto& c : cases) EXPECT_EQ(safe_file_name(c.in), c.out) << c.in;
}

// These inputs reduce to nothing, to bare separators, or to long runs of multi-byte characters.
// The loop checks only properties of the output, not exact names.
TEST(SafeFileName, AlwaysGivesAUsableName) {
  // Whatever comes in, the result is a valid name of bounded size.
  const std::string inputs[] = {times("/", 300), times(". ", 200), times("é", 300), "a\\", times("x.", 100)};
  for (const auto& in : inputs) {
    std::string out = safe_file_name(in);
    EXPECT_FALSE(out.empty()) << in;
    EXPECT_LE(out.size(), 125u) << in;
    EXPECT_EQ(out.find_first_of("/\\:*?\"<>|"), std::string::npos) << in;
    EXPECT_NE(out.back(), ' ');
    EXPECT_TRUE(out.back() != '.' || out == "file-") << out;
  }
}

// Only the last extension counts, so "archive.tar.gz" falls back. ".json" is treated as having the
// extension "json". A trailing dot gives an empty extension and the octet-stream fallback.
TEST(MimeTypeForName, UsesTheExtensionInLowerCase) {
  struct Case {
    const char* name;
    const char* type;
  };
  const Case cases[] = {
      {"Report.PDF", "application/pdf"},
      {"x.docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {"x.XLSX", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {"notes.md", "text/markdown"},
      {"notes.MarkDown", "text/markdown"},
      {"a.txt", "text/plain"},
      {"a.csv", "text/csv"},
      {"a.json", "application/json"},
      {"p.jpg", "image/jpeg"},
      {"p.JPEG", "image/jpeg"},
      {"p.png", "image/png"},
      {"p.webp", "image/webp"},
      {"p.gif", "image/gif"},
      {"p.bmp", "image/bmp"},
      {"image.HEIC", "image/heic"},
      {"p.heif", "image/heif"},
      {"README", "application/octet-stream"},
      {"archive.tar.gz", "application/octet-stream"},
      {"model.gguf", "application/octet-stream"},
      {"trailing.", "application/octet-stream"},
      {".json", "application/json"},
  };
  // Each name is compared against its expected type, and the name is printed when they differ.
  for (const auto& c : cases) EXPECT_EQ(mime_type_for_name(c.name), c.type) << c.name;
}

}  // namespace
}  // namespace velmora::sandbox
