// The nine database commands against real SQLCipher files under a private app
// data root, through the command table as the bus runs them.
#include "store/db_commands.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "sandbox_test_util.h"
#include "store/crypto_ops.h"
#include "store/crypto_registration.h"
#include "store/database.h"

namespace velmora::store {
namespace {

namespace fs = std::filesystem;
using testing::outcome;
using testing::read_file;
using testing::TempDir;

// The second half uses upper-case hex digits, so lower-casing this key later gives a different
// string for the same key bytes.
constexpr const char* kKey = "00112233445566778899aabbccddeeff00112233445566778899AABBCCDDEEFF";
constexpr const char* kOtherKey = "ffeeddccbbaa99887766554433221100ffeeddccbbaa99887766554433221100";
// Expected outcome strings are the wire form of an error, "code: message".
constexpr const char* kNoDb = "edb: no database is open";
constexpr const char* kWrongKey = "edb: file is not a database or the key is wrong";

// Each test gets a fresh temporary folder with an empty "Velmora" app data root, and a command
// table holding only the database commands.
class DbCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = t_.path() / "Velmora";
    fs::create_directories(root_);
    // The root callback reads `root_` when a command runs, so it always sees this fixture's
    // folder.
    register_db_commands(table_, [this]() -> Result<fs::path> { return root_; });
  }

  // Success renders as the result's JSON text (for example "null" or "{\"changes\":1}"); failure
  // renders as "code: message".
  std::string run(std::string_view name, const json& args = json::object()) {
    return outcome(testing::call(table_, name, args));
  }
  std::string open(std::string_view name = "app.db", std::string_view key = kKey) {
    return run("db_open", {{"name", name}, {"keyHex", key}});
  }
  std::string exec(std::string_view sql) { return run("db_exec", {{"sql", sql}}); }
  std::string db_run(std::string_view sql, const json& params = json::array()) {
    return run("db_run", {{"sql", sql}, {"params", params}});
  }
  std::string all(std::string_view sql, const json& params = json::array()) {
    return run("db_all", {{"sql", sql}, {"params", params}});
  }
  std::string get(std::string_view sql, const json& params = json::array()) {
    return run("db_get", {{"sql", sql}, {"params", params}});
  }

  // Lists every path under the temp folder, sorted because directory iteration order is
  // unspecified, so two snapshots compare equal only if nothing was created or removed.
  std::vector<std::string> tree() const {
    std::vector<std::string> out;
    for (auto& e : fs::recursive_directory_iterator(t_.path())) out.push_back(e.path().lexically_relative(t_.path()).string());
    std::sort(out.begin(), out.end());
    return out;
  }

  TempDir t_;
  fs::path root_;
  CommandTable table_;
};

TEST_F(DbCommands, RegistersTheNineCommandsAsBackground) {
  const char* names[] = {"db_open", "db_close", "db_exec", "db_run", "db_all",
                         "db_get",  "db_begin", "db_commit", "db_rollback"};
  for (const char* n : names) {
    const Command* c = table_.find(n);
    ASSERT_NE(c, nullptr) << n;
    EXPECT_EQ(c->runs, Runs::background) << n;
  }
  // The table count must equal the nine names, so no extra command can be registered unnoticed.
  EXPECT_EQ(table_.names().size(), std::size(names));
}

TEST_F(DbCommands, OpenRefusalsComeBeforeAnySideEffect) {
  // Created before the snapshot so that the "is a folder" case has a real folder to refuse.
  fs::create_directories(root_ / "folder.db");
  const std::string k63(63, 'a'), k65(65, 'a'), nonhex = std::string(63, 'a') + "g";
  const struct {
    std::string name, key, expected;
  } cases[] = {
      // The key is checked before the name, even when the name is bad too.
      {"../outside/x.db", k63, "edb: the key must be 64 hex characters"},
      {"app.db", k65, "edb: the key must be 64 hex characters"},
      {"app.db", nonhex, "edb: the key must be 64 hex characters"},
      {"app.db", "", "edb: the key must be 64 hex characters"},
      {"../outside/x.db", kKey, "eaccess: path outside the app data"},
      {"/etc/x.db", kKey, "eaccess: path outside the app data"},
      {"folder.db", kKey, "edb: the database path is a folder"},
      {".", kKey, "edb: the database path is a folder"},
      {"", kKey, "eaccess: path outside the app data"},
  };
  // Taken after `folder.db` exists; any parent folder or file that a refused open created would
  // change the tree.
  const auto before = tree();
  for (const auto& c : cases) {
    EXPECT_EQ(open(c.name, c.key), c.expected) << c.name << " / " << c.key;
    // After each refusal, no connection may remain from this or an earlier case.
    EXPECT_EQ(exec("SELECT 1"), kNoDb);
  }
  EXPECT_EQ(tree(), before);
}

