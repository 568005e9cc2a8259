// The fetcher over Winsock and Schannel against a real HTTPS server: the Node
// server scripts/windows.sh runs beside Wine (tests/windows/net/server.mjs), with
// this run's test CA in the prefix's trusted roots. VELMORA_NET_TEST_PORTS holds
// the server's ports; the download host is pointed at 127.0.0.1 by the client's
// test-only connect target, and the certificate is still checked against it.
#include <winsock2.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "bus/base64.h"
#include "net/net_client.h"
#include "net/net_commands.h"
#include "platform/net.h"
#include "platform/netstatus.h"
#include "platform/tls.h"
#include "platform/windows/win_error.h"
#include "sandbox_test_util.h"

namespace velmora::net {
namespace {

using namespace std::chrono_literals;
using velmora::testing::outcome;

// The server's ports by name (good, wrongHost, expired, untrusted, tls11, tls12,
// stall); empty when the server is not running.
const json& server_ports() {
  // The variable is read and parsed only on the first call and then kept for the whole run; when
  // it is unset the object is empty, which is what SetUp checks to skip every WinNet test.
  static const json ports = [] {
    const char* text = std::getenv("VELMORA_NET_TEST_PORTS");
    if (text == nullptr) return json::object();
    return json::parse(text);
  }();
  return ports;
}

// Each named server answers on its own port; connect_target calls this on every connection, so the
// port follows whatever server_ holds at that moment.
std::uint16_t port_of(const std::string& name) { return server_ports().at(name).get<std::uint16_t>(); }

// The bytes of the server's /file/<n>/<seed>.
std::string file_bytes(std::size_t n, std::uint32_t seed) {
  // Regenerates the bytes the server sends with one 32-bit linear congruential step per byte,
  // keeping the top eight bits. For seed 11 the first step gives 11 × 1103515245 + 12345 =
  // 3548745448 after wrapping, whose top byte is 211.
  std::string out(n, '\0');
  std::uint32_t x = seed;
  for (auto& c : out) {
    // The multiply wraps modulo 2^32, so the sequence depends on nothing but the seed, and
    // comparing it with the server's body checks every byte.
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 24);
  }
  return out;
}

// The system's text for a Winsock error, or the usual words where it has none
// (Wine has none for most).
std::string wsa_text(int err, const char* words) {
  // Text beginning "system error " is taken to mean the system has no message for the code, and
  // the usual words are used instead, so expected and reported texts agree on either kind of
  // system.
  const std::string text = platform::win::os_error(static_cast<DWORD>(err)).text;
  return text.starts_with("system error ") ? words : text;
}
// Computed once at load, before any test runs, and compared against both the platform layer's
// error text and the fetch command's "offline: " messages.
const std::string kTimedOut = wsa_text(WSAETIMEDOUT, "Connection timed out");
const std::string kRefused = wsa_text(WSAECONNREFUSED, "Connection refused");

// Collects the fetcher's net-chunk payloads under one mutex: body threads call emit while the test
// thread waits on the condition variable.
class Events final : public EventSink {
 public:
  void emit(std::string_view event, const json& payload) override {
    std::lock_guard lock(mu_);
    // Other events are dropped but still wake the waiters, which then recheck their predicate
    // under the lock.
    if (event == "net-chunk") events_.push_back(payload);
    cv_.notify_all();
  }
  // The net-chunk payloads of `id` once its final one has arrived.
  std::vector<json> wait_done(const std::string& id, std::chrono::milliseconds limit = 20s) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, limit, [&] { return finals(id) > 0; });
    std::vector<json> out;
    for (const auto& e : events_) {
      if (e.value("requestId", "") == id) out.push_back(e);
    }
    return out;
  }
  // Counts every payload for the id, finals included; tests use zero to show that a failed fetch
  // emitted nothing.
  std::size_t count(const std::string& id) {
    std::lock_guard lock(mu_);
    std::size_t n = 0;
    for (const auto& e : events_) n += e.value("requestId", "") == id ? 1 : 0;
    return n;
  }
  // True once n finals for the id have arrived, false if the limit passes first; TearDown passes
  // the per-id count of started fetches as n.
  bool wait_finals(const std::string& id, std::size_t n, std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return finals(id) >= n; });
  }

 private:
  // Called only with mu_ held, from inside the wait predicates.
  std::size_t finals(const std::string& id) const {
    std::size_t n = 0;
    for (const auto& e : events_) n += e.value("requestId", "") == id && e.value("done", false) ? 1 : 0;
    return n;
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<json> events_;
};

