// The HTTP/1.1 writer, head parser and body framing over in-memory streams:
// every outcome is checked with whole reads, one byte at a time and random
// splits, since a parser that depends on how bytes arrive is wrong.
#include "net/http.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace velmora::net {
namespace {

// Serves `data` in reads whose sizes come from `next_size`, then ends the stream
// (or fails with `end_error` instead of ending). Keeps what is written.
class MemoryStream final : public ByteStream {
 public:
  // Without next_size, each read returns as much as the caller asked for, limited only by the data
  // left.
  explicit MemoryStream(std::string data, std::function<std::size_t()> next_size = nullptr)
      : data_(std::move(data)), next_size_(std::move(next_size)) {}

  NetResult<std::size_t> read(std::uint8_t* out, std::size_t n) override {
    // Once the data is exhausted, every further read gives end_error if one is set, otherwise 0,
    // which reads as end of stream.
    if (pos_ == data_.size()) {
      if (end_error) return *end_error;
      return std::size_t{0};
    }
    std::size_t take = std::min(n, data_.size() - pos_);
    // The max with 1 means a generator that returns 0 still lets each read make progress.
    if (next_size_) take = std::min(take, std::max<std::size_t>(1, next_size_()));
    std::copy_n(data_.data() + pos_, take, reinterpret_cast<char*>(out));
    pos_ += take;
    return take;
  }
  // Counts calls so tests can check that a request goes out in one write, or in none when it is
  // refused.
  NetStatus write_all(const std::uint8_t* data, std::size_t n) override {
    written.append(reinterpret_cast<const char*>(data), n);
    ++writes;
    return platform::NetDone{};
  }

  std::string written;
  int writes = 0;
  std::optional<NetError> end_error;

 private:
  std::string data_;
  std::size_t pos_ = 0;
  std::function<std::size_t()> next_size_;
};

// Endless repetitions of `pattern` after `prefix`; counts what was read.
class EndlessStream final : public ByteStream {
 public:
  EndlessStream(std::string prefix, std::string pattern) : prefix_(std::move(prefix)), pattern_(std::move(pattern)) {}
  // Always fills the whole request and never ends, so the only way out is the parser's own limits;
  // served counts every byte handed out.
  NetResult<std::size_t> read(std::uint8_t* out, std::size_t n) override {
    for (std::size_t i = 0; i < n; ++i, ++served) {
      // After the prefix, the pattern repeats through the modulo of the bytes served past it.
      out[i] = static_cast<std::uint8_t>(served < prefix_.size() ? prefix_[served]
                                                                 : pattern_[(served - prefix_.size()) % pattern_.size()]);
    }
    return n;
  }
  NetStatus write_all(const std::uint8_t*, std::size_t) override { return platform::NetDone{}; }
  std::size_t served = 0;

