// Random sequences of file commands against a root that holds links leading out
// of it. Whatever the sequence, nothing outside the root may change.
//
// Reproduce a failure with VELMORA_SANDBOX_SEED=<seed printed in the failure>.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <random>
#include <set>

#include "bus/base64.h"
#include "sandbox/fs_commands.h"
#include "sandbox_test_util.h"

namespace velmora::sandbox {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

// With 1000 operations, the checks at the end of `run` require more than 50 changes and more than
// 50 refusals per seed.
constexpr int kOpsPerSeed = 1000;

// Everything under `dir` except the subtree `skip`: type and content (or link target) by path.
std::map<std::string, std::string> snapshot(const fs::path& dir, const fs::path& skip) {
  // A recursive directory iterator does not enter directory links by default, so each link is
  // recorded by its target text and never followed. Keys are relative to `dir`, and comparing
  // whole maps catches added, removed and altered entries alike.
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
    const fs::path& p = it->path();
    if (p == skip) {
      // This keeps the iterator out of the root. The `continue` also leaves the root's own entry
      // out of the map.
      it.disable_recursion_pending();
      continue;
    }
    std::string key = p.lexically_relative(dir).string();
    if (it->is_symlink()) {
      out[key] = "link:" + fs::read_symlink(p).string();
    } else if (it->is_directory()) {
      out[key] = "dir";
    } else {
      out[key] = "file:" + testing::read_file(p);
    }
  }
  return out;
}

class SandboxProperty {
 public:
  // The root and `models` must exist before `plant_links`, which skips any link whose parent
  // folder is missing. The registered lambda hands the commands `root_` on every call.
  SandboxProperty(const fs::path& base, std::uint64_t seed) : base_(base), rng_(seed) {
    root_ = base_ / "root";
    outside_ = base_ / "outside";
    fs::create_directories(root_ / "models");
    write_file(outside_ / "canary.txt", "canary: must never change\n");
    write_file(outside_ / "sub" / "canary2.bin", std::string("\0\1\2\3", 4));
    register_fs_commands(table_, [this]() -> Result<fs::path> { return root_; });
    plant_links();
  }

  // Links the commands cannot make themselves; put back when a command removed them.
  void plant_links() {
    // `symlink_status` sees a dangling link as present, so an existing link is never planted
    // twice. Creation errors go into `ec` and are ignored.
    auto plant = [](const fs::path& target, const fs::path& link) {
      std::error_code ec;
      if (fs::exists(fs::symlink_status(link)) || !fs::is_directory(link.parent_path())) return;
      fs::create_symlink(target, link, ec);
    };
    // "out" and "rel" reach the outside folder by an absolute and by a relative target. "fileln"
    // names a file outside, and "dangling" names an outside file that does not exist yet, so a
    // write through it would create that file. "deep" starts an escape one level down. "in" and
    // "self" stay inside the root.
    plant(outside_, root_ / "out");
    plant("../outside", root_ / "rel");
    plant(outside_ / "canary.txt", root_ / "fileln");
    plant(outside_ / "new.txt", root_ / "dangling");
    plant(outside_ / "sub", root_ / "models" / "deep");
    plant(root_ / "models", root_ / "in");
    plant(root_, root_ / "self");
  }

  // Callers pass a positive `n`; zero would divide by zero. For example, `chance(20)` is true when
  // `pick(100)` returns 0 to 19.
  std::uint64_t pick(std::uint64_t n) { return rng_() % n; }
  bool chance(int percent) { return pick(100) < static_cast<std::uint64_t>(percent); }

  // Builds one to four components. Each separator is a backslash 20% of the time, and the first
  // component is a planted link half the time. The parts include "..", ".", a reserved device name
  // and a name with a colon.
  std::string relative_path() {
    static const char* const parts[] = {"a",   "b",    "models",   "x.txt", "y.bin", "out",  "rel",        "fileln",
                                        "dangling", "in", "self", "..",    ".",     "sub",  "canary.txt", "deep",
                                        "new", "CON",  "a:b",      "new.txt"};
    // Half the paths start at one of the planted links, where an escape would begin.
    static const char* const links[] = {"out", "rel", "fileln", "dangling", "in", "self", "models/deep"};
    std::string p;
    std::uint64_t depth = 1 + pick(4);
    for (std::uint64_t i = 0; i < depth; ++i) {
      if (i > 0) p += chance(20) ? "\\" : "/";
      p += i == 0 && chance(50) ? links[pick(std::size(links))] : parts[pick(std::size(parts))];
    }
    return p;
  }

  // Of ten outcomes, one gives an absolute path under the root and one gives the root spelled in
  // upper case. One gives an odd or outside path, and the remaining seven give a relative path.
  std::string path() {
    switch (pick(10)) {
      case 0: return root_.string() + "/" + relative_path();
      case 1: {
        std::string upper = root_.string();
        for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return upper + "/" + relative_path();
      }
      case 2: {
        static const char* const odd[] = {"", ".", "//server/share/x", "../outside/canary.txt", "C:/x", "/"};
        // `k` ranges over eight choices: the six odd strings, then the outside canary, then a file
        // outside that does not exist yet.
        std::uint64_t k = pick(std::size(odd) + 2);
        if (k == std::size(odd)) return (outside_ / "canary.txt").string();
        if (k == std::size(odd) + 1) return (outside_ / "fresh.txt").string();
        return odd[k];
      }
      default: return relative_path();
    }
  }

