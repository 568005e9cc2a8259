// The twelve file commands against real folders, through the command table.
#include "sandbox/app_root.h"
#include "sandbox/fs_commands.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <regex>
#include <thread>

#include "bus/base64.h"
#include "platform/files.h"
#include "sandbox_test_util.h"

namespace velmora::sandbox {
namespace {

namespace fs = std::filesystem;
using testing::outcome;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// The exact text the command layer gives back whenever a path resolves outside the root. Tests
// compare whole outcomes against it, so if that wording changes, this constant must change with
// it.
constexpr const char* kOutside = "eaccess: path outside the app data";

// mingw's std::filesystem cannot make links, and Windows links need a privilege.
#ifdef _WIN32
#define SKIP_WITHOUT_SYMLINKS() GTEST_SKIP() << "links are made with the POSIX calls of the Linux build"
#else
// On POSIX the macro is an empty statement, so tests that begin with it run normally.
#define SKIP_WITHOUT_SYMLINKS() (void)0
#endif

// Each test gets a fresh temporary folder holding two siblings: "root", which the commands may
// touch, and "outside", whose keep.txt many tests check is left unchanged.
class FsCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = t_.path() / "root";
    outside_ = t_.path() / "outside";
    fs::create_directories(root_);
    write_file(outside_ / "keep.txt", "outside");
    // The root comes from a callback that returns a Result rather than a plain path, so other
    // tests can register a table whose root lookup fails or points somewhere else.
    register_fs_commands(table_, [this]() -> Result<fs::path> { return root_; });
  }

  // Flattens a call to one string: successes read as JSON text ("null", "true", arrays, base64
  // strings) and failures as "code: message".
  std::string run(std::string_view name, const json& args) { return outcome(testing::call(table_, name, args)); }

  // Every entry below the root, as relative paths, sorted.
  std::vector<std::string> tree() const {
    std::vector<std::string> out;
    // lexically_relative plus generic_string gives forward-slash relative paths, so the expected
    // vectors are the same on every platform; the iterator does not descend into directory links
    // by default.
    for (auto& e : fs::recursive_directory_iterator(root_)) out.push_back(e.path().lexically_relative(root_).generic_string());
    std::sort(out.begin(), out.end());
    return out;
  }

  // Declared first, so it is destroyed last, after table_, whose registered callback captures this
  // fixture.
  TempDir t_;
  fs::path root_, outside_;
  CommandTable table_;
};

// Besides checking that each of the twelve names is present and background, the size comparison
// fails if the table holds any extra command.
TEST_F(FsCommands, RegistersTheTwelveCommandsAsBackground) {
  const char* names[] = {"fs_exists",   "fs_stat",      "fs_list",      "fs_mkdirp",
                         "fs_rename",   "fs_remove",    "fs_remove_dir", "fs_read_text",
                         "fs_write_text", "fs_truncate", "fs_append",    "fs_read_range"};
  for (const char* n : names) {
    const Command* c = table_.find(n);
    ASSERT_NE(c, nullptr) << n;
    EXPECT_EQ(c->runs, Runs::background) << n;
  }
  EXPECT_EQ(table_.names().size(), std::size(names));
}

TEST_F(FsCommands, ArgumentsAreDecodedByTheirKeysAndTypes) {
  // Wrong types and keys never reach a handler.
  EXPECT_TRUE(run("fs_truncate", {{"path", "a"}, {"size", "3"}}).starts_with("args: "));
  // A negative size is refused while decoding, so handlers only ever see an unsigned size.
  EXPECT_TRUE(run("fs_truncate", {{"path", "a"}, {"size", -1}}).starts_with("args: "));
  EXPECT_TRUE(run("fs_read_range", {{"path", "a"}, {"offset", 0}, {"length", 1.5}}).starts_with("args: "));
  // The key is "data" where the command expects "dataBase64", so decoding fails even though the
  // value itself is valid base64.
  EXPECT_TRUE(run("fs_append", {{"path", "a"}, {"data", "QQ=="}}).starts_with("args: "));
  EXPECT_TRUE(run("fs_rename", {{"from", "a"}}).starts_with("args: "));
  EXPECT_TRUE(run("fs_write_text", {{"path", "a"}, {"text", 5}}).starts_with("args: "));
  // None of the refused calls left anything on disk.
  EXPECT_TRUE(tree().empty());
}