TEST_F(DbCommands, EveryCommandButOpenAndCloseNeedsAConnection) {
  const std::pair<const char*, json> calls[] = {
      {"db_exec", {{"sql", "SELECT 1"}}},
      {"db_run", {{"sql", "SELECT 1"}, {"params", json::array()}}},
      {"db_all", {{"sql", "SELECT 1"}, {"params", json::array()}}},
      {"db_get", {{"sql", "SELECT 1"}, {"params", json::array()}}},
      {"db_begin", json::object()},
      {"db_commit", json::object()},
      {"db_rollback", json::object()},
  };
  for (const auto& [name, args] : calls) EXPECT_EQ(run(name, args), kNoDb) << name;
  // Closing with nothing open succeeds, so repeated closes are harmless.
  EXPECT_EQ(run("db_close"), "null");
  ASSERT_EQ(open(), "null");
  ASSERT_EQ(run("db_close"), "null");
  // After close, every command is refused again exactly as before the first open.
  for (const auto& [name, args] : calls) EXPECT_EQ(run(name, args), kNoDb) << name;
}

TEST_F(DbCommands, OpenCreatesMissingParentFoldersAndAppliesTheSettings) {
  // The two missing parent folders are created under the root before the file is made.
  ASSERT_EQ(open("state/deep/app.db"), "null");
  EXPECT_TRUE(fs::is_regular_file(root_ / "state/deep/app.db"));
  EXPECT_EQ(get("PRAGMA journal_mode"), R"({"journal_mode":"wal"})");
  EXPECT_EQ(get("PRAGMA foreign_keys"), R"({"foreign_keys":1})");
  EXPECT_EQ(get("PRAGMA secure_delete"), R"({"secure_delete":1})");
  EXPECT_EQ(get("PRAGMA cipher_memory_security"), R"({"cipher_memory_security":"1"})");
  EXPECT_EQ(get("PRAGMA cipher_provider"), R"({"cipher_provider":"velmora-host"})");
  EXPECT_EQ(get("PRAGMA busy_timeout"), R"({"timeout":5000})");
}

TEST_F(DbCommands, WrongKeyLeavesNoConnectionOpen) {
  ASSERT_EQ(open(), "null");
  ASSERT_EQ(exec("CREATE TABLE t(x); INSERT INTO t VALUES (42);"), "null");
  ASSERT_EQ(run("db_close"), "null");

  EXPECT_EQ(open("app.db", kOtherKey), kWrongKey);
  EXPECT_EQ(exec("SELECT 1"), kNoDb);

  // Also when another database was open: it is closed first, and none is left.
  ASSERT_EQ(open("other.db"), "null");
  // The failing open must still drop other.db, so the next query finds no connection.
  EXPECT_EQ(open("app.db", kOtherKey), kWrongKey);
  EXPECT_EQ(get("SELECT 1 AS x"), kNoDb);

  // The right key (hex digits in either case) opens it again.
  std::string lower = kKey;
  // Lower-casing only changes the upper-case half of kKey, so this shows hex digits are read
  // case-insensitively.
  std::transform(lower.begin(), lower.end(), lower.begin(), [](char c) { return static_cast<char>(std::tolower(c)); });
  ASSERT_EQ(open("app.db", lower), "null");
  EXPECT_EQ(all("SELECT x FROM t"), R"([{"x":42}])");
}

TEST_F(DbCommands, AFileThatIsNotADatabaseIsReportedAsSuch) {
  // Plain filler bytes, not a database: the open reports the same message as a wrong key, so the
  // two cases cannot be told apart.
  testing::write_file(root_ / "notes.db", std::string(8192, 'x'));
  EXPECT_EQ(open("notes.db"), kWrongKey);
  EXPECT_EQ(exec("SELECT 1"), kNoDb);
}

TEST_F(DbCommands, TheFileIsEncryptedAndHoldsNoKey) {
  ASSERT_EQ(open(), "null");
  ASSERT_EQ(exec("CREATE TABLE t(secret TEXT); INSERT INTO t VALUES ('the plain words');"), "null");
  // While open, the log and index files exist beside it: none may hold the key.
  std::string key_bytes;
  // Turns the 64 hex characters into 32 raw bytes, two digits at a time ("ff" becomes byte 0xFF),
  // so the raw key can be searched for as well as its text forms.
  for (std::size_t i = 0; i < 64; i += 2) key_bytes.push_back(static_cast<char>(std::stoi(std::string(kKey).substr(i, 2), nullptr, 16)));
  std::string lower = kKey;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](char c) { return static_cast<char>(std::tolower(c)); });
  auto check_files = [&] {
    for (const char* f : {"app.db", "app.db-wal", "app.db-shm"}) {
      if (!fs::exists(root_ / f)) continue;
      const std::string bytes = read_file(root_ / f);
      EXPECT_EQ(bytes.find(key_bytes), std::string::npos) << f;
      EXPECT_EQ(bytes.find(kKey), std::string::npos) << f;
      EXPECT_EQ(bytes.find(lower), std::string::npos) << f;
      EXPECT_EQ(bytes.find("the plain words"), std::string::npos) << f;
    }
  };
  // Checked while open, when the WAL and shared-memory files exist, and again after close, when
  // the log has been folded in.
  check_files();
  ASSERT_EQ(run("db_close"), "null");
  check_files();

  const std::string file = read_file(root_ / "app.db");
  ASSERT_GE(file.size(), 4096u);
  // The file must not start with SQLite's plain-text header, which would mean page 1 was stored
  // unencrypted.
  EXPECT_NE(file.substr(0, 16), std::string("SQLite format 3\0", 16));

  // Plain SQLite (no key) cannot read it.
  ensure_crypto_registered();
  sqlite3* db = nullptr;
  const std::u8string name = (root_ / "app.db").u8string();
  // SQLite opens lazily, so opening without a key succeeds; the failure comes on the first read.
  ASSERT_EQ(sqlite3_open_v2(reinterpret_cast<const char*>(name.c_str()), &db, SQLITE_OPEN_READONLY, nullptr),
            SQLITE_OK);
  // Reading the schema without a key must give SQLITE_NOTADB, because the encrypted header is
  // unreadable.
  EXPECT_EQ(sqlite3_exec(db, "SELECT count(*) FROM sqlite_master", nullptr, nullptr, nullptr), SQLITE_NOTADB);
  sqlite3_close(db);

  ASSERT_EQ(open(), "null");
  EXPECT_EQ(get("SELECT secret FROM t"), R"({"secret":"the plain words"})");
}

