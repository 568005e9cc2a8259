// A small, strict HTTP/1.1 client over any ByteStream: one request per
// connection, a response head read with hard limits, and body framing (length,
// chunked, until close). No cookies, compression, keep-alive, proxies or
// redirects: callers decide those. Shared by the downloader and the engine proxy.
//
// Every failure is a NetError; parser failures carry NetFailure::protocol and one
// of the fixed texts in `http_error`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/net.h"

namespace velmora::net {

using platform::ByteStream;
using platform::NetError;
using platform::NetFailure;
using platform::NetResult;
using platform::NetStatus;

namespace http_error {
inline constexpr const char* invalid_request_line = "invalid request line";
inline constexpr const char* invalid_header = "invalid header";
inline constexpr const char* line_too_long = "line too long";
inline constexpr const char* line_cut_short = "line cut short";
inline constexpr const char* closed_before_response = "connection closed before the response";
inline constexpr const char* not_http = "not an HTTP response";
inline constexpr const char* bad_status = "bad status code";
inline constexpr const char* closed_in_head = "connection closed inside the response head";
inline constexpr const char* head_too_large = "response head too large";
inline constexpr const char* bad_header_line = "bad header line";
inline constexpr const char* bad_header_name = "bad header name";
inline constexpr const char* bad_content_length = "bad Content-Length";
inline constexpr const char* closed_in_body = "connection closed before the full body arrived";
inline constexpr const char* closed_between_chunks = "connection closed between chunks";
inline constexpr const char* bad_chunk_size = "bad chunk size";
inline constexpr const char* closed_in_chunk = "connection closed inside a chunk";
inline constexpr const char* closed_after_chunk = "connection closed after a chunk";
inline constexpr const char* missing_chunk_break = "missing line break after a chunk";
inline constexpr const char* closed_in_trailers = "connection closed inside the trailers";
}  // namespace http_error

inline constexpr std::size_t kMaxLineBytes = 16'384;
inline constexpr std::size_t kMaxHeadBytes = 65'536;
inline constexpr std::size_t kMaxHeaders = 100;
// Reader buffers: proxied engine requests and downloads, and engine health probes.
inline constexpr std::size_t kStreamBufferBytes = 65'536;
inline constexpr std::size_t kProbeBufferBytes = 8'192;

struct Header {
  std::string name;
  std::string value;
};

struct ResponseHead {
  std::uint16_t status = 0;
  std::string reason;
  std::vector<Header> headers;
};

// The first header named `name` (ASCII case-insensitive), or nothing.
std::optional<std::string_view> find_header(const ResponseHead& head, std::string_view name);

// The request's bytes: request line, the caller's headers in order, then
// Content-Length (only with a body) and "Connection: close". Refuses a method or
// target with CR, LF, NUL or space ("invalid request line") and a header name or
// value with CR, LF or NUL, or an empty name or one with a colon ("invalid
// header"). Callers supply Host themselves.
NetResult<std::string> build_request(std::string_view method, std::string_view target,
                                     std::span<const Header> headers,
                                     std::optional<std::string_view> body = std::nullopt);

// build_request, then one write of the whole buffer. Nothing is written when the
// request is refused.
NetStatus write_request(ByteStream& stream, std::string_view method, std::string_view target,
                        std::span<const Header> headers, std::optional<std::string_view> body = std::nullopt);

// A buffered reader over a stream; the head parser and the body decoder share
// it, so body bytes that arrived with the head are kept.
class BufferedReader {
 public:
  BufferedReader(ByteStream& stream, std::size_t capacity);

  // The next line without its LF and one CR before it; nullopt when the stream
  // ends before any byte. Fails with "line cut short" when it ends inside the
  // line, and with "line too long" once the line (without terminator) is longer
  // than `limit`: at most limit + 2 bytes are ever held for a line.
  NetResult<std::optional<std::string>> read_line(std::size_t limit);

  // Up to `n` bytes (buffered bytes first); 0 only at the end of the stream.
  NetResult<std::size_t> read_some(std::uint8_t* out, std::size_t n);

  std::size_t capacity() const { return buf_.size(); }

 private:
  NetResult<std::size_t> fill();

  ByteStream& stream_;
  std::vector<std::uint8_t> buf_;
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
};

// Reads response heads, skipping informational ones (1xx other than 101).
NetResult<ResponseHead> read_response_head(BufferedReader& reader);

// How a response's body is delimited; advanced by read_body.
struct BodyFraming {
  enum class Kind { none, length, chunked, until_close, done };
  enum class Chunk { size_line, data, line_break, trailers };
  Kind kind = Kind::none;
  Chunk chunk = Chunk::size_line;
  std::uint64_t remaining = 0;  // bytes left in the body (length) or the chunk (chunked data)

  // True once the whole body was read (or there is none).
  bool complete() const { return kind == Kind::none || kind == Kind::done; }
};

// Chosen once per response: none for 1xx, 204 and 304; chunked when any
// Transfer-Encoding names it; else by Content-Length ("bad Content-Length" when it
// is not a 64-bit decimal); else until the connection closes.
NetResult<BodyFraming> body_framing(const ResponseHead& head);

// A decimal in 64 bits with an optional leading '+', after trimming whitespace.
std::optional<std::uint64_t> parse_content_length(std::string_view text);

// Up to `n` body bytes into `out`, advancing `framing`; 0 at the end of the body.
NetResult<std::size_t> read_body(BufferedReader& reader, BodyFraming& framing, std::uint8_t* out, std::size_t n);

}  // namespace velmora::net