// The root callback always fails. Each command must report that error unchanged, including
// fs_append with empty data, which is otherwise valid (see AppendDecodesFirstAndCreatesTheFile).
TEST_F(FsCommands, MissingRootFailsEveryCommand) {
  CommandTable table;
  register_fs_commands(table, []() -> Result<fs::path> {
    return CodedError{code::eio, "the local app data folder is not known"};
  });
  const std::pair<const char*, json> calls[] = {
      {"fs_exists", {{"path", "a"}}},
      {"fs_list", {{"path", "."}}},
      {"fs_rename", {{"from", "a"}, {"to", "b"}}},
      {"fs_write_text", {{"path", "a"}, {"text", "x"}}},
      {"fs_append", {{"path", "a"}, {"dataBase64", ""}}},
      {"fs_read_range", {{"path", "a"}, {"offset", 0}, {"length", 1}}},
  };
  for (const auto& [name, args] : calls) {
    EXPECT_EQ(outcome(testing::call(table, name, args)), "eio: the local app data folder is not known") << name;
  }
}

// Each path goes through both fs_exists and fs_stat. Stat gives {"size":n} only for regular files
// and null for folders, for missing paths and for paths that pass through a file; paths outside
// fail both commands the same way.
TEST_F(FsCommands, ExistsAndStat) {
  write_file(root_ / "models" / "m.gguf", "12345");
  fs::create_directories(root_ / "empty");
#ifndef _WIN32
  fs::create_symlink(root_ / "models" / "m.gguf", root_ / "link.gguf");
#endif
  struct Case {
    std::string path;
    std::string exists;
    std::string stat;
  };
  // Absolute paths inside the root are accepted like relative ones; the two outside forms and
  // "con" must all fail with kOutside, whatever the platform.
  const Case cases[] = {
      {"models/m.gguf", "true", R"({"size":5})"},
      {(root_ / "models" / "m.gguf").string(), "true", R"({"size":5})"},
      {"models", "true", "null"},
      {"empty", "true", "null"},
      {".", "true", "null"},
#ifndef _WIN32
      {"link.gguf", "true", R"({"size":5})"},  // a link inside is followed
#endif
      {"models/none", "false", "null"},
      {"models/m.gguf/x", "false", "null"},  // through a file
      {"nope/deeper", "false", "null"},
      {"../outside/keep.txt", kOutside, kOutside},
      {(outside_ / "keep.txt").string(), kOutside, kOutside},
      {"con", kOutside, kOutside},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(run("fs_exists", {{"path", c.path}}), c.exists) << c.path;
    EXPECT_EQ(run("fs_stat", {{"path", c.path}}), c.stat) << c.path;
  }
}

// Byte order, not locale order: "." (0x2E) < "Z" (0x5A) < "a"/"b" < "r" < "s" < ä (C3 A4) < é (C3
// A9). The name holding a raw 0xFF byte is listed with U+FFFD (EF BF BD) in its place, which is
// why it sorts between "b.txt" and "sub".
TEST_F(FsCommands, ListSortsNamesByBytes) {
  for (const char* n : {"b.txt", "a.txt", "Z.txt", "\xC3\xA9t\xC3\xA9", "\xC3\xA4", ".hidden"}) {
    write_file(root_ / "d" / platform::utf8_path(n), "");
  }
  fs::create_directories(root_ / "d" / "sub");
  json expected = json::array({".hidden", "Z.txt", "a.txt", "b.txt", "raw\xEF\xBF\xBD.bin", "sub", "\xC3\xA4", "\xC3\xA9t\xC3\xA9"});
#ifdef _WIN32
  // Windows names are UTF-16; their counterpart of a name that is not UTF-8 (a lone
  // surrogate) cannot be made under Wine.
  expected.erase(4);
#else
  write_file(root_ / "d" / "raw\xFF.bin", "");  // not UTF-8 on disk
#endif
  EXPECT_EQ(run("fs_list", {{"path", "d"}}), expected.dump());
  EXPECT_EQ(run("fs_list", {{"path", "."}}), R"(["d"])");
  // A missing folder lists as an empty array rather than an error, the same as a file does on the
  // next line.
  EXPECT_EQ(run("fs_list", {{"path", "missing"}}), "[]");
  EXPECT_EQ(run("fs_list", {{"path", "d/a.txt"}}), "[]");  // not a folder
  // A network-share style path is treated as outside the root.
  EXPECT_EQ(run("fs_list", {{"path", "//server/share"}}), kOutside);
}

