#include "store/db_connection.h"

#include <cstdint>
#include <string>

#include "platform/files.h"
#include "store/crypto_ops.h"

namespace velmora::store {

namespace {

constexpr int kBusyTimeoutMs = 5000;

CodedError edb(std::string message) { return CodedError{code::edb, std::move(message)}; }

// Resets a cached statement when a call is done with it, so it holds no read
// transaction and keeps no bound values.
class StatementUse {
 public:
  explicit StatementUse(sqlite3_stmt* stmt) : stmt_(stmt) {}
  ~StatementUse() {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }
  StatementUse(const StatementUse&) = delete;
  StatementUse& operator=(const StatementUse&) = delete;

 private:
  sqlite3_stmt* stmt_;
};

// Prepares and steps the statements of `sql` once each.
Status exec_batch(sqlite3* db, std::string_view sql) {
  const char* p = sql.data();
  const char* const end = p + sql.size();
  while (p < end) {
    sqlite3_stmt* stmt = nullptr;
    const char* tail = nullptr;
    int rc = sqlite3_prepare_v3(db, p, static_cast<int>(end - p), 0, &stmt, &tail);
    if (rc != SQLITE_OK) return engine_error(db, rc);
    if (stmt == nullptr) {
      // Only white space or comments were left; SQLite also stops at a NUL.
      if (tail == nullptr || tail <= p) break;
      p = tail;
      continue;
    }
    rc = sqlite3_step(stmt);
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
      CodedError err = engine_error(db, rc);
      sqlite3_finalize(stmt);
      return err;
    }
    sqlite3_finalize(stmt);
    if (tail == nullptr || tail <= p) break;
    p = tail;
  }
  return {};
}

// True when `tail` holds no further statement.
bool only_filler(sqlite3* db, const char* tail, const char* end) {
  while (tail != nullptr && tail < end) {
    sqlite3_stmt* stmt = nullptr;
    const char* next = nullptr;
    int rc = sqlite3_prepare_v3(db, tail, static_cast<int>(end - tail), 0, &stmt, &next);
    if (rc != SQLITE_OK || stmt != nullptr) {
      sqlite3_finalize(stmt);
      return false;
    }
    if (next == nullptr || next <= tail) break;
    tail = next;
  }
  return true;
}

// The UI's SQL reaches this one database file and nothing else on disk: another file
// is never attached (nor written by VACUUM INTO, which attaches its target). An empty
// name is a private temporary database, which plain VACUUM attaches for its work.
int confine_to_one_file(void*, int action, const char* arg1, const char*, const char*, const char*) {
  if (action == SQLITE_ATTACH) return arg1 != nullptr && arg1[0] == '\0' ? SQLITE_OK : SQLITE_DENY;
  if (action == SQLITE_DETACH) return SQLITE_DENY;
  return SQLITE_OK;
}

}  // namespace

CodedError engine_error(sqlite3* db, int rc) {
  if ((rc & 0xFF) == SQLITE_NOTADB) return edb(kNotADatabase);
  const char* text = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  return edb(text != nullptr ? text : sqlite3_errstr(rc));
}

Result<std::unique_ptr<Connection>> Connection::open(const std::filesystem::path& path, std::string_view key_hex) {
  sqlite3* db = nullptr;
  // No URI file names: a name is a path, never a set of options.
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
  // SQLite takes UTF-8 names on every system (the path's own form is UTF-16 on Windows).
  int rc = sqlite3_open_v2(platform::path_utf8(path).c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    CodedError err = engine_error(db, rc);
    sqlite3_close_v2(db);
    return err;
  }
  std::unique_ptr<Connection> conn(new Connection(db));
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_timeout(db, kBusyTimeoutMs);

  // Memory security first, so the key's own allocations are wiped when freed.
  if (auto r = exec_batch(db, "PRAGMA cipher_memory_security='ON'"); !r) return r.error();

  std::string pragma;
  pragma.reserve(96);
  pragma.append("PRAGMA key = \"x'").append(key_hex).append("'\";");
  Status keyed = exec_batch(db, pragma);
  secure_zero(pragma.data(), pragma.size());
  if (!keyed) return keyed.error();

  // The first statement that reads a page: a wrong key fails here.
  {
    sqlite3_stmt* probe = nullptr;
    rc = sqlite3_prepare_v3(db, "SELECT count(*) FROM sqlite_master", -1, 0, &probe, nullptr);
    if (rc != SQLITE_OK) return engine_error(db, rc);
    rc = sqlite3_step(probe);
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
      CodedError err = engine_error(db, rc);
      sqlite3_finalize(probe);
      return err;
    }
    sqlite3_finalize(probe);
  }
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  if (auto r = exec_batch(db, "PRAGMA journal_mode = WAL"); !r) return r.error();
  if (auto r = exec_batch(db, "PRAGMA foreign_keys = ON; PRAGMA secure_delete = ON;"); !r) return r.error();
  // Every page read past the cache is decrypted and authenticated again; at the
  // default 2 MB a search over a long history paid that for each match it read.
  if (auto r = exec_batch(db, "PRAGMA cache_size = -65536"); !r) return r.error();
  // From here on the SQL comes from the page: no extensions, no other files.
  sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, nullptr);
  sqlite3_set_authorizer(db, confine_to_one_file, nullptr);
  return conn;
}

