// The Linux file layer against real files: error kinds and texts, the pieces the
// sandbox relies on (links never followed on removal, reads at the end of a file).
#include <gtest/gtest.h>

#include <algorithm>

#include "bus/os_error_map.h"
#include "platform/file_copy.h"
#include "platform/files.h"
#include "platform/sysinfo.h"
#include "platform/system.h"
#include "sandbox_test_util.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using platform::ErrorKind;
using platform::File;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

TEST(PlatformFiles, ReportsErrorKindsWithSystemText) {
  TempDir t;
  write_file(t.path() / "f", "x");
  fs::create_directory(t.path() / "d");

  auto missing = File::open(t.path() / "nope", File::Mode::read);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ErrorKind::not_found);
  EXPECT_EQ(missing.error().text, "No such file or directory");
  EXPECT_STREQ(os_error_code(missing.error()), code::enoent);

  auto through_file = platform::metadata(t.path() / "f" / "x");
  ASSERT_FALSE(through_file);
  EXPECT_EQ(through_file.error().kind, ErrorKind::not_a_directory);

  auto unlink_dir = platform::remove_file(t.path() / "d");
  ASSERT_FALSE(unlink_dir);
  EXPECT_EQ(unlink_dir.error().kind, ErrorKind::is_a_directory);

  auto exclusive = File::open(t.path() / "f", File::Mode::create_new);
  ASSERT_FALSE(exclusive);
  EXPECT_EQ(exclusive.error().kind, ErrorKind::already_exists);

  auto over_file = platform::create_dirs(t.path() / "f");
  ASSERT_FALSE(over_file);
  EXPECT_EQ(over_file.error().kind, ErrorKind::already_exists);
}

TEST(PlatformFiles, FullDiskIsStorageFull) {
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "/dev/full is not available";
  auto f = File::open("/dev/full", File::Mode::write_existing);
  ASSERT_TRUE(f) << f.error().text;
  auto w = f->write_all("abc", 3);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().kind, ErrorKind::storage_full);
  EXPECT_EQ(from_os_error(w.error()).wire(), "enospc: No space left on device");
}

TEST(PlatformFiles, RemoveTreeRemovesLinksButNotTheirTargets) {
  TempDir t;
  write_file(t.path() / "outside" / "keep.txt", "keep");
  write_file(t.path() / "tree" / "a" / "b" / "f.txt", "x");
  fs::create_directory_symlink(t.path() / "outside", t.path() / "tree" / "a" / "to_dir");
  fs::create_symlink(t.path() / "outside" / "keep.txt", t.path() / "tree" / "to_file");
  fs::create_symlink(t.path() / "nowhere", t.path() / "tree" / "dangling");

  ASSERT_TRUE(platform::remove_tree(t.path() / "tree"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(t.path() / "tree")));
  EXPECT_EQ(read_file(t.path() / "outside" / "keep.txt"), "keep");

  // A link given as the tree itself: the link goes, the folder it names stays.
  fs::create_directory_symlink(t.path() / "outside", t.path() / "link");
  ASSERT_TRUE(platform::remove_tree(t.path() / "link"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(t.path() / "link")));
  EXPECT_EQ(read_file(t.path() / "outside" / "keep.txt"), "keep");

  auto file = platform::remove_tree(t.path() / "outside" / "keep.txt");
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().kind, ErrorKind::not_a_directory);
  EXPECT_EQ(platform::remove_tree(t.path() / "gone").error().kind, ErrorKind::not_found);
}

TEST(PlatformFiles, ReadAtStopsAtTheEnd) {
  TempDir t;
  write_file(t.path() / "f", "0123456789");
  auto f = File::open(t.path() / "f", File::Mode::read);
  ASSERT_TRUE(f);
  struct Case {
    std::uint64_t offset;
    std::size_t n;
    std::string expected;
  };
  const Case cases[] = {
      {0, 4, "0123"}, {8, 4, "89"}, {10, 4, ""}, {11, 4, ""}, {3, 0, ""},
      {0, std::size_t{1} << 26, "0123456789"},  // a large request of a small file
      {~std::uint64_t{0}, 4, ""},               // beyond any file
      {(std::uint64_t{1} << 63) - 1, 4, ""},
  };
  for (const Case& c : cases) {
    auto got = f->read_at(c.offset, c.n);
    ASSERT_TRUE(got) << got.error().text;
    EXPECT_EQ(std::string(got->begin(), got->end()), c.expected) << c.offset << "+" << c.n;
  }
}

TEST(PlatformFiles, ResolveExistingFollowsLinks) {
  TempDir t;
  fs::create_directories(t.path() / "real" / "sub");
  fs::create_directory_symlink("real", t.path() / "rel");
  auto r = platform::resolve_existing(t.path() / "rel" / "sub");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, fs::canonical(t.path() / "real" / "sub"));
  EXPECT_EQ(platform::resolve_existing(t.path() / "none").error().kind, ErrorKind::not_found);
}

