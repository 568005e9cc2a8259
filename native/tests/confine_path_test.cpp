/*
 * Tests path confinement against an app-data root. confine_text judges a path string as text
 * alone, under Windows or POSIX rules, and returns the joined path or an eaccess error. confine
 * and confine_path work against a real directory tree, so links are judged by where they lead. The
 * text tests cover separators, dot segments, drive letters, UNC and device prefixes,
 * case-insensitive root matching, and names Windows cannot hold. The disk tests build a tree of
 * links in a temporary directory during SetUp.
 */
#include "sandbox/confine_path.h"

#include <gtest/gtest.h>

#include "sandbox_test_util.h"

namespace velmora::sandbox {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

// Neither root has to exist, since confine_text works on the text alone.
constexpr std::string_view kWinRoot = R"(C:\Users\a\AppData\Local\Velmora)";
constexpr std::string_view kPosixRoot = "/home/u/.local/share/Velmora";

struct Accepted {
  std::string text;
  std::string expected;
};

// ASSERT stops at the first refusal, so *r is never read from an error result.
void expect_accepted(std::string_view root, PathStyle style, const std::vector<Accepted>& cases) {
  for (const Accepted& c : cases) {
    auto r = confine_text(root, c.text, style);
    ASSERT_TRUE(r.ok()) << "refused: " << c.text;
    EXPECT_EQ(*r, c.expected) << c.text;
  }
}

void expect_refused(std::string_view root, PathStyle style, const std::vector<std::string>& texts) {
  for (const std::string& text : texts) {
    auto r = confine_text(root, text, style);
    // The streamed message is built only when the assertion fails, that is when r holds a value,
    // so reading *r there is valid.
    ASSERT_FALSE(r.ok()) << "accepted: " << text << " as " << *r;
    // Every refusal carries this same wire text, so the reply never tells which rule was broken.
    EXPECT_EQ(r.error().wire(), "eaccess: path outside the app data") << text;
  }
}

// Relative and absolute forms, either separator, doubled slashes, dot segments and a root spelled
// in any case all collapse onto the root as written in kWinRoot, joined with backslashes. The root
// itself confines to the root, with no trailing separator.
TEST(ConfineText, WindowsAccepts) {
  const std::string root(kWinRoot);
  // Reserved names, as the refused list shows, are the exact device words, or COM/LPT followed by
  // one digit, with or without an extension. COM10, LPT, COMx and nul1.txt differ from these and
  // pass. 255 bytes is the longest name allowed.
  expect_accepted(kWinRoot, PathStyle::windows,
                  {
                      {"c:/users/a/appdata/local/velmora/models/x.gguf", root + R"(\models\x.gguf)"},
                      {R"(models\x.gguf)", root + R"(\models\x.gguf)"},
                      {"models/x.gguf", root + R"(\models\x.gguf)"},
                      {R"(C:\Users\a\AppData\Local\Velmora\models\x.gguf)", root + R"(\models\x.gguf)"},
                      {"./models//x.gguf/.", root + R"(\models\x.gguf)"},
                      {".", root},
                      {"./", root},
                      {R"(C:\Users\a\AppData\Local\Velmora)", root},
                      {"c:/USERS/A/APPDATA/LOCAL/VELMORA/", root},
                      {"C:/Users/a/./AppData/Local/Velmora/state", root + R"(\state)"},
                      // Names that only look reserved.
                      {"console", root + R"(\console)"},
                      {"COM10", root + R"(\COM10)"},
                      {"LPT", root + R"(\LPT)"},
                      {".hidden", root + R"(\.hidden)"},
                      {"nul1.txt", root + R"(\nul1.txt)"},
                      {"COMx", root + R"(\COMx)"},
                      {"a..b", root + R"(\a..b)"},
                      {"...x", root + R"(\...x)"},
                      {"caf\xC3\xA9 \xE6\x96\x87.txt", root + "\\caf\xC3\xA9 \xE6\x96\x87.txt"},
                      {std::string(255, 'n'), root + "\\" + std::string(255, 'n')},
                  });
}

// Any .. segment is refused, even one like models/../state that would stay inside. Also refused
// are: a drive-relative C:models, a rooted path without a drive, another drive, the root's parent,
// a sibling that shares the root's prefix (VelmoraX), a drive letter mid-path, and names ending in
// a dot or space or holding < > : " | ? * or control characters.
TEST(ConfineText, WindowsRefuses) {
  expect_refused(kWinRoot, PathStyle::windows,
                 {
                     "",
                     std::string("models/a\0b", 10),
                     std::string("\0", 1),
                     "..",
                     "models/../state/a.json",
                     "models/..",
                     "//server/share/x",
                     R"(\\server\share\x)",
                     R"(\\?\C:\Users\a\AppData\Local\Velmora\x)",
                     "C:models",
                     "C:",
                     "/Velmora/x",
                     R"(\Users\a\AppData\Local\Velmora\x)",
                     "D:/Velmora/x",
                     "D:/Users/a/AppData/Local/Velmora/x",
                     "C:/Users/a/AppData/Local",
                     "C:/Users/a/AppData/Local/VelmoraX/x",
                     "C:/Users/a/AppData/Local/Velmora/../x",
                     "C:/Users/a/AppData/Local/Velmora/models/../../x",
                     "C:/Users/a/AppData/Local/Velmora/C:/x",
                     "C:/Users/b/AppData/Local/Velmora/x",
                     // Names Windows cannot hold.
                     "con", "Con.txt", "CON", "prn", "aux.tar.gz", "NUL", "LPT1", "com9.log", "COM0", "lpt9.x",
                     "models/con/x", "a.", "a ", "models/a./x", "a:b", "a*b", "a?b", "a<b", "a>b", "a|b",
                     "a\"b", "a\x01" "b", "a\x1f", "tab\there",
                     std::string(256, 'n'),
                 });
}

TEST(ConfineText, NameLengthCountsUtf8Bytes) {
  // 127 two-byte characters and one ASCII byte: 255 bytes, allowed; one more: refused.
  std::string name;
  // The refused name has only 129 characters but 256 bytes, so the limit is counted in encoded
  // bytes.
  for (int i = 0; i < 127; ++i) name += "\xC3\xA9";
  EXPECT_TRUE(confine_text(kWinRoot, name + "x", PathStyle::windows).ok());
  EXPECT_FALSE(confine_text(kWinRoot, name + "xy", PathStyle::windows).ok());
}

TEST(ConfineText, CaseFoldingIsFullUnicode) {
  const std::string root = "C:\\Users\\\xC3\x84rger\\\xC4\xB0pek\\Velmora";  // Ärger, İpek
  // The first spelling writes İ as its full lowercase fold, i followed by a combining mark, which
  // is two code points. A one-to-one case mapping would not match it.
  expect_accepted(root, PathStyle::windows,
                  {
                      {"c:/users/\xC3\xA4rger/i\xCC\x87pek/velmora/x", root + "\\x"},
                      {"C:/USERS/\xC3\x84RGER/\xC4\xB0PEK/VELMORA/x", root + "\\x"},
                  });
  // A dotless match is a different folder.
  expect_refused(root, PathStyle::windows, {"c:/users/\xC3\xA4rger/ipek/velmora/x"});
}

// POSIX style still compares the root case-insensitively and accepts backslashes as separators, as
// the second and fourth cases show. Results are joined with forward slashes.
TEST(ConfineText, PosixAccepts) {
  const std::string root(kPosixRoot);
  expect_accepted(kPosixRoot, PathStyle::posix,
                  {
                      {"/home/u/.local/share/Velmora/models/x.gguf", root + "/models/x.gguf"},
                      {"/HOME/U/.LOCAL/SHARE/velmora/models/x.gguf", root + "/models/x.gguf"},
                      {R"(models\x.gguf)", root + "/models/x.gguf"},
                      {R"(\home\u\.local\share\Velmora\state)", root + "/state"},
                      {"/home/u/./.local/share/Velmora/", root},
                      {".", root},
                      {"COM10", root + "/COM10"},
                  });
}

// Even under POSIX rules, a drive prefix, a colon in a name, device names such as con and
// LPT1.txt, a trailing dot and a leading // are all refused.
TEST(ConfineText, PosixRefuses) {
  expect_refused(kPosixRoot, PathStyle::posix,
                 {
                     "", "/", "/etc/passwd", "/home/u/.local/share", "/home/u/.local/share/Velmora2/x",
                     "/home/u/.local/share/Velmora/../x", "models/../../x", "//home/u/.local/share/Velmora/x",
                     "C:/home/u/.local/share/Velmora/x", "C:x", "a:b", "con", "LPT1.txt", "x/y.",
                 });
}

// On disk: links inside the root are judged by where they lead.
class ConfineOnDisk : public ::testing::Test {
 protected:
  // Builds root/models and outside/f.txt, then links inside root. out and rel lead outside, by an
  // absolute and a relative target. dangling and dangling_inside point at missing files, outside
  // and inside. in and self lead back inside. loop points at itself.
  void SetUp() override {
    root_ = t_.path() / "root";
    outside_ = t_.path() / "outside";
    fs::create_directories(root_ / "models");
    write_file(outside_ / "f.txt", "outside");
#ifdef _WIN32
    // mingw's std::filesystem cannot make links, and Windows links need a privilege.
    GTEST_SKIP() << "links are made with the POSIX calls of the Linux build";
#endif
    fs::create_directory_symlink(outside_, root_ / "out");
    // A relative target is resolved from the link's own directory, root, so ../outside lands
    // beside root.
    fs::create_directory_symlink("../outside", root_ / "rel");
    fs::create_symlink(outside_ / "new.txt", root_ / "dangling");
    fs::create_symlink(root_ / "models" / "later.txt", root_ / "dangling_inside");
    fs::create_directory_symlink(root_ / "models", root_ / "in");
    fs::create_directory_symlink(root_, root_ / "self");
    fs::create_symlink(root_ / "loop", root_ / "loop");
  }

