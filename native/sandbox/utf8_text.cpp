/*
 * Copies valid UTF-8 through and replaces each bad sequence with U+FFFD. The lead byte sets the
 * sequence length and the allowed range of the second byte. Later bytes must be continuation
 * bytes.
 */
#include "sandbox/utf8_text.h"

namespace velmora::sandbox {

std::string utf8_lossy(std::string_view s) {
  static constexpr char kReplacement[] = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(s.size());
  const std::size_t n = s.size();
  std::size_t i = 0;
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  while (i < n) {
    // Fast path for ASCII runs.
    std::size_t start = i;
    while (i < n && byte(i) < 0x80) ++i;
    out.append(s, start, i - start);
    if (i >= n) break;

    const unsigned char c = byte(i);
    std::size_t len = 0;
    // The narrowed ranges below reject overlong forms and values past U+10FFFF.
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;  // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      // Stray continuation bytes, C0, C1 and F5 to FF are each one replacement.
      out += kReplacement;
      ++i;
      continue;
    }
    std::size_t k = 1;
    for (; k < len && i + k < n; ++k) {
      unsigned char b = byte(i + k);
      unsigned char min = k == 1 ? lo : 0x80;
      unsigned char max = k == 1 ? hi : 0xBF;
      if (b < min || b > max) break;
    }
    if (k == len) {
      out.append(s, i, len);
    } else {
      out += kReplacement;
    }
    // The index moves past only the bytes checked, so a byte that breaks a sequence is read again.
    // E2 82 41 gives one U+FFFD, then "A". E0 80 gives two U+FFFD, because 80 is below E0's lower
    // bound A0 and then stands alone.
    i += k;
  }
  return out;
}

}  // namespace velmora::sandbox
