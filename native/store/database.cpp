/*
 * Every Database command runs its work as a lambda under locked(). That function holds mu_ for the
 * whole call, refuses all calls once broken_ is set, and sets broken_ when a body throws. open
 * checks the key, resolves and confines the path, refuses a folder and creates parent folders, all
 * before taking the lock. Under the lock it drops any old connection, registers crypto once and
 * opens the new connection. Statement commands convert their params first, then go through
 * with_connection, which reports kNoDatabase when nothing is open. Commands with no result of
 * their own return JSON null through done.
 */
#include "store/database.h"

#include "bus/os_error_map.h"
#include "platform/files.h"
#include "sandbox/confine_path.h"
#include "store/crypto_registration.h"

namespace velmora::store {

namespace {

CodedError edb(const char* message) { return CodedError{code::edb, message}; }

const json kNull = json(nullptr);

// Turns a Status into JSON null on success or its error on failure.
Result<json> done(Status s) {
  if (!s) return s.error();
  return kNull;
}

}  // namespace

bool valid_key_hex(std::string_view key_hex) {
  if (key_hex.size() != 64) return false;
  for (char c : key_hex) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

Database::~Database() {
  std::lock_guard lock(mu_);
  conn_.reset();
}

Result<json> Database::locked(const Body& body) {
  std::lock_guard lock(mu_);
  if (broken_) return edb(kUnavailable);
  // Only exceptions set broken_. Failures returned as Result values leave the database usable.
  try {
    return body(conn_);
  } catch (...) {
    broken_ = true;
    throw;
  }
}

Result<json> Database::with_connection(const std::function<Result<json>(Connection& conn)>& body) {
  return locked([&](std::unique_ptr<Connection>& conn) -> Result<json> {
    if (!conn) return edb(kNoDatabase);
    return body(*conn);
  });
}

Result<json> Database::open(std::string_view name, std::string_view key_hex) {
  // The key first: a bad key is reported whatever else is wrong.
  if (!valid_key_hex(key_hex)) return edb(kBadKey);
  auto root = root_();
  if (!root) return root.error();
  auto path = sandbox::confine_path(*root, name);
  if (!path) return path.error();
  // A metadata failure, such as a missing file, is not an error here. Only an existing folder is
  // refused, and a missing file is created by the open.
  if (auto m = platform::metadata(*path); m && m->type == platform::EntryType::directory) return edb(kPathIsFolder);
  if (auto made = platform::create_dirs(path->parent_path()); !made) return from_os_error(made.error());

  return locked([&](std::unique_ptr<Connection>& conn) -> Result<json> {
    // The old connection is closed and dropped before the new open, and its close error is
    // ignored. A failed open therefore leaves no connection at all.
    if (conn) {
      (void)conn->close();
      conn.reset();
    }
    // Registration must precede the first Connection::open. call_once makes later calls return at
    // once.
    ensure_crypto_registered();
    auto opened = Connection::open(*path, key_hex);
    if (!opened) return opened.error();
    conn = std::move(*opened);
    return kNull;
  });
}

Result<json> Database::close() {
  return locked([](std::unique_ptr<Connection>& conn) -> Result<json> {
    if (!conn) return kNull;
    // Moved out first, so conn_ is null even when close reports a failure.
    std::unique_ptr<Connection> closing = std::move(conn);
    return done(closing->close());
  });
}

Result<json> Database::exec(std::string_view sql) {
  return with_connection([&](Connection& c) { return done(c.exec(sql)); });
}

Result<json> Database::run(std::string_view sql, const json& params) {
  // Conversion runs before the lock, so bad parameters are reported without waiting and even when
  // no database is open.
  auto converted = convert_params(params);
  if (!converted) return converted.error();
  return with_connection([&](Connection& c) { return c.run(sql, *converted); });
}

Result<json> Database::all(std::string_view sql, const json& params) {
  auto converted = convert_params(params);
  if (!converted) return converted.error();
  return with_connection([&](Connection& c) { return c.query(sql, *converted, false); });
}

Result<json> Database::get(std::string_view sql, const json& params) {
  auto converted = convert_params(params);
  if (!converted) return converted.error();
  return with_connection([&](Connection& c) { return c.query(sql, *converted, true); });
}

Result<json> Database::begin() {
  // IMMEDIATE takes SQLite's write lock at once rather than at the first write.
  return with_connection([](Connection& c) { return done(c.exec("BEGIN IMMEDIATE")); });
}

Result<json> Database::commit() {
  return with_connection([](Connection& c) { return done(c.exec("COMMIT")); });
}

Result<json> Database::rollback() {
  return with_connection([](Connection& c) -> Result<json> {
    // With no open transaction, rollback returns null instead of the engine's error.
    if (c.autocommit()) return kNull;
    return done(c.exec("ROLLBACK"));
  });
}

}  // namespace velmora::store