TEST_F(DbCommands, ParametersBindByTheirJsonType) {
  ASSERT_EQ(open(), "null");
  const struct {
    const char* param;
    const char* expected;
  } cases[] = {
      {"null", R"({"t":"null","v":null})"},
      {"42", R"({"t":"integer","v":42})"},
      {"-9223372036854775808", R"({"t":"integer","v":-9223372036854775808})"},
      {"9223372036854775807", R"({"t":"integer","v":9223372036854775807})"},
      // Above the signed range: the nearest double.
      {"9223372036854775808", R"({"t":"real","v":9.223372036854776e+18})"},
      {"18446744073709551615", R"({"t":"real","v":1.8446744073709552e+19})"},
      {"1.5", R"({"t":"real","v":1.5})"},
      {"1e3", R"({"t":"real","v":1000.0})"},
      {"-0.25", R"({"t":"real","v":-0.25})"},
      {R"("text")", R"({"t":"text","v":"text"})"},
      {R"("")", R"({"t":"text","v":""})"},
      {R"("ünï ☃ 😀")", R"({"t":"text","v":"ünï ☃ 😀"})"},
      {R"({"blob":"AAE="})", R"({"t":"blob","v":{"blob":"AAE="}})"},
      {R"({"blob":""})", R"({"t":"blob","v":{"blob":""}})"},
  };
  for (const auto& c : cases) {
    // Each case is wrapped as a one-element parameter array and bound to ?1, which is used for
    // both the type and the value.
    const json params = json::parse(std::string("[") + c.param + "]");
    EXPECT_EQ(get("SELECT typeof(?1) AS t, ?1 AS v", params), c.expected) << c.param;
  }
}

// Each bad parameter list is tried through db_run, db_all and db_get, and the final row count of 0
// shows that none of them inserted anything.
TEST_F(DbCommands, UnsupportedParametersAreRefusedBeforeTheDatabaseIsTouched) {
  ASSERT_EQ(open(), "null");
  ASSERT_EQ(exec("CREATE TABLE t(x)"), "null");
  const struct {
    const char* params;
    const char* expected;
  } cases[] = {
      {"[true]", "ebadarg: invalid args: unsupported parameter"},
      {"[false]", "ebadarg: invalid args: unsupported parameter"},
      {"[[1]]", "ebadarg: invalid args: unsupported parameter"},
      {"[{}]", "ebadarg: invalid args: unsupported parameter"},
      {R"([{"blob":"AAE=","x":1}])", "ebadarg: invalid args: unsupported parameter"},
      {R"([{"blob":5}])", "ebadarg: invalid args: unsupported parameter"},
      {R"([{"bytes":"AAE="}])", "ebadarg: invalid args: unsupported parameter"},
      {R"([{"blob":"AAE"}])", "ebadarg: invalid args: blob is not valid base64"},
      {R"([{"blob":"A=AA"}])", "ebadarg: invalid args: blob is not valid base64"},
      // The first refused element decides.
      {R"([true, {"blob":"!"}])", "ebadarg: invalid args: unsupported parameter"},
      {R"([{"blob":"!"}, true])", "ebadarg: invalid args: blob is not valid base64"},
  };
  for (const auto& c : cases) {
    const json params = json::parse(c.params);
    EXPECT_EQ(db_run("INSERT INTO t VALUES (?)", params), c.expected) << c.params;
    EXPECT_EQ(all("INSERT INTO t VALUES (?)", params), c.expected) << c.params;
    EXPECT_EQ(get("INSERT INTO t VALUES (?)", params), c.expected) << c.params;
  }
  EXPECT_EQ(get("SELECT count(*) AS n FROM t"), R"({"n":0})");
  // Arguments of the wrong shape never reach the handler.
  EXPECT_TRUE(run("db_run", {{"sql", "SELECT 1"}, {"params", "x"}}).starts_with("args: "));
  EXPECT_TRUE(run("db_run", {{"sql", "SELECT 1"}}).starts_with("args: "));
  EXPECT_TRUE(run("db_open", {{"name", "a.db"}}).starts_with("args: "));
}

