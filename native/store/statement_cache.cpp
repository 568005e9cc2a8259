/*
 * Keeps an LRU cache of prepared statements: a list holds the entries with the most recent first,
 * and a map goes from a view of each entry's SQL text to its list node. A hit in find or put is
 * moved to the front with splice, which relinks the node without copying it. Inserts evict from
 * the back, finalizing each statement, until the size is at most the capacity.
 */
#include "store/statement_cache.h"

namespace velmora::store {

sqlite3_stmt* StatementCache::find(std::string_view sql) {
  auto it = index_.find(sql);
  if (it == index_.end()) return nullptr;
  // splice keeps the node and its string in place, so both the iterator in index_ and the view
  // used as its key stay valid.
  entries_.splice(entries_.begin(), entries_, it->second);
  return it->second->stmt;
}

void StatementCache::put(std::string sql, sqlite3_stmt* stmt) {
  if (auto it = index_.find(sql); it != index_.end()) {
    sqlite3_finalize(it->second->stmt);
    it->second->stmt = stmt;
    entries_.splice(entries_.begin(), entries_, it->second);
    return;
  }
  entries_.push_front(Entry{std::move(sql), stmt});
  // The key views the entry's own text, which a list node never moves.
  index_.emplace(entries_.front().sql, entries_.begin());
  // With a capacity of 0, the entry just inserted is evicted and finalized at once.
  while (entries_.size() > capacity_) {
    Entry& last = entries_.back();
    // The index entry is erased before pop_back because its key views this node's string.
    index_.erase(last.sql);
    sqlite3_finalize(last.stmt);
    entries_.pop_back();
  }
}

void StatementCache::clear() {
  for (Entry& e : entries_) sqlite3_finalize(e.stmt);
  index_.clear();
  entries_.clear();
}

}  // namespace velmora::store
