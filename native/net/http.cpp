/*
 * Implements the HTTP/1.1 client's wire format: building a request, reading lines and raw bytes
 * through BufferedReader, parsing response heads, choosing the body framing and decoding the body
 * one step at a time. The intended order on one reader is read_response_head, then body_framing on
 * the head, then repeated read_body calls with the same reader and framing until one returns 0.
 * Because the reader keeps bytes that arrived with the head, the body decoder still sees them.
 * Lines are bounded by kMaxLineBytes, and heads by kMaxHeadBytes and kMaxHeaders.
 */
#include "net/http.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "sandbox/utf8_text.h"

namespace velmora::net {

namespace {

NetError protocol(const char* text) { return {NetFailure::protocol, text}; }

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

// Besides space and tab, this also matches CR, LF, VT and FF, so trim strips all of them.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

bool has_any(std::string_view s, std::string_view chars) { return s.find_first_of(chars) != std::string_view::npos; }

// The explicit length keeps the NUL inside the view; built from the literal alone, the view would
// stop before it.
constexpr std::string_view kLineBreakOrNul{"\r\n\0", 3};
constexpr std::string_view kRequestLineForbidden{"\r\n\0 ", 4};

// Decimal digits with an optional leading '+', at most 64 bits.
std::optional<std::uint64_t> parse_decimal(std::string_view s) {
  // The bound is checked before multiplying, so v * 10 + d never wraps. For example,
  // 18446744073709551616 is refused, and so are an empty string and a lone +.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// The extension after ';' is dropped and whitespace is trimmed. At most 16 hex digits fit in 64
// bits, so the shift never loses bits. For example, 1A;x=y gives 26, and 0x10 is refused at the x.
std::optional<std::uint64_t> parse_chunk_size(std::string_view line) {
  line = trim(line.substr(0, line.find(';')));
  if (!line.empty() && line.front() == '+') line.remove_prefix(1);
  if (line.empty() || line.size() > 16) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : line) {
    std::uint64_t d;
    if (c >= '0' && c <= '9') d = static_cast<std::uint64_t>(c - '0');
    else if (c >= 'a' && c <= 'f') d = static_cast<std::uint64_t>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') d = static_cast<std::uint64_t>(c - 'A' + 10);
    else return std::nullopt;
    v = (v << 4) | d;
  }
  return v;
}

// Status line: "HTTP/1.x", a space, the code, then the reason after the next space.
NetResult<ResponseHead> parse_status_line(const std::string& raw) {
  const std::string line = sandbox::utf8_lossy(raw);
  std::string_view rest = line;
  const auto sp1 = rest.find(' ');
  const std::string_view version = rest.substr(0, sp1);
  // The version must match exactly, including case. A bare HTTP/1.1 with no space leaves rest
  // empty, so it fails as bad_status.
  if (version != "HTTP/1.1" && version != "HTTP/1.0") return protocol(http_error::not_http);
  rest = sp1 == std::string_view::npos ? std::string_view{} : rest.substr(sp1 + 1);
  const auto sp2 = rest.find(' ');
  // The code runs up to the next space, so 200OK is refused while +200 is accepted. With no reason
  // text, reason stays empty.
  const auto status = parse_decimal(rest.substr(0, sp2));
  if (!status || *status < 100 || *status > 599) return protocol(http_error::bad_status);
  ResponseHead head;
  head.status = static_cast<std::uint16_t>(*status);
  if (sp2 != std::string_view::npos) head.reason = std::string(rest.substr(sp2 + 1));
  return head;
}

}  // namespace

std::optional<std::string_view> find_header(const ResponseHead& head, std::string_view name) {
  for (const auto& h : head.headers) {
    if (iequals(h.name, name)) return std::string_view(h.value);
  }
  return std::nullopt;
}

std::optional<std::uint64_t> parse_content_length(std::string_view text) { return parse_decimal(trim(text)); }

NetResult<std::string> build_request(std::string_view method, std::string_view target,
                                     std::span<const Header> headers, std::optional<std::string_view> body) {
  // A space is refused here as well as line breaks and NUL, because spaces separate the three
  // request-line fields.
  if (has_any(method, kRequestLineForbidden) || has_any(target, kRequestLineForbidden)) {
    return protocol(http_error::invalid_request_line);
  }
  for (const auto& h : headers) {
    if (h.name.empty() || has_any(h.name, kLineBreakOrNul) || h.name.find(':') != std::string::npos ||
        has_any(h.value, kLineBreakOrNul)) {
      return protocol(http_error::invalid_header);
    }
  }
  std::string out;
  out.reserve(512 + (body ? body->size() : 0));
  out.append(method).append(" ").append(target).append(" HTTP/1.1\r\n");
  for (const auto& h : headers) out.append(h.name).append(": ").append(h.value).append("\r\n");
  // An empty body still sends Content-Length: 0; having no body at all sends no length.
  if (body) out.append("Content-Length: ").append(std::to_string(body->size())).append("\r\n");
  out.append("Connection: close\r\n\r\n");
  if (body) out.append(*body);
  return out;
}

NetStatus write_request(ByteStream& stream, std::string_view method, std::string_view target,
                        std::span<const Header> headers, std::optional<std::string_view> body) {
  auto bytes = build_request(method, target, headers, body);
  if (!bytes) return bytes.error();
  return stream.write_all(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size());
}

BufferedReader::BufferedReader(ByteStream& stream, std::size_t capacity) : stream_(stream), buf_(capacity) {}

// The buffer is emptied before the read, even if the read fails, so fill must only be called once
// the buffered bytes are used up. The min guards against a stream that reports more bytes than it
// was asked for.
NetResult<std::size_t> BufferedReader::fill() {
  pos_ = end_ = 0;
  auto n = stream_.read(buf_.data(), buf_.size());
  if (!n) return n.error();
  end_ = std::min(*n, buf_.size());
  return end_;
}

NetResult<std::optional<std::string>> BufferedReader::read_line(std::size_t limit) {
  std::string line;
  for (;;) {
    if (pos_ == end_) {
      auto n = fill();
      if (!n) return n.error();
      if (*n == 0) {
        // nullopt only when no byte of this line was seen. A partial line at the end of the stream
        // is an error.
        if (line.empty()) return std::optional<std::string>{};
        return protocol(http_error::line_cut_short);
      }
    }
    const auto* start = buf_.data() + pos_;
    const auto* lf = static_cast<const std::uint8_t*>(std::memchr(start, '\n', end_ - pos_));
    const std::size_t take = lf != nullptr ? static_cast<std::size_t>(lf - start) : end_ - pos_;
    // With a CR before the LF the content may be limit + 1 bytes long; anything
    // more is too long whatever follows, so stop holding bytes now.
    if (line.size() + take > limit + 1) return protocol(http_error::line_too_long);
    line.append(reinterpret_cast<const char*>(start), take);
    if (lf != nullptr) {
      pos_ += take + 1;
      // Only one CR is removed, and a line ending in a bare LF is accepted.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      // With limit 2, xy followed by CRLF is returned as xy. With xyz followed by CRLF, the check
      // above already fails, because 4 bytes exceed limit + 1.
      if (line.size() > limit) return protocol(http_error::line_too_long);
      return std::optional<std::string>(std::move(line));
    }
    // No LF in this buffer: every buffered byte now belongs to the line, and the loop refills.
    pos_ = end_;
  }
}

NetResult<std::size_t> BufferedReader::read_some(std::uint8_t* out, std::size_t n) {
  // Zero also means end of stream, so a zero-byte request returns at once without touching the
  // stream.
  if (n == 0) return std::size_t{0};
  if (pos_ == end_) {
    // A large read skips the buffer rather than copying through it.
    if (n >= buf_.size()) return stream_.read(out, n);
    auto filled = fill();
    if (!filled) return filled.error();
    if (*filled == 0) return std::size_t{0};
  }
  // Returns only what is already buffered, even when that is fewer than n; there is no second
  // fill.
  const std::size_t take = std::min(n, end_ - pos_);
  std::memcpy(out, buf_.data() + pos_, take);
  pos_ += take;
  return take;
}

NetResult<ResponseHead> read_response_head(BufferedReader& reader) {
  for (;;) {
    auto status_line = reader.read_line(kMaxLineBytes);
    if (!status_line) return status_line.error();
    if (!*status_line) return protocol(http_error::closed_before_response);
    auto head = parse_status_line(**status_line);
    if (!head) return head.error();

    // The status line is counted without its terminator. Each header line adds 2 for CRLF, even
    // when it ended in a bare LF.
    std::size_t size = (*status_line)->size();
    for (;;) {
      auto line = reader.read_line(kMaxLineBytes);
      if (!line) return line.error();
      if (!*line) return protocol(http_error::closed_in_head);
      const std::string& text = **line;
      if (text.empty()) break;
      size += text.size() + 2;
      // The check comes before the push, so at most kMaxHeaders headers are kept; the next header
      // line fails.
      if (size > kMaxHeadBytes || head->headers.size() >= kMaxHeaders) return protocol(http_error::head_too_large);
      const auto colon = text.find(':');
      if (colon == std::string::npos) return protocol(http_error::bad_header_line);
      std::string_view name(text.data(), colon);
      // A name containing a space, as in Host :x, is refused. The value is trimmed on both sides.
      if (name.empty() || name.find(' ') != std::string_view::npos) return protocol(http_error::bad_header_name);
      head->headers.push_back({std::string(name), std::string(trim(std::string_view(text).substr(colon + 1)))});
    }
    // Heads 100 and 102 to 199 are dropped, and the next head is read from the same reader; 101 is
    // returned to the caller.
    if (head->status >= 100 && head->status <= 199 && head->status != 101) continue;
    return head;
  }
}

NetResult<BodyFraming> body_framing(const ResponseHead& head) {
  BodyFraming f;
  // These statuses get Kind::none even if they carry Transfer-Encoding or Content-Length.
  if (head.status == 204 || head.status == 304 || (head.status >= 100 && head.status <= 199)) return f;
  for (const auto& h : head.headers) {
    if (!iequals(h.name, "transfer-encoding")) continue;
    std::string lower = h.value;
    std::transform(lower.begin(), lower.end(), lower.begin(), ascii_lower);
    // This is a substring match, so gzip, chunked selects chunked. Chunked is checked before
    // Content-Length and wins over it.
    if (lower.find("chunked") != std::string::npos) {
      f.kind = BodyFraming::Kind::chunked;
      f.chunk = BodyFraming::Chunk::size_line;
      return f;
    }
  }
  // Only the first Content-Length header is used. A length of zero leaves Kind::none, the same as
  // having no body.
  if (auto cl = find_header(head, "content-length")) {
    auto n = parse_content_length(*cl);
    if (!n) return protocol(http_error::bad_content_length);
    if (*n == 0) return f;
    f.kind = BodyFraming::Kind::length;
    f.remaining = *n;
    return f;
  }
  f.kind = BodyFraming::Kind::until_close;
  return f;
}

NetResult<std::size_t> read_body(BufferedReader& reader, BodyFraming& f, std::uint8_t* out, std::size_t n) {
  using Kind = BodyFraming::Kind;
  using Chunk = BodyFraming::Chunk;
  // A zero-byte request returns 0 without advancing, which is the same value that marks the end of
  // the body, so callers must pass a nonzero n.
  if (n == 0) return std::size_t{0};
  switch (f.kind) {
    case Kind::none:
    case Kind::done:
      // none turns into done, and complete() is true for both.
      f.kind = Kind::done;
      return std::size_t{0};

    case Kind::length: {
      // Never reads past the declared length. For example, with remaining 10 and n 4096, at most
      // 10 bytes are read.
      const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(f.remaining, n));
      auto got = reader.read_some(out, want);
      if (!got) return got.error();
      // A stream that ends before the length is used up is an error, not the end of the body.
      if (*got == 0) return protocol(http_error::closed_in_body);
      f.remaining -= *got;
      if (f.remaining == 0) f.kind = Kind::done;
      return *got;
    }

    case Kind::until_close: {
      auto got = reader.read_some(out, n);
      if (!got) return got.error();
      // Here the stream closing is the normal end, and complete() becomes true.
      if (*got == 0) f.kind = Kind::done;
      return *got;
    }

    case Kind::chunked:
      // Loops over the framing lines until there are data bytes or the end.
      for (;;) {
        switch (f.chunk) {
          case Chunk::size_line: {
            auto line = reader.read_line(kMaxLineBytes);
            if (!line) return line.error();
            if (!*line) return protocol(http_error::closed_between_chunks);
            auto size = parse_chunk_size(**line);
            if (!size) return protocol(http_error::bad_chunk_size);
            // A chunk of size zero is the last chunk, and trailers follow it.
            if (*size == 0) {
              f.chunk = Chunk::trailers;
            } else {
              f.chunk = Chunk::data;
              f.remaining = *size;
            }
            break;
          }
          case Chunk::data: {
            const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(f.remaining, n));
            auto got = reader.read_some(out, want);
            if (!got) return got.error();
            if (*got == 0) return protocol(http_error::closed_in_chunk);
            f.remaining -= *got;
            if (f.remaining == 0) f.chunk = Chunk::line_break;
            return *got;
          }
          case Chunk::line_break: {
            // Limit 2 with the empty-content check means the line after a chunk must be exactly
            // CRLF or LF. For example, xy followed by CRLF gives missing_chunk_break.
            auto line = reader.read_line(2);
            if (!line) return line.error();
            if (!*line) return protocol(http_error::closed_after_chunk);
            if (!(*line)->empty()) return protocol(http_error::missing_chunk_break);
            f.chunk = Chunk::size_line;
            break;
          }
          case Chunk::trailers: {
            // Trailer lines are read and discarded until the empty line; none of them is added to
            // the head.
            for (;;) {
              auto line = reader.read_line(kMaxLineBytes);
              if (!line) return line.error();
              if (!*line) return protocol(http_error::closed_in_trailers);
              if ((*line)->empty()) break;
            }
            f.kind = Kind::done;
            return std::size_t{0};
          }
        }
      }
  }
  return std::size_t{0};
}

}  // namespace velmora::net
