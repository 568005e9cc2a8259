// What the page and the engine can put into the engine's command line and log.
// First byte even: a list of extra flags (items split at NUL); whatever passes must be
// made only of the table's flags and well-formed values. Odd: engine output around the
// API key; no stored line may hold the key or mention api_key.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "engine/engine_flags.h"
#include "engine/engine_log.h"

namespace {

using velmora::engine::FlagContext;

const std::set<std::string> kToggles{"--no-repack", "-nr"};
const std::set<std::string> kNumbers{"-np", "--parallel", "-cram", "--cache-ram", "--image-max-tokens"};
const std::set<std::string> kPooling{"none", "mean", "cls", "last", "rank"};

bool canonical_decimal(const std::string& v) {
  if (v.empty() || v.size() > 6) return false;
  if (v.size() > 1 && v[0] == '0') return false;
  for (char c : v) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

void check_flags(const std::uint8_t* data, std::size_t size, FlagContext context) {
  std::vector<std::string> items(1);
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == 0) items.emplace_back();
    else items.back().push_back(static_cast<char>(data[i]));
  }
  auto got = velmora::engine::normalise_extra_flags(items, context);
  if (!got) return;
  const auto& out = *got;
  for (std::size_t i = 0; i < out.size(); ++i) {
    const std::string& flag = out[i];
    if (kToggles.count(flag)) continue;
    if (kNumbers.count(flag)) {
      if (flag == "--image-max-tokens" && (context.embed || !context.has_projector)) std::abort();
      if (i + 1 >= out.size() || !canonical_decimal(out[i + 1])) std::abort();
      ++i;
      continue;
    }
    if (flag == "--pooling") {
      if (!context.embed || i + 1 >= out.size() || !kPooling.count(out[i + 1])) std::abort();
      ++i;
      continue;
    }
    std::abort();  // something outside the table reached the command line
  }
}

void check_log(const std::uint8_t* data, std::size_t size) {
  const std::string key = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  // Byte 0x01 stands for the key, so the fuzzer can place it anywhere, whole.
  std::string bytes;
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == 1) bytes += key;
    else bytes.push_back(static_cast<char>(data[i]));
  }
  velmora::engine::LineSplitter split([&key](std::string line) {
    auto kept = velmora::engine::filter_log_line(line, key);
    if (!kept) return;
    if (kept->find(key) != std::string::npos) std::abort();
    std::string lower = *kept;
    for (char& c : lower) c = static_cast<char>((c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c);
    if (lower.find("api_key") != std::string::npos || lower.find("api-key") != std::string::npos) std::abort();
    (void)velmora::engine::detect_cpu_variant(*kept);
  });
  // Fed in two pieces, as pipe reads split lines anywhere.
  const std::size_t half = bytes.size() / 2;
  split.feed(std::string_view(bytes).substr(0, half));
  split.feed(std::string_view(bytes).substr(half));
  split.finish();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  if (data[0] % 2 == 0) {
    check_flags(data + 1, size - 1, FlagContext{(data[0] & 2) != 0, (data[0] & 4) != 0});
  } else {
    check_log(data + 1, size - 1);
  }
  return 0;
}
