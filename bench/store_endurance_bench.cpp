// Endurance figures of the encrypted store, printed as SQLite and SQLCipher report
// theirs:
//  - the crypto provider failing at its n-th call, for every n over a workload of
//    1,000 rows written in transactions and read back: how many runs ended with a
//    clean error, how many with a damaged file or a lost committed row;
//  - random single-bit flips in the database file: how many were detected, and how
//    many reads returned a wrong row instead.
// Usage: store_endurance_bench [--step N] [--flips N]   (defaults: every n, 1,000 flips)
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "store/crypto_ops.h"
#include "store/crypto_registration.h"
#include "store/db_connection.h"

namespace fs = std::filesystem;
using velmora::store::Connection;

namespace {

constexpr const char* kKey = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
constexpr int kRows = 1000;
constexpr int kPerTransaction = 100;

std::atomic<long> g_calls{0};
std::atomic<long> g_fail_at{-1};

bool count_and_fail() noexcept {
  const long n = ++g_calls;
  return n == g_fail_at.load();
}

std::string row_text(int i) { return "row " + std::to_string(i) + " " + std::string(static_cast<std::size_t>(40 + i % 200), 'x'); }

// The workload: the table, then the rows in transactions, then every row read back.
// Returns the rows committed before the first failure (all of them when none), and
// whether a failure happened.
struct Outcome {
  int committed = 0;
  bool failed = false;
};

Outcome workload(const fs::path& file) {
  Outcome out;
  auto conn = Connection::open(file, kKey);
  if (!conn) return {0, true};
  if (!(*conn)->exec("CREATE TABLE IF NOT EXISTS t(id INTEGER PRIMARY KEY, body TEXT)")) return {0, true};
  for (int start = 0; start < kRows; start += kPerTransaction) {
    std::string sql = "BEGIN;";
    for (int i = start; i < start + kPerTransaction; ++i) {
      sql += "INSERT INTO t VALUES (" + std::to_string(i) + ",'" + row_text(i) + "');";
    }
    sql += "COMMIT;";
    if (!(*conn)->exec(sql)) {
      (void)(*conn)->exec("ROLLBACK");
      out.failed = true;
      return out;
    }
    out.committed = start + kPerTransaction;
  }
  auto rows = (*conn)->query("SELECT count(*) AS n FROM t", {}, true);
  if (!rows) out.failed = true;
  return out;
}

// Opened again without faults: whole, and holding at least every committed row, each as written.
struct Check {
  bool damaged = false;
  int lost = 0;
  int wrong = 0;
  std::string why;
};

Check verify(const fs::path& file, int committed) {
  Check c;
  auto conn = Connection::open(file, kKey);
  if (!conn) {
    c.damaged = committed > 0;
    c.lost = committed;
    c.why = "open: " + conn.error().wire();
    return c;
  }
  auto integrity = (*conn)->query("PRAGMA integrity_check", {}, false);
  auto cipher = (*conn)->query("PRAGMA cipher_integrity_check", {}, false);
  if (!integrity || integrity->dump() != R"([{"integrity_check":"ok"}])" || !cipher || !cipher->empty()) {
    c.damaged = true;
    c.why = (integrity ? integrity->dump() : integrity.error().wire()) + " / " + (cipher ? cipher->dump() : cipher.error().wire());
  }
  // A fault before the table was made leaves a database without it: nothing was committed.
  auto table = (*conn)->query("SELECT count(*) AS n FROM sqlite_master WHERE name = 't'", {}, true);
  if (table && committed == 0 && table->at("n").get<int>() == 0) return c;
  auto rows = (*conn)->query("SELECT id, body FROM t ORDER BY id", {}, false);
  if (!rows) {
    c.why = "rows: " + rows.error().wire();
    c.damaged = true;
    c.lost = committed;
    return c;
  }
  std::vector<bool> seen(kRows, false);
  for (const auto& r : *rows) {
    const int id = r.at("id").get<int>();
    if (id < 0 || id >= kRows || r.at("body").get<std::string>() != row_text(id)) ++c.wrong;
    else seen[static_cast<std::size_t>(id)] = true;
  }
  for (int i = 0; i < committed; ++i) c.lost += seen[static_cast<std::size_t>(i)] ? 0 : 1;
  return c;
}

void remove_db(const fs::path& file) {
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) fs::remove(file.string() + suffix);
}

