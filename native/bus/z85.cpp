/*
 * Converts between bytes and Z85 text, five characters for every four bytes, and builds the bridge
 * key from fresh random bytes. Both directions refuse lengths that are not whole groups.
 */
#include "bus/z85.h"

#include "platform/system.h"

namespace velmora {

std::optional<std::string> z85_encode(std::span<const std::uint8_t> bytes) {
  if (bytes.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(bytes.size() / 4 * 5);
  for (std::size_t i = 0; i < bytes.size(); i += 4) {
    // Each group of four bytes is read big-endian into one 32-bit value.
    std::uint32_t v = (std::uint32_t{bytes[i]} << 24) | (std::uint32_t{bytes[i + 1]} << 16) |
                      (std::uint32_t{bytes[i + 2]} << 8) | std::uint32_t{bytes[i + 3]};
    char group[5];
    // Digits are filled from the right, so the most significant base-85 digit comes first.
    for (int d = 4; d >= 0; --d) {
      group[d] = kZ85Alphabet[v % 85];
      v /= 85;
    }
    out.append(group, 5);
  }
  return out;
}

std::optional<std::vector<std::uint8_t>> z85_decode(std::string_view text) {
  if (text.size() % 5 != 0) return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 5 * 4);
  for (std::size_t i = 0; i < text.size(); i += 5) {
    // Five base-85 digits can exceed 32 bits, so the value is accumulated in 64 bits.
    std::uint64_t v = 0;
    for (std::size_t d = 0; d < 5; ++d) {
      auto pos = kZ85Alphabet.find(text[i + d]);
      if (pos == std::string_view::npos) return std::nullopt;
      v = v * 85 + pos;
    }
    // Values above 32 bits cannot come from four bytes and are refused.
    if (v > 0xFFFFFFFFu) return std::nullopt;
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>((v >> s) & 0xFF));
  }
  return out;
}

std::string make_bridge_key() {
  auto bytes = platform::random_bytes(16);
  // 16 is a multiple of 4, so encoding always succeeds here and gives 20 characters.
  return *z85_encode(bytes);
}

}  // namespace velmora