 private:
  std::string prefix_, pattern_;
};

// One text for the whole outcome of reading a response: the status, the headers,
// the body bytes read and how the body ended.
std::string outcome(ByteStream& stream, std::size_t buffer, std::size_t body_read) {
  BufferedReader reader(stream, buffer);
  // A head error ends the outcome at once, with nothing else in it.
  auto head = read_response_head(reader);
  if (!head) return "error: " + head.error().text;
  std::string out = std::to_string(head->status) + " " + head->reason + "\n";
  for (const auto& h : head->headers) out += h.name + "=" + h.value + "\n";
  // Framing can fail after the head parsed, for example on a bad Content-Length, so the headers
  // stay in the outcome.
  auto framing = body_framing(*head);
  if (!framing) return out + "error: " + framing.error().text;
  // body_read sets how many bytes each read_body call may fill, so small sizes test bodies that
  // arrive across many reads.
  std::vector<std::uint8_t> buf(body_read);
  std::string body;
  for (;;) {
    auto n = read_body(reader, *framing, buf.data(), buf.size());
    // A body error keeps the bytes read before it, so the outcome shows how far reading got.
    if (!n) return out + "body: " + body + "\nerror: " + n.error().text;
    if (*n == 0) break;
    body.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  return out + "body: " + body + (framing->complete() ? "\ncomplete" : "\nincomplete");
}

// The outcome with whole reads, after checking that byte-at-a-time and random
// splits (and small buffers) give the very same outcome.
std::string parse(const std::string& bytes) {
  MemoryStream whole(bytes);
  // The whole-read result is the reference that every other way of delivering the bytes must
  // match.
  const std::string expected = outcome(whole, kStreamBufferBytes, kStreamBufferBytes);

  MemoryStream bytewise(bytes, [] { return std::size_t{1}; });
  // One byte per stream read, with a 7-byte body buffer.
  EXPECT_EQ(outcome(bytewise, kStreamBufferBytes, 7), expected) << "one byte at a time";

  for (unsigned seed = 1; seed <= 6; ++seed) {
    std::mt19937 rng(seed);
    // Even seeds split reads into 1–9 bytes and odd seeds into 1–3000, so both fine and coarse
    // splits are tried.
    std::uniform_int_distribution<std::size_t> split(1, seed % 2 == 0 ? 9 : 3000);
    MemoryStream random(bytes, [&] { return split(rng); });
    // Seeds 3 and 6 read through the smaller kProbeBufferBytes buffer.
    const std::size_t buffer = seed % 3 == 0 ? kProbeBufferBytes : kStreamBufferBytes;
    const std::size_t read = std::uniform_int_distribution<std::size_t>(1, 70'000)(rng);
    EXPECT_EQ(outcome(random, buffer, read), expected) << "seed " << seed;
  }
  return expected;
}

std::string chunk_of(std::size_t n, char c) { return std::string(n, c); }

struct Case {
  const char* name;
  std::string response;
  std::string expected;
};

TEST(HttpResponse, OutcomesDoNotDependOnHowBytesArrive) {
  const std::string ok = "HTTP/1.1 200 OK\r\n";
  const std::string chunked = ok + "Transfer-Encoding: chunked\r\n\r\n";
  const std::string te = "Transfer-Encoding=chunked\n";
  const std::string twenty_six = chunk_of(26, 'z');
  // Status lines must be "HTTP/1.x" followed by one space and a code from 100 to 599. A 100
  // response is skipped and the next head is read, while 101 is returned; 204 and 304 have no body
  // whatever their headers say. Chunk sizes are hex, up to 16 digits (64 bits), with no 0x prefix.
  // After the chunk data only a line break is accepted: "xx" is a wrong line end, and "xyz" is
  // already too long.
  const Case cases[] = {
      {"length", ok + "Content-Length: 5\r\n\r\nhello", "200 OK\nContent-Length=5\nbody: hello\ncomplete"},
      {"bytes after the length are ignored", ok + "Content-Length: 2\r\n\r\nhello", "200 OK\nContent-Length=2\nbody: he\ncomplete"},
      {"bare LF line ends", "HTTP/1.0 404 Not Found\nContent-Length:3\n\nabc", "404 Not Found\nContent-Length=3\nbody: abc\ncomplete"},
      {"reason with spaces, plus sign", "HTTP/1.1 +201 All  Good \r\nX: 1\r\n\r\n", "201 All  Good \nX=1\nbody: \ncomplete"},
      {"no reason", "HTTP/1.1 200\r\n\r\nrest", "200 \nbody: rest\ncomplete"},
      {"value trimmed, name kept", ok + "X-Thing: \t spaced \t\r\nContent-Length: 0\r\n\r\n", "200 OK\nX-Thing=spaced\nContent-Length=0\nbody: \ncomplete"},
      {"HTTP/2", "HTTP/2 200 OK\r\n\r\n", "error: not an HTTP response"},
      {"lower-case version", "http/1.1 200 OK\r\n\r\n", "error: not an HTTP response"},
      {"status 99", "HTTP/1.1 99 X\r\n\r\n", "error: bad status code"},
      {"status 600", "HTTP/1.1 600 X\r\n\r\n", "error: bad status code"},
      {"status not a number", "HTTP/1.1 2x0 X\r\n\r\n", "error: bad status code"},
      {"status missing", "HTTP/1.1\r\n\r\n", "error: bad status code"},
      {"double space before status", "HTTP/1.1  200 OK\r\n\r\n", "error: bad status code"},
      {"100 then 200", "HTTP/1.1 100 Continue\r\nA: 1\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nx", "200 OK\nContent-Length=1\nbody: x\ncomplete"},
      {"101 is returned", "HTTP/1.1 101 Switching\r\nUpgrade: x\r\n\r\nraw", "101 Switching\nUpgrade=x\nbody: \ncomplete"},
      {"204 has no body", "HTTP/1.1 204 No Content\r\nContent-Length: 5\r\n\r\nhello", "204 No Content\nContent-Length=5\nbody: \ncomplete"},
      {"304 has no body", "HTTP/1.1 304 Not Modified\r\nTransfer-Encoding: chunked\r\n\r\n", "304 Not Modified\nTransfer-Encoding=chunked\nbody: \ncomplete"},
      {"name starting with space", ok + " X: 1\r\n\r\n", "error: bad header name"},
      {"name with a space", ok + "X Y: 1\r\n\r\n", "error: bad header name"},
      {"empty name", ok + ": 1\r\n\r\n", "error: bad header name"},
      {"no colon", ok + "Just text\r\n\r\n", "error: bad header line"},
      {"nothing", "", "error: connection closed before the response"},
      {"closed in the head", ok + "A: 1\r\n", "error: connection closed inside the response head"},
      {"status line cut short", "HTTP/1.1 200 OK", "error: line cut short"},
      {"header line cut short", ok + "A: 1", "error: line cut short"},
      {"status line too long", "HTTP/1.1 200 " + chunk_of(16'400, 'r') + "\r\n\r\n", "error: line too long"},
      {"Content-Length 0", ok + "Content-Length: 0\r\n\r\nignored", "200 OK\nContent-Length=0\nbody: \ncomplete"},
      {"Content-Length 12abc", ok + "Content-Length: 12abc\r\n\r\n", "200 OK\nContent-Length=12abc\nerror: bad Content-Length"},
      {"Content-Length empty", ok + "Content-Length:\r\n\r\n", "200 OK\nContent-Length=\nerror: bad Content-Length"},
      {"Content-Length negative", ok + "Content-Length: -1\r\n\r\n", "200 OK\nContent-Length=-1\nerror: bad Content-Length"},
      {"Content-Length over 64 bits", ok + "Content-Length: 18446744073709551616\r\n\r\n", "200 OK\nContent-Length=18446744073709551616\nerror: bad Content-Length"},
      {"Content-Length at 64 bits, cut", ok + "Content-Length: +18446744073709551615\r\n\r\nab", "200 OK\nContent-Length=+18446744073709551615\nbody: ab\nerror: connection closed before the full body arrived"},
      {"first Content-Length wins", ok + "content-length: 1\r\nContent-Length: 3\r\n\r\nabc", "200 OK\ncontent-length=1\nContent-Length=3\nbody: a\ncomplete"},
      {"length cut short", ok + "Content-Length: 10\r\n\r\nabc", "200 OK\nContent-Length=10\nbody: abc\nerror: connection closed before the full body arrived"},
      {"until close", ok + "\r\nall of it", "200 OK\nbody: all of it\ncomplete"},
      {"chunked", chunked + "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n", "200 OK\n" + te + "body: hello world\ncomplete"},
      {"chunked wins over length", ok + "Content-Length: 3\r\nTransfer-Encoding: gzip, Chunked\r\n\r\n2\r\nab\r\n0\r\n\r\n",
       "200 OK\nContent-Length=3\nTransfer-Encoding=gzip, Chunked\nbody: ab\ncomplete"},
      {"chunked with a bad length beside it", ok + "Content-Length: x\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       "200 OK\nContent-Length=x\n" + te + "body: \ncomplete"},
      {"size 1a with extension", chunked + "1a;name=value\r\n" + twenty_six + "\r\n0\r\n\r\n", "200 OK\n" + te + "body: " + twenty_six + "\ncomplete"},
      {"size with spaces and plus", chunked + " +3 ; x\r\nabc\r\n0\r\n\r\n", "200 OK\n" + te + "body: abc\ncomplete"},
      {"size 0x1a", chunked + "0x1a\r\n" + twenty_six + "\r\n0\r\n\r\n", "200 OK\n" + te + "body: \nerror: bad chunk size"},
      {"size with 16 digits", chunked + "0000000000000003\r\nabc\r\n0\r\n\r\n", "200 OK\n" + te + "body: abc\ncomplete"},
      {"size with 17 digits", chunked + "00000000000000003\r\nabc\r\n0\r\n\r\n", "200 OK\n" + te + "body: \nerror: bad chunk size"},
      {"size empty", chunked + ";x\r\n", "200 OK\n" + te + "body: \nerror: bad chunk size"},
      {"xx after a chunk", chunked + "3\r\nabcxx\n0\r\n\r\n", "200 OK\n" + te + "body: abc\nerror: missing line break after a chunk"},
      {"three characters after a chunk", chunked + "3\r\nabcxyz\n0\r\n\r\n", "200 OK\n" + te + "body: abc\nerror: line too long"},
      {"trailers discarded", chunked + "1\r\na\r\n0\r\nX-Sum: 1\r\nY: 2\r\n\r\ntail", "200 OK\n" + te + "body: a\ncomplete"},
      {"closed between chunks", chunked + "3\r\nabc\r\n", "200 OK\n" + te + "body: abc\nerror: connection closed between chunks"},
      {"closed inside a chunk", chunked + "5\r\nab", "200 OK\n" + te + "body: ab\nerror: connection closed inside a chunk"},
      {"closed after a chunk", chunked + "3\r\nabc", "200 OK\n" + te + "body: abc\nerror: connection closed after a chunk"},
      {"closed inside the trailers", chunked + "0\r\nX: 1\r\n", "200 OK\n" + te + "body: \nerror: connection closed inside the trailers"},
      {"size line cut short", chunked + "3", "200 OK\n" + te + "body: \nerror: line cut short"},
  };
  for (const auto& c : cases) {
    // Names the failing case, since parse itself checks several ways of delivering the same bytes.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse(c.response), c.expected);
  }
}

TEST(HttpResponse, HeadLimits) {
  const std::string ok = "HTTP/1.1 200 OK\r\n";
  auto headers = [](int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += "H" + std::to_string(i) + ": v\r\n";
    return s;
  };
  // 100 header lines are allowed, 101 are not.
  EXPECT_TRUE(parse(ok + headers(100) + "\r\n").starts_with("200 OK\nH0=v\n"));
  EXPECT_EQ(parse(ok + headers(101) + "\r\n"), "error: response head too large");

  // The running size counts the status line and each header line plus 2.
  auto head_of = [&](std::size_t total) {
    const std::size_t status_len = ok.size() - 2;
    std::string h = ok;
    std::size_t size = status_len;
    while (total - size > 16'002) {
      h += "A: " + chunk_of(16'000 - 3, 'a') + "\r\n";
      size += 16'002;
    }
    h += "B: " + chunk_of(total - size - 2 - 3, 'b') + "\r\n\r\n";
    return h;
  };
  EXPECT_TRUE(parse(head_of(65'536)).starts_with("200 OK\nA="));
  EXPECT_EQ(parse(head_of(65'537)), "error: response head too large");

  // A header line of exactly the line limit is accepted; one byte more is not.
  EXPECT_TRUE(parse(ok + "L: " + chunk_of(16'384 - 3, 'x') + "\r\n\r\n").starts_with("200 OK\nL=x"));
  EXPECT_EQ(parse(ok + "L: " + chunk_of(16'384 - 2, 'x') + "\r\n\r\n"), "error: line too long");
}

TEST(HttpResponse, HostileStreamsAreCutOffWithinTheLimits) {
  struct Hostile {
    const char* name;
    std::string prefix, pattern;
    const char* error;
    std::size_t max_read;
  };
  // Each case allows the line or head limit plus the read-ahead of one buffer; the chunk-size case
  // allows a second buffer for the head read before it.
  const std::size_t buffer = kStreamBufferBytes;
  const Hostile cases[] = {
      {"endless status line", "HTTP/1.1 200 ", "x", "line too long", kMaxLineBytes + 2 + buffer},
      {"endless header line", "HTTP/1.1 200 OK\r\nX: ", "y", "line too long", kMaxLineBytes + 2 + buffer},
      {"endless headers", "HTTP/1.1 200 OK\r\n", "A: " + chunk_of(2000, 'b') + "\r\n", "response head too large", kMaxHeadBytes + buffer},
      {"endless short headers", "HTTP/1.1 200 OK\r\n", "A: b\r\n", "response head too large", kMaxHeadBytes + buffer},
      {"endless chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", "0", "line too long", 2 * buffer + kMaxLineBytes},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EndlessStream stream(c.prefix, c.pattern);
    const std::string got = outcome(stream, buffer, buffer);
    EXPECT_TRUE(got.ends_with(std::string("error: ") + c.error)) << got.substr(0, 200);
    // Checks that the parser stopped reading within that bound instead of taking more of the
    // endless stream.
    EXPECT_LE(stream.served, c.max_read);
  }
}

TEST(HttpResponse, StreamErrorsPassThrough) {
  MemoryStream stream("HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nabc");
  // After the 3 body bytes the stream fails instead of ending; the outcome carries the stream's
  // own error text and keeps the body read so far.
  stream.end_error = NetError{NetFailure::timed_out, "Connection timed out"};
  EXPECT_EQ(outcome(stream, kStreamBufferBytes, 100), "200 OK\nContent-Length=9\nbody: abc\nerror: Connection timed out");
}

TEST(HttpResponse, HeaderLookupIsCaseInsensitiveAndTakesTheFirst) {
  ResponseHead head;
  head.headers = {{"Content-Type", "a"}, {"content-type", "b"}, {"X", ""}};
  // Names match in any letter case, and when a header repeats, the first value is returned.
  EXPECT_EQ(find_header(head, "CONTENT-TYPE"), std::optional<std::string_view>("a"));
  EXPECT_EQ(find_header(head, "x"), std::optional<std::string_view>(""));
  EXPECT_FALSE(find_header(head, "content-typ").has_value());
  // There is no prefix matching and no trimming: a name one letter short, or with a trailing
  // space, is not found.
  EXPECT_FALSE(find_header(head, "content-type ").has_value());
}

TEST(HttpRequest, WritesTheWholeRequestInOneWrite) {
  MemoryStream get("");
  const Header headers[] = {{"Host", "example.test"}, {"Range", "bytes=10-"}};
  // Connection: close is always added after the caller's headers, and without a body no
  // Content-Length is written.
  ASSERT_TRUE(write_request(get, "GET", "/v1/a?x=1", headers));
  EXPECT_EQ(get.written, "GET /v1/a?x=1 HTTP/1.1\r\nHost: example.test\r\nRange: bytes=10-\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(get.writes, 1);

  MemoryStream post("");
  const Header json_type[] = {{"Content-Type", "application/json"}};
  ASSERT_TRUE(write_request(post, "POST", "/completion", json_type, std::string_view("{\"a\":1}")));
  EXPECT_EQ(post.written,
            "POST /completion HTTP/1.1\r\nContent-Type: application/json\r\nContent-Length: 7\r\n"
            "Connection: close\r\n\r\n{\"a\":1}");
  EXPECT_EQ(post.writes, 1);

  MemoryStream empty_body("");
  // With an empty body given, Content-Length: 0 is still written.
  ASSERT_TRUE(write_request(empty_body, "POST", "/", {}, std::string_view("")));
  EXPECT_EQ(empty_body.written, "POST / HTTP/1.1\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
}

TEST(HttpRequest, RefusesBadPartsBeforeWritingAnything) {
  using namespace std::string_literals;
  struct Bad {
    std::string method, target;
    std::vector<Header> headers;
    const char* error;
  };
  // Spaces, CR, LF and NUL are refused in the method or target; headers also refuse an empty name,
  // a colon in the name, and CR, LF or NUL anywhere. A bad header after a good one still stops the
  // whole request.
  const Bad cases[] = {
      {"GET", "/a b", {}, "invalid request line"},
      {"GET", "/a\r\nX: y", {}, "invalid request line"},
      {"GET", "/a\n", {}, "invalid request line"},
      {"GET", "/a\0b"s, {}, "invalid request line"},
      {"GE T", "/", {}, "invalid request line"},
      {"GET\r", "/", {}, "invalid request line"},
      {"GET", "/", {{"", "v"}}, "invalid header"},
      {"GET", "/", {{"A:B", "v"}}, "invalid header"},
      {"GET", "/", {{"A\r", "v"}}, "invalid header"},
      {"GET", "/", {{"A", "v\r\nInjected: 1"}}, "invalid header"},
      {"GET", "/", {{"A", "v\nx"}}, "invalid header"},
      {"GET", "/", {{"A", "v\0x"s}}, "invalid header"},
      {"GET", "/", {{"Host", "ok"}, {"B\0"s, "v"}}, "invalid header"},
  };
  for (const auto& c : cases) {
    MemoryStream stream("");
    auto r = write_request(stream, c.method, c.target, c.headers);
    ASSERT_FALSE(r) << c.method << " " << c.target;
    EXPECT_EQ(r.error().text, c.error);
    EXPECT_EQ(r.error().kind, NetFailure::protocol);
    // Each refusal is a protocol failure, and nothing was written to the stream.
    EXPECT_EQ(stream.writes, 0);
  }
  // Spaces and colons are fine inside a header value.
  MemoryStream fine("");
  const Header ok[] = {{"User-Agent", "Velmora/1.0 (x: y)"}};
  EXPECT_TRUE(write_request(fine, "GET", "/", ok));
}

}  // namespace
}  // namespace velmora::net
