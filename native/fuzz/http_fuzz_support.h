// Shared by the HTTP fuzz targets: reads a whole response from memory, once in
// one piece and once split into reads of fuzzer-chosen sizes, and insists on the
// same outcome both ways and on the head limits.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "net/http.h"

namespace velmora::fuzz {

// Serves a fixed string through read(). A state of 1, which a seed of 0 or 1 gives, returns as
// much as each read asks for. Any other state steps a 32-bit xorshift on each read and caps that
// read at 1 to 97 bytes.
class SplitStream final : public platform::ByteStream {
 public:
  SplitStream(const std::string& data, std::uint32_t seed) : data_(data), state_(seed | 1u) {}
  platform::NetResult<std::size_t> read(std::uint8_t* out, std::size_t n) override {
    // Returning zero bytes is how BufferedReader learns the stream has ended.
    if (pos_ == data_.size()) return std::size_t{0};
    std::size_t take = std::min(n, data_.size() - pos_);
    if (state_ != 1u) {
      state_ ^= state_ << 13;
      state_ ^= state_ >> 17;
      state_ ^= state_ << 5;
      take = std::min<std::size_t>(take, 1 + state_ % 97);
    }
    for (std::size_t i = 0; i < take; ++i) out[i] = static_cast<std::uint8_t>(data_[pos_ + i]);
    pos_ += take;
    return take;
  }
  platform::NetStatus write_all(const std::uint8_t*, std::size_t) override { return platform::NetDone{}; }

 private:
  // Only a reference is held, so the string must outlive the stream.
  const std::string& data_;
  std::size_t pos_ = 0;
  std::uint32_t state_;
};

// Builds a transcript of one pass: the status, each header as |name:value, the body bytes, then
// '.' if the framing completed or '?' if it did not. A failure appends E and its text. For
// example, a 200 with header A: b, no length or chunking, and body hi gives 200|A:bhi.
inline std::string read_response(const std::string& data, std::uint32_t seed, std::size_t buffer, std::size_t read_size) {
  SplitStream stream(data, seed);
  net::BufferedReader reader(stream, buffer);
  auto head = net::read_response_head(reader);
  if (!head) return "E" + head.error().text;
  if (head->headers.size() > net::kMaxHeaders || head->status < 100 || head->status > 599) std::abort();
  std::size_t head_size = 0;
  for (const auto& h : head->headers) head_size += h.name.size() + h.value.size();
  if (head_size > net::kMaxHeadBytes) std::abort();
  std::string out = std::to_string(head->status);
  for (const auto& h : head->headers) out += "|" + h.name + ":" + h.value;
  auto framing = net::body_framing(*head);
  if (!framing) return out + "E" + framing.error().text;
  std::vector<std::uint8_t> buf(read_size);
  for (;;) {
    auto n = net::read_body(reader, *framing, buf.data(), buf.size());
    if (!n) return out + "E" + n.error().text;
    if (*n == 0) break;
    if (*n > buf.size()) std::abort();
    out.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  return out + (framing->complete() ? "." : "?");
}

// The reference pass never splits reads. In the second pass, the low bit of mode picks the 8 KiB
// buffer and mode >> 1 sets the read size, so mode 5 gives an 8192-byte buffer and 27-byte reads.
inline void check_response(const std::string& data, std::uint8_t mode) {
  const std::string whole = read_response(data, 1u, net::kStreamBufferBytes, net::kStreamBufferBytes);
  const std::size_t buffer = (mode & 1) != 0 ? net::kProbeBufferBytes : net::kStreamBufferBytes;
  const std::string split = read_response(data, 0x9E3779B9u * (mode + 1u), buffer, 1 + (mode >> 1) * 13u);
  if (whole != split) std::abort();
}

}  // namespace velmora::fuzz