// A finished stream as the page sees it: chunks with bytes, then one final event.
struct Body {
  std::string bytes;
  // Set from the final event's error field; nullopt means the stream ended without one, as after a
  // cancel or a complete body.
  std::optional<std::string> error;
  std::size_t chunks = 0;
  bool finished = false;
};

// Every event but the last must have done false and decode to non-empty bytes; the last must have
// done true and may carry an error. An empty list yields finished false and no bytes.
Body body_of(const std::vector<json>& events) {
  Body b;
  for (std::size_t i = 0; i < events.size(); ++i) {
    const bool last = i + 1 == events.size();
    EXPECT_EQ(events[i]["done"].get<bool>(), last) << events[i].dump();
    if (!last) {
      auto bytes = base64::decode(events[i]["base64"].get<std::string>());
      EXPECT_TRUE(bytes && !bytes->empty());
      if (bytes) b.bytes.append(bytes->begin(), bytes->end());
      ++b.chunks;
    } else {
      b.finished = true;
      if (events[i].contains("error")) b.error = events[i]["error"].get<std::string>();
    }
  }
  return b;
}

class WinNet : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping in SetUp also skips the test body, and TearDown then finds started_ empty.
    if (server_ports().empty()) GTEST_SKIP() << "VELMORA_NET_TEST_PORTS is not set: run scripts/windows.sh";
    start(NetConfig{});
  }
  // started_ counts successful fetches per id, so an id reused n times must show n finals before
  // the sink and the table are destroyed.
  void TearDown() override {
    // Body threads emit into events_: every download must have ended first.
    for (const auto& [id, n] : started_) EXPECT_TRUE(events_.wait_finals(id, n, 30s)) << id << " still running";
  }

  // Later fetches go to the server `name` (all of them answer as the host).
  void start(NetConfig config, const std::string& server = "good") {
    // Replaces the command table with a fresh registration, so a test that needs another NetConfig
    // calls this again after SetUp.
    table_ = CommandTable();
    server_ = server;
    config.allowed_port = 443;
    config.connect_target = [this](const std::string& host, std::uint16_t p) {
      EXPECT_EQ(host, model_host());
      EXPECT_EQ(p, 443);
      return Endpoint{"127.0.0.1", port_of(server_)};
    };
    register_net_commands(table_, events_, std::move(config));
  }
  void use(const std::string& server) { server_ = server; }

  static std::string url(const std::string& path) { return std::string("https://") + model_host() + path; }

  // rangeStart is sent only when a range is given. started_ counts only calls that succeeded,
  // since a failed fetch emits no chunks and TearDown would otherwise wait for finals that never
  // come. The returned string is either the head as JSON or "kind: text".
  std::string fetch(const std::string& id, const std::string& path, std::optional<std::uint64_t> range = std::nullopt) {
    json args = {{"requestId", id}, {"url", url(path)}};
    if (range) args["rangeStart"] = *range;
    auto result = velmora::testing::call(table_, "net_fetch", args);
    if (result) ++started_[id];
    return outcome(result);
  }
  void cancel(const std::string& id) {
    // A successful net_cancel yields the JSON null.
    EXPECT_EQ(outcome(velmora::testing::call(table_, "net_cancel", {{"requestId", id}})), "null");
  }

  // Number of successful fetches per requestId, read by TearDown.
  std::map<std::string, std::size_t> started_;
  Events events_;
  CommandTable table_;
  std::string server_ = "good";
};

