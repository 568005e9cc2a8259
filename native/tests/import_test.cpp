// Copies into `imports` against real files: names, types, skipped folders, the
// free-space rule, and nothing left behind by a copy that fails.
#include "sandbox/imports.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <set>
#include <thread>

#include "platform/file_copy.h"
#include "sandbox_test_util.h"

namespace velmora::sandbox {
namespace {

namespace fs = std::filesystem;
using testing::as_worded;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Headroom the import needs on top of the file's size. NeedsTheFileSizePlus64MiBFree builds its
// boundary cases from it: for a 1000-byte file, 1000 + 67108864 free bytes passes and any smaller
// figure fails.
constexpr std::uint64_t kMiB64 = 64ull * 1024 * 1024;

// Each test gets a fresh temporary directory holding an app root ("Velmora") and a separate source
// folder ("outside"). Copies land under root_/imports, so they can be counted apart from the
// originals.
class Imports : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = t_.path() / "Velmora";
    src_ = t_.path() / "outside";
    fs::create_directories(root_);
    fs::create_directories(src_);
  }
  // Returns the names in root_/imports in sorted order. It returns an empty list when the folder
  // was never made, so "nothing was copied" can be asserted whether or not import_files got as far
  // as creating the folder.
  std::vector<std::string> copies() const {
    std::vector<std::string> names;
    if (!fs::exists(root_ / "imports")) return names;
    for (const auto& e : fs::directory_iterator(root_ / "imports")) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  // Free-space probe that answers 2^50 bytes, so the space rule never refuses. Tests that are not
  // about space pass it.
  static Result<std::uint64_t> plenty(const fs::path&) { return std::uint64_t{1} << 50; }

  // Owns the temporary directory; root_ and src_ both live inside it and go away with it.
  TempDir t_;
  fs::path root_, src_;
};

TEST_F(Imports, CopiesFilesUnderFreshNamesAndSkipsFolders) {
#ifdef _WIN32
  GTEST_SKIP() << "con.txt is the console device on Windows, never a file";
#endif
  write_file(src_ / "Report.PDF", "%PDF-1.7 body");
  write_file(src_ / "con.txt", "reserved name");
  write_file(src_ / "README", "");
  fs::create_directories(src_ / "a folder");
  // The source is left readable by owner and group only. The permission check further down then
  // shows that the copy's mode is set afresh rather than carried over.
  fs::permissions(src_ / "Report.PDF", fs::perms::owner_read | fs::perms::group_read);

  // The folder is passed second but yields no entry, and the call still succeeds. The three
  // results follow the order of the remaining files, which the Want table below relies on.
  auto r = import_files(root_, {src_ / "Report.PDF", src_ / "a folder", src_ / "con.txt", src_ / "README"}, plenty);
  ASSERT_TRUE(r) << r.error().wire();
  ASSERT_EQ(r->size(), 3u);
  // A stored copy's name is 12 lowercase hex characters, a dash, then the sanitised name. Group 1
  // captures that last part for comparison with Want::safe.
  const std::regex copy_name("[0-9a-f]{12}-(.*)");
  struct Want {
    const char* name;
    const char* safe;
    std::uint64_t size;
    const char* mime;
  };
  // For con.txt the stored name gains a "file-" prefix, while PickedFile::name keeps the name as
  // given. README has no extension and is typed application/octet-stream.
  const Want want[] = {{"Report.PDF", "Report.PDF", 13, "application/pdf"},
                       {"con.txt", "file-con.txt", 13, "text/plain"},
                       {"README", "README", 0, "application/octet-stream"}};
  for (std::size_t i = 0; i < 3; ++i) {
    const PickedFile& f = (*r)[i];
    EXPECT_EQ(f.name, want[i].name);
    EXPECT_EQ(f.size_bytes, want[i].size);
    EXPECT_EQ(f.mime_type, want[i].mime);
    EXPECT_EQ(f.path.parent_path(), root_ / "imports");
    std::smatch m;
    const std::string file = f.path.filename().string();
    ASSERT_TRUE(std::regex_match(file, m, copy_name)) << file;
    EXPECT_EQ(m[1], want[i].safe);
    EXPECT_EQ(read_file(f.path), read_file(src_ / want[i].name));
  }
  // The copy is the user's alone, whatever the source allowed.
  EXPECT_EQ(fs::status((*r)[0].path).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  // The copy keeps the source's modification time.
  EXPECT_EQ(fs::last_write_time((*r)[0].path), fs::last_write_time(src_ / "Report.PDF"));
  // The expected text shows the keys in camelCase and alphabetical order, and the full absolute
  // path of the copy.
  EXPECT_EQ(to_json({(*r)[2]}).dump(), R"([{"mimeType":"application/octet-stream","name":"README","path":")" +
                                           (*r)[2].path.string() + R"(","sizeBytes":0}])");
}

// Two threads copy the same 1 MiB source at once. Each copy must get its own path and both files
// must remain, so two concurrent calls must not pick the same fresh name.
TEST_F(Imports, SameFileTwiceAtOnceMakesTwoCopies) {
  write_file(src_ / "a.txt", std::string(1 << 20, 'x'));
  Result<std::vector<PickedFile>> first{std::vector<PickedFile>{}}, second{std::vector<PickedFile>{}};
  std::thread a([&] { first = import_files(root_, {src_ / "a.txt"}, plenty); });
  std::thread b([&] { second = import_files(root_, {src_ / "a.txt"}, plenty); });
  a.join();
  b.join();
  ASSERT_TRUE(first && second);
  EXPECT_NE((*first)[0].path, (*second)[0].path);
  EXPECT_EQ(copies().size(), 2u);
}

