/*
 * Encodes bytes as padded base64 and decodes it back. A 256-entry lookup table built at compile
 * time maps each character to its 6-bit value or to kBad. Both encode overloads share one routine,
 * and decode checks every character as it goes.
 */
#include "bus/base64.h"

#include <array>

namespace velmora::base64 {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::uint8_t kBad = 0xFF;

constexpr std::array<std::uint8_t, 256> make_table() {
  std::array<std::uint8_t, 256> t{};
  // Every byte starts as kBad, so any character outside the alphabet, '=' included, decodes as
  // invalid.
  for (auto& v : t) v = kBad;
  for (std::uint8_t i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = i;
  return t;
}
constexpr std::array<std::uint8_t, 256> kTable = make_table();

std::string encode_raw(const std::uint8_t* p, std::size_t n) {
  std::string out;
  // Four characters for each started group of three: 4 bytes give (4+2)/3*4 = 8.
  out.resize((n + 2) / 3 * 4);
  char* o = out.data();
  std::size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    std::uint32_t v = (std::uint32_t{p[i]} << 16) | (std::uint32_t{p[i + 1]} << 8) | p[i + 2];
    *o++ = kAlphabet[v >> 18];
    *o++ = kAlphabet[(v >> 12) & 0x3F];
    *o++ = kAlphabet[(v >> 6) & 0x3F];
    *o++ = kAlphabet[v & 0x3F];
  }
  // One leftover byte gives two characters and "==". Two leftover bytes give three characters and
  // "=".
  if (std::size_t rest = n - i; rest > 0) {
    std::uint32_t v = std::uint32_t{p[i]} << 16;
    if (rest == 2) v |= std::uint32_t{p[i + 1]} << 8;
    *o++ = kAlphabet[v >> 18];
    *o++ = kAlphabet[(v >> 12) & 0x3F];
    *o++ = rest == 2 ? kAlphabet[(v >> 6) & 0x3F] : '=';
    *o++ = '=';
  }
  return out;
}

}  // namespace

std::string encode(std::span<const std::uint8_t> bytes) { return encode_raw(bytes.data(), bytes.size()); }

std::string encode(std::string_view bytes) {
  return encode_raw(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}

std::optional<std::vector<std::uint8_t>> decode(std::string_view text) {
  const std::size_t n = text.size();
  if (n % 4 != 0) return std::nullopt;
  std::vector<std::uint8_t> out;
  // Empty text is valid and decodes to no bytes.
  if (n == 0) return out;

  std::size_t pad = 0;
  if (text[n - 1] == '=') pad = text[n - 2] == '=' ? 2 : 1;
  // 8 characters ending in one '=' give 8/4*3 - 1 = 5 bytes.
  out.resize(n / 4 * 3 - pad);

  auto at = [&](std::size_t k) { return kTable[static_cast<unsigned char>(text[k])]; };
  std::uint8_t* o = out.data();
  // The padded last group is handled separately below.
  const std::size_t full = pad == 0 ? n : n - 4;  // groups without padding
  for (std::size_t i = 0; i < full; i += 4) {
    std::uint8_t a = at(i), b = at(i + 1), c = at(i + 2), d = at(i + 3);
    // Only invalid entries have the high bit set, since real values are at most 63.
    if ((a | b | c | d) & 0x80) return std::nullopt;  // kBad has the high bit
    std::uint32_t v = (std::uint32_t{a} << 18) | (std::uint32_t{b} << 12) | (std::uint32_t{c} << 6) | d;
    *o++ = static_cast<std::uint8_t>(v >> 16);
    *o++ = static_cast<std::uint8_t>(v >> 8);
    *o++ = static_cast<std::uint8_t>(v);
  }
  if (pad > 0) {
    const std::size_t i = n - 4;
    std::uint8_t a = at(i), b = at(i + 1);
    // With two '=' the third character is not read, and it adds no bits.
    std::uint8_t c = pad == 1 ? at(i + 2) : 0;
    if ((a | b | c) & 0x80) return std::nullopt;
    std::uint32_t v = (std::uint32_t{a} << 18) | (std::uint32_t{b} << 12) | (std::uint32_t{c} << 6);
    *o++ = static_cast<std::uint8_t>(v >> 16);
    if (pad == 1) *o++ = static_cast<std::uint8_t>(v >> 8);
  }
  return out;
}

}  // namespace velmora::base64
