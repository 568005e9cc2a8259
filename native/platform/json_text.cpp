/*
 * Turns JSON text into nlohmann values with a hand-written recursive reader, and turns values back
 * into compact text. Reader walks the text with one cursor, chooses a branch by the next character
 * and counts nesting only when it enters an object or array. Strings copy plain ASCII runs whole
 * and check each multibyte sequence with utf8_sequence. Numbers are only checked against the
 * grammar here, then converted by the library. The writer mirrors the reader and shares
 * utf8_sequence, but it replaces bad bytes with U+FFFD where the reader fails.
 */
#include "platform/json_text.h"

#include <cstdint>
#include <cstring>

#include "platform/utf8.h"

namespace velmora::platform {

namespace {

using json = nlohmann::json;

// Length of the valid UTF-8 sequence starting at s[i] (s[i] >= 0x80), or 0.
std::size_t utf8_sequence(std::string_view s, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = byte(i);
  std::size_t n;
  // The second byte's allowed range, narrowed below for some lead bytes: E0 and F0 raise lo to
  // refuse overlong forms (E0 80 80 would encode a code point below U+0800), and F4 lowers hi so
  // nothing above U+10FFFF passes; C0 and C1 are refused outright as overlong two-byte leads.
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text counts as invalid rather than being read past the
  // end.
  if (i + n > s.size()) return 0;
  if (byte(i + 1) < lo || byte(i + 1) > hi) return 0;
  for (std::size_t k = 2; k < n; ++k) {
    if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return 0;
  }
  return n;
}

class Reader {
 public:
  explicit Reader(std::string_view s) : s_(s) {}

  bool document(json& out) {
    if (s_.starts_with("\xEF\xBB\xBF")) i_ = 3;  // a byte-order mark, as the library allows
    skip_ws();
    if (!value(out, 0)) return false;
    skip_ws();
    // Anything but whitespace after the first value fails, so "1 2" is refused.
    return i_ == s_.size();
  }

 private:
  void skip_ws() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\n' || s_[i_] == '\r' || s_[i_] == '\t')) ++i_;
  }

  bool literal(std::string_view word) {
    if (s_.substr(i_, word.size()) != word) return false;
    i_ += word.size();
    return true;
  }

  // Depth grows only when a container is entered, and object/array refuse above kMaxJsonDepth, so
  // 256 nested levels pass and the 257th fails.
  bool value(json& out, int depth) {
    if (i_ >= s_.size()) return false;
    switch (s_[i_]) {
      case '{': return object(out, depth + 1);
      case '[': return array(out, depth + 1);
      case '"': {
        std::string text;
        if (!string(text)) return false;
        out = std::move(text);
        return true;
      }
      // out is assigned before the word is checked, so on "tru" it holds true while false is
      // returned; callers must ignore out on failure.
      case 't': out = true; return literal("true");
      case 'f': out = false; return literal("false");
      case 'n': out = nullptr; return literal("null");
      // Every other leading character, valid or not, ends up here; number refuses anything that is
      // not a digit or minus.
      default: return number(out);
    }
  }

  bool object(json& out, int depth) {
    if (depth > kMaxJsonDepth) return false;
    ++i_;  // {
    out = json::object();
    skip_ws();
    if (i_ < s_.size() && s_[i_] == '}') {
      ++i_;
      return true;
    }
    for (;;) {
      skip_ws();
      // After a comma a key must follow, so a trailing comma such as {"a":1,} fails here.
      if (i_ >= s_.size() || s_[i_] != '"') return false;
      std::string key;
      if (!string(key)) return false;
      skip_ws();
      if (i_ >= s_.size() || s_[i_] != ':') return false;
      ++i_;
      skip_ws();
      json element;
      if (!value(element, depth)) return false;
      out[key] = std::move(element);  // a repeated key keeps the last value
      skip_ws();
      if (i_ >= s_.size()) return false;
      if (s_[i_] == ',') {
        ++i_;
        continue;
      }
      if (s_[i_] == '}') {
        ++i_;
        return true;
      }
      return false;
    }
  }

  bool array(json& out, int depth) {
    if (depth > kMaxJsonDepth) return false;
    ++i_;  // [
    out = json::array();
    skip_ws();
    if (i_ < s_.size() && s_[i_] == ']') {
      ++i_;
      return true;
    }
    for (;;) {
      skip_ws();
      json element;
      // A trailing comma in an array fails too: value sees ']' and number refuses it.
      if (!value(element, depth)) return false;
      out.push_back(std::move(element));
      skip_ws();
      if (i_ >= s_.size()) return false;
      if (s_[i_] == ',') {
        ++i_;
        continue;
      }
      if (s_[i_] == ']') {
        ++i_;
        return true;
      }
      return false;
    }
  }

