// One open SQLCipher connection: the keyed open sequence, batch execution, and
// single statements through the statement cache. Not thread-safe: the database
// state's lock guards it.
#pragma once

#include <sqlite3.h>

#include <filesystem>
#include <memory>
#include <string_view>
#include <vector>

#include "bus/coded_error.h"
#include "store/db_values.h"
#include "store/statement_cache.h"

namespace velmora::store {

inline constexpr const char* kNotADatabase = "file is not a database or the key is wrong";

// An engine failure as the page sees it: SQLITE_NOTADB (a wrong key, or not a
// database) as kNotADatabase, anything else with the engine's own text.
CodedError engine_error(sqlite3* db, int rc);

class Connection {
 public:
  // Opens `path` (created when missing) and runs the fixed settings with the raw
  // key `key_hex` (64 hex digits, checked by the caller). The first statement that
  // reads a page is a probe, so a wrong key fails here and leaves nothing open.
  static Result<std::unique_ptr<Connection>> open(const std::filesystem::path& path, std::string_view key_hex);

  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Finalizes the cached statements and closes; the handle is gone either way.
  Status close();

  // Runs the statements of `sql` in order, each stepped once; stops at the first
  // failure, leaving the earlier ones applied.
  Status exec(std::string_view sql);

  // One statement that returns no rows; {changes} counted by the total-change
  // counter, so rows changed by triggers count too.
  Result<json> run(std::string_view sql, const std::vector<Param>& params);

  // One statement: every row in order, or (first_only) the first row or null.
  Result<json> query(std::string_view sql, const std::vector<Param>& params, bool first_only);

  // True when no transaction is open.
  bool autocommit() const;

  sqlite3* handle() const { return db_; }

 private:
  explicit Connection(sqlite3* db) : db_(db) {}
  Result<sqlite3_stmt*> prepare_cached(std::string_view sql);
  Status bind(sqlite3_stmt* stmt, const std::vector<Param>& params);

  sqlite3* db_;
  StatementCache cache_;
};

}  // namespace velmora::store
