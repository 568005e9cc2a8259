/*
 * Tests how the app's root folder is found. root_from_env is checked against a table of made-up
 * environments for both path styles. app_root is checked against the real environment over two
 * calls, and the subfolder list and path mapping are checked as well.
 */
#include "sandbox/app_root.h"

#include <gtest/gtest.h>

#include <map>

#include "platform/system.h"

namespace velmora::sandbox {
namespace {

// Builds a lookup from a fixed map, which the lambda owns after the move. A name missing from the
// map returns nullopt, which models an unset variable.
EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

struct RootCase {
  PathStyle style;
  std::map<std::string, std::string> env;
  std::optional<std::string> expected;
};

TEST(AppRoot, RootFromEnvironment) {
  using enum PathStyle;
  // Windows uses LOCALAPPDATA before USERPROFILE\AppData\Local, does not double a trailing
  // backslash, keeps UNC paths and ignores POSIX variables. POSIX uses LOCALAPPDATA, then
  // XDG_DATA_HOME, then HOME/.local/share, and skips relative values.
  const RootCase cases[] = {
      // Windows rules.
      {windows, {{"LOCALAPPDATA", R"(C:\Users\a\AppData\Local)"}}, R"(C:\Users\a\AppData\Local\Velmora)"},
      {windows, {{"USERPROFILE", R"(C:\Users\a)"}}, R"(C:\Users\a\AppData\Local\Velmora)"},
      {windows,
       {{"LOCALAPPDATA", R"(D:\Data)"}, {"USERPROFILE", R"(C:\Users\a)"}},
       R"(D:\Data\Velmora)"},
      {windows, {{"LOCALAPPDATA", R"(C:\Users\a\AppData\Local\)"}}, R"(C:\Users\a\AppData\Local\Velmora)"},
      {windows, {{"LOCALAPPDATA", R"(\\server\share\local)"}}, R"(\\server\share\local\Velmora)"},
      {windows, {}, std::nullopt},
      {windows, {{"HOME", "/home/u"}, {"XDG_DATA_HOME", "/x"}}, std::nullopt},
      // An empty or relative value counts as not set.
      {windows, {{"LOCALAPPDATA", ""}, {"USERPROFILE", R"(C:\Users\a)"}}, R"(C:\Users\a\AppData\Local\Velmora)"},
      {windows, {{"LOCALAPPDATA", "Local"}, {"USERPROFILE", "a"}}, std::nullopt},
      // Linux rules.
      {posix, {{"LOCALAPPDATA", "/tmp/t1"}, {"XDG_DATA_HOME", "/x"}, {"HOME", "/home/u"}}, "/tmp/t1/Velmora"},
      {posix, {{"XDG_DATA_HOME", "/home/u/data"}, {"HOME", "/home/u"}}, "/home/u/data/Velmora"},
      {posix, {{"HOME", "/home/u"}}, "/home/u/.local/share/Velmora"},
      {posix, {{"HOME", "/"}}, "/.local/share/Velmora"},
      {posix, {{"XDG_DATA_HOME", "relative/data"}, {"HOME", "/home/u"}}, "/home/u/.local/share/Velmora"},
      {posix, {{"USERPROFILE", "/home/u"}}, std::nullopt},
      {posix, {}, std::nullopt},
  };
  // The message names the style and prints the whole environment map, so a failing row can be
  // identified.
  for (const RootCase& c : cases) {
    EXPECT_EQ(root_from_env(c.style, env_of(c.env)), c.expected)
        << (c.style == windows ? "windows " : "posix ") << ::testing::PrintToString(c.env);
  }
}

TEST(AppRoot, ProcessRootFollowsTheEnvironmentAndStays) {
  // The expected value comes from the same rules applied to the real process environment in the
  // native style.
  auto expected = root_from_env(native_style, [](const char* n) { return platform::get_env(n); });
  auto first = app_root();
  auto second = app_root();
  // When the environment yields no root, app_root must fail with the fixed eio message. Otherwise
  // both calls must return the same path.
  if (expected) {
    ASSERT_TRUE(first.ok()) << first.error().wire();
    EXPECT_EQ(first->string(), *expected);
    ASSERT_TRUE(second.ok());
    EXPECT_EQ(*second, *first);
  } else {
    ASSERT_FALSE(first.ok());
    EXPECT_EQ(first.error().wire(), "eio: the local app data folder is not known");
  }
}

TEST(AppRoot, SubfolderPaths) {
  const std::filesystem::path root = "/data/Velmora";
  std::vector<std::string> keys;
  // The order of kAppSubdirs is checked as well as its contents.
  for (const AppSubdir& d : kAppSubdirs) keys.emplace_back(d.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"root", "models", "state", "attachments", "imports", "exports",
                                            "cache", "tmp", "webview"}));
  // "root" maps to the root itself, and an unknown key such as "secrets" gives nullopt.
  EXPECT_EQ(subdir_path(root, "root"), root);
  EXPECT_EQ(subdir_path(root, "models"), root / "models");
  EXPECT_EQ(subdir_path(root, "webview"), root / "webview");
  EXPECT_EQ(subdir_path(root, "secrets"), std::nullopt);
}

}  // namespace
}  // namespace velmora::sandbox