TEST_F(DbCommands, BlobParameterBindsItsBytes) {
  ASSERT_EQ(open(), "null");
  ASSERT_EQ(exec("CREATE TABLE b(v BLOB)"), "null");
  // The base64 text "AAE=" decodes to the two bytes 00 01, which the next query reads back as hex
  // "0001" with length 2.
  EXPECT_EQ(db_run("INSERT INTO b VALUES (?)", json::parse(R"([{"blob":"AAE="}])")), R"({"changes":1})");
  EXPECT_EQ(get("SELECT hex(v) AS h, length(v) AS n, typeof(v) AS t FROM b"), R"({"h":"0001","n":2,"t":"blob"})");
}

TEST_F(DbCommands, ResultValuesMapToJson) {
  ASSERT_EQ(open(), "null");
  // Blobs come back as {"blob": base64} and infinities as null. Invalid UTF-8 (byte ff) is
  // replaced with U+FFFD while the valid "A" after it is kept.
  EXPECT_EQ(get("SELECT NULL AS n, 9223372036854775807 AS big, -3 AS neg, 1.5 AS r, 9e999 AS inf, -9e999 AS ninf,"
                " x'0001' AS b, x'' AS e, 'é' AS s, CAST(x'ff41' AS TEXT) AS bad"),
            R"({"b":{"blob":"AAE="},"bad":")" "\xEF\xBF\xBD" R"(A","big":9223372036854775807,"e":{"blob":""},"inf":null,)"
            R"("n":null,"neg":-3,"ninf":null,"r":1.5,"s":"é"})");
  ASSERT_EQ(exec("CREATE TABLE r(v REAL); INSERT INTO r VALUES (1.5), (9e999);"), "null");
  // A stored infinity is read back as null in the same way a literal one is.
  EXPECT_EQ(all("SELECT v FROM r ORDER BY rowid"), R"([{"v":1.5},{"v":null}])");
}

TEST_F(DbCommands, RowKeysAreSortedByBytesAndTheLaterDuplicateWins) {
  ASSERT_EQ(open(), "null");
  EXPECT_EQ(get("SELECT 1 AS b, 2 AS a"), R"({"a":2,"b":1})");
  EXPECT_EQ(get("SELECT 1 AS a, 2 AS a"), R"({"a":2})");
  // Keys are ordered by their bytes: "B" (0x42) comes before "_" (0x5F), then "b" (0x62), then
  // "é", whose UTF-8 starts with 0xC3.
  EXPECT_EQ(get("SELECT 1 AS é, 2 AS b, 3 AS B, 4 AS _"), R"({"B":3,"_":4,"b":2,"é":1})");
  ASSERT_EQ(exec("CREATE TABLE p(id, v); CREATE TABLE q(id, v); INSERT INTO p VALUES (1, 'p'); "
                 "INSERT INTO q VALUES (1, 'q');"),
            "null");
  // `*` with USING gives id once and v twice; the second v, from q, replaces p's.
  EXPECT_EQ(get("SELECT * FROM p JOIN q USING (id)"), R"({"id":1,"v":"q"})");
}

TEST_F(DbCommands, EmptyResults) {
  ASSERT_EQ(open(), "null");
  ASSERT_EQ(exec("CREATE TABLE t(x)"), "null");
  // db_get with no row yields null; db_all yields an empty array.
  EXPECT_EQ(get("SELECT x FROM t"), "null");
  EXPECT_EQ(all("SELECT x FROM t"), "[]");
}

TEST_F(DbCommands, ChangesCountTriggerRowsAndNeverGoNegative) {
  ASSERT_EQ(open(), "null");
  ASSERT_EQ(exec("CREATE TABLE t(x); CREATE TABLE audit(x);"
                 "CREATE TRIGGER t_ai AFTER INSERT ON t BEGIN INSERT INTO audit VALUES (new.x); END;"),
            "null");
  // One row into t plus the trigger's row into audit gives 2.
  EXPECT_EQ(db_run("INSERT INTO t VALUES (?)", {7}), R"({"changes":2})");
  EXPECT_EQ(db_run("UPDATE t SET x = 1 WHERE x = 99"), R"({"changes":0})");
  EXPECT_EQ(db_run("INSERT INTO audit VALUES (1), (2), (3)"), R"({"changes":3})");
  // Three explicit rows plus the one the trigger added earlier gives 4.
  EXPECT_EQ(db_run("DELETE FROM audit"), R"({"changes":4})");
  // A statement that changes nothing: not even the counter from earlier calls.
  EXPECT_EQ(db_run("CREATE TABLE u(y)"), R"({"changes":0})");
}

TEST_F(DbCommands, RunRefusesRowsAndQueriesMayChangeData) {
  ASSERT_EQ(open(), "null");
  ASSERT_EQ(exec("CREATE TABLE t(x); INSERT INTO t VALUES (1);"), "null");
  // db_run is for statements without results; one that yields a row is reported as an edb error.
  EXPECT_TRUE(db_run("SELECT x FROM t").starts_with("edb: ")) << db_run("SELECT x FROM t");
  // A write that would return rows is refused before it runs.
  EXPECT_TRUE(db_run("INSERT INTO t VALUES (2) RETURNING x").starts_with("edb: "));
  // The RETURNING insert was refused without adding its row, so t still holds only the first one.
  EXPECT_EQ(get("SELECT count(*) AS n FROM t"), R"({"n":1})");
  // A query with nothing to return passes.
  EXPECT_EQ(db_run("SELECT x FROM t WHERE x > 100"), R"({"changes":0})");

  // db_all and db_get accept writes, so the value 3 is inserted and an empty result is returned.
  EXPECT_EQ(all("INSERT INTO t VALUES (?)", {3}), "[]");
  EXPECT_EQ(get("INSERT INTO t VALUES (?) RETURNING x * 10 AS y", {4}), R"({"y":40})");
  // Values 3 and 4 are stored and the refused 2 is absent.
  EXPECT_EQ(all("SELECT x FROM t ORDER BY x"), R"([{"x":1},{"x":3},{"x":4}])");
}