// Names travel as UTF-8 text and reach the disk as the same characters, under a
// root whose own path is not ASCII either (a user folder like C:\Users\Jörg).
TEST_F(FsCommands, NonAsciiNamesReachTheDiskUnchanged) {
  // The root's own name has an accented letter and a CJK character, so the root path itself is not
  // ASCII.
  const fs::path root = t_.path() / platform::utf8_path("J\xC3\xB6rg \xE6\x96\x87");
  fs::create_directories(root);
  CommandTable table;
  register_fs_commands(table, [&root]() -> Result<fs::path> { return root; });
  const auto call = [&table](std::string_view name, const json& args) {
    return outcome(testing::call(table, name, args));
  };
  // folder and file are the UTF-8 bytes the command receives. The *_on_disk strings are char8_t
  // literals, which fs::path reads as UTF-8 on its own, so the disk check does not depend on how
  // the command decodes its arguments.
  struct Case {
    const char* folder;
    const char* file;
    const char8_t* folder_on_disk;
    const char8_t* file_on_disk;
  };
  const Case cases[] = {
      {"caf\xC3\xA9", "\xC3\xA4.txt", u8"caf\u00e9", u8"\u00e4.txt"},
      {"\xE6\x96\x87\xE5\xAD\x97", "\xF0\x9F\x98\x80 x.md", u8"\u6587\u5b57", u8"\U0001F600 x.md"},
      {"plain", "\xC3\x85ngstr\xC3\xB6m.csv", u8"plain", u8"\u00c5ngstr\u00f6m.csv"},
  };
  for (const Case& c : cases) {
    const std::string rel = std::string(c.folder) + "/" + c.file;
    EXPECT_EQ(call("fs_mkdirp", {{"path", c.folder}}), "null") << rel;
    EXPECT_EQ(call("fs_write_text", {{"path", rel}, {"text", "t\xC3\xA9xt"}}), "null") << rel;
    EXPECT_EQ(read_file(root / fs::path(c.folder_on_disk) / fs::path(c.file_on_disk)), "t\xC3\xA9xt") << rel;
    EXPECT_EQ(call("fs_list", {{"path", c.folder}}), json({c.file}).dump()) << rel;
    EXPECT_EQ(call("fs_read_text", {{"path", rel}}), json("t\xC3\xA9xt").dump()) << rel;
    // The rename stays in the same folder and gives the file a non-ASCII name ("ü"), so renaming
    // is covered for such names as well.
    EXPECT_EQ(call("fs_rename", {{"from", rel}, {"to", std::string(c.folder) + "/\xC3\xBC"}}), "null") << rel;
    EXPECT_TRUE(fs::exists(root / fs::path(c.folder_on_disk) / fs::path(u8"\u00fc"))) << rel;
  }
}

#ifndef _WIN32  // POSIX modes and the umask
// With the usual umask, what the app makes is still the user's alone.
TEST_F(FsCommands, EverythingMadeIsPrivateToTheUser) {
  // With umask 022 alone, the usual 0777/0666 requests would give 0755 and 0644. The stricter
  // 0700/0600 expected below show that the commands ask for private modes themselves. The old
  // umask is put back before the checks.
  const mode_t old = ::umask(022);
  EXPECT_EQ(run("fs_mkdirp", {{"path", "a/b"}}), "null");
  EXPECT_EQ(run("fs_write_text", {{"path", "a/b/t.txt"}, {"text", "x"}}), "null");
  EXPECT_EQ(run("fs_append", {{"path", "a/log.bin"}, {"dataBase64", "AAE="}}), "null");
  ::umask(old);
  // Masks off everything but the nine permission bits.
  const auto mode = [](const fs::path& p) { return static_cast<unsigned>(fs::status(p).permissions()) & 0777u; };
  EXPECT_EQ(mode(root_ / "a"), 0700u);
  EXPECT_EQ(mode(root_ / "a" / "b"), 0700u);
  EXPECT_EQ(mode(root_ / "a" / "b" / "t.txt"), 0600u);
  EXPECT_EQ(mode(root_ / "a" / "log.bin"), 0600u);
}

// Covers both paths: an existing root left readable by group and others is narrowed to 0700, and a
// missing root, whose parent "new" is missing too, is created at 0700.
TEST(AppRoot, StartUpRepairsARootOthersCouldRead) {
  TempDir t;
  const fs::path root = t.path() / "Velmora";
  fs::create_directories(root);
  fs::permissions(root, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                            fs::perms::others_exec);
  ASSERT_TRUE(sandbox::make_root_private(root));
  EXPECT_EQ(static_cast<unsigned>(fs::status(root).permissions()) & 0777u, 0700u);
  const fs::path fresh = t.path() / "new" / "Velmora";
  ASSERT_TRUE(sandbox::make_root_private(fresh));
  EXPECT_EQ(static_cast<unsigned>(fs::status(fresh).permissions()) & 0777u, 0700u);
}