  // Reads exactly four hex digits, moving the cursor as it goes; a failure leaves the cursor
  // partly advanced, which is harmless because the whole parse then fails.
  bool hex4(std::uint32_t& v) {
    if (i_ + 4 > s_.size()) return false;
    v = 0;
    for (int k = 0; k < 4; ++k) {
      char c = s_[i_++];
      v <<= 4;
      if (c >= '0' && c <= '9') v |= static_cast<std::uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f') v |= static_cast<std::uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') v |= static_cast<std::uint32_t>(c - 'A' + 10);
      else return false;
    }
    return true;
  }

  bool string(std::string& out) {
    ++i_;  // opening quote
    for (;;) {
      // The common case, long runs of plain ASCII, is copied in one piece.
      std::size_t run = i_;
      while (run < s_.size()) {
        auto c = static_cast<unsigned char>(s_[run]);
        // The run stops at anything needing attention: control bytes, quote, backslash or the
        // first non-ASCII byte.
        if (c < 0x20 || c == '"' || c == '\\' || c >= 0x80) break;
        ++run;
      }
      out.append(s_.data() + i_, run - i_);
      i_ = run;
      if (i_ >= s_.size()) return false;
      auto c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        ++i_;
        return true;
      }
      // Raw control characters are not allowed inside a JSON string; they must arrive escaped.
      if (c < 0x20) return false;
      if (c >= 0x80) {
        std::size_t n = utf8_sequence(s_, i_);
        if (n == 0) return false;
        out.append(s_.data() + i_, n);
        i_ += n;
        continue;
      }
      // Backslash escape.
      if (++i_ >= s_.size()) return false;
      char e = s_[i_++];
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          std::uint32_t cp;
          if (!hex4(cp)) return false;
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            std::uint32_t low;
            if (i_ + 2 > s_.size() || s_[i_] != '\\' || s_[i_ + 1] != 'u') return false;
            i_ += 2;
            if (!hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            return false;  // a lone low surrogate
          }
          append_utf8(out, static_cast<char32_t>(cp));
          break;
        }
        default: return false;
      }
    }
  }

  bool number(json& out) {
    // Validate the grammar here; leave the conversion to the library so the
    // numeric results (unsigned, signed, or floating on overflow) match exactly.
    std::size_t start = i_;
    // Grammar: optional minus, then a single 0 or a digit run starting 1-9. "01" reads as 0 and
    // leaves "1" for the caller, which then fails.
    if (i_ < s_.size() && s_[i_] == '-') ++i_;
    if (i_ >= s_.size()) return false;
    if (s_[i_] == '0') {
      ++i_;
    } else if (s_[i_] >= '1' && s_[i_] <= '9') {
      while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
    } else {
      return false;
    }
    if (i_ < s_.size() && s_[i_] == '.') {
      ++i_;
      std::size_t digits = i_;
      while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
      if (i_ == digits) return false;
    }
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      ++i_;
      if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      std::size_t digits = i_;
      while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
      if (i_ == digits) return false;
    }
    // With no callback and exceptions off, a failed conversion yields a discarded value rather
    // than throwing.
    out = json::parse(s_.substr(start, i_ - start), nullptr, false);
    return !out.is_discarded();
  }

  std::string_view s_;
  std::size_t i_ = 0;
};

void write_string(std::string& out, std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  out += '"';
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t run = i;
    while (run < s.size()) {
      auto c = static_cast<unsigned char>(s[run]);
      if (c < 0x20 || c == '"' || c == '\\' || c >= 0x80) break;
      ++run;
    }
    out.append(s.data() + i, run - i);
    i = run;
    if (i >= s.size()) break;
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      std::size_t n = utf8_sequence(s, i);
      if (n == 0) {
        // Only the one byte is replaced and scanning resumes after it, so a truncated E2 82 at the
        // end becomes two replacement characters: E2 fails the length check, and 0x82 is no lead
        // byte.
        out += "\xEF\xBF\xBD";  // U+FFFD for a byte that starts no valid sequence
        ++i;
      } else {
        out.append(s.data() + i, n);
        i += n;
      }
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out += hex[c >> 4];
        out += hex[c & 15];
    }
    ++i;
  }
  out += '"';
}

void write_value(std::string& out, const json& v) {
  switch (v.type()) {
    case json::value_t::object: {
      out += '{';
      bool first = true;
      // Keys come out in the object's iteration order, which for nlohmann::json's default map is
      // sorted, not the order the text had.
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ',';
        first = false;
        write_string(out, it.key());
        out += ':';
        write_value(out, it.value());
      }
      out += '}';
      break;
    }
    case json::value_t::array: {
      out += '[';
      bool first = true;
      for (const json& e : v) {
        if (!first) out += ',';
        first = false;
        write_value(out, e);
      }
      out += ']';
      break;
    }
    case json::value_t::string: write_string(out, v.get_ref<const std::string&>()); break;
    default: out += v.dump(); break;  // numbers, booleans, null, binary: the library's own form
  }
}

}  // namespace

// Each call builds its own Reader, so no state is shared between calls.
bool parse_json(std::string_view text, nlohmann::json& out) { return Reader(text).document(out); }

std::string dump_json(const nlohmann::json& value) {
  std::string out;
  write_value(out, value);
  return out;
}

}  // namespace velmora::platform