TEST_F(DbCommands, OneStatementOnlyAndParameterCountsMustMatch) {
  ASSERT_EQ(open(), "null");
  ASSERT_EQ(exec("CREATE TABLE t(a, b)"), "null");
  EXPECT_EQ(db_run("INSERT INTO t VALUES (1, 2); INSERT INTO t VALUES (3, 4)"),
            "edb: only one SQL statement is allowed here");
  // Extra statements are refused before any of them runs; the count below stays 0.
  EXPECT_EQ(get("SELECT 1 AS x; SELECT 2 AS x"), "edb: only one SQL statement is allowed here");
  EXPECT_EQ(get("SELECT count(*) AS n FROM t"), R"({"n":0})");
  // Trailing semicolons, space and comments are not a second statement.
  EXPECT_EQ(db_run("INSERT INTO t VALUES (1, 2);  -- one row\n"), R"({"changes":1})");
  // Text with only whitespace and a comment is an error here, unlike in db_exec.
  EXPECT_EQ(db_run("  /* nothing */ "), "edb: the SQL text holds no statement");

  // The message gives the statement's placeholder count first, then the number supplied.
  EXPECT_EQ(get("SELECT ? AS a, ? AS b", {1}), "edb: wrong number of parameters: the statement takes 2, 1 given");
  EXPECT_EQ(get("SELECT ? AS a, ? AS b", {1, 2, 3}),
            "edb: wrong number of parameters: the statement takes 2, 3 given");
  EXPECT_EQ(db_run("INSERT INTO t VALUES (?, ?)", {1}),
            "edb: wrong number of parameters: the statement takes 2, 1 given");
  EXPECT_EQ(get("SELECT ? AS a, ? AS b", {1, 2}), R"({"a":1,"b":2})");
}

TEST_F(DbCommands, FailedStatementsLeaveTheConnectionUsable) {
  ASSERT_EQ(open(), "null");
  ASSERT_EQ(exec("CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT NOT NULL)"), "null");
  const std::pair<std::string, std::string> failures[] = {
      {db_run("INSERT INTO nope VALUES (1)"), "edb: no such table: nope"},
      {get("SELEC 1"), "edb: near \"SELEC\": syntax error"},
      {db_run("INSERT INTO t VALUES (1, NULL)"), "edb: NOT NULL constraint failed: t.v"},
      {exec("INSERT INTO t VALUES (1, 'a'); INSERT INTO t VALUES (1, 'b');"), "edb: UNIQUE constraint failed: t.id"},
  };
  // The statements are run while the array is built, in order, so the exec batch runs after the
  // three single-statement failures.
  for (const auto& [got, expected] : failures) EXPECT_EQ(got, expected);
  // The batch's first insert stays when its second one fails, because db_exec does not wrap a
  // batch in a transaction.
  EXPECT_EQ(all("SELECT id, v FROM t"), R"([{"id":1,"v":"a"}])");
  // A cached statement that failed runs again.
  EXPECT_EQ(db_run("INSERT INTO t VALUES (?, ?)", {1, "x"}), "edb: UNIQUE constraint failed: t.id");
  EXPECT_EQ(db_run("INSERT INTO t VALUES (?, ?)", {2, "x"}), R"({"changes":1})");
}

// A batch stops at its first failing statement; the statements before it keep their effects and
// the ones after it never run.
TEST_F(DbCommands, ExecRunsABatchUntilTheFirstFailure) {
  ASSERT_EQ(open(), "null");
  EXPECT_EQ(exec("CREATE TABLE a(x); INSERT INTO a VALUES (1); INSERT INTO nope VALUES (2); INSERT INTO a VALUES (3);"),
            "edb: no such table: nope");
  EXPECT_EQ(all("SELECT x FROM a"), R"([{"x":1}])");
  // A statement that returns rows is only started, and the batch goes on.
  EXPECT_EQ(exec("SELECT x FROM a; INSERT INTO a VALUES (4);"), "null");
  // Empty text and comment-only text are accepted as empty batches.
  EXPECT_EQ(exec(""), "null");
  EXPECT_EQ(exec("-- only a comment"), "null");
  EXPECT_EQ(all("SELECT x FROM a ORDER BY x"), R"([{"x":1},{"x":4}])");
}

