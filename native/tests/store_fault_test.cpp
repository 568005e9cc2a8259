// Crypto failures at every point of a small workload: each failing call must end
// as a clean edb error, and the file must stay whole and consistent afterwards.
// The failing provider wraps the real operations and is registered in place of
// the host's table for the run, then the host's table is put back.
#include <gtest/gtest.h>

#include <atomic>

#include "sandbox_test_util.h"
#include "store/crypto_ops.h"
#include "store/crypto_registration.h"
#include "store/database.h"

namespace velmora::store {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

constexpr const char* kKey = "a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3b4b5b6b7b8b9babbbcbdbebfc0";

std::atomic<long> g_calls{0};
std::atomic<long> g_fail_at{0};  // 0: never

bool fails_now() { return ++g_calls == g_fail_at.load(); }

int f_random(void* b, int n) { return fails_now() ? 1 : host_crypto_table().random(b, n); }
int f_hmac(int a, const unsigned char* k, int kl, const unsigned char* i, int il, const unsigned char* i2, int i2l,
           unsigned char* o) {
  return fails_now() ? 1 : host_crypto_table().hmac(a, k, kl, i, il, i2, i2l, o);
}
int f_kdf(int a, const unsigned char* p, int pl, const unsigned char* s, int sl, int it, int kl, unsigned char* o) {
  return fails_now() ? 1 : host_crypto_table().kdf(a, p, pl, s, sl, it, kl, o);
}
int f_cipher(int m, const unsigned char* k, int kl, const unsigned char* iv, const unsigned char* i, int il,
             unsigned char* o) {
  return fails_now() ? 1 : host_crypto_table().cipher(m, k, kl, iv, i, il, o);
}

const velmora_crypto_table kFailing = {VELMORA_CRYPTO_TABLE_SIZE, f_random, f_hmac, f_kdf, f_cipher};

// The failing table while it lives; the host's own afterwards.
class FailingProvider {
 public:
  explicit FailingProvider(long fail_at) {
    ensure_crypto_registered();
    g_calls = 0;
    g_fail_at = fail_at;
    EXPECT_EQ(register_crypto_table(&kFailing), 0);
  }
  ~FailingProvider() { EXPECT_EQ(register_crypto_table(&host_crypto_table()), 0); }
  FailingProvider(const FailingProvider&) = delete;
  FailingProvider& operator=(const FailingProvider&) = delete;
  long calls() const { return g_calls.load(); }
};

class StoreFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    Database db(root_fn());
    ASSERT_TRUE(db.open("app.db", kKey).ok());
    ASSERT_TRUE(db.exec("CREATE TABLE t(id INTEGER PRIMARY KEY, v BLOB NOT NULL);"
                        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 20)"
                        " INSERT INTO t SELECT i, randomblob(300) FROM n;")
                    .ok());
    ASSERT_TRUE(db.close().ok());
    ASSERT_FALSE(fs::exists(t_.path() / "app.db-wal"));
    base_ = read_file(t_.path() / "app.db");
  }

  RootProvider root_fn() {
    return [p = t_.path()]() -> Result<fs::path> { return p; };
  }

  void restore() {
    fs::remove(t_.path() / "app.db-wal");
    fs::remove(t_.path() / "app.db-shm");
    write_file(t_.path() / "app.db", base_);
  }

  // Open, a transaction of three inserts (one over several pages), a read, an
  // update on its own, close. Every outcome must be a value or an edb error.
  // Returns how many steps failed.
  int workload(std::vector<std::string>& bad) {
    Database db(root_fn());
    int errors = 0;
    auto check = [&](const char* step, const Result<json>& r) {
      if (r.ok()) return;
      ++errors;
      if (std::string_view(r.error().code) != code::edb) bad.push_back(std::string(step) + ": " + r.error().wire());
    };
    check("open", db.open("app.db", kKey));
    check("begin", db.begin());
    check("insert", db.run("INSERT INTO t VALUES (?, randomblob(?))", json::array({21, 300})));
    check("insert", db.run("INSERT INTO t VALUES (?, randomblob(?))", json::array({22, 9000})));
    check("insert", db.run("INSERT INTO t VALUES (?, randomblob(?))", json::array({23, 300})));
    check("commit", db.commit());
    check("rollback", db.rollback());
    check("read", db.all("SELECT id, length(v) AS n FROM t ORDER BY id", json::array()));
    check("update", db.run("UPDATE t SET v = zeroblob(50) WHERE id <= 5", json::array()));
    check("close", db.close());
    return errors;
  }

  // With the real provider: the file opens, passes both integrity checks, and
  // holds one of the states the workload may have left.
  void verify(long n) {
    Database db(root_fn());
    auto opened = db.open("app.db", kKey);
    ASSERT_TRUE(opened.ok()) << "fail at " << n << ": " << opened.error().wire();
    auto integrity = db.get("PRAGMA integrity_check", json::array());
    ASSERT_TRUE(integrity.ok()) << n;
    EXPECT_EQ(integrity->dump(), R"({"integrity_check":"ok"})") << "fail at " << n;
    auto cipher = db.all("PRAGMA cipher_integrity_check", json::array());
    ASSERT_TRUE(cipher.ok()) << n;
    EXPECT_EQ(cipher->dump(), "[]") << "fail at " << n;
    auto state = db.get(
        "SELECT count(*) AS n, sum(id) AS ids, sum(length(v) = 50) AS updated FROM t", json::array());
    ASSERT_TRUE(state.ok()) << n;
    const json& s = *state;
    const bool committed = s["n"] == 23 && s["ids"] == 276;
    const bool not_committed = s["n"] == 20 && s["ids"] == 210;
    EXPECT_TRUE(committed || not_committed) << "fail at " << n << ": " << s.dump();
    EXPECT_TRUE(s["updated"] == 0 || s["updated"] == 5) << "fail at " << n << ": " << s.dump();
    ASSERT_TRUE(db.close().ok());
  }

  TempDir t_;
  std::string base_;
};

TEST_F(StoreFaults, EveryFailingCryptoCallIsACleanErrorAndNoCorruption) {
  long total = 0;
  {
    restore();
    std::vector<std::string> bad;
    FailingProvider never(0);
    EXPECT_EQ(workload(bad), 0);
    total = never.calls();
    EXPECT_TRUE(bad.empty());
  }
  ASSERT_GT(total, 20);
  RecordProperty("crypto_calls", std::to_string(total));
  verify(0);

  int failed_runs = 0;
  long runs_with_errors = 0;
  for (long n = 1; n <= total; ++n) {
    restore();
    std::vector<std::string> bad;
    {
      FailingProvider failing(n);
      if (workload(bad) > 0) ++runs_with_errors;
    }
    for (const std::string& b : bad) ADD_FAILURE() << "fail at " << n << ": " << b;
    verify(n);
    if (::testing::Test::HasFailure() && ++failed_runs > 3) break;  // keep the report short
  }
  // Every injected failure is noticed: none is silently absorbed as success.
  EXPECT_EQ(runs_with_errors, total) << total << " crypto calls in the workload";
}

}  // namespace
}  // namespace velmora::store