#endif

TEST_F(FsCommands, MkdirpCreatesEveryParent) {
  EXPECT_EQ(run("fs_mkdirp", {{"path", "a/b/c"}}), "null");
  EXPECT_TRUE(fs::is_directory(root_ / "a" / "b" / "c"));
  EXPECT_EQ(run("fs_mkdirp", {{"path", "a/b"}}), "null");  // existing folder
  write_file(root_ / "f", "x");
  // A regular file already at the path makes mkdirp fail with eio rather than succeed.
  EXPECT_EQ(testing::as_worded(run("fs_mkdirp", {{"path", "f"}})), testing::as_worded("eio: File exists"));
  // "a/../../x" climbs one level above the root, so it is refused before anything is made; the
  // next line confirms nothing appeared beside the root.
  EXPECT_EQ(run("fs_mkdirp", {{"path", "a/../../x"}}), kOutside);
  EXPECT_FALSE(fs::exists(t_.path() / "x"));
}

TEST_F(FsCommands, RenameReplacesAndRefusesTheRoot) {
  write_file(root_ / "a.txt", "new");
  write_file(root_ / "b.txt", "old");
  // The target exists and is replaced: b.txt ends up with a.txt's contents.
  EXPECT_EQ(run("fs_rename", {{"from", "a.txt"}, {"to", "b.txt"}}), "null");
  EXPECT_EQ(read_file(root_ / "b.txt"), "new");
  EXPECT_FALSE(fs::exists(root_ / "a.txt"));

  // a.txt was moved away by the previous rename, so the source is now missing.
  EXPECT_EQ(testing::as_worded(run("fs_rename", {{"from", "a.txt"}, {"to", "c.txt"}})), testing::as_worded("enoent: No such file or directory"));
  // Parents of the target are not created.
  EXPECT_EQ(testing::as_worded(run("fs_rename", {{"from", "b.txt"}, {"to", "new/dir/b.txt"}})), testing::as_worded("enoent: No such file or directory"));
  EXPECT_TRUE(fs::exists(root_ / "b.txt"));

  // The root is refused both as a source (".") and as a target (its absolute path), each with its
  // own message rather than kOutside.
  EXPECT_EQ(run("fs_rename", {{"from", "."}, {"to", "x"}}), "eaccess: the app data root cannot be renamed");
  EXPECT_EQ(run("fs_rename", {{"from", "b.txt"}, {"to", root_.string()}}),
            "eaccess: the app data root cannot be renamed");
  EXPECT_EQ(run("fs_rename", {{"from", "b.txt"}, {"to", (outside_ / "b.txt").string()}}), kOutside);
  EXPECT_EQ(run("fs_rename", {{"from", (outside_ / "keep.txt").string()}, {"to", "k.txt"}}), kOutside);
  EXPECT_EQ(read_file(outside_ / "keep.txt"), "outside");
  // After all the refused calls, only the one renamed file remains.
  EXPECT_EQ(tree(), std::vector<std::string>{"b.txt"});
}

TEST_F(FsCommands, RemoveFile) {
  write_file(root_ / "a.txt", "x");
  fs::create_directories(root_ / "dir");
  EXPECT_EQ(run("fs_remove", {{"path", "a.txt"}}), "null");
  EXPECT_FALSE(fs::exists(root_ / "a.txt"));
  // Removing a missing file, or a path under a missing folder, counts as success, so fs_remove can
  // be repeated safely.
  EXPECT_EQ(run("fs_remove", {{"path", "a.txt"}}), "null");      // missing: success
  EXPECT_EQ(run("fs_remove", {{"path", "no/such/x"}}), "null");
  // fs_remove deletes files only; a folder is reported and left in place.
  EXPECT_EQ(run("fs_remove", {{"path", "dir"}}), "eio: Is a directory");
  EXPECT_TRUE(fs::is_directory(root_ / "dir"));
}