TEST_F(DbCommands, TransactionsBeginCommitAndRollBack) {
  ASSERT_EQ(open(), "null");
  ASSERT_EQ(exec("CREATE TABLE t(x UNIQUE)"), "null");
  EXPECT_EQ(run("db_rollback"), "null");  // none open: nothing to do
  // Commit with no open transaction fails, while rollback in the same state succeeds.
  EXPECT_TRUE(run("db_commit").starts_with("edb: "));

  ASSERT_EQ(run("db_begin"), "null");
  // Nested begins are refused, and the refusal leaves the outer transaction open.
  EXPECT_EQ(run("db_begin"), "edb: cannot start a transaction within a transaction");
  ASSERT_EQ(db_run("INSERT INTO t VALUES (1)"), R"({"changes":1})");
  ASSERT_EQ(run("db_rollback"), "null");
  EXPECT_EQ(get("SELECT count(*) AS n FROM t"), R"({"n":0})");

  // A failed statement inside a transaction leaves it open for the caller.
  ASSERT_EQ(run("db_begin"), "null");
  ASSERT_EQ(db_run("INSERT INTO t VALUES (1)"), R"({"changes":1})");
  ASSERT_EQ(db_run("INSERT INTO t VALUES (1)"), "edb: UNIQUE constraint failed: t.x");
  ASSERT_EQ(db_run("INSERT INTO t VALUES (2)"), R"({"changes":1})");
  ASSERT_EQ(run("db_commit"), "null");
  EXPECT_EQ(all("SELECT x FROM t ORDER BY x"), R"([{"x":1},{"x":2}])");

  // Closing ends an open transaction without committing it.
  ASSERT_EQ(run("db_begin"), "null");
  ASSERT_EQ(db_run("INSERT INTO t VALUES (3)"), R"({"changes":1})");
  ASSERT_EQ(run("db_close"), "null");
  ASSERT_EQ(open(), "null");
  // Row 3 was discarded when the connection closed, so only rows 1 and 2 remain.
  EXPECT_EQ(get("SELECT count(*) AS n FROM t"), R"({"n":2})");
}

TEST_F(DbCommands, ASecondOpenReplacesTheFirstConnection) {
  ASSERT_EQ(open("one.db"), "null");
  ASSERT_EQ(exec("CREATE TABLE one(x)"), "null");
  // The new connection uses a different key for its own file; the earlier file is closed, not
  // reused.
  ASSERT_EQ(open("two.db", kOtherKey), "null");
  // Empty schema, so queries now reach two.db and not one.db.
  EXPECT_EQ(all("SELECT name FROM sqlite_master"), "[]");
  ASSERT_EQ(open("one.db"), "null");
  // Reopening with the original key finds one.db's table unchanged.
  EXPECT_EQ(all("SELECT name FROM sqlite_master"), R"([{"name":"one"}])");
}

TEST_F(DbCommands, CachedStatementsFollowSchemaChangesAndEviction) {
  ASSERT_EQ(open(), "null");
  ASSERT_EQ(exec("CREATE TABLE t(a); INSERT INTO t VALUES (1);"), "null");
  EXPECT_EQ(get("SELECT * FROM t"), R"({"a":1})");
  ASSERT_EQ(exec("ALTER TABLE t ADD COLUMN b DEFAULT 'new'"), "null");
  // The same SQL text after ALTER TABLE returns the added column, so a cached statement does not
  // keep the old column list.
  EXPECT_EQ(get("SELECT * FROM t"), R"({"a":1,"b":"new"})");
  // Many more distinct texts than the cache holds, then the first ones again.
  for (int i = 0; i < 300; ++i) {
    ASSERT_EQ(get("SELECT " + std::to_string(i) + " AS v"), "{\"v\":" + std::to_string(i) + "}");
  }
  // After 300 other distinct texts, the earliest statements are prepared again and still give
  // correct rows.
  EXPECT_EQ(get("SELECT * FROM t"), R"({"a":1,"b":"new"})");
  EXPECT_EQ(get("SELECT 0 AS v"), R"({"v":0})");
}

// The page's SQL reaches the one database file: nothing it says attaches, copies to or
// loads another file, and the app's own maintenance (VACUUM) still works.
TEST_F(DbCommands, TheSqlCannotReachAnotherFile) {
  ASSERT_EQ(open(), "null");
  ASSERT_EQ(exec("CREATE TABLE t(x); INSERT INTO t VALUES (1), (2)"), "null");
  const fs::path outside = t_.path() / "outside.db";
  // The outside path is under the temp folder but not under the app data root.
  const std::string q = "'" + outside.string() + "'";
  const std::string uri = "'file:" + outside.string() + "?mode=rwc'";
  const struct {
    std::string name;
    // Each outcome is computed in order as the array is built, before any check runs.
    std::string out;
  } cases[] = {
      {"ATTACH DATABASE " + q + " AS o KEY ''", exec("ATTACH DATABASE " + q + " AS o KEY ''")},
      {"ATTACH with a URI", exec("ATTACH DATABASE " + uri + " AS o")},
      {"ATTACH through db_run with a bound name", db_run("ATTACH DATABASE ? AS o", json::array({outside.string()}))},
      {"VACUUM INTO", exec("VACUUM INTO " + q)},
      {"VACUUM INTO through db_run", db_run("VACUUM INTO ?", json::array({outside.string()}))},
      {"DETACH", exec("DETACH DATABASE temp")},
      {"load_extension", all("SELECT load_extension('/nonexistent/libx.so')")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.out.rfind("edb: ", 0), 0u) << c.name << ": " << c.out;
    // Checked after each case, so any one statement that created the outside file fails here.
    EXPECT_FALSE(fs::exists(outside)) << c.name;
  }
  // In-place VACUUM stays allowed while VACUUM INTO is refused.
  EXPECT_EQ(exec("VACUUM"), "null");
  EXPECT_EQ(all("SELECT x FROM t ORDER BY x"), R"([{"x":1},{"x":2}])");
#ifndef _WIN32  // POSIX modes; on Windows the profile folder's access list keeps them private
  // The database and its log are the user's alone, whatever the umask.
  for (const char* f : {"app.db", "app.db-wal"}) {
    // Only the permission bits are compared, and they must be exactly owner read and write.
    EXPECT_EQ(static_cast<unsigned>(fs::status(root_ / f).permissions()) & 0777u, 0600u) << f;
  }
#endif
  const json only_main = json::array({{{"file", (root_ / "app.db").string()}, {"name", "main"}, {"seq", 0}}});
  // Exactly one entry, main, at the app database path: nothing stayed attached.
  EXPECT_EQ(all("PRAGMA database_list"), only_main.dump());
}