Connection::~Connection() {
  if (db_ != nullptr) (void)close();
}

Status Connection::close() {
  if (db_ == nullptr) return {};
  cache_.clear();
  sqlite3* db = db_;
  db_ = nullptr;
  int rc = sqlite3_close(db);
  if (rc == SQLITE_OK) return {};
  CodedError err = engine_error(db, rc);
  // Still busy (a statement outside the cache): let SQLite finish it when it can.
  sqlite3_close_v2(db);
  return err;
}

Status Connection::exec(std::string_view sql) { return exec_batch(db_, sql); }

Result<sqlite3_stmt*> Connection::prepare_cached(std::string_view sql) {
  if (sqlite3_stmt* hit = cache_.find(sql)) return hit;
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  const char* end = sql.data() + sql.size();
  int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &stmt,
                              &tail);
  if (rc != SQLITE_OK) return engine_error(db_, rc);
  if (stmt == nullptr) return edb("the SQL text holds no statement");
  if (!only_filler(db_, tail, end)) {
    sqlite3_finalize(stmt);
    return edb("only one SQL statement is allowed here");
  }
  cache_.put(std::string(sql), stmt);
  return stmt;
}

Status Connection::bind(sqlite3_stmt* stmt, const std::vector<Param>& params) {
  const int wanted = sqlite3_bind_parameter_count(stmt);
  if (static_cast<std::size_t>(wanted) != params.size()) {
    return edb("wrong number of parameters: the statement takes " + std::to_string(wanted) + ", " +
               std::to_string(params.size()) + " given");
  }
  if (int rc = bind_params(stmt, params); rc != SQLITE_OK) return engine_error(db_, rc);
  return {};
}

Result<json> Connection::run(std::string_view sql, const std::vector<Param>& params) {
  const std::int64_t before = sqlite3_total_changes64(db_);
  auto prepared = prepare_cached(sql);
  if (!prepared) return prepared.error();
  sqlite3_stmt* stmt = *prepared;
  StatementUse use(stmt);
  if (auto b = bind(stmt, params); !b) return b.error();
  static constexpr const char* kReturnsRows = "the statement returns rows (use db_all or db_get)";
  // A writing statement that returns rows (INSERT ... RETURNING) would change
  // data before the refusal: refuse it before it runs.
  if (sqlite3_column_count(stmt) > 0 && sqlite3_stmt_readonly(stmt) == 0) return edb(kReturnsRows);
  const int rc = sqlite3_step(stmt);
  if (rc == SQLITE_ROW) return edb(kReturnsRows);
  if (rc != SQLITE_DONE) return engine_error(db_, rc);
  const std::int64_t changed = sqlite3_total_changes64(db_) - before;
  return json{{"changes", changed > 0 ? changed : 0}};
}

Result<json> Connection::query(std::string_view sql, const std::vector<Param>& params, bool first_only) {
  auto prepared = prepare_cached(sql);
  if (!prepared) return prepared.error();
  sqlite3_stmt* stmt = *prepared;
  StatementUse use(stmt);
  if (auto b = bind(stmt, params); !b) return b.error();
  json rows = json::array();
  // Read once a row is there: a cached statement is compiled again on its first
  // step after a schema change, and its columns may change with it.
  std::vector<std::string> names;
  bool named = false;
  for (;;) {
    const int rc = sqlite3_step(stmt);
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) return engine_error(db_, rc);
    if (!named) {
      names = column_names(stmt);
      named = true;
    }
    json row = row_object(stmt, names);
    if (first_only) return row;
    rows.push_back(std::move(row));
  }
  if (first_only) return json(nullptr);
  return rows;
}

bool Connection::autocommit() const { return sqlite3_get_autocommit(db_) != 0; }

}  // namespace velmora::store
