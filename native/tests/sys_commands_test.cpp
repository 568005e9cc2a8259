// app_info, app_dirs, sys_process_memory and sys_free_bytes through the command
// table, against real folders and real child processes.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "app/app_commands.h"
#include "app/sys_free_bytes.h"
#include "app/sys_process_memory.h"
#include "sandbox_test_util.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using testing::call;
using testing::outcome;
using testing::TempDir;
using testing::write_file;

#ifndef _WIN32  // the shell and its tools
// Reads the command's whole standard output in chunks of up to 4096 bytes until fread returns 0. A
// failed popen gives an empty string, and the exit status from pclose is ignored.
std::string run(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  pclose(p);
  return out;
}
#endif

// Each test gets a fresh temporary folder whose Velmora subfolder is the app root, and its own
// command table built against that root. Engine ids are read from engines_ whenever a command asks
// for them.
class SysCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = t_.path() / "Velmora";
    fs::create_directories(root_);
    AppCommandOptions options;
    options.engine_dir = t_.path() / "engine";
    // Captures this and returns engines_ by value at call time, so a test can change engines_
    // between commands and the next command sees the new ids.
    options.engine_pids = [this] { return engines_; };
    register_app_commands(table_, [this]() -> Result<fs::path> { return root_; }, options);
  }
  Result<json> run_cmd(std::string_view name, const json& args = json::object()) {
    return call(table_, name, args);
  }

  TempDir t_;
  fs::path root_;
  CommandTable table_;
  std::vector<ProcessId> engines_;
};

TEST_F(SysCommands, AppInfoReportsTheEngineBuildWhenPresent) {
#ifdef _WIN32
  EXPECT_EQ(outcome(run_cmd("app_info")), R"j({"arch":"x86_64","keyStore":"Windows Credential Manager","platform":"windows","version":"1.0.0"})j");
#else
  EXPECT_EQ(outcome(run_cmd("app_info")), R"j({"arch":"x86_64","keyStore":"the system keyring (Secret Service)","platform":"linux","version":"1.0.0"})j");
#endif
  // The build file's first line becomes the description, and "Build: own" on a later line adds
  // "(own build)". Before this write the file is absent, and the expected object above has no
  // engine key.
  write_file(t_.path() / "engine" / "BUILD_INFO.txt", "llama.cpp b6500\n\n\nBuild: own\n");
  EXPECT_EQ(run_cmd("app_info")->at("engine"), "llama.cpp b6500 (own build)");
}

// The second pass checks that folders which already exist are accepted and reported with the same
// paths, not treated as creation errors.
TEST_F(SysCommands, AppDirsTwiceLeavesEveryFolder) {
  for (int i = 0; i < 2; ++i) {
    auto dirs = run_cmd("app_dirs");
    ASSERT_TRUE(dirs) << outcome(dirs);
    EXPECT_EQ(dirs->at("root"), root_.string());
    for (const char* name : {"models", "state", "attachments", "imports", "exports", "cache", "tmp", "webview"}) {
      EXPECT_EQ(dirs->at(name), (root_ / name).string());
      EXPECT_TRUE(fs::is_directory(root_ / name)) << name;
    }
  }
}

TEST_F(SysCommands, AppDirsReportsAFolderItCannotCreate) {
  // A plain file stands where the state folder must go, so creating that folder fails. Only the
  // state path is named in the error.
  write_file(root_ / "state", "a file where a folder belongs");
#ifdef _WIN32
  // The system's own words for "already exists".
  const std::string got = outcome(run_cmd("app_dirs"));
  EXPECT_TRUE(got.starts_with("eio: cannot create " + (root_ / "state").string() + ": ")) << got;
#else
  EXPECT_EQ(outcome(run_cmd("app_dirs")), "eio: cannot create " + (root_ / "state").string() + ": File exists");
#endif
}

#ifndef _WIN32  // df
TEST_F(SysCommands, FreeBytesWalksUpToAnExistingFolder) {
  fs::create_directories(root_ / "imports");
  write_file(root_ / "imports" / "a.txt", "x");
  // What df reports for the same volume; other programs write meanwhile, so allow a margin.
  const double df = std::stod(run("df -B1 --output=avail " + root_.string() + " | tail -1"));
  // These paths are a file not yet written, an existing file, a folder, and a chain of missing
  // folders. Each must resolve to a folder on the same volume as the root.
  for (const char* path : {"imports/not-yet.bin", "imports/a.txt", "imports", "missing/deeper/x"}) {
    auto free = run_cmd("sys_free_bytes", {{"path", path}});
    ASSERT_TRUE(free) << path << ": " << outcome(free);
    EXPECT_NEAR(free->get<double>(), df, 64.0 * 1024 * 1024) << path;
  }
  // A relative escape and an absolute path are both refused before any disk query.
  EXPECT_EQ(outcome(run_cmd("sys_free_bytes", {{"path", "../outside"}})), "eaccess: path outside the app data");
  EXPECT_EQ(outcome(run_cmd("sys_free_bytes", {{"path", "/etc"}})), "eaccess: path outside the app data");
}
#endif