// The system's generator failing on cue (the real one cannot): the write that needed
// random bytes fails as a statement, the process goes on, and nothing is half written.
TEST_F(DbCommands, AFailingRandomSourceFailsTheWriteNotTheProcess) {
  ASSERT_EQ(open(), "null");
  ASSERT_EQ(exec("CREATE TABLE t(x); INSERT INTO t VALUES ('kept')"), "null");
  // Every request for random bytes reports failure until the source is reset.
  set_random_source([](void*, std::size_t) noexcept { return false; });
  // A 20000-character value spans several pages, so the write needs new page encryptions.
  const std::string failed = db_run("INSERT INTO t VALUES (?)", json::array({std::string(20000, 'n')}));
  // Reset straight after the one failing call, so the reopen below and later tests use the system
  // generator.
  set_random_source(nullptr);
  EXPECT_EQ(failed.rfind("edb: ", 0), 0u) << failed;
  // SQLCipher keeps the connection in error after a failed page cipher; opened
  // again, the file holds what was committed and is whole.
  (void)run("db_close");
  ASSERT_EQ(open(), "null");
  EXPECT_EQ(all("SELECT x FROM t"), R"([{"x":"kept"}])");
  EXPECT_EQ(all("PRAGMA integrity_check"), R"([{"integrity_check":"ok"}])");
  // An empty result means every page passed SQLCipher's own check.
  EXPECT_EQ(all("PRAGMA cipher_integrity_check"), "[]");
}

TEST_F(DbCommands, FullTextSearchIsBuiltIn) {
  ASSERT_EQ(open(), "null");
  // "remove_diacritics 2" lets the search term "cafe" match "café"; the FTS table is filled by
  // hand from docs.
  ASSERT_EQ(exec("CREATE TABLE docs(id INTEGER PRIMARY KEY, body TEXT);"
                 "CREATE VIRTUAL TABLE docs_fts USING fts5(body, content='docs', content_rowid='id',"
                 " tokenize=\"unicode61 remove_diacritics 2\");"
                 "INSERT INTO docs VALUES (1, 'Le café est très bon'), (2, 'tea time');"
                 "INSERT INTO docs_fts(rowid, body) SELECT id, body FROM docs;"),
            "null");
  // bm25 sets the order; the snippet is cut to about four tokens with "…" and the match is wrapped
  // in brackets.
  EXPECT_EQ(all("SELECT rowid AS id, snippet(docs_fts, 0, '[', ']', '…', 4) AS s FROM docs_fts"
                " WHERE docs_fts MATCH ? ORDER BY bm25(docs_fts)",
                {"cafe"}),
            R"([{"id":1,"s":"Le [café] est très…"}])");
}

