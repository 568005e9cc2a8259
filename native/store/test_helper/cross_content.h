// The content of the databases that travel between the Linux and the Windows
// build: written by one, checked by the other with the same key. It covers what
// the two builds must agree on: the page format and key derivation, text in
// UTF-8, exact integers, reals, blobs, and the full-text index with its tokenizer.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "bus/coded_error.h"
#include "store/db_values.h"

namespace velmora::store::cross {

// The whole content in one batch; `origin` names the system that wrote it.
inline std::string write_sql(std::string_view origin) {
  return "CREATE TABLE origin (system TEXT NOT NULL);"
         "INSERT INTO origin VALUES ('" + std::string(origin) + "');"
         "CREATE TABLE notes (id INTEGER PRIMARY KEY, title TEXT NOT NULL, score REAL, data BLOB);"
         "CREATE VIRTUAL TABLE notes_fts USING fts5(title, content='notes', content_rowid='id',"
         " tokenize='unicode61 remove_diacritics 2');"
         "INSERT INTO notes VALUES (1, 'Café crème', 1.5, x'0001feff'),"
         " (2, 'Überraschung', -2.25, NULL), (9007199254740993, 'big', NULL, x'');"
         "INSERT INTO notes_fts (rowid, title) SELECT id, title FROM notes;"
         // One file, no journal beside it, so the fixture is a single file.
         "PRAGMA journal_mode = DELETE;";
}

using Query = std::function<Result<json>(std::string_view sql)>;

// Empty when the database `query` reads holds the content written by `origin`;
// otherwise what differs.
inline std::string mismatch(const Query& query, std::string_view origin) {
  const struct {
    const char* sql;
    std::string expected;
  } checks[] = {
      {"SELECT system FROM origin", json::array({{{"system", origin}}}).dump()},
      {"SELECT id, title, score, data FROM notes ORDER BY id",
       R"([{"data":{"blob":"AAH+/w=="},"id":1,"score":1.5,"title":"Café crème"},)"
       R"({"data":null,"id":2,"score":-2.25,"title":"Überraschung"},)"
       R"({"data":{"blob":""},"id":9007199254740993,"score":null,"title":"big"}])"},
      {"SELECT rowid FROM notes_fts WHERE notes_fts MATCH 'cafe OR uberraschung' ORDER BY rowid",
       R"([{"rowid":1},{"rowid":2}])"},
      {"PRAGMA integrity_check", R"([{"integrity_check":"ok"}])"},
      {"PRAGMA cipher_integrity_check", "[]"},
  };
  std::string out;
  for (const auto& c : checks) {
    Result<json> got = query(c.sql);
    const std::string text = got ? got->dump() : got.error().wire();
    if (text != c.expected) out += std::string(c.sql) + ": " + text + " (expected " + c.expected + ")\n";
  }
  return out;
}

}  // namespace velmora::store::cross