TEST(SysFreeBytes, FindsTheNearestFolder) {
  TempDir t;
  write_file(t.path() / "f.txt", "x");
  // A file resolves to its folder. A path below a file, or below missing folders, climbs to the
  // first existing folder. A relative path with no existing part gives enoent.
  EXPECT_EQ(*nearest_existing_folder(t.path() / "f.txt"), t.path());
  EXPECT_EQ(*nearest_existing_folder(t.path() / "f.txt" / "below"), t.path());
  EXPECT_EQ(*nearest_existing_folder(t.path() / "a" / "b" / "c"), t.path());
  EXPECT_EQ(*nearest_existing_folder(t.path()), t.path());
  EXPECT_EQ(nearest_existing_folder("relative/nothing").error().wire(), "enoent: no existing folder for this path");
}

TEST(SysProcessTree, FindsEveryDescendantOnce) {
  // 1 -> 10 -> 11 -> 12, 10 -> 13; 20 is elsewhere; 30 <-> 31 loop below 11.
  const std::vector<std::pair<ProcessId, ProcessId>> table = {
      {10, 1}, {11, 10}, {12, 11}, {13, 10}, {20, 2}, {30, 11}, {31, 30}, {30, 31}, {1, 1}};
  auto below = descendants(1, table);
  std::sort(below.begin(), below.end());
  EXPECT_EQ(below, (std::vector<ProcessId>{10, 11, 12, 13, 30, 31}));
  EXPECT_EQ(descendants(12, table), std::vector<ProcessId>{});
}

TEST(SysProcessTree, PeakNeverDecreasesUnderConcurrentRaises) {
  ProcessTreePeak peak;
  // raise returns the peak after the call, so raising to 40 after 100 still gives 100.
  EXPECT_EQ(peak.value(), 0u);
  EXPECT_EQ(peak.raise(100), 100u);
  EXPECT_EQ(peak.raise(40), 100u);
  std::vector<std::thread> threads;
  for (std::uint64_t t = 0; t < 4; ++t) {
    threads.emplace_back([&peak, t] {
      // Each thread raises disjoint values v*4+t, so the largest value any thread offers is
      // 19999*4+3 = 79999, and the final peak must be exactly that.
      for (std::uint64_t v = 0; v < 20000; ++v) peak.raise(v * 4 + t);
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(peak.value(), 19999u * 4 + 3);
}

#ifndef _WIN32  // child processes through the shell
TEST_F(SysCommands, ProcessMemoryCountsChildrenAndEnginesAndKeepsThePeak) {
  auto first = run_cmd("sys_process_memory");
  ASSERT_TRUE(first) << outcome(first);
  const auto own = platform::process_memory(platform::current_process_id());
  ASSERT_TRUE(own);
  EXPECT_GT(first->at("rssBytes").get<std::uint64_t>(), 0u);
  EXPECT_GE(first->at("peakRssBytes").get<std::uint64_t>(), first->at("rssBytes").get<std::uint64_t>());

  // A child of ours: the shell prints its id, then becomes `sleep`.
  FILE* child = popen("echo $$; exec sleep 30", "r");
  ASSERT_NE(child, nullptr);
  char line[32] = {};
  ASSERT_NE(std::fgets(line, sizeof line, child), nullptr);
  // exec replaces the shell with sleep under the same id, so the id printed by echo is the
  // sleeping child's.
  const auto pid = static_cast<ProcessId>(std::stoul(line));
  auto below = descendants(platform::current_process_id(), platform::process_parents());
  EXPECT_NE(std::find(below.begin(), below.end(), pid), below.end());
  // With no engine list only the tree below this process counts, so there are at least this
  // process and the child.
  const std::size_t with_child = measure_process_tree(nullptr).processes;
  EXPECT_GE(with_child, 2u);
  // An engine that is not our child counts too, once; a gone one is left out.
  FILE* other = popen("setsid sh -c 'echo $$; exec sleep 30' &", "r");
  ASSERT_NE(other, nullptr);
  char other_line[32] = {};
  ASSERT_NE(std::fgets(other_line, sizeof other_line, other), nullptr);
  // Only the id line is needed from this pipe. The setsid process is expected to live outside this
  // process's tree, so it can count only as an engine.
  pclose(other);
  // The list holds the outside process, the child that is already counted, and an id expected to
  // have no live process. The count must grow by exactly one, so the duplicate and the dead id add
  // nothing.
  engines_ = {static_cast<ProcessId>(std::stoul(other_line)), pid, 0x7FFFFFF0u};
  EXPECT_EQ(measure_process_tree([this] { return engines_; }).processes, with_child + 1);
  auto second = run_cmd("sys_process_memory");
  ASSERT_TRUE(second);
  EXPECT_GE(second->at("peakRssBytes").get<std::uint64_t>(), first->at("peakRssBytes").get<std::uint64_t>());

  // Both sleeps are killed by id. pclose then waits for the killed child.
  std::system(("kill " + std::to_string(pid) + " " + std::string(other_line)).c_str());
  pclose(child);
  engines_.clear();
  // The engine and the child are gone; the peak stays.
  auto third = run_cmd("sys_process_memory");
  ASSERT_TRUE(third);
  EXPECT_GE(third->at("peakRssBytes").get<std::uint64_t>(), second->at("peakRssBytes").get<std::uint64_t>());
}
#endif

}  // namespace
}  // namespace velmora