// The link to the outside folder is removed as a link: keep.txt must survive the recursive delete.
TEST_F(FsCommands, RemoveDirTakesTheWholeTreeButNeverFollowsLinks) {
  write_file(root_ / "d" / "x" / "y.txt", "y");
#ifndef _WIN32
  fs::create_directory_symlink(outside_, root_ / "d" / "x" / "to_outside");
#endif
  EXPECT_EQ(run("fs_remove_dir", {{"path", "d"}}), "null");
  EXPECT_FALSE(fs::exists(root_ / "d"));
  EXPECT_EQ(read_file(outside_ / "keep.txt"), "outside");

  EXPECT_EQ(run("fs_remove_dir", {{"path", "d"}}), "null");  // missing: success
  EXPECT_EQ(run("fs_remove_dir", {{"path", "."}}), "eaccess: the app data root cannot be removed");
  // With a trailing slash the absolute root path is still recognised as the root.
  EXPECT_EQ(run("fs_remove_dir", {{"path", root_.string() + "/"}}), "eaccess: the app data root cannot be removed");
  // A file is not a folder: reported, and left in place.
  write_file(root_ / "f.txt", "f");
  EXPECT_EQ(testing::as_worded(run("fs_remove_dir", {{"path", "f.txt"}})), testing::as_worded("eio: Not a directory"));
  // Through a file: nothing is there, as fs_remove and fs_exists say too.
  EXPECT_EQ(run("fs_remove_dir", {{"path", "f.txt/sub"}}), "null");
  EXPECT_EQ(run("fs_remove", {{"path", "f.txt/sub"}}), "null");
  EXPECT_TRUE(fs::exists(root_ / "f.txt"));
  EXPECT_TRUE(fs::exists(root_ / "f.txt"));
}

TEST_F(FsCommands, ReadText) {
  write_file(root_ / "t.txt", "h\xC3\xA9llo\n");
  // The length of 5 keeps the five bytes a, FF, b, E2, 82. Decoding turns FF into one U+FFFD, and
  // the cut two-byte start of a three-byte sequence at the end into one more.
  write_file(root_ / "bad.txt", std::string("a\xFF" "b\xE2\x82", 5));  // invalid byte, cut sequence at the end
  EXPECT_EQ(run("fs_read_text", {{"path", "t.txt"}}), json("h\xC3\xA9llo\n").dump());
  EXPECT_EQ(run("fs_read_text", {{"path", "bad.txt"}}), json("a\xEF\xBF\xBD" "b\xEF\xBF\xBD").dump());
  // A missing file, or a path through a file, reads as null rather than an error; only a folder
  // gives eio.
  EXPECT_EQ(run("fs_read_text", {{"path", "none.txt"}}), "null");
  EXPECT_EQ(run("fs_read_text", {{"path", "t.txt/x"}}), "null");
  EXPECT_EQ(run("fs_read_text", {{"path", "."}}), "eio: Is a directory");
  EXPECT_EQ(run("fs_read_text", {{"path", (outside_ / "keep.txt").string()}}), kOutside);
}

// The parent folders state/deep are created, a second write replaces the contents, and empty text
// makes an empty file. The final tree shows no temporary file left behind.
TEST_F(FsCommands, WriteTextReplacesAndLeavesNoTemporaryFile) {
  EXPECT_EQ(run("fs_write_text", {{"path", "state/deep/s.json"}, {"text", "{\"a\":1}"}}), "null");
  EXPECT_EQ(read_file(root_ / "state" / "deep" / "s.json"), "{\"a\":1}");
  EXPECT_EQ(run("fs_write_text", {{"path", "state/deep/s.json"}, {"text", "\xE2\x82\xAC"}}), "null");
  EXPECT_EQ(read_file(root_ / "state" / "deep" / "s.json"), "\xE2\x82\xAC");
  EXPECT_EQ(run("fs_write_text", {{"path", "empty.txt"}, {"text", ""}}), "null");
  EXPECT_EQ(read_file(root_ / "empty.txt"), "");
  EXPECT_EQ(tree(), (std::vector<std::string>{"empty.txt", "state", "state/deep", "state/deep/s.json"}));
}

TEST_F(FsCommands, WriteTextFailingAtTheMoveRemovesItsTemporaryFile) {
  write_file(root_ / "busy" / "inside.txt", "i");  // a non-empty folder cannot be replaced by a file
  // The replacing move fails because a non-empty folder sits at the target; the tree check shows
  // the temporary file was removed and the folder untouched.
  EXPECT_EQ(run("fs_write_text", {{"path", "busy"}, {"text", "x"}}), "eio: Is a directory");
  EXPECT_EQ(tree(), (std::vector<std::string>{"busy", "busy/inside.txt"}));

  // The root itself: the temporary file stays inside it, and goes.
  const auto beside_root = [&] {
    std::vector<std::string> names;
    for (auto& e : fs::directory_iterator(t_.path())) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  };
  const auto before = beside_root();
  // The move of a file onto its own folder fails; the system's words for it vary.
  EXPECT_TRUE(run("fs_write_text", {{"path", "."}, {"text", "x"}}).starts_with("eio: "));
  EXPECT_EQ(beside_root(), before);
  EXPECT_EQ(tree(), (std::vector<std::string>{"busy", "busy/inside.txt"}));
}

