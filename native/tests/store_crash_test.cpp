// Kills a writer process at random points of a stream of committed transactions,
// many times over one database: every transaction it reported committed must be
// there afterwards, the file must pass both integrity checks, and the writer must
// never have printed the key. The writer is started and killed through the
// platform's child processes (SIGKILL on Linux, TerminateProcess on Windows).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <random>
#include <string>
#include <thread>

#include "platform/process.h"
#include "platform/system.h"
#include "sandbox_test_util.h"
#include "store/database.h"

namespace velmora::store {
namespace {

namespace fs = std::filesystem;
using platform::ChildProcess;
using platform::ExitState;
using platform::PipeReader;
using testing::TempDir;

constexpr const char* kKey = "5f4dcc3b5aa765d61d8327deb882cf995f4dcc3b5aa765d61d8327deb882cf99";

// The writer beside the test program, with the system's executable suffix if any.
fs::path helper_path() {
  const fs::path dir = platform::executable_dir();
  const fs::path windows = dir / "velmora_store_helper.exe";
  return fs::exists(windows) ? windows : dir / "velmora_store_helper";
}

// Starts the helper writing ids first.. into ROOT/app.db.
std::unique_ptr<ChildProcess> start_writer(const fs::path& root, long first) {
  platform::SpawnSpec spec;
  spec.program = helper_path().string();
  spec.args = {"write", root.string(), "app.db", std::to_string(first), "100000"};
  spec.working_dir = platform::executable_dir();
  spec.env = platform::current_environment();
  spec.env.emplace_back("VELMORA_HELPER_KEY", kKey);
  auto child = platform::spawn_process(spec);
  return child ? std::move(*child) : nullptr;
}

// The child's output, line by line; false once the pipe has ended.
class LineReader {
 public:
  explicit LineReader(std::unique_ptr<PipeReader> pipe) : pipe_(std::move(pipe)) {}
  bool next(std::string& line) {
    for (;;) {
      if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
        line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return true;
      }
      char chunk[512];
      auto n = pipe_->read(chunk, sizeof chunk);
      if (!n || *n == 0) {
        line = std::move(buffer_);
        buffer_.clear();
        return !line.empty();
      }
      buffer_.append(chunk, *n);
    }
  }

 private:
  std::unique_ptr<PipeReader> pipe_;
  std::string buffer_;
};

std::string read_all(std::unique_ptr<PipeReader> pipe) {
  std::string out;
  char chunk[512];
  for (;;) {
    auto n = pipe->read(chunk, sizeof chunk);
    if (!n || *n == 0) return out;
    out.append(chunk, *n);
  }
}

std::optional<ExitState> wait_exit(ChildProcess& child) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < until) {
    auto state = child.try_wait();
    if (!state) return std::nullopt;
    if (*state) return *state;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return std::nullopt;
}

// The id of a "committed N" line, or -1.
long committed_id(const std::string& line) {
  long id = -1;
  return std::sscanf(line.c_str(), "committed %ld", &id) == 1 ? id : -1;
}

TEST(StoreCrash, KilledWritersNeverLoseCommittedTransactions) {
  TempDir t;
  const fs::path root = t.path() / "Velmora";
  fs::create_directories(root);
  ASSERT_TRUE(fs::exists(helper_path())) << "the helper is built with the tests";

  std::mt19937 rng(20261215);
  constexpr int kRounds = 40;
  long next = 1;
  std::string printed;  // everything the writers wrote to their error output
  for (int round = 0; round < kRounds; ++round) {
    auto child = start_writer(root, next);
    ASSERT_NE(child, nullptr);
    LineReader out(child->take_stdout());
    auto err = child->take_stderr();
    const long target = std::uniform_int_distribution<long>(1, 40)(rng);
    long last = next - 1;
    std::string line;
    while (last - next + 1 < target && out.next(line)) {
      if (long id = committed_id(line); id > 0) last = id;
    }
    // Somewhere inside the next transaction (or between two).
    std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 3000)(rng)));
    ASSERT_TRUE(child->kill().ok());
    const auto state = wait_exit(*child);
    while (out.next(line)) {
      if (long id = committed_id(line); id > 0) last = id;
    }
    const std::string errors = read_all(std::move(err));
    printed += errors;
    ASSERT_TRUE(state.has_value()) << "round " << round;
    // The helper's own ends are 0 (its count reached) and 2 (a failure).
    ASSERT_TRUE(state->code != 0 && state->code != 2) << "round " << round << ": the writer stopped by itself\n"
                                                      << errors;
    ASSERT_GE(last, next) << "round " << round << ": nothing committed\n" << errors;

    Database db([&]() -> Result<fs::path> { return root; });
    auto opened = db.open("app.db", kKey);
    ASSERT_TRUE(opened.ok()) << "round " << round << ": " << opened.error().wire();
    auto st = db.get("SELECT count(*) AS n, min(id) AS lo, max(id) AS hi, (SELECT last FROM tally) AS tally,"
                     " sum(length(payload) = 6000 + id % 97) AS whole FROM rows",
                     json::array());
    ASSERT_TRUE(st.ok()) << st.error().wire();
    const json& s = *st;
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

  EXPECT_EQ(printed, "");
  EXPECT_EQ(printed.find(kKey), std::string::npos);
}

}  // namespace
}  // namespace velmora::store