// All 3,000,000 bytes are compared whole against the regenerated seed-11 body, and at least
// 3,000,000 / kBatchBytes chunks must arrive, so on average a chunk holds no more than one batch.
TEST_F(WinNet, ALargeDownloadArrivesByteExactInBatches) {
  const std::size_t n = 3'000'000;  // some hundreds of TLS records
  EXPECT_EQ(fetch("big", "/file/3000000/11"), R"({"contentLength":3000000,"contentRange":null,"status":200})");
  Body b = body_of(events_.wait_done("big"));
  EXPECT_TRUE(b.finished);
  EXPECT_FALSE(b.error);
  EXPECT_EQ(b.bytes.size(), n);
  EXPECT_TRUE(b.bytes == file_bytes(n, 11));
  EXPECT_GE(b.chunks, n / kBatchBytes);

  // The request as the server saw it, byte for byte.
  EXPECT_TRUE(fetch("echo", "/echo").starts_with("{"));
  // The echo body must equal the exact request the client wrote, header order included.
  EXPECT_EQ(body_of(events_.wait_done("echo")).bytes,
            std::string("GET /echo HTTP/1.1\r\nHost: ") + model_host() + "\r\nUser-Agent: Velmora/" VELMORA_VERSION
                "\r\nAccept: */*\r\nAccept-Encoding: identity\r\nConnection: close\r\n\r\n");
}

TEST_F(WinNet, BodiesFramedEveryWay) {
  struct Case {
    const char* path;
    std::optional<std::uint64_t> range;
    const char* result;
    const char* bytes;
    std::optional<std::string> error;
  };
  // Each case pairs a head with its body and final error. The ranged body is 22 bytes, matching
  // its contentLength; the chunked and until-close bodies have no length; /cut promises 1000
  // bytes, sends 9 and closes, ending in a dropped error after the bytes that did arrive.
  const Case cases[] = {
      {"/range", 1000, R"({"contentLength":22,"contentRange":"bytes 1000-1009/1010","status":206})", "0123456789 bytes=1000-",
       std::nullopt},
      {"/chunked", std::nullopt, R"({"contentLength":null,"contentRange":null,"status":200})", "abcde", std::nullopt},
      {"/until-close", std::nullopt, R"({"contentLength":null,"contentRange":null,"status":200})", "to the end", std::nullopt},
      {"/cut", std::nullopt, R"({"contentLength":1000,"contentRange":null,"status":200})", "only this",
       "dropped: connection closed before the full body arrived"},
  };
  for (const auto& c : cases) {
    // A distinct id per case keeps wait_done from returning an earlier case's payloads.
    const std::string id = std::string("f") + c.path;
    EXPECT_EQ(fetch(id, c.path, c.range), c.result) << c.path;
    Body b = body_of(events_.wait_done(id));
    EXPECT_EQ(b.bytes, c.bytes) << c.path;
    EXPECT_EQ(b.error, c.error) << c.path;
  }
}

TEST_F(WinNet, RedirectsAndStatusesFollowTheRules) {
  // Five redirects in a row are followed down to /r/0, whose 10-byte body matches the head; six
  // exceed the limit and fail before any head.
  EXPECT_EQ(fetch("r5", "/r/5"), R"({"contentLength":10,"contentRange":null,"status":200})");
  EXPECT_EQ(body_of(events_.wait_done("r5")).bytes, "final /r/0");
  EXPECT_EQ(fetch("r6", "/r/6"), "offline: too many redirects");
  // Redirects to another host or to plain http fail with eaccess; none of these failed fetches
  // emits chunks, which the count of zero confirms.
  EXPECT_EQ(fetch("r", "/elsewhere"), "eaccess: host not allowed");
  EXPECT_EQ(fetch("r", "/plain"), "eaccess: only https is allowed");
  EXPECT_EQ(events_.count("r6") + events_.count("r"), 0u);

  // A redirect without a location is the answer itself.
  EXPECT_EQ(fetch("nowhere", "/nowhere"), R"({"contentLength":11,"contentRange":null,"status":302})");
  // A 302 without a Location is delivered as an ordinary response with its own 11-byte body.
  EXPECT_EQ(body_of(events_.wait_done("nowhere")).bytes, "no location");

  // An error status delivers only the first 64 KiB of its body, without an error.
  EXPECT_EQ(fetch("404", "/big-404"), R"({"contentLength":1048576,"contentRange":null,"status":404})");
  // The server sends 1 MiB of seed-3 bytes with status 404; only the first kErrorBodyBytes arrive,
  // and the stream still ends without an error.
  Body b = body_of(events_.wait_done("404"));
  EXPECT_FALSE(b.error);
  EXPECT_TRUE(b.bytes == file_bytes(1 << 20, 3).substr(0, kErrorBodyBytes));
}