// The directory link and the FIFO are dropped without an error. The file link is followed: the
// copy holds the target's text but is named after the link.
TEST_F(Imports, FollowsLinksToFilesAndSkipsLinksToFoldersAndPipes) {
#ifdef _WIN32
  GTEST_SKIP() << "links and named pipes are made with the POSIX calls of the Linux build";
#endif
  write_file(src_ / "real.md", "# real");
  fs::create_symlink(src_ / "real.md", src_ / "link.md");
  fs::create_directory_symlink(src_, src_ / "dirlink");
  // The FIFO is made through the shell; a non-zero exit stops the test before the import runs.
  ASSERT_EQ(std::system(("mkfifo '" + (src_ / "pipe.txt").string() + "'").c_str()), 0);
  auto r = import_files(root_, {src_ / "dirlink", src_ / "pipe.txt", src_ / "link.md"}, plenty);
  ASSERT_TRUE(r) << r.error().wire();
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0].name, "link.md");
  EXPECT_EQ(read_file((*r)[0].path), "# real");
}

// The copy stops at missing.txt, so the second ok.txt is never copied. The first copy is kept,
// leaving exactly one "-ok.txt" file.
TEST_F(Imports, StopsAtTheFirstFailureKeepingEarlierCopies) {
  write_file(src_ / "ok.txt", "ok");
  auto r = import_files(root_, {src_ / "ok.txt", src_ / "missing.txt", src_ / "ok.txt"}, plenty);
  ASSERT_FALSE(r);
  EXPECT_EQ(as_worded(r.error().wire()), as_worded("enoent: No such file or directory"));
  ASSERT_EQ(copies().size(), 1u);
  EXPECT_TRUE(copies()[0].ends_with("-ok.txt"));
}

TEST_F(Imports, NeedsTheFileSizePlus64MiBFree) {
  write_file(src_ / "big.bin", std::string(1000, 'b'));
  struct Case {
    const char* name;
    FreeSpaceFn free;
    bool ok;
  };
  // The three numeric cases sit on the boundary. A probe that fails ("unknown") does not block the
  // import.
  const Case cases[] = {
      {"10 bytes short", [](const fs::path&) -> Result<std::uint64_t> { return 1000 + kMiB64 - 10; }, false},
      {"1 byte short", [](const fs::path&) -> Result<std::uint64_t> { return 1000 + kMiB64 - 1; }, false},
      {"exactly enough", [](const fs::path&) -> Result<std::uint64_t> { return 1000 + kMiB64; }, true},
      {"unknown", [](const fs::path&) -> Result<std::uint64_t> { return CodedError{code::eio, "no answer"}; }, true},
  };
  for (const auto& c : cases) {
    // Clears the previous case's copy so that copies() sees only this case's result.
    fs::remove_all(root_ / "imports");
    fs::path asked;
    // Wraps the probe to record the path it is asked about. That path must be the imports folder,
    // not the root or the source.
    auto r = import_files(root_, {src_ / "big.bin"}, [&](const fs::path& p) {
      asked = p;
      return c.free(p);
    });
    EXPECT_EQ(asked, root_ / "imports") << c.name;
    if (c.ok) {
      EXPECT_TRUE(r) << c.name;
      EXPECT_EQ(copies().size(), 1u) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().wire(), "enospc: not enough free space to import this file");
      EXPECT_EQ(copies(), std::vector<std::string>{}) << c.name;
    }
  }
}

TEST_F(Imports, ACopyThatFailsLeavesNothingBehind) {
#ifdef _WIN32
  GTEST_SKIP() << "/proc/self/mem is Linux's";
#endif
  // /proc/self/mem passes as an empty regular file, but reading it from the
  // start fails: a real copy that breaks after the target was created.
  auto r = import_files(root_, {"/proc/self/mem"}, plenty);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().wire(), "eio: Input/output error");
  EXPECT_EQ(copies(), std::vector<std::string>{});
  // A failed copy removes only its partial file; the imports folder it created stays.
  EXPECT_TRUE(fs::is_directory(root_ / "imports"));
}

// A regular file already at root_/imports stops the folder from being made. The call fails with
// code "eio" and the system's "File exists" text.
TEST_F(Imports, TheImportsFolderCannotBeMade) {
  write_file(src_ / "a.txt", "a");
  write_file(root_ / "imports", "a file in the way");
  auto r = import_files(root_, {src_ / "a.txt"}, plenty);
  ASSERT_FALSE(r);
  EXPECT_EQ(as_worded(r.error().wire()), as_worded("eio: File exists"));
}

// copy_file_new refuses an existing target with ErrorKind::already_exists and leaves that file's
// contents unchanged.
TEST(FileCopy, NeverReplacesAnExistingFile) {
  TempDir t;
  write_file(t.path() / "a", "new");
  write_file(t.path() / "b", "mine");
  auto r = platform::copy_file_new(t.path() / "a", t.path() / "b");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, platform::ErrorKind::already_exists);
  EXPECT_EQ(read_file(t.path() / "b"), "mine");
  // Large enough to take several rounds of the copy loop.
  std::string big(5 << 20, '\0');
  // The value changes with every byte and shifts with each 4096-byte block, so a dropped, repeated
  // or misplaced block would not compare equal.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 4096);
  write_file(t.path() / "big", big);
  ASSERT_TRUE(platform::copy_file_new(t.path() / "big", t.path() / "big2"));
  EXPECT_EQ(read_file(t.path() / "big2"), big);
}

}  // namespace
}  // namespace velmora::sandbox
