// The process's one database: the app data root its name is confined to, and the
// connection (or none) behind one lock. Every command holds the lock for its whole
// duration, so statements of concurrent calls never interleave.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>

#include "bus/coded_error.h"
#include "store/db_connection.h"

namespace velmora::store {

inline constexpr const char* kBadKey = "the key must be 64 hex characters";
inline constexpr const char* kNoDatabase = "no database is open";
inline constexpr const char* kUnavailable = "the database is unavailable";
inline constexpr const char* kPathIsFolder = "the database path is a folder";

using RootProvider = std::function<Result<std::filesystem::path>()>;

// True for exactly 64 characters, each 0-9, a-f or A-F.
bool valid_key_hex(std::string_view key_hex);

class Database {
 public:
  explicit Database(RootProvider root) : root_(std::move(root)) {}
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // Closes an open connection first, then opens `name` (confined to the root) with
  // the raw key. On failure no connection is left.
  Result<json> open(std::string_view name, std::string_view key_hex);
  Result<json> close();
  Result<json> exec(std::string_view sql);
  Result<json> run(std::string_view sql, const json& params);
  Result<json> all(std::string_view sql, const json& params);
  Result<json> get(std::string_view sql, const json& params);
  Result<json> begin();
  Result<json> commit();
  Result<json> rollback();

  using Body = std::function<Result<json>(std::unique_ptr<Connection>& conn)>;
  // Runs `body` holding the lock. A body that ends by throwing breaks the lock:
  // the exception goes on to the caller, and every later call fails with
  // kUnavailable until the process ends.
  Result<json> locked(const Body& body);

 private:
  // `body` with the open connection, or kNoDatabase.
  Result<json> with_connection(const std::function<Result<json>(Connection& conn)>& body);

  RootProvider root_;
  std::mutex mu_;
  std::unique_ptr<Connection> conn_;  // guarded by mu_
  bool broken_ = false;               // guarded by mu_
};

}  // namespace velmora::store