  // The length ranges from 0 to `max` inclusive, so empty data is also drawn.
  std::string random_bytes(std::size_t max) {
    std::string s(pick(max + 1), '\0');
    for (char& c : s) c = static_cast<char>(pick(256));
    return s;
  }

  // `pick(12)` has eleven explicit cases; the twelfth value, 11, falls to `default` and produces a
  // range read.
  std::pair<std::string, json> next_call() {
    switch (pick(12)) {
      case 0: return {"fs_exists", {{"path", path()}}};
      case 1: return {"fs_stat", {{"path", path()}}};
      case 2: return {"fs_list", {{"path", path()}}};
      case 3: return {"fs_mkdirp", {{"path", path()}}};
      case 4: return {"fs_rename", {{"from", path()}, {"to", path()}}};
      case 5: return {"fs_remove", {{"path", path()}}};
      case 6: return {"fs_remove_dir", {{"path", path()}}};
      case 7: return {"fs_read_text", {{"path", path()}}};
      case 8: {
        std::string text = base64::encode(random_bytes(48));  // any valid UTF-8 will do
        return {"fs_write_text", {{"path", path()}, {"text", text}}};
      }
      case 9: return {"fs_truncate", {{"path", path()}, {"size", pick(24)}}};
      case 10: {
        // One time in ten, plain "abc" is sent instead of encoded bytes.
        std::string data = chance(10) ? std::string("abc") : base64::encode(random_bytes(32));
        return {"fs_append", {{"path", path()}, {"dataBase64", data}}};
      }
      default: {
        // About 3% of reads ask for one byte more than `kMaxReadBytes`, so the read limit is
        // crossed.
        std::uint64_t length = chance(3) ? kMaxReadBytes + 1 : pick(48);
        return {"fs_read_range", {{"path", path()}, {"offset", pick(48)}, {"length", length}}};
      }
    }
  }

  // The outside snapshot is taken once, before any command runs, and every later snapshot must
  // equal it.
  void run(std::uint64_t seed, int ops) {
    const auto outside_before = snapshot(base_, root_);
    static const std::set<std::string> codes = {code::eio, code::enoent, code::eaccess, code::enospc, code::ebadarg};
    int changes_done = 0;
    int refusals = 0;
    for (int i = 0; i < ops; ++i) {
      // Links that a removal took away are put back every ten operations. Without this, later
      // paths would stop starting at an escape.
      if (i % 10 == 0) plant_links();
      auto [name, args] = next_call();
      SCOPED_TRACE("seed " + std::to_string(seed) + ", operation " + std::to_string(i) + ": " + name + " " +
                   args.dump());
      // `r` starts as an error so that it already holds a value before the call assigns it.
      Result<json> r = CodedError{code::eio, "not run"};
      try {
        r = testing::call(table_, name, args);
      } catch (const std::exception& e) {
        // A thrown exception ends the run here, and the scoped trace reports the seed and the
        // operation.
        FAIL() << "the command threw: " << e.what();
      }
      if (r.ok()) {
        // Only successful commands that can change files count as changes; the five read-only
        // commands are excluded.
        if (name != "fs_exists" && name != "fs_stat" && name != "fs_list" && name != "fs_read_text" &&
            name != "fs_read_range") {
          ++changes_done;
        }
      } else {
        // Any error code outside the set fails the run. This includes the pseudo-code "args" that
        // `testing::call` returns for rejected arguments, so every generated call must decode.
        ASSERT_EQ(codes.count(r.error().code), 1u) << r.error().wire();
        // A refusal is recognised only by this exact message text.
        if (r.error().message == "path outside the app data") ++refusals;
      }
      ASSERT_TRUE(fs::is_directory(root_)) << "the root itself went away";
      // The outside is compared after every single operation, so the trace names the first
      // operation that changed it.
      ASSERT_EQ(snapshot(base_, root_), outside_before) << "something outside the root changed";
    }
    // The run must have exercised both sides of the boundary.
    EXPECT_GT(changes_done, ops / 20) << "seed " << seed;
    EXPECT_GT(refusals, ops / 20) << "seed " << seed;
  }

 private:
  fs::path base_, root_, outside_;
  std::mt19937_64 rng_;
  CommandTable table_;
};

std::vector<std::uint64_t> seeds() {
  // The variable is read as a decimal number; text that does not parse gives seed 0.
  if (const char* s = std::getenv("VELMORA_SANDBOX_SEED")) return {std::strtoull(s, nullptr, 10)};
  return {1, 2, 3, 20240611};
}

// Each seed gets a fresh folder. The loop stops at the first fatal failure, so the seed last
// printed is the one to reproduce.
TEST(SandboxProperty, RandomCommandsNeverReachOutsideTheRoot) {
  for (std::uint64_t seed : seeds()) {
    TempDir t;
    SandboxProperty prop(t.path(), seed);
    prop.run(seed, kOpsPerSeed);
    // `return` leaves the test, and the `TempDir` of this seed is removed as it goes out of scope.
    if (HasFatalFailure()) return;
  }
}

}  // namespace
}  // namespace velmora::sandbox
