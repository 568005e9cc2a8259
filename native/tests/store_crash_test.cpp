// Kills a writer process at random points of a stream of committed transactions,
// many times over one database: every transaction it reported committed must be
// there afterwards, the file must pass both integrity checks, and the writer must
// never have printed the key.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>

#include "platform/system.h"
#include "sandbox_test_util.h"
#include "store/database.h"

extern char** environ;

namespace velmora::store {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;

constexpr const char* kKey = "5f4dcc3b5aa765d61d8327deb882cf995f4dcc3b5aa765d61d8327deb882cf99";

struct Child {
  pid_t pid = -1;
  FILE* out = nullptr;  // its standard output
};

// Starts the helper writing ids first.. into ROOT/app.db; its errors go to `err_path`.
Child start_writer(const fs::path& root, long first, const fs::path& err_path) {
  const std::string helper = platform::executable_dir() + "/velmora_store_helper";
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) env_text.emplace_back(*e);
  env_text.push_back(std::string("VELMORA_HELPER_KEY=") + kKey);
  std::vector<char*> envp;
  for (auto& s : env_text) envp.push_back(s.data());
  envp.push_back(nullptr);
  const std::string root_s = root.string(), first_s = std::to_string(first);
  const char* argv[] = {helper.c_str(), "write", root_s.c_str(), "app.db", first_s.c_str(), "100000", nullptr};
  Child c;
  if (posix_spawn(&c.pid, helper.c_str(), &actions, nullptr, const_cast<char**>(argv), envp.data()) != 0) c.pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  c.out = ::fdopen(fds[0], "r");
  return c;
}

// The id of a "committed N" line, or -1.
long committed_id(const char* line) {
  long id = -1;
  return std::sscanf(line, "committed %ld", &id) == 1 ? id : -1;
}

TEST(StoreCrash, KilledWritersNeverLoseCommittedTransactions) {
  TempDir t;
  const fs::path root = t.path() / "Velmora";
  fs::create_directories(root);
  const fs::path err_path = t.path() / "writer-stderr.txt";
  ASSERT_TRUE(fs::exists(platform::executable_dir() + "/velmora_store_helper")) << "the helper is built with the tests";

  std::mt19937 rng(20261215);
  constexpr int kRounds = 40;
  long next = 1;
  for (int round = 0; round < kRounds; ++round) {
    Child c = start_writer(root, next, err_path);
    ASSERT_GT(c.pid, 0);
    ASSERT_NE(c.out, nullptr);
    const long target = std::uniform_int_distribution<long>(1, 40)(rng);
    long last = next - 1;
    char line[128];
    while (last - next + 1 < target && std::fgets(line, sizeof line, c.out) != nullptr) {
      if (long id = committed_id(line); id > 0) last = id;
    }
    // Somewhere inside the next transaction (or between two).
    ::usleep(static_cast<useconds_t>(std::uniform_int_distribution<int>(0, 3000)(rng)));
    ::kill(c.pid, SIGKILL);
    int status = 0;
    ::waitpid(c.pid, &status, 0);
    while (std::fgets(line, sizeof line, c.out) != nullptr) {
      if (long id = committed_id(line); id > 0) last = id;
    }
    std::fclose(c.out);
    ASSERT_TRUE(WIFSIGNALED(status)) << "round " << round << ": the writer stopped by itself, see " << err_path;
    ASSERT_GE(last, next) << "round " << round << ": nothing committed\n" << read_file(err_path);

    Database db([&]() -> Result<fs::path> { return root; });
    auto opened = db.open("app.db", kKey);
    ASSERT_TRUE(opened.ok()) << "round " << round << ": " << opened.error().wire();
    auto state = db.get("SELECT count(*) AS n, min(id) AS lo, max(id) AS hi, (SELECT last FROM tally) AS tally,"
                        " sum(length(payload) = 6000 + id % 97) AS whole FROM rows",
                        json::array());
    ASSERT_TRUE(state.ok()) << state.error().wire();
    const json& s = *state;
    const long hi = s["hi"].get<long>();
    // Everything reported is there, and at most the one in flight beyond it.
    EXPECT_TRUE(hi == last || hi == last + 1) << "round " << round << ": last reported " << last << ", " << s.dump();
    EXPECT_EQ(s["n"], hi) << s.dump();
    EXPECT_EQ(s["lo"], 1) << s.dump();
    EXPECT_EQ(s["tally"], hi) << s.dump();
    EXPECT_EQ(s["whole"], hi) << s.dump();
    auto integrity = db.get("PRAGMA integrity_check", json::array());
    ASSERT_TRUE(integrity.ok());
    EXPECT_EQ(integrity->dump(), R"({"integrity_check":"ok"})") << "round " << round;
    auto cipher = db.all("PRAGMA cipher_integrity_check", json::array());
    ASSERT_TRUE(cipher.ok());
    EXPECT_EQ(cipher->dump(), "[]") << "round " << round;
    ASSERT_TRUE(db.close().ok());
    if (::testing::Test::HasFailure()) break;
    next = hi + 1;
  }

  const std::string printed = read_file(err_path);
  EXPECT_EQ(printed, "");
  EXPECT_EQ(printed.find(kKey), std::string::npos);
}

}  // namespace
}  // namespace velmora::store
