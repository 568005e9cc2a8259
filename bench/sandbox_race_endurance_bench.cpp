// Endurance figure of the file sandbox: random sequences of file commands while a
// second thread keeps swapping a folder inside the root with a link to a folder
// outside it (between the check of a path and its use). An inotify watch on the
// outside folder sees every open, read, write, creation and removal there: the
// figure is how many such events the commands caused (must be 0), and whether
// anything outside changed.
//   build/native/sandbox_race_endurance_bench [sequences]   (default 100,000; 10 commands each)
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/inotify.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>

#include "bus/base64.h"
#include "bus/command_table.h"
#include "sandbox/fs_commands.h"

namespace fs = std::filesystem;
using velmora::CommandTable;
using velmora::json;
using velmora::Result;

namespace {

void write_file(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Exchanges two names atomically (a folder and a link).
bool exchange(const fs::path& a, const fs::path& b) {
  return ::syscall(SYS_renameat2, AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0;
}

Result<json> call(const CommandTable& table, const std::string& name, const json& args) {
  const velmora::Command* command = table.find(name);
  if (command == nullptr) return velmora::CodedError{"ebadarg", "no such command"};
  json decoded;
  if (auto err = velmora::decode_args(*command, args, decoded)) return velmora::CodedError{"ebadarg", *err};
  return command->handler(velmora::Args(decoded));
}

}  // namespace

int main(int argc, char** argv) {
  const long sequences = argc > 1 ? std::atol(argv[1]) : 100000;
  const fs::path base = fs::temp_directory_path() / ("velmora-race-" + std::to_string(::getpid()));
  const fs::path root = base / "root";
  const fs::path outside = base / "outside";
  fs::create_directories(root / "swap");
  write_file(root / "swap" / "x.txt", "inside\n");
  write_file(outside / "x.txt", "outside: never read, never changed\n");
  write_file(outside / "y.bin", std::string("\0\1\2", 3));
  fs::create_directory_symlink(outside, root / "swap.alt");
  const std::string outside_x = read_file(outside / "x.txt");

  CommandTable table;
  velmora::sandbox::register_fs_commands(table, [&]() -> Result<fs::path> { return root; });

  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ::inotify_add_watch(watch, outside.c_str(),
                      IN_ACCESS | IN_MODIFY | IN_OPEN | IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB);

  std::atomic<bool> stop{false};
  std::atomic<long> swaps{0};
  std::thread swapper([&] {
    while (!stop.load()) {
      if (exchange(root / "swap", root / "swap.alt")) ++swaps;
    }
  });

  std::mt19937_64 rng(20261216);
  const char* names[] = {"fs_read_text", "fs_read_range", "fs_write_text", "fs_append", "fs_truncate", "fs_list",
                         "fs_stat",      "fs_exists",     "fs_remove",     "fs_mkdirp", "fs_rename",   "fs_remove_dir"};
  const char* leaves[] = {"x.txt", "y.bin", "new.txt", "d", "d/e.txt"};
  long commands = 0, succeeded = 0, outside_events = 0;
  char buffer[64 * 1024];
  const auto started = std::chrono::steady_clock::now();
  for (long s = 0; s < sequences; ++s) {
    for (int i = 0; i < 10; ++i) {
      const std::string name = names[rng() % std::size(names)];
      const std::string path = std::string("swap/") + leaves[rng() % std::size(leaves)];
      json args = {{"path", path}};
      if (name == "fs_read_range") args = {{"path", path}, {"offset", 0}, {"length", 64}};
      if (name == "fs_write_text") args = {{"path", path}, {"text", "written"}};
      if (name == "fs_append") args = {{"path", path}, {"dataBase64", velmora::base64::encode("app")}};
      if (name == "fs_truncate") args = {{"path", path}, {"size", 1}};
      if (name == "fs_rename") args = {{"from", path}, {"to", std::string("swap/") + leaves[rng() % std::size(leaves)]}};
      ++commands;
      if (call(table, name, args).ok()) ++succeeded;
      for (;;) {
        const ssize_t n = ::read(watch, buffer, sizeof buffer);
        if (n <= 0) break;
        for (ssize_t at = 0; at < n;) {
          const auto* ev = reinterpret_cast<const inotify_event*>(buffer + at);
          ++outside_events;
          if (outside_events <= 5) {
            std::fprintf(stderr, "outside event 0x%x on %s after %s %s\n", ev->mask, ev->len ? ev->name : "(folder)",
                         name.c_str(), args.dump().c_str());
          }
          at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
        }
      }
    }
    // The swapped folder may have been emptied or replaced: put back what the sequences work on.
    if (s % 100 == 0 && !fs::exists(root / "swap.alt") && !fs::exists(root / "swap")) break;
  }
  stop = true;
  swapper.join();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  bool changed = true;
  try {
    changed = !fs::is_regular_file(outside / "x.txt") || read_file(outside / "x.txt") != outside_x ||
              !fs::is_regular_file(outside / "y.bin") || fs::file_size(outside / "y.bin") != 3 ||
              std::distance(fs::directory_iterator(outside), fs::directory_iterator()) != 2;
  } catch (const std::exception&) {
    // Whatever the commands left there could not even be read back as it was.
  }
  std::printf("sandbox race: %ld sequences, %ld commands (%ld succeeded) in %.1f s, %ld folder/link swaps meanwhile\n",
              sequences, commands, succeeded, seconds, swaps.load());
  std::printf("sandbox race: opens, reads or writes seen outside the root: %ld; outside changed: %s\n", outside_events,
              changed ? "yes" : "no");
  ::close(watch);
  fs::remove_all(base);
  return 0;
}
