// Prepared statements of one connection, keyed by their SQL text, least recently
// used evicted first. Only the connection's owner touches it (under the state lock).
#pragma once

#include <sqlite3.h>

#include <cstddef>
#include <list>
#include <string>
#include <string_view>
#include <unordered_map>

namespace velmora::store {

class StatementCache {
 public:
  explicit StatementCache(std::size_t capacity = 128) : capacity_(capacity) {}
  ~StatementCache() { clear(); }
  StatementCache(const StatementCache&) = delete;
  StatementCache& operator=(const StatementCache&) = delete;

  // The cached statement for `sql`, or null; a hit becomes the most recent.
  sqlite3_stmt* find(std::string_view sql);
  // Takes ownership of `stmt`; evicts (finalizes) the least recent beyond capacity.
  void put(std::string sql, sqlite3_stmt* stmt);
  // Finalizes every statement.
  void clear();
  std::size_t size() const { return entries_.size(); }

 private:
  struct Entry {
    std::string sql;
    sqlite3_stmt* stmt;
  };
  std::size_t capacity_;
  std::list<Entry> entries_;  // most recent first
  std::unordered_map<std::string_view, std::list<Entry>::iterator> index_;
};

}  // namespace velmora::store
