// Whole responses from a hostile server: the head parser, the framing choice and
// the body decoder. The first byte picks how the bytes are split across reads.
#include <cstddef>
#include <cstdint>
#include <string>

#include "http_fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  velmora::fuzz::check_response(bytes, data[0]);
  return 0;
}
