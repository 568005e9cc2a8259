// Values between the page's JSON and SQLite, both ways.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "bus/coded_error.h"

namespace velmora::store {

using json = nlohmann::json;

inline constexpr const char* kUnsupportedParameter = "invalid args: unsupported parameter";
inline constexpr const char* kBadBlob = "invalid args: blob is not valid base64";

// One positional parameter, converted before the database is touched.
struct Param {
  enum class Kind { null, integer, real, text, blob };
  Kind kind = Kind::null;
  std::int64_t integer = 0;
  double real = 0;
  std::string text;
  std::vector<std::uint8_t> blob;
};

// The `params` array as SQLite values: null, integers in the signed 64-bit range,
// larger integers and numbers with a fraction or exponent as REAL, strings, and
// {"blob": base64} objects. The first other element fails the whole call.
Result<std::vector<Param>> convert_params(const json& params);

// Binds `params` to `stmt` by position; returns SQLite's result code.
int bind_params(sqlite3_stmt* stmt, const std::vector<Param>& params);

// Column `col` of the current row: null, an exact integer, a finite real (else
// null), text with invalid UTF-8 replaced, or {"blob": base64}.
json column_value(sqlite3_stmt* stmt, int col);

// The current row as an object keyed by `names` (the later of two equal names
// wins; the keys come out in ascending byte order).
json row_object(sqlite3_stmt* stmt, const std::vector<std::string>& names);

// The result's column names, as UTF-8.
std::vector<std::string> column_names(sqlite3_stmt* stmt);

}  // namespace velmora::store