// Temporary names take the form ".<name>.<12 hex digits>.tmp", differ between calls, and use
// "file" when the name is empty.
TEST_F(FsCommands, TemporaryNameShape) {
  const std::regex shape(R"(\.models\.json\.[0-9a-f]{12}\.tmp)");
  std::string a = temp_name_for("models.json");
  std::string b = temp_name_for("models.json");
  EXPECT_TRUE(std::regex_match(a, shape)) << a;
  EXPECT_NE(a, b);
  EXPECT_TRUE(std::regex_match(temp_name_for(""), std::regex(R"(\.file\.[0-9a-f]{12}\.tmp)")));
}

TEST_F(FsCommands, ReadersSeeTheOldOrTheNewTextNeverAMix) {
#ifdef _WIN32
  // The reader here opens without delete sharing, which on Windows rightly stops
  // the replacing move; the Windows tests read through fs_read_text instead.
  GTEST_SKIP() << "std::ifstream holds the file against replacement on Windows";
#endif
  // Different lengths, so a reader that caught a file half overwritten, or a mix of the two, would
  // see text equal to neither.
  const std::string a(100'000, 'a');
  const std::string b(70'000, 'b');
  ASSERT_EQ(run("fs_write_text", {{"path", "s.txt"}, {"text", a}}), "null");
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  // The reader loops until stop is set; any read equal to neither text is counted as torn.
  std::thread reader([&] {
    while (!stop) {
      std::string seen = read_file(root_ / "s.txt");
      if (seen != a && seen != b) ++torn;
    }
  });
  for (int i = 0; i < 100; ++i) {
    // Even i writes b, odd i writes a, so each write replaces the other text.
    ASSERT_EQ(run("fs_write_text", {{"path", "s.txt"}, {"text", i % 2 ? a : b}}), "null");
  }
  stop = true;
  reader.join();
  EXPECT_EQ(torn.load(), 0);
  // One hundred replacements leave no temporary files in the root.
  EXPECT_EQ(tree(), std::vector<std::string>{"s.txt"});
}

TEST_F(FsCommands, TruncateOnlyShortens) {
  write_file(root_ / "f.bin", "0123456789");
  // A size past the end leaves the file as it is (it is not extended), and the size equal to its
  // length changes nothing; only 4 and 0 shorten it.
  EXPECT_EQ(run("fs_truncate", {{"path", "f.bin"}, {"size", 20}}), "null");
  EXPECT_EQ(read_file(root_ / "f.bin"), "0123456789");
  EXPECT_EQ(run("fs_truncate", {{"path", "f.bin"}, {"size", 10}}), "null");
  EXPECT_EQ(read_file(root_ / "f.bin"), "0123456789");
  EXPECT_EQ(run("fs_truncate", {{"path", "f.bin"}, {"size", 4}}), "null");
  EXPECT_EQ(read_file(root_ / "f.bin"), "0123");
  EXPECT_EQ(run("fs_truncate", {{"path", "f.bin"}, {"size", 0}}), "null");
  EXPECT_EQ(read_file(root_ / "f.bin"), "");
  // A missing file fails with enoent and is not created.
  EXPECT_EQ(testing::as_worded(run("fs_truncate", {{"path", "none.bin"}, {"size", 0}})), testing::as_worded("enoent: No such file or directory"));
  EXPECT_FALSE(fs::exists(root_ / "none.bin"));
}

TEST_F(FsCommands, AppendDecodesFirstAndCreatesTheFile) {
  EXPECT_EQ(run("fs_append", {{"path", "models/m.part"}, {"dataBase64", "YWJj"}}), "null");
  EXPECT_EQ(run("fs_append", {{"path", "models/m.part"}, {"dataBase64", "ZGU="}}), "null");
  // "YWJj" decodes to "abc" and "ZGU=" to "de", so the two appends give "abcde". The first append
  // also created the folder "models".
  EXPECT_EQ(read_file(root_ / "models" / "m.part"), "abcde");

  // Empty data still creates the file, at size 0.
  EXPECT_EQ(run("fs_append", {{"path", "e.bin"}, {"dataBase64", ""}}), "null");
  EXPECT_TRUE(fs::exists(root_ / "e.bin"));
  EXPECT_EQ(fs::file_size(root_ / "e.bin"), 0u);

  const auto before = tree();
  const char* bad = "ebadarg: invalid args: the data is not valid base64";
  // "abc" is three characters with no padding and "Q=Q=" has padding in the middle; both are
  // refused, and the tree check below shows neither created a file or folder.
  EXPECT_EQ(run("fs_append", {{"path", "new/x.bin"}, {"dataBase64", "abc"}}), bad);
  EXPECT_EQ(run("fs_append", {{"path", "models/m.part"}, {"dataBase64", "Q=Q="}}), bad);
  // The data is judged before the path.
  EXPECT_EQ(run("fs_append", {{"path", "../outside/x"}, {"dataBase64", "abc"}}), bad);
  EXPECT_EQ(tree(), before);
  EXPECT_EQ(read_file(root_ / "models" / "m.part"), "abcde");
  // The same outside path with valid data now reaches the path check.
  EXPECT_EQ(run("fs_append", {{"path", "../outside/x"}, {"dataBase64", "QQ=="}}), kOutside);
  EXPECT_FALSE(fs::exists(outside_ / "x"));
}

TEST_F(FsCommands, ReadRangeBoundsAndLimit) {
  std::string bytes;
  // Byte i is i, so any slice shows exactly which offsets were read.
  for (int i = 0; i < 256; ++i) bytes.push_back(static_cast<char>(i));
  ASSERT_EQ(run("fs_append", {{"path", "all.bin"}, {"dataBase64", base64::encode(bytes)}}), "null");
  auto range = [&](std::uint64_t off, std::uint64_t len) {
    return run("fs_read_range", {{"path", "all.bin"}, {"offset", off}, {"length", len}});
  };
  EXPECT_EQ(range(0, 256), json(base64::encode(bytes)).dump());
  EXPECT_EQ(range(10, 3), json(base64::encode(bytes.substr(10, 3))).dump());
  // Offset 250 with length 100 is clipped to the last 6 bytes.
  EXPECT_EQ(range(250, 100), json(base64::encode(bytes.substr(250))).dump());
  EXPECT_EQ(range(256, 10), R"("")");  // offset at the length
  EXPECT_EQ(range(1000, 10), R"("")");
  // The largest offset must still give an empty read: offset plus length here wraps past 64 bits.
  EXPECT_EQ(range(~std::uint64_t{0}, 10), R"("")");
  EXPECT_EQ(range(0, 0), R"("")");
  // Asking for exactly kMaxReadBytes is allowed; only the actual 256 bytes come back.
  EXPECT_EQ(range(0, kMaxReadBytes), json(base64::encode(bytes)).dump());

  // 67108864 is 64 × 1024 × 1024.
  const std::string limit = "eio: a single read is limited to 67108864 bytes";
  EXPECT_EQ(range(0, kMaxReadBytes + 1), limit);
  // Judged before the path: neither a missing file nor a path outside comes first.
  EXPECT_EQ(run("fs_read_range", {{"path", "missing.bin"}, {"offset", 0}, {"length", kMaxReadBytes + 1}}), limit);
  EXPECT_EQ(run("fs_read_range", {{"path", "//x/y"}, {"offset", 0}, {"length", kMaxReadBytes + 1}}), limit);

  EXPECT_EQ(testing::as_worded(run("fs_read_range", {{"path", "missing.bin"}, {"offset", 0}, {"length", 1}})),
            testing::as_worded("enoent: No such file or directory"));
}

TEST_F(FsCommands, ReadRangeOfAFullSizeChunk) {
  // Five bytes longer than the limit, so a read from offset 3 of the full limit fits inside the
  // file.
  std::string big(kMaxReadBytes + 5, '\0');
  // The pattern i*31+7, truncated to a byte, changes from one offset to the next, so a read
  // shifted by a byte would not match.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31 + 7);
  write_file(root_ / "big.bin", big);
  auto r = testing::call(table_, "fs_read_range", {{"path", "big.bin"}, {"offset", 3}, {"length", kMaxReadBytes}});
  ASSERT_TRUE(r.ok()) << r.error().wire();
  // Called without outcome, the result is a binary value; through outcome the other tests see it
  // as a base64 JSON string.
  ASSERT_TRUE(r->is_binary());
  const auto& read = r->get_binary();
  ASSERT_EQ(read.size(), kMaxReadBytes);
  EXPECT_TRUE(std::string(read.begin(), read.end()) == big.substr(3, kMaxReadBytes));
}

TEST_F(FsCommands, LinkInsideToOutsideBlocksEveryCommand) {
  SKIP_WITHOUT_SYMLINKS();
  // j is a folder link to outside; dangling points at a file outside that does not exist, so
  // writes through it would create new.txt there.
  fs::create_directory_symlink(outside_, root_ / "j");
  fs::create_symlink(outside_ / "new.txt", root_ / "dangling");
  const std::pair<const char*, json> calls[] = {
      {"fs_exists", {{"path", "j/keep.txt"}}},
      {"fs_stat", {{"path", "j/keep.txt"}}},
      {"fs_list", {{"path", "j"}}},
      {"fs_mkdirp", {{"path", "j/sub"}}},
      {"fs_rename", {{"from", "j/keep.txt"}, {"to", "k.txt"}}},
      {"fs_rename", {{"from", "j"}, {"to", "k"}}},
      {"fs_remove", {{"path", "j/keep.txt"}}},
      {"fs_remove_dir", {{"path", "j"}}},
      {"fs_read_text", {{"path", "j/keep.txt"}}},
      {"fs_write_text", {{"path", "j/keep.txt"}, {"text", "x"}}},
      {"fs_truncate", {{"path", "j/keep.txt"}, {"size", 0}}},
      {"fs_append", {{"path", "j/keep.txt"}, {"dataBase64", "QQ=="}}},
      {"fs_append", {{"path", "dangling"}, {"dataBase64", "QQ=="}}},
      {"fs_write_text", {{"path", "dangling"}, {"text", "x"}}},
      {"fs_read_range", {{"path", "j/keep.txt"}, {"offset", 0}, {"length", 4}}},
  };
  for (const auto& [name, args] : calls) EXPECT_EQ(run(name, args), kOutside) << name << " " << args.dump();
  EXPECT_EQ(read_file(outside_ / "keep.txt"), "outside");
  // Neither the dangling-link writes nor mkdirp through j created anything outside.
  EXPECT_FALSE(fs::exists(outside_ / "new.txt"));
  EXPECT_FALSE(fs::exists(outside_ / "sub"));
}

// A system refusal that holds even for root: sysfs lets nobody create files.
TEST_F(FsCommands, PermissionDeniedIsEaccess) {
  // The root is pointed at sysfs, so both writes are refused by the system itself and must come
  // back as eaccess.
  const fs::path sys = "/sys/kernel";
  if (!fs::is_directory(sys)) GTEST_SKIP() << "no sysfs at /sys";
  CommandTable table;
  register_fs_commands(table, [&]() -> Result<fs::path> { return sys; });
  EXPECT_EQ(testing::as_worded(outcome(testing::call(table, "fs_append", {{"path", "velmora-test"}, {"dataBase64", "QQ=="}}))),
            testing::as_worded("eaccess: Permission denied"));
  EXPECT_EQ(testing::as_worded(outcome(testing::call(table, "fs_write_text", {{"path", "velmora-test"}, {"text", "x"}}))),
            testing::as_worded("eaccess: Permission denied"));
  EXPECT_FALSE(fs::exists(sys / "velmora-test"));
}

// The ordinary case: a read-only folder inside the root. Root bypasses file
// permissions, so it cannot be shown when the tests run as root.
TEST_F(FsCommands, ReadOnlyFolderRefusesWrites) {
  fs::create_directories(root_ / "ro");
  // Owner read and execute only: the folder can be listed and entered but nothing can be created
  // in it.
  fs::permissions(root_ / "ro", fs::perms::owner_read | fs::perms::owner_exec);
  {
    // Probes whether the current user bypasses permissions; if the probe opens, it is removed and
    // the test is skipped.
    std::ofstream probe(root_ / "ro" / "probe");
    if (probe.is_open()) {
      probe.close();
      fs::remove(root_ / "ro" / "probe");
      GTEST_SKIP() << "file permissions are not enforced for this user (running as root)";
    }
  }
  EXPECT_EQ(run("fs_write_text", {{"path", "ro/x.txt"}, {"text", "x"}}), "eaccess: Permission denied");
  EXPECT_EQ(run("fs_mkdirp", {{"path", "ro/sub"}}), "eaccess: Permission denied");
  // Neither refused write left a file or folder behind.
  EXPECT_TRUE(fs::is_empty(root_ / "ro"));
}

}  // namespace
}  // namespace velmora::sandbox