  TempDir t_;
  fs::path root_, outside_;
};

// Refused cases include whole links and paths through them. out/new/x.txt shows that a missing
// tail beyond an outside link is still refused.
TEST_F(ConfineOnDisk, LinksLeadingOutsideAreRefused) {
  const char* refused[] = {
      "out", "out/f.txt", "out/new/x.txt", "rel", "rel/f.txt", "dangling", "dangling/x",
      "loop", "loop/x",
      // A dangling link cannot be resolved, so where it leads is unknown: refused
      // even when its target would lie inside.
      "dangling_inside",
  };
  for (const char* text : refused) {
    auto r = confine(root_, text);
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_EQ(r.error().wire(), "eaccess: path outside the app data") << text;
  }
  // An absolute path outside the root is refused with no link involved.
  auto abs = confine(root_, (outside_ / "f.txt").string());
  ASSERT_FALSE(abs.ok());
}

TEST_F(ConfineOnDisk, PathsInsideAreReturnedAsBuilt) {
  struct Case {
    std::string text;
    fs::path expected;
    bool is_root;
  };
  // not/yet/there.txt shows that missing parts inside the root are allowed. self resolves to the
  // root, so is_root is true, yet the returned path keeps the self segment.
  const Case cases[] = {
      {"models/x.gguf", root_ / "models" / "x.gguf", false},
      {"in/x.gguf", root_ / "in" / "x.gguf", false},  // the built path, not the resolved one
      {"not/yet/there.txt", root_ / "not" / "yet" / "there.txt", false},
      {".", root_, true},
      {"self", root_ / "self", true},
      {"self/models", root_ / "self" / "models", false},
      {(root_ / "models" / "y").string(), root_ / "models" / "y", false},
  };
  for (const Case& c : cases) {
    auto r = confine(root_, c.text);
    // r.error() in the message is read only when the assertion fails, that is when r is not ok.
    ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().wire();
    EXPECT_EQ(r->path, c.expected) << c.text;
    EXPECT_EQ(r->is_root, c.is_root) << c.text;
  }
}

TEST_F(ConfineOnDisk, RootThatDoesNotExistYet) {
  // Neither Velmora nor its fresh parent exists when confine_path is called.
  const fs::path fresh = t_.path() / "fresh" / "Velmora";
  auto r = confine_path(fresh, "models/x.gguf");
  ASSERT_TRUE(r.ok()) << r.error().wire();
  EXPECT_EQ(*r, fresh / "models" / "x.gguf");
  EXPECT_FALSE(fs::exists(fresh));  // confinement never creates anything
}

// The result keeps the root spelled through the link. Links inside are still judged by the real
// tree, so out/f.txt is refused.
TEST_F(ConfineOnDisk, RootReachedThroughALink) {
  fs::create_directory_symlink(root_, t_.path() / "root_link");
  const fs::path linked = t_.path() / "root_link";
  auto inside = confine_path(linked, "models/x");
  ASSERT_TRUE(inside.ok()) << inside.error().wire();
  EXPECT_EQ(*inside, linked / "models" / "x");
  EXPECT_FALSE(confine_path(linked, "out/f.txt").ok());
}

}  // namespace
}  // namespace velmora::sandbox
