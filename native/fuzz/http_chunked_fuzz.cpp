// Chunked bodies after a fixed head: size lines, extensions, data, line breaks
// and trailers. The first byte picks how the bytes are split across reads.
#include <cstddef>
#include <cstdint>
#include <string>

#include "http_fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string bytes = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  bytes.append(reinterpret_cast<const char*>(data + 1), size - 1);
  velmora::fuzz::check_response(bytes, data[0]);
  return 0;
}
