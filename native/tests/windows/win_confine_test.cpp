// Links inside the app data root that lead out of it, on Windows: refused when
// a path is checked, and again when the platform layer uses it.
#include <gtest/gtest.h>

#include "platform/files.h"
#include "sandbox/confine_path.h"
#include "sandbox/fs_commands.h"
#include "sandbox_test_util.h"
#include "win_links.h"

namespace velmora::platform {
namespace {

namespace fs = std::filesystem;
using testing::make_link;
using testing::outcome;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

constexpr const char* kOutside = "eaccess: path outside the app data";

class WinLinks : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = t_.path() / "Velmora";
    outside_ = t_.path() / "outside";
    write_file(root_ / "models" / "m.gguf", "model");
    write_file(outside_ / "keep.txt", "outside");
    if (!make_link(outside_, root_ / "j", true)) GTEST_SKIP() << "this system makes no links for this user";
    ASSERT_TRUE(make_link(root_ / "models", root_ / "in", true));
    sandbox::register_fs_commands(table_, [this]() -> Result<fs::path> { return root_; });
  }
  // The links go first, never followed, so the temporary folder can go too.
  void TearDown() override {
    for (const char* name : {"j", "in", "dangling"}) EXPECT_TRUE(testing::remove_link(root_ / name)) << name;
  }
  std::string run(std::string_view name, const json& args) { return outcome(testing::call(table_, name, args)); }

  TempDir t_;
  fs::path root_, outside_;
  CommandTable table_;
};

TEST_F(WinLinks, ALinkLeadingOutsideBlocksEveryCommand) {
  const std::pair<const char*, json> calls[] = {
      {"fs_exists", {{"path", "j/keep.txt"}}},
      {"fs_stat", {{"path", "j/keep.txt"}}},
      {"fs_list", {{"path", "j"}}},
      {"fs_mkdirp", {{"path", "j/sub"}}},
      {"fs_rename", {{"from", "j/keep.txt"}, {"to", "k.txt"}}},
      {"fs_remove", {{"path", "j/keep.txt"}}},
      {"fs_remove_dir", {{"path", "j"}}},
      {"fs_read_text", {{"path", "j/keep.txt"}}},
      {"fs_write_text", {{"path", "j/keep.txt"}, {"text", "x"}}},
      {"fs_truncate", {{"path", "j/keep.txt"}, {"size", 0}}},
      {"fs_append", {{"path", "j/keep.txt"}, {"dataBase64", "QQ=="}}},
      {"fs_read_range", {{"path", "j/keep.txt"}, {"offset", 0}, {"length", 4}}},
  };
  for (const auto& [name, args] : calls) EXPECT_EQ(run(name, args), kOutside) << name << " " << args.dump();
  EXPECT_EQ(read_file(outside_ / "keep.txt"), "outside");
  EXPECT_FALSE(fs::exists(outside_ / "new.txt"));
  EXPECT_FALSE(fs::exists(outside_ / "sub"));
  // A link that stays inside is followed.
  EXPECT_EQ(run("fs_read_text", {{"path", "in/m.gguf"}}), "\"model\"");
}

// The check above ran before the use; here the platform layer alone stands
// between a path inside the root and the folder its link leads to, as it does
// when a folder is swapped for a link after the check.
TEST_F(WinLinks, AConfinedThreadNeverFollowsALinkOut) {
  ConfineTo confined(root_);
  EXPECT_FALSE(File::open(root_ / "j" / "keep.txt", File::Mode::read));
  EXPECT_FALSE(File::open(root_ / "j" / "new.txt", File::Mode::create_new));
  EXPECT_FALSE(metadata(root_ / "j" / "keep.txt"));
  EXPECT_FALSE(list_dir(root_ / "j"));
  EXPECT_FALSE(create_dirs(root_ / "j" / "sub"));
  EXPECT_FALSE(remove_file(root_ / "j" / "keep.txt"));
  EXPECT_FALSE(rename_replace(root_ / "models" / "m.gguf", root_ / "j" / "keep.txt"));
  EXPECT_EQ(read_file(outside_ / "keep.txt"), "outside");
  EXPECT_FALSE(fs::exists(outside_ / "new.txt"));
  EXPECT_FALSE(fs::exists(outside_ / "sub"));

  // Inside, links and all, everything works.
  auto in = File::open(root_ / "in" / "m.gguf", File::Mode::read);
  ASSERT_TRUE(in) << in.error().text;
  EXPECT_TRUE(list_dir(root_ / "in"));
}

// A link to a file that is not there yet: creating through it would write outside.
TEST_F(WinLinks, ALinkLeadingNowhereOutsideCreatesNothing) {
  write_file(outside_ / "new.txt", "");
  const fs::path link = root_ / "dangling";
  if (!make_link(outside_ / "new.txt", link, false)) {
    // Wine shows a Unix link to a file as the file itself: it goes while it can still be seen.
    testing::run_unix({L"/bin/rm", link}, [&] { return ::GetFileAttributesW(link.c_str()) == INVALID_FILE_ATTRIBUTES; });
    GTEST_SKIP() << "this system makes no links to files that it shows as links";
  }
  fs::remove(outside_ / "new.txt");
  EXPECT_EQ(run("fs_append", {{"path", "dangling"}, {"dataBase64", "QQ=="}}), kOutside);
  EXPECT_EQ(run("fs_write_text", {{"path", "dangling"}, {"text", "x"}}), kOutside);
  {
    ConfineTo confined(root_);
    EXPECT_FALSE(File::open(root_ / "dangling", File::Mode::append_create));
  }
  EXPECT_FALSE(fs::exists(outside_ / "new.txt"));
}

TEST_F(WinLinks, OutsideAConfinementLinksAreFollowedAsUsual) {
  auto f = File::open(root_ / "j" / "keep.txt", File::Mode::read);
  ASSERT_TRUE(f) << f.error().text;
  auto bytes = f->read_all();
  ASSERT_TRUE(bytes);
  EXPECT_EQ(std::string(bytes->begin(), bytes->end()), "outside");
}

TEST_F(WinLinks, ConfinePathJudgesALinkByWhereItLeads) {
  EXPECT_FALSE(sandbox::confine_path(root_, "j/keep.txt").ok());
  EXPECT_FALSE(sandbox::confine_path(root_, "j/deeper/new.txt").ok());
  auto inside = sandbox::confine_path(root_, "in/m.gguf");
  ASSERT_TRUE(inside.ok()) << inside.error().wire();
  EXPECT_EQ(*inside, root_ / "in" / "m.gguf");
}

}  // namespace
}  // namespace velmora::platform
