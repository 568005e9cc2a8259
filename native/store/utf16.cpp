/*
 * Converts between UTF-8 text and UTF-16LE bytes, rejecting bad input as a whole instead of
 * replacing it. utf16_length and append_utf16le share next_scalar, so they agree on what is valid.
 * A length that succeeds guarantees the append will too.
 */
#include "store/utf16.h"

#include "platform/utf8.h"

namespace velmora::store {

namespace {

// Decodes one scalar value at `i` of strict UTF-8 (no overlongs, no surrogates,
// nothing above U+10FFFF); advances `i`. nullopt on a bad sequence.
std::optional<char32_t> next_scalar(std::string_view s, std::size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  // The lead byte sets the continuation count, the payload bits and the smallest legal value. That
  // minimum rules out overlong forms: for example, C0 80 decodes to 0, which is below 0x80, so it
  // fails.
  int n = 0;
  char32_t c = 0;
  char32_t min = 0;
  if ((b0 & 0xE0) == 0xC0) {
    n = 1, c = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    n = 2, c = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    n = 3, c = b0 & 0x07, min = 0x10000;
  } else {
    return std::nullopt;
  }
  // All n continuation bytes must lie inside `s`, so a sequence cut off at the end fails before
  // any out-of-range read.
  if (i + static_cast<std::size_t>(n) >= s.size()) return std::nullopt;
  for (int k = 1; k <= n; ++k) {
    const auto b = static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]);
    if ((b & 0xC0) != 0x80) return std::nullopt;
    c = (c << 6) | (b & 0x3F);
  }
  // This also catches leads F5 to F7, whose decoded values exceed 0x10FFFF.
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return std::nullopt;
  i += static_cast<std::size_t>(n) + 1;
  return c;
}

// The low byte is written first, which is the little-endian order.
void put_unit(std::vector<std::uint8_t>& out, char32_t unit) {
  out.push_back(static_cast<std::uint8_t>(unit & 0xFF));
  out.push_back(static_cast<std::uint8_t>((unit >> 8) & 0xFF));
}

}  // namespace

std::optional<std::size_t> utf16_length(std::string_view utf8) {
  std::size_t units = 0;
  for (std::size_t i = 0; i < utf8.size();) {
    auto c = next_scalar(utf8, i);
    if (!c) return std::nullopt;
    units += *c >= 0x10000 ? 2 : 1;
  }
  return units;
}

// On false, `out` may already hold the bytes of the valid prefix.
bool append_utf16le(std::string_view utf8, std::vector<std::uint8_t>& out) {
  for (std::size_t i = 0; i < utf8.size();) {
    auto c = next_scalar(utf8, i);
    if (!c) return false;
    // For example, U+1F600 gives v = 0xF600, which is written as the surrogate pair 0xD83D and
    // 0xDE00.
    if (*c >= 0x10000) {
      const char32_t v = *c - 0x10000;
      put_unit(out, 0xD800 + (v >> 10));
      put_unit(out, 0xDC00 + (v & 0x3FF));
    } else {
      put_unit(out, *c);
    }
  }
  return true;
}

std::optional<std::string> utf16le_to_utf8(std::span<const std::uint8_t> bytes) {
  if (bytes.size() % 2 != 0) return std::nullopt;
  std::string out;
  out.reserve(bytes.size());
  const std::size_t units = bytes.size() / 2;
  auto unit = [&](std::size_t k) -> char32_t { return char32_t{bytes[2 * k]} | (char32_t{bytes[2 * k + 1]} << 8); };
  for (std::size_t k = 0; k < units; ++k) {
    const char32_t u = unit(k);
    if (u >= 0xD800 && u <= 0xDBFF) {
      // A high surrogate must be followed by a low one, so a lone high surrogate in the last unit
      // fails.
      if (k + 1 >= units) return std::nullopt;
      const char32_t low = unit(k + 1);
      if (low < 0xDC00 || low > 0xDFFF) return std::nullopt;
      // For example, D83D followed by DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
      platform::append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
      ++k;
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      return std::nullopt;
    } else {
      platform::append_utf8(out, u);
    }
  }
  return out;
}

}  // namespace velmora::store