// Inside a confinement every call resolves beneath the root at the moment of use: a
// folder that became a link out of the root (after the sandbox checked the path)
// leads nowhere, while links that stay inside and paths outside the root work as before.
TEST(PlatformConfinement, ALinkOutOfTheRootLeadsNowhere) {
  testing::TempDir t;
  const fs::path root = t.path() / "root";
  const fs::path outside = t.path() / "outside";
  fs::create_directories(root / "inside");
  testing::write_file(outside / "x.txt", "outside");
  testing::write_file(root / "inside" / "x.txt", "inside");
  fs::create_directory_symlink(outside, root / "abs");
  fs::create_directory_symlink("../outside", root / "rel");
  fs::create_directory_symlink("inside", root / "near");
  const auto before = testing::read_file(outside / "x.txt");

  platform::ConfineTo confined(root);
  for (const char* via : {"abs", "rel"}) {
    SCOPED_TRACE(via);
    const fs::path p = root / via;
    EXPECT_FALSE(File::open(p / "x.txt", File::Mode::read));
    EXPECT_FALSE(File::open(p / "new.txt", File::Mode::create_new));
    EXPECT_FALSE(File::open(p / "x.txt", File::Mode::append_create));
    EXPECT_FALSE(platform::metadata(p / "x.txt"));
    EXPECT_FALSE(platform::link_metadata(p / "x.txt"));
    EXPECT_FALSE(platform::list_dir(p));
    EXPECT_FALSE(platform::create_dirs(p / "made"));
    EXPECT_FALSE(platform::rename_replace(p / "x.txt", root / "taken.txt"));
    EXPECT_FALSE(platform::rename_replace(root / "inside" / "x.txt", p / "put.txt"));
    EXPECT_FALSE(platform::remove_file(p / "x.txt"));
    EXPECT_FALSE(platform::remove_tree(p / "x.txt"));
    EXPECT_FALSE(platform::copy_file_new(root / "inside" / "x.txt", p / "copy.txt"));
  }
  EXPECT_EQ(testing::read_file(outside / "x.txt"), before);
  EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 1);
  // A link that stays inside, and the links themselves as entries, still work.
  auto near = File::open(root / "near" / "x.txt", File::Mode::read);
  ASSERT_TRUE(near);
  EXPECT_EQ(near->read_all()->size(), 6u);
  EXPECT_TRUE(platform::link_metadata(root / "abs"));
  EXPECT_TRUE(platform::remove_tree(root / "abs"));
  EXPECT_TRUE(fs::exists(outside / "x.txt"));
  // Paths outside the root are not confined: a file the user picked is read as ever.
  EXPECT_TRUE(File::open(outside / "x.txt", File::Mode::read));
}

TEST(PlatformSystem, UnicodeLowerIsFullLowerCasing) {
  const std::pair<std::string, std::string> cases[] = {
      {"ABC xyz 123", "abc xyz 123"},
      {"\xC3\x84RGER", "\xC3\xA4rger"},                     // ÄRGER
      {"\xC4\xB0stanbul", "i\xCC\x87stanbul"},              // İ becomes i + combining dot above
      {"\xD0\x9C\xD0\x98\xD0\xA0", "\xD0\xBC\xD0\xB8\xD1\x80"},  // МИР
      {"\xCE\xA3\xCE\x91", "\xCF\x83\xCE\xB1"},             // ΣΑ
      {"\xF0\x90\x90\x80", "\xF0\x90\x90\xA8"},             // Deseret, outside the BMP
      {"\xE2\x84\xAA", "k"},                                // Kelvin sign
      {"A\xFF" "B\xC3", "a\xFF" "b\xC3"},                   // invalid bytes kept as they are
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(platform::unicode_lower(in), out) << in;
}

TEST(PlatformSystem, RandomBytesDiffer) {
  auto a = platform::random_bytes(16);
  auto b = platform::random_bytes(16);
  ASSERT_EQ(a.size(), 16u);
  EXPECT_NE(a, b);
}

TEST(PlatformSystem, ExecutableDirHoldsThisTest) {
  fs::path dir = platform::executable_dir();
  ASSERT_FALSE(dir.empty());
  EXPECT_TRUE(fs::exists(dir / "velmora_tests"));
}

TEST(PlatformSysinfo, ModulePathsListThisProcessOnceEach) {
  auto paths = platform::process_module_paths(platform::current_process_id());
  const std::string self = (fs::path(platform::executable_dir()) / "velmora_tests").string();
  EXPECT_NE(std::find(paths.begin(), paths.end(), self), paths.end());
  EXPECT_TRUE(std::any_of(paths.begin(), paths.end(), [](const std::string& p) { return p.find("libc.so") != std::string::npos; }));
  std::vector<std::string> sorted = paths;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end());
  // A process that is not there has none.
  EXPECT_TRUE(platform::process_module_paths(0x7ffffff0).empty());
}

}  // namespace
}  // namespace velmora