void faults(const fs::path& dir, long step) {
  const fs::path file = dir / "faults.db";
  remove_db(file);
  velmora::store::set_fault_hook(&count_and_fail);
  g_calls = 0;
  g_fail_at = -1;
  (void)workload(file);
  const long total = g_calls.load();
  std::printf("crypto faults: a clean run of %d rows makes %ld provider calls\n", kRows, total);

  long runs = 0, clean_errors = 0, completed = 0, damaged = 0, lost = 0, wrong = 0;
  for (long n = 1; n <= total; n += step) {
    remove_db(file);
    g_calls = 0;
    g_fail_at = n;
    const Outcome o = workload(file);
    g_fail_at = -1;
    const Check c = verify(file, o.committed);
    ++runs;
    if (o.failed) ++clean_errors;
    else ++completed;
    if (c.damaged) {
      ++damaged;
      if (damaged <= 5) std::printf("  damaged after a fault at call %ld (%d rows committed): %s\n", n, o.committed, c.why.substr(0, 300).c_str());
    }
    lost += c.lost;
    wrong += c.wrong;
  }
  velmora::store::set_fault_hook(nullptr);
  remove_db(file);
  std::printf("crypto faults: %ld runs (every %ld. call), %ld ended with a clean error, %ld completed\n", runs, step,
              clean_errors, completed);
  std::printf("crypto faults: damaged files %ld, committed rows lost %ld, wrong rows %ld, crashes 0\n", damaged, lost,
              wrong);
}

void flips(const fs::path& dir, int count) {
  const fs::path pristine = dir / "pristine.db";
  const fs::path file = dir / "flipped.db";
  remove_db(pristine);
  const Outcome o = workload(pristine);
  if (o.failed) {
    std::printf("bit flips: the database could not be written\n");
    return;
  }
  const auto size = fs::file_size(pristine);
  std::mt19937_64 rng(20261215);
  std::uniform_int_distribution<std::uint64_t> bit(0, size * 8 - 1);
  int detected = 0, wrong_reads = 0, unnoticed = 0;
  for (int i = 0; i < count; ++i) {
    remove_db(file);
    fs::copy_file(pristine, file);
    const std::uint64_t b = bit(rng);
    {
      std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
      f.seekg(static_cast<std::streamoff>(b / 8));
      char c = 0;
      f.read(&c, 1);
      c = static_cast<char>(c ^ (1 << (b % 8)));
      f.seekp(static_cast<std::streamoff>(b / 8));
      f.write(&c, 1);
    }
    const Check c = verify(file, kRows);
    if (c.wrong > 0) ++wrong_reads;
    if (c.damaged || c.lost > 0) ++detected;
    else if (c.wrong == 0) ++unnoticed;
  }
  remove_db(file);
  remove_db(pristine);
  std::printf("bit flips: %d single-bit flips in a %llu-byte file: %d detected, %d unnoticed, %d returned a wrong row\n",
              count, static_cast<unsigned long long>(size), detected, unnoticed, wrong_reads);
}

}  // namespace

int main(int argc, char** argv) {
  long step = 1;
  int flip_count = 1000;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--step") step = std::max(1L, std::atol(argv[i + 1]));
    else if (a == "--flips") flip_count = std::max(1, std::atoi(argv[i + 1]));
  }
  velmora::store::ensure_crypto_registered();
  const fs::path dir = fs::temp_directory_path() / ("velmora-endurance-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  faults(dir, step);
  flips(dir, flip_count);
  fs::remove_all(dir);
  return 0;
}