TEST_F(DbCommands, ConcurrentCallsRunOneAfterAnother) {
  ASSERT_EQ(open(), "null");
  ASSERT_EQ(exec("CREATE TABLE t(worker, n)"), "null");
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < 4; ++w) {
    threads.emplace_back([&, w] {
      for (int n = 0; n < 50; ++n) {
        // Any outcome other than exactly one change counts as a failure, including errors from two
        // calls overlapping.
        if (db_run("INSERT INTO t VALUES (?, ?)", {w, n}) != R"({"changes":1})") ++failures;
        if (!get("SELECT count(*) AS c FROM t WHERE worker = ?", {w}).starts_with("{\"c\":")) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  // 4 threads × 50 inserts = 200 rows, and 200 distinct worker/n pairs means none was lost or
  // doubled.
  EXPECT_EQ(get("SELECT count(*) AS c, count(DISTINCT worker || '/' || n) AS d FROM t"), R"({"c":200,"d":200})");
}

TEST_F(DbCommands, FlippedBitsAreErrorsNeverWrongData) {
  ASSERT_EQ(open(), "null");
  ASSERT_EQ(exec("CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT)"), "null");
  for (int i = 0; i < 200; ++i) ASSERT_EQ(db_run("INSERT INTO t VALUES (?, ?)", {i, std::string(100, static_cast<char>('a' + i % 26))}), R"({"changes":1})");
  ASSERT_EQ(run("db_close"), "null");  // the last close folds the log into the file
  const std::string pristine = read_file(root_ / "app.db");
  // At least four pages, so the flips at page 3 (offset 3 × 4096 + 1000 = 13288) fall inside the
  // file.
  ASSERT_GE(pristine.size(), 4u * 4096u);

  auto flip = [&](std::size_t offset) {
    // Each flip starts from the untouched copy, so exactly one bit differs from the clean file.
    std::string bytes = pristine;
    bytes[offset] = static_cast<char>(bytes[offset] ^ 0x04);
    testing::write_file(root_ / "app.db", bytes);
  };
  // Page 1 carries the schema: the probe fails as for a wrong key.
  flip(2000);
  // Opening fails at the first read of page 1, with the same message as a wrong key.
  EXPECT_EQ(open(), kWrongKey);
  // A data page: the open works, reading that page fails.
  for (std::size_t page : {2u, 3u}) {
    flip(page * 4096 + 1000);
    ASSERT_EQ(open(), "null");
    const std::string got = all("SELECT id, v FROM t ORDER BY id");
    // A flipped data page must give an edb error, never rows with changed values.
    EXPECT_TRUE(got.starts_with("edb: ")) << got.substr(0, 200);
    ASSERT_EQ(run("db_close"), "null");
  }
  // The untouched file reads whole.
  testing::write_file(root_ / "app.db", pristine);
  ASSERT_EQ(open(), "null");
  EXPECT_EQ(get("SELECT count(*) AS n, sum(length(v)) AS s FROM t"), R"({"n":200,"s":20000})");
  EXPECT_EQ(get("PRAGMA integrity_check"), R"({"integrity_check":"ok"})");
}

TEST_F(DbCommands, TheKeyNeverAppearsInMessagesOrOutput) {
  ::testing::internal::CaptureStderr();
  ::testing::internal::CaptureStdout();
  std::vector<std::string> outcomes;
  outcomes.push_back(open());
  outcomes.push_back(exec("CREATE TABLE t(x)"));
  outcomes.push_back(run("db_close"));
  outcomes.push_back(open("app.db", kOtherKey));
  // Keys one character short and one too long are included, so the length error path is checked
  // too.
  outcomes.push_back(open("app.db", std::string(kKey).substr(0, 63)));
  outcomes.push_back(open("app.db", std::string(kKey) + "0"));
  testing::write_file(root_ / "junk.db", std::string(4096, '\x01'));
  outcomes.push_back(open("junk.db", kKey));
  outcomes.push_back(get("PRAGMA cipher_settings"));
  std::string printed = ::testing::internal::GetCapturedStderr() + ::testing::internal::GetCapturedStdout();
  for (const std::string& o : outcomes) printed += o + "\n";
  std::string lower = kKey;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](char c) { return static_cast<char>(std::tolower(c)); });
  // Checks whole keys in each case form plus 16-character pieces, so a key printed only in part is
  // still caught.
  for (const std::string& key : {std::string(kKey), lower, std::string(kOtherKey), std::string(kKey).substr(0, 16),
                                lower.substr(48, 16), std::string(kOtherKey).substr(0, 16)}) {
    EXPECT_EQ(printed.find(key), std::string::npos) << key << " in:\n" << printed;
  }
}

// An abnormal failure while the lock is held (an exception out of a command body)
// makes the database unavailable for the rest of the process.
TEST(DbLock, AFailureWhileHeldBreaksTheLockForGood) {
  TempDir t;
  Database db([&]() -> Result<fs::path> { return t.path(); });
  ASSERT_TRUE(db.open("app.db", kKey).ok());
  // The callback gets the connection slot and throws while the database lock is held.
  EXPECT_THROW(db.locked([](std::unique_ptr<Connection>&) -> Result<json> { throw std::runtime_error("boom"); }),
               std::runtime_error);
  const Result<json> later[] = {db.exec("SELECT 1"),           db.run("SELECT 1", json::array()),
                                db.get("SELECT 1", json::array()), db.begin(),
                                db.rollback(),                 db.close(),
                                db.open("app.db", kKey)};
  for (const auto& r : later) {
    ASSERT_FALSE(r.ok());
    // Every later call, including close and a new open, gives this same error.
    EXPECT_EQ(r.error().wire(), "edb: the database is unavailable");
  }
}

TEST(DbLock, KeyCheckAcceptsExactlySixtyFourHexDigits) {
  EXPECT_TRUE(valid_key_hex(kKey));
  EXPECT_TRUE(valid_key_hex(std::string(64, 'F')));
  EXPECT_FALSE(valid_key_hex(std::string(63, 'a')));
  EXPECT_FALSE(valid_key_hex(std::string(64, 'a') + "a"));
  EXPECT_FALSE(valid_key_hex(std::string(63, 'a') + "'"));
  EXPECT_FALSE(valid_key_hex(std::string(63, 'a') + " "));
  // 62 'a' plus the two UTF-8 bytes of "é" is 64 bytes, which shows that each byte must be a hex
  // digit and not only the length.
  EXPECT_FALSE(valid_key_hex(std::string(62, 'a') + "\xc3\xa9"));
}

}  // namespace
}  // namespace velmora::store
