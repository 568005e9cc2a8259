/*
 * Carries values between JSON and SQLite. convert_params turns a JSON array into Params, and
 * bind_params binds them to positions 1 to n. column_names and row_object turn the current result
 * row into a JSON object keyed by column name. Blobs travel as single-member {"blob": base64}
 * objects in both directions. Text and column names pass through utf8_lossy on the way out.
 * Allocation failures detected while reading a row are thrown as std::bad_alloc, not returned.
 */
#include "store/db_values.h"

#include <cmath>
#include <limits>
#include <new>

#include "bus/base64.h"
#include "sandbox/utf8_text.h"

namespace velmora::store {

namespace {

// JSON null gives a default-constructed Param. Booleans, arrays and any object other than the blob
// form fall through to kUnsupportedParameter.
Result<Param> convert_one(const json& v) {
  Param p;
  switch (v.type()) {
    case json::value_t::null:
      return p;
    case json::value_t::number_integer:
      p.kind = Param::Kind::integer;
      p.integer = v.get<std::int64_t>();
      return p;
    case json::value_t::number_unsigned: {
      const auto u = v.get<std::uint64_t>();
      // Unsigned values above INT64_MAX become reals and may lose exactness. For example,
      // 9223372036854775808 binds as the double 9.223372036854776e18.
      if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        p.kind = Param::Kind::integer;
        p.integer = static_cast<std::int64_t>(u);
      } else {
        p.kind = Param::Kind::real;
        p.real = static_cast<double>(u);
      }
      return p;
    }
    case json::value_t::number_float:
      p.kind = Param::Kind::real;
      p.real = v.get<double>();
      return p;
    case json::value_t::string:
      p.kind = Param::Kind::text;
      p.text = v.get<std::string>();
      return p;
    case json::value_t::object: {
      // The object must have exactly one member, "blob", holding a string. {"blob":"AA==","x":1}
      // is unsupported.
      if (v.size() != 1) break;
      auto it = v.find("blob");
      if (it == v.end() || !it->is_string()) break;
      auto bytes = base64::decode(it->get_ref<const std::string&>());
      // Invalid base64 is reported as kBadBlob rather than as an unsupported parameter.
      if (!bytes) return CodedError{code::ebadarg, kBadBlob};
      p.kind = Param::Kind::blob;
      p.blob = std::move(*bytes);
      return p;
    }
    default:
      break;
  }
  return CodedError{code::ebadarg, kUnsupportedParameter};
}

}  // namespace

Result<std::vector<Param>> convert_params(const json& params) {
  std::vector<Param> out;
  if (!params.is_array()) return CodedError{code::ebadarg, kUnsupportedParameter};
  // The first bad element stops the conversion, and nothing converted so far is returned.
  out.reserve(params.size());
  for (const json& v : params) {
    auto p = convert_one(v);
    if (!p) return p.error();
    out.push_back(std::move(*p));
  }
  return out;
}

int bind_params(sqlite3_stmt* stmt, const std::vector<Param>& params) {
  for (std::size_t i = 0; i < params.size(); ++i) {
    // SQLite parameter positions start at 1, so params[0] binds to ?1.
    const int at = static_cast<int>(i + 1);
    const Param& p = params[i];
    int rc = SQLITE_OK;
    switch (p.kind) {
      case Param::Kind::null: rc = sqlite3_bind_null(stmt, at); break;
      case Param::Kind::integer: rc = sqlite3_bind_int64(stmt, at, p.integer); break;
      case Param::Kind::real: rc = sqlite3_bind_double(stmt, at, p.real); break;
      case Param::Kind::text:
        // SQLITE_TRANSIENT makes SQLite copy the bytes, so the Param may be freed after binding.
        rc = sqlite3_bind_text64(stmt, at, p.text.data(), p.text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
        break;
      case Param::Kind::blob:
        // A null data pointer would bind NULL: an empty blob is bound as one.
        rc = p.blob.empty() ? sqlite3_bind_zeroblob(stmt, at, 0)
                            : sqlite3_bind_blob64(stmt, at, p.blob.data(), p.blob.size(), SQLITE_TRANSIENT);
        break;
    }
    if (rc != SQLITE_OK) return rc;
  }
  return SQLITE_OK;
}

json column_value(sqlite3_stmt* stmt, int col) {
  switch (sqlite3_column_type(stmt, col)) {
    case SQLITE_INTEGER:
      return json(static_cast<std::int64_t>(sqlite3_column_int64(stmt, col)));
    case SQLITE_FLOAT: {
      const double d = sqlite3_column_double(stmt, col);
      // JSON cannot hold NaN or infinity, so such values are returned as null.
      if (!std::isfinite(d)) return json(nullptr);
      return json(d);
    }
    case SQLITE_TEXT: {
      const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt, col));
      const int n = sqlite3_column_bytes(stmt, col);
      if (p == nullptr) {
        // A null pointer can mean SQLite ran out of memory converting the value. That case is
        // thrown so it is not mistaken for an empty string.
        if (sqlite3_errcode(sqlite3_db_handle(stmt)) == SQLITE_NOMEM) throw std::bad_alloc();
        return json(std::string());
      }
      return json(sandbox::utf8_lossy(std::string_view(p, static_cast<std::size_t>(n))));
    }
    case SQLITE_BLOB: {
      const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt, col));
      const int n = sqlite3_column_bytes(stmt, col);
      // A null pointer with a positive size is an allocation failure. A null pointer with size
      // zero is an empty blob, encoded as "".
      if (p == nullptr && n > 0) throw std::bad_alloc();
      std::span<const std::uint8_t> bytes(p, p == nullptr ? 0 : static_cast<std::size_t>(n));
      return json{{"blob", base64::encode(bytes)}};
    }
    default:
      return json(nullptr);
  }
}

json row_object(sqlite3_stmt* stmt, const std::vector<std::string>& names) {
  json row = json::object();
  // Values are assigned by column index. Duplicate names overwrite one another: SELECT 1 AS a, 2
  // AS a gives {"a":2}.
  for (std::size_t i = 0; i < names.size(); ++i) row[names[i]] = column_value(stmt, static_cast<int>(i));
  return row;
}

std::vector<std::string> column_names(sqlite3_stmt* stmt) {
  const int n = sqlite3_column_count(stmt);
  std::vector<std::string> names;
  names.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    const char* name = sqlite3_column_name(stmt, i);
    // sqlite3_column_name returns null when it runs out of memory, so null is thrown as
    // std::bad_alloc.
    if (name == nullptr) throw std::bad_alloc();
    names.push_back(sandbox::utf8_lossy(name));
  }
  return names;
}

}  // namespace velmora::store