TEST_F(WinNet, CertificatesTheSystemDoesNotTrustAreRefused) {
  // Each server presents a certificate that fails one check, and each failure text names that
  // check.
  const std::pair<const char*, const char*> cases[] = {
      {"wrongHost", "offline: TLS handshake failed: the certificate's name does not match the host"},
      {"expired", "offline: TLS handshake failed: the certificate has expired or is not yet valid"},
      {"untrusted", "offline: TLS handshake failed: the certificate chain ends in a root that is not trusted"},
  };
  for (const auto& [server, expected] : cases) {
    // The id c is reused for every case; that works because each refused fetch emits nothing and
    // is not counted in started_.
    use(server);
    EXPECT_EQ(fetch("c", "/echo"), expected) << server;
  }
  EXPECT_EQ(events_.count("c"), 0u);
  // The same request to the trusted certificate goes through.
  use("good");
  // Shows the refusals came from the certificates, not from the request itself.
  EXPECT_TRUE(fetch("c", "/echo").starts_with("{")) << "the test CA is not trusted in the prefix";
  EXPECT_TRUE(body_of(events_.wait_done("c")).bytes.starts_with("GET /echo "));
}

// TLS 1.3 is left out: the Schannel of Wine 8 offers TLS 1.2 at most.
TEST_F(WinNet, OnlyTls12AndNewerAreSpoken) {
  // The TLS 1.1-only server must fail the handshake; the TLS 1.2 server must serve a 100,000-byte
  // body exactly.
  const std::pair<const char*, bool> cases[] = {{"tls11", false}, {"tls12", true}};
  for (const auto& [server, ok] : cases) {
    use(server);
    const std::string id = std::string("v") + server;
    const std::string got = fetch(id, "/file/100000/5");
    if (ok) {
      EXPECT_EQ(got, R"({"contentLength":100000,"contentRange":null,"status":200})") << server;
      EXPECT_TRUE(body_of(events_.wait_done(id)).bytes == file_bytes(100'000, 5)) << server;
    } else {
      EXPECT_TRUE(got.starts_with("offline: TLS handshake failed: ")) << got;
    }
  }
}

TEST_F(WinNet, SilentServersTimeOut) {
  // A fresh registration with a 300 ms I/O timeout replaces the one SetUp made.
  NetConfig config;
  config.io_timeout = 300ms;
  start(config);
  const std::string timed_out = kTimedOut;
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(fetch("s", "/stall-head"), "offline: " + timed_out);
  // The 3 s bound shows that the 300 ms timeout, not some longer one, ended the wait for a head
  // that never comes.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);

  // Here the head arrives with length 100 but only four bytes follow; the stream then ends with
  // the timeout text after "dropped: ".
  EXPECT_EQ(fetch("s", "/silent-body"), R"({"contentLength":100,"contentRange":null,"status":200})");
  Body b = body_of(events_.wait_done("s"));
  EXPECT_EQ(b.bytes, "some");
  EXPECT_EQ(b.error, "dropped: " + timed_out);

  // On the stall server the connection opens but the handshake gets no reply, so the timeout
  // strikes inside the handshake.
  use("stall");
  t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(fetch("s2", "/"), "offline: TLS handshake failed: " + timed_out);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
}

TEST_F(WinNet, CancelInTheMiddleOfTheBodyEndsQuietly) {
  EXPECT_EQ(fetch("cb", "/stall-body"), R"({"contentLength":10000000,"contentRange":null,"status":200})");
  // Polls for up to about 5 s for the first chunk, so the body is known to be flowing before the
  // cancel.
  for (int i = 0; i < 1000 && events_.count("cb") == 0; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_GT(events_.count("cb"), 0u);
  std::this_thread::sleep_for(100ms);  // the body thread is now blocked in a read
  const auto t0 = std::chrono::steady_clock::now();
  cancel("cb");
  Body b = body_of(events_.wait_done("cb", 5s));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  EXPECT_TRUE(b.finished);
  EXPECT_FALSE(b.error);
  // At least one full batch arrived before the cancel, and every delivered byte is 'x'; a cancel
  // ends the stream with a final that carries no error.
  EXPECT_GE(b.bytes.size(), kBatchBytes);
  EXPECT_EQ(b.bytes, std::string(b.bytes.size(), 'x'));
}

TEST_F(WinNet, CancelBeforeTheHeadOrInTheHandshakeReportsCancelled) {
  // One case stalls after the handshake while waiting for a head, the other stalls in the
  // handshake itself.
  const std::pair<const char*, const char*> cases[] = {{"good", "/stall-head"}, {"stall", "/"}};
  for (const auto& [server, path] : cases) {
    use(server);
    const std::string id = std::string("c-") + server;
    // net_fetch blocks until the head or a failure, so it runs on another thread; path is copied
    // in, and id is captured by reference, which holds because pending.get() runs before id goes
    // out of scope.
    auto pending = std::async(std::launch::async, [&, p = std::string(path)] { return fetch(id, p); });
    std::this_thread::sleep_for(500ms);
    const auto t0 = std::chrono::steady_clock::now();
    cancel(id);
    // Both stalls must report the cancelled kind within 2 s; as failures they are not counted in
    // started_.
    EXPECT_EQ(pending.get(), "cancelled: the request was cancelled") << server;
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s) << server;
  }
}

// The platform layer directly: error kinds and the canceller.
TEST_F(WinNet, ConnectFailuresHaveTheirKinds) {
  using platform::NetFailure;
  // A port nothing listens on: the one a socket of ours just let go.
  SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  // Binding port 0 lets the system choose a free port; getsockname reads which one, and closing
  // the socket leaves nothing listening there.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  int len = sizeof addr;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::uint16_t free_port = ntohs(addr.sin_port);
  ::closesocket(s);

  platform::ConnectOptions options;
  options.connect_timeout = 2s;
  auto refused = platform::connect_tcp("127.0.0.1", free_port, options);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, NetFailure::refused);
  EXPECT_EQ(refused.error().text, kRefused);

  // Names under the reserved .invalid domain never resolve, which must yield no_address with its
  // fixed text.
  auto nameless = platform::connect_tcp("no-such-host.invalid", 443, options);
  ASSERT_FALSE(nameless);
  EXPECT_EQ(nameless.error().kind, NetFailure::no_address);
  EXPECT_EQ(nameless.error().text, "the host has no address");

  // Through the command: the system's text after "offline: ".
  NetConfig config;
  // This target ignores the host and port it is given, so the command's own host and port checks
  // pass and only the connect fails.
  config.connect_target = [free_port](const std::string&, std::uint16_t) { return Endpoint{"127.0.0.1", free_port}; };
  config.allowed_port = 443;
  CommandTable table;
  // Shares the fixture's sink, which this failed fetch leaves untouched.
  register_net_commands(table, events_, config);
  EXPECT_EQ(outcome(velmora::testing::call(table, "net_fetch", {{"requestId", "o"}, {"url", url("/")}})),
            "offline: " + kRefused);
}

TEST_F(WinNet, AConnectThatHangsTimesOutOrIsCancelled) {
  // A listener whose queue is full and never accepted: further connects hang.
  SOCKET listener = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // With a backlog of 1 and no accept, the system completes connections into the queue until it is
  // full; after that a connect gets no answer.
  ASSERT_EQ(::listen(listener, 1), 0);
  int len = sizeof addr;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::uint16_t port = ntohs(addr.sin_port);
  platform::ConnectOptions quick;
  quick.connect_timeout = 300ms;
  // Successful connections are kept open so they keep occupying the queue; at most 16 tries are
  // made before the test gives up.
  std::vector<std::unique_ptr<platform::Socket>> fillers;
  std::optional<platform::NetError> hung;
  for (int i = 0; i < 16 && !hung; ++i) {
    auto c = platform::connect_tcp("127.0.0.1", port, quick);
    if (c) fillers.push_back(std::move(*c));
    else hung = c.error();
  }
  ASSERT_TRUE(hung) << "the listen queue never filled";
  // The first connect that hangs must fail by its 300 ms timeout with the timed-out kind and the
  // system's text.
  EXPECT_EQ(hung->kind, platform::NetFailure::timed_out);
  EXPECT_EQ(hung->text, kTimedOut);

  // The cancel flag ends a hanging connect long before its timeout.
  std::atomic<bool> cancelled{false};
  platform::ConnectOptions slow;
  slow.connect_timeout = 10s;
  // The 10 s timeout is far longer than the 1 s within which the result must come back, so only
  // the flag can end this connect in time.
  slow.cancelled = &cancelled;
  auto pending = std::async(std::launch::async, [&] { return platform::connect_tcp("127.0.0.1", port, slow); });
  // The pause lets the connect start and block before the flag is set.
  std::this_thread::sleep_for(200ms);
  const auto t0 = std::chrono::steady_clock::now();
  cancelled = true;
  auto r = pending.get();
  EXPECT_FALSE(r);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  ::closesocket(listener);
}

TEST_F(WinNet, TheCancellerReleasesABlockedRead) {
  std::shared_ptr<platform::SocketCanceller> canceller;
  platform::ConnectOptions options;
  options.io_timeout = 10s;
  // on_socket hands over a canceller that shares the socket, letting another thread end a read
  // that is blocked on it.
  options.on_socket = [&](std::shared_ptr<platform::SocketCanceller> c) { canceller = std::move(c); };
  auto sock = platform::connect_tcp("127.0.0.1", port_of("stall"), options);
  ASSERT_TRUE(sock);
  ASSERT_TRUE(canceller);
  auto reading = std::async(std::launch::async, [&] {
    std::uint8_t buf[64];
    return (*sock)->read(buf, sizeof buf);
  });
  // The stall server never sends, so the read must still be waiting after 300 ms.
  EXPECT_EQ(reading.wait_for(300ms), std::future_status::timeout);  // blocked: the server says nothing
  const auto t0 = std::chrono::steady_clock::now();
  canceller->shutdown();
  ASSERT_EQ(reading.wait_for(2s), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  auto r = reading.get();
  EXPECT_TRUE(!r || *r == 0);  // the end of the stream, or an error: never data
  // A write after the shutdown fails rather than hanging or succeeding.
  const std::uint8_t byte = 1;
  EXPECT_FALSE((*sock)->write_all(&byte, 1));
}

// network_state is called twice and must answer both times within 5 s in total, with the same
// result; no value means the state is unknown.
TEST(WinNetStatus, TheNetworkListManagerAnswersPromptlyAndTheCommandAgrees) {
  const auto t0 = std::chrono::steady_clock::now();
  const auto a = platform::network_state();
  const auto b = platform::network_state();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  ASSERT_EQ(a.has_value(), b.has_value());
  if (a) {
    EXPECT_EQ(a->online, b->online);
    EXPECT_EQ(a->metered, b->metered);
  }
  // Printed so the run log shows what this system reported.
  std::printf("network_state under this system: %s\n",
              a ? (std::string("online ") + (a->online ? "true" : "false") + ", metered " + (a->metered ? "true" : "false")).c_str()
                : "unknown");
  Events events;
  CommandTable table;
  register_net_commands(table, events);
  // When the state is unknown, net_status is expected to report online and not metered.
  const platform::NetworkState expected = a ? *a : platform::NetworkState{true, false};
  EXPECT_EQ(outcome(velmora::testing::call(table, "net_status", json::object())),
            json({{"online", expected.online}, {"metered", expected.metered}}).dump());
}

}  // namespace
}  // namespace velmora::net
