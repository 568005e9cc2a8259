// net_fetch, net_cancel and net_status through the command table, against a real
// HTTPS server on 127.0.0.1 with certificates made for the test. The download
// host (the build setting) is pointed at that server by the client's test-only
// connect target; the certificate is still checked against the host's name.
// The server runs in-process over OpenSSL, so the Windows build takes only the
// net_status cases from here (its fetch tests are in tests/windows).
#include <gtest/gtest.h>

#include <map>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <random>

#include "bus/base64.h"
#include "net/net_client.h"
#include "net/net_commands.h"
#ifndef _WIN32
#include "net_test_server.h"
#endif
#include "platform/netstatus.h"
#include "sandbox_test_util.h"

namespace velmora::net {
namespace {

using namespace std::chrono_literals;
using velmora::testing::outcome;
#ifndef _WIN32
using velmora::testing::request_target;
using velmora::testing::ServerConn;
using velmora::testing::TempDir;
using velmora::testing::TestPki;
using velmora::testing::TlsTestServer;
#endif

// Records every emitted event under a mutex and wakes any waiter. Body threads emit from outside
// the test thread, so all reads happen under mu_. Every query matches events by the payload's
// "requestId".
class Events final : public EventSink {
 public:
  void emit(std::string_view event, const json& payload) override {
    std::lock_guard lock(mu_);
    events_.push_back({std::string(event), payload});
    // notify_all wakes every waiter so that each one re-checks its own condition after an emit.
    cv_.notify_all();
  }

  // The net-chunk payloads of `id`, once its final one has arrived.
  std::vector<json> wait_done(const std::string& id, std::chrono::milliseconds limit = 20s) {
    std::unique_lock lock(mu_);
    // If the limit passes first, the chunks received so far are still returned. body_of then
    // fails, because the last one is not marked done.
    cv_.wait_for(lock, limit, [&] { return final_of(id) != nullptr; });
    std::vector<json> out;
    for (const auto& [name, payload] : events_) {
      // final_of accepts a done event of any name, but only "net-chunk" events are returned here.
      if (name == "net-chunk" && payload.value("requestId", "") == id) out.push_back(payload);
    }
    return out;
  }

  // Waits until `id` has had `n` final events (one per download started with it).
  bool wait_finals(const std::string& id, std::size_t n, std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    // Counts done events for the id and returns false if fewer than n arrive before the limit.
    // TearDown relies on this to find downloads that never finished.
    return cv_.wait_for(lock, limit, [&] {
      std::size_t finals = 0;
      for (const auto& [name, payload] : events_) {
        if (payload.value("requestId", "") == id && payload.value("done", false)) ++finals;
      }
      return finals >= n;
    });
  }

  // Lets an id be used again by a later download of the same test.
  void forget(const std::string& id) {
    std::lock_guard lock(mu_);
    // Without this, a later wait_done on the same id would see the old final event and return at
    // once.
    std::erase_if(events_, [&](const auto& e) { return e.second.value("requestId", "") == id; });
  }

  // Counts every event for the id, of any name. Tests use a count of zero to show that a refused
  // or cancelled-before-head fetch emitted nothing.
  std::size_t count(const std::string& id) {
    std::lock_guard lock(mu_);
    std::size_t n = 0;
    for (const auto& [name, payload] : events_) n += payload.value("requestId", "") == id ? 1 : 0;
    return n;
  }

 private:
  // Returns a pointer into events_, which is valid only while mu_ is held. Both callers hold the
  // lock through the wait predicate.
  const json* final_of(const std::string& id) const {
    for (const auto& [name, payload] : events_) {
      if (payload.value("requestId", "") == id && payload.value("done", false)) return &payload;
    }
    return nullptr;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<std::string, json>> events_;
};

#ifndef _WIN32
// A finished stream as the page would see it. Also checks the event order:
// chunks with bytes, then exactly one final event with none.
struct Body {
  // The bytes of all chunks, joined in the order they arrived.
  std::string bytes;
  // The error text of the final event, if it carried one.
  std::optional<std::string> error;
  // The size of each chunk, used to check how the body was batched.
  std::vector<std::size_t> chunk_sizes;
  bool finished = false;
};

// For three events, the first two must have done false, no error and non-empty base64 bytes, which
// are appended. The third must have done true and empty base64, and may carry an error.
Body body_of(const std::vector<json>& events) {
  Body b;
  for (std::size_t i = 0; i < events.size(); ++i) {
    const json& e = events[i];
    const bool last = i + 1 == events.size();
    EXPECT_EQ(e["done"].get<bool>(), last) << e.dump();
    if (!last) {
      EXPECT_FALSE(e.contains("error"));
      // If decoding fails, the expectation fails and that chunk's bytes are left out of the
      // result.
      auto bytes = base64::decode(e["base64"].get<std::string>());
      EXPECT_TRUE(bytes && !bytes->empty());
      if (bytes) {
        b.bytes.append(bytes->begin(), bytes->end());
        b.chunk_sizes.push_back(bytes->size());
      }
    } else {
      EXPECT_EQ(e["base64"], "");
      b.finished = true;
      if (e.contains("error")) b.error = e["error"].get<std::string>();
    }
  }
  return b;
}

// The same seed always gives the same bytes. SeveralDownloadsRunAtOnce uses this to rebuild each
// expected body from the last character of its path.
std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

// Builds a complete HTTP/1.1 response whose Content-Length matches the body. Any extra headers
// must end with their own CRLF. For example, response("200 OK", "ok") gives "HTTP/1.1 200
// OK\r\nContent-Length: 2\r\n\r\nok".
std::string response(const std::string& status_line, const std::string& body, const std::string& extra = "") {
  return "HTTP/1.1 " + status_line + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + extra + "\r\n" + body;
}

// The temporary directory and certificates are made once for the whole suite. Each test gets a
// fresh command table, TLS server and event record.
class NetFetch : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    // Certificates are issued for model_host(), the download host; TLS hostname checks are made
    // against that name, not 127.0.0.1.
    pki_ = new TestPki(model_host(), dir_->path());
    // Trusted for this test process only.
    ::setenv("SSL_CERT_FILE", pki_->trusted_ca_file.c_str(), 1);
  }
  static void TearDownTestSuite() {
    ::unsetenv("SSL_CERT_FILE");
    // Freed in the reverse order of creation, after the environment variable stops naming the CA
    // file.
    delete pki_;
    delete dir_;
  }

  // Each test starts with the default config. A test that needs another config calls start again,
  // which replaces the server and the table.
  void SetUp() override { start(NetConfig{}); }

  // Body threads emit into events_: every download must have ended before the
  // fixture (and events_ with it) goes away.
  void TearDown() override {
    for (const auto& [id, n] : started_) {
      // Waits for as many final events as fetches started under each id, and fails a download
      // still running after 30 s.
      EXPECT_TRUE(events_.wait_finals(id, n, 30s)) << "download " << id << " still running at the end of the test";
    }
  }

  void start(NetConfig config) {
    // Replaced first, so the commands are registered anew with this call's config.
    table_ = CommandTable();
    server_ = std::make_unique<TlsTestServer>(pki_->good.get(), pki_->host_key.get());
    const std::uint16_t port = server_->port();
    // These cases speak of the default HTTPS port whatever the build's publisher
    // uses; a policy with another port is covered by the URL rules' tests.
    config.allowed_port = 443;
    // Sends every connection to the local server while checking that the client asked for
    // model_host() on port 443. The port is captured by value.
    config.connect_target = [port](const std::string& host, std::uint16_t p) {
      EXPECT_EQ(host, model_host());
      EXPECT_EQ(p, 443);
      return Endpoint{"127.0.0.1", port};
    };
    register_net_commands(table_, events_, std::move(config));
  }

  static std::string url(const std::string& path) { return std::string("https://") + model_host() + path; }

  // rangeStart is sent only when given. started_ counts a fetch only when net_fetch succeeded; a
  // refused fetch has no download, so TearDown must not wait for one.
  Result<json> fetch(const std::string& id, const std::string& u, std::optional<std::uint64_t> range = std::nullopt) {
    json args = {{"requestId", id}, {"url", u}};
    if (range) args["rangeStart"] = *range;
    auto result = velmora::testing::call(table_, "net_fetch", args);
    if (result) ++started_[id];
    return result;
  }
  // Returns the call's result as text from outcome: the result JSON on success, or "code: message"
  // on failure, as the expectations show.
  std::string fetch_text(const std::string& id, const std::string& u) { return outcome(fetch(id, u)); }
  // After its download has finished: the id may be used again from a clean slate.
  void forget(const std::string& id) {
    events_.forget(id);
    started_.erase(id);
  }
  // net_cancel answers null every time, including for unknown and finished ids.
  void cancel(const std::string& id) { EXPECT_EQ(outcome(velmora::testing::call(table_, "net_cancel", {{"requestId", id}})), "null"); }

  // Static because the certificates outlive each test; they are set up and torn down per suite.
  static TempDir* dir_;
  static TestPki* pki_;
  // The number of fetches started per id, so that TearDown knows how many final events to wait
  // for.
  std::map<std::string, std::size_t> started_;
  // Members are destroyed in reverse order, so server_ and table_ go before events_.
  Events events_;
  CommandTable table_;
  std::unique_ptr<TlsTestServer> server_;
};

TempDir* NetFetch::dir_ = nullptr;
TestPki* NetFetch::pki_ = nullptr;

TEST_F(NetFetch, CommandsAreRegisteredAsTheBusExpects) {
  const Command* f = table_.find("net_fetch");
  const Command* c = table_.find("net_cancel");
  const Command* s = table_.find("net_status");
  ASSERT_TRUE(f && c && s);
  // net_cancel runs direct, whereas net_fetch and net_status run in the background.
  EXPECT_EQ(f->runs, Runs::background);
  EXPECT_EQ(c->runs, Runs::direct);
  EXPECT_EQ(s->runs, Runs::background);
  EXPECT_EQ(f->failure_prefix, "the task failed: ");
  EXPECT_EQ(s->failure_prefix, "the task failed: ");
  // A negative rangeStart fails when the arguments are read, with an "args: " prefix, before any
  // URL check.
  EXPECT_TRUE(outcome(velmora::testing::call(table_, "net_fetch", {{"requestId", "a"}, {"url", url("/")}, {"rangeStart", -1}}))
                  .starts_with("args: "));
}

TEST_F(NetFetch, DownloadsAWholeBodyInBatches) {
  // At 1,100,000 bytes the body must arrive as at least five chunks, each no larger than
  // kBatchBytes.
  const std::string file = random_bytes(1'100'000, 7);
  server_->set_handler([&](ServerConn& c, const std::string&) { c.send(response("200 OK", file)); });
  EXPECT_EQ(fetch_text("d1", url("/v1/0123456789abcdef/model.gguf")),
            R"({"contentLength":1100000,"contentRange":null,"status":200})");
  Body b = body_of(events_.wait_done("d1"));
  EXPECT_TRUE(b.finished);
  EXPECT_FALSE(b.error);
  EXPECT_TRUE(b.bytes == file);
  EXPECT_GE(b.chunk_sizes.size(), 5u);
  for (auto n : b.chunk_sizes) EXPECT_LE(n, kBatchBytes);

  // The exact request: the headers in order, nothing else.
  ASSERT_EQ(server_->requests().size(), 1u);
  EXPECT_EQ(server_->requests()[0], std::string("GET /v1/0123456789abcdef/model.gguf HTTP/1.1\r\nHost: ") + model_host() +
                                        "\r\nUser-Agent: Velmora/" VELMORA_VERSION
                                        "\r\nAccept: */*\r\nAccept-Encoding: identity\r\nConnection: close\r\n\r\n");
}

TEST_F(NetFetch, RangeAndTheResultFields) {
  server_->set_handler([&](ServerConn& c, const std::string& req) {
    if (request_target(req) == "/chunked") {
      // The chunk extension ";x=y" and the trailer line "T: 1" are skipped; only "abcde" reaches
      // the body.
      c.send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 99\r\n\r\n3;x=y\r\nabc\r\n2\r\nde\r\n0\r\nT: 1\r\n\r\n");
    } else if (request_target(req) == "/odd-length") {
      c.send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: lots\r\n\r\n0\r\n\r\n");
    } else {
      // The default answer is a 206 with a Content-Range header.
      c.send(response("206 Partial Content", "0123456789", "Content-Range: bytes 1000-1009/1010\r\n"));
    }
  });
  // rangeStart 1000 becomes "Range: bytes=1000-", placed between Accept-Encoding and Connection.
  // contentLength is the header's value and contentRange echoes the server's header.
  EXPECT_EQ(outcome(fetch("r1", url("/v1/f"), 1000)),
            R"({"contentLength":10,"contentRange":"bytes 1000-1009/1010","status":206})");
  EXPECT_EQ(body_of(events_.wait_done("r1")).bytes, "0123456789");
  EXPECT_NE(server_->requests()[0].find("\r\nAccept-Encoding: identity\r\nRange: bytes=1000-\r\nConnection: close\r\n"),
            std::string::npos);

  // rangeStart 0 is sent as given.
  EXPECT_TRUE(fetch("r2", url("/v1/f"), 0));
  // Waiting here lets the download finish before the second request is inspected, and keeps the
  // one after it from overlapping.
  events_.wait_done("r2");
  EXPECT_NE(server_->requests()[1].find("\r\nRange: bytes=0-\r\n"), std::string::npos);

  // Chunked wins over Content-Length for the body; the field still reports the header.
  EXPECT_EQ(fetch_text("r3", url("/chunked")), R"({"contentLength":99,"contentRange":null,"status":200})");
  Body b = body_of(events_.wait_done("r3"));
  EXPECT_EQ(b.bytes, "abcde");
  EXPECT_FALSE(b.error);
  // A non-numeric Content-Length beside chunked encoding gives a null contentLength and a clean
  // body. Without chunked encoding the same kind of header fails the fetch (see the 128-byte id
  // case).
  EXPECT_EQ(fetch_text("r4", url("/odd-length")), R"({"contentLength":null,"contentRange":null,"status":200})");
  EXPECT_FALSE(body_of(events_.wait_done("r4")).error);
}

// The fragment is dropped and an empty path becomes "/" before the query. An upper-case scheme and
// an explicit :443 are both accepted.
TEST_F(NetFetch, TargetsDropTheFragmentAndCompleteAQuery) {
  server_->set_handler([&](ServerConn& c, const std::string&) { c.send(response("200 OK", "")); });
  ASSERT_TRUE(fetch("t1", url("/v1/a?b=1#part")));
  events_.wait_done("t1");
  ASSERT_TRUE(fetch("t2", std::string("https://") + model_host() + "?q=2"));
  events_.wait_done("t2");
  ASSERT_TRUE(fetch("t3", std::string("HTTPS://") + model_host() + ":443"));
  events_.wait_done("t3");
  auto reqs = server_->requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(request_target(reqs[0]), "/v1/a?b=1");
  EXPECT_EQ(request_target(reqs[1]), "/?q=2");
  EXPECT_EQ(request_target(reqs[2]), "/");
}

TEST_F(NetFetch, RefusalsConnectNowhereAndReleaseTheId) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "invalid_request: requestId is empty or too long"},
      {std::string(129, 'i'), "invalid_request: requestId is empty or too long"},
      {"a\tb", "invalid_request: requestId is empty or too long"},
  };
  for (const auto& [id, expected] : cases) EXPECT_EQ(fetch_text(id, url("/")), expected);
  // A refused fetch does not hold its id, so "u" is used again at once. Scheme, host, port and URL
  // form are each checked before any connection, which is why the server records zero connections.
  EXPECT_EQ(fetch_text("u", "http://" + std::string(model_host()) + "/"), "eaccess: only https is allowed");
  EXPECT_EQ(fetch_text("u", "https://other.example/"), "eaccess: host not allowed");
  EXPECT_EQ(fetch_text("u", std::string("https://") + model_host() + ":8443/"), "eaccess: port not allowed");
  EXPECT_EQ(fetch_text("u", url("/a b")), "invalid_request: the URL is not valid");
  EXPECT_EQ(server_->connections(), 0);

  // A 128-byte id is fine, and a failed fetch leaves its id free again.
  server_->set_handler([&](ServerConn& c, const std::string&) { c.send("HTTP/1.1 200 OK\r\nContent-Length: 12abc\r\n\r\n"); });
  const std::string id(128, 'k');
  // "12abc" fails while the head is read, so the fetch itself fails as offline. Calling again with
  // the same id gives the same error rather than "already in use".
  EXPECT_EQ(fetch_text(id, url("/")), "offline: bad Content-Length");
  EXPECT_EQ(fetch_text(id, url("/")), "offline: bad Content-Length");
}

TEST_F(NetFetch, FollowsUpToFiveRedirects) {
  // /r/N answers with a redirect to /r/N-1 in one of the three Location forms.
  const std::string host = model_host();
  server_->set_handler([&](ServerConn& c, const std::string& req) {
    const std::string t = request_target(req);
    if (t.starts_with("/r/")) {
      const int n = std::stoi(t.substr(3));
      if (n > 0) {
        const std::string next = "/r/" + std::to_string(n - 1);
        // n % 3 chooses the Location form: 0 absolute, 1 scheme-relative, 2 path only. n % 5
        // chooses the status. For example, /r/5 answers 301 with "/r/4".
        const std::string location = n % 3 == 0 ? "https://" + host + next : n % 3 == 1 ? "//" + host + next : next;
        const std::string status[] = {"301 Moved", "302 Found", "303 See Other", "307 Temporary", "308 Permanent"};
        c.send(response(status[n % 5], "moved", "Location: " + location + "\r\n"));
        return;
      }
    }
    if (t == "/elsewhere") return void(c.send(response("302 Found", "", "Location: https://other.example/x\r\n")));
    if (t == "/plain") return void(c.send(response("301 Moved", "", "Location: http://" + host + "/x\r\n")));
    if (t == "/relative") return void(c.send(response("301 Moved", "", "Location: x/y\r\n")));
    if (t == "/spaced") return void(c.send(response("307 Temporary", "", "Location: /a b\r\n")));
    if (t == "/port") return void(c.send(response("307 Temporary", "", "Location: https://" + host + ":8443/\r\n")));
    if (t == "/nowhere") return void(c.send(response("302 Found", "no location")));
    c.send(response("200 OK", "final " + t));
  });

  // Five redirects lead to /r/0, whose body "final /r/0" is 10 bytes long; that is one connection
  // per hop, six in all.
  EXPECT_EQ(fetch_text("x5", url("/r/5")), R"({"contentLength":10,"contentRange":null,"status":200})");
  EXPECT_EQ(body_of(events_.wait_done("x5")).bytes, "final /r/0");
  EXPECT_EQ(server_->connections(), 6);

  // /r/6 needs a sixth redirect. The fetch stops after six connections, 12 in all, and emits
  // nothing.
  EXPECT_EQ(fetch_text("x6", url("/r/6")), "offline: too many redirects");
  EXPECT_EQ(server_->connections(), 12);
  EXPECT_EQ(events_.count("x6"), 0u);

  EXPECT_EQ(fetch_text("x", url("/elsewhere")), "eaccess: host not allowed");
  EXPECT_EQ(fetch_text("x", url("/plain")), "eaccess: only https is allowed");
  // A Location of "x/y" without a leading slash ends in the https-only refusal. Redirect targets
  // pass the same rules as the first URL, and each of these five made a single connection,
  // bringing the total from 12 to 17.
  EXPECT_EQ(fetch_text("x", url("/relative")), "eaccess: only https is allowed");
  EXPECT_EQ(fetch_text("x", url("/spaced")), "invalid_request: the URL is not valid");
  EXPECT_EQ(fetch_text("x", url("/port")), "eaccess: port not allowed");
  EXPECT_EQ(server_->connections(), 17);

  // A 302 without a Location is returned as the final response, with its body delivered like any
  // other.
  EXPECT_EQ(fetch_text("x", url("/nowhere")), R"({"contentLength":11,"contentRange":null,"status":302})");
  EXPECT_EQ(body_of(events_.wait_done("x")).bytes, "no location");
}

TEST_F(NetFetch, ErrorStatusesDeliverOnlyTheFirst64KiB) {
  const std::string big = random_bytes(1 << 20, 3);
  server_->set_handler([&](ServerConn& c, const std::string& req) {
    if (request_target(req) == "/small") return void(c.send(response("500 Oops", "{\"error\":\"x\"}")));
    c.send(response("404 Not Found", big));
  });
  // contentLength still reports the full 1 MiB header, but only the first kErrorBodyBytes bytes
  // are delivered. The stream then ends without an error.
  EXPECT_EQ(fetch_text("e1", url("/big")), R"({"contentLength":1048576,"contentRange":null,"status":404})");
  Body b = body_of(events_.wait_done("e1"));
  EXPECT_FALSE(b.error);
  EXPECT_EQ(b.bytes.size(), kErrorBodyBytes);
  EXPECT_TRUE(b.bytes == big.substr(0, kErrorBodyBytes));

  EXPECT_TRUE(fetch("e2", url("/small")));
  Body s = body_of(events_.wait_done("e2"));
  EXPECT_EQ(s.bytes, "{\"error\":\"x\"}");
  EXPECT_FALSE(s.error);
}

TEST_F(NetFetch, HostileServersGetTheExactError) {
  server_->set_handler([&](ServerConn& c, const std::string& req) {
    const std::string t = request_target(req);
    if (t == "/huge-head") {
      std::string head = "HTTP/1.1 200 OK\r\n";
      // 80 headers of about 1000 bytes each make a head of roughly 80 KB.
      for (int i = 0; i < 80; ++i) head += "X-Pad-" + std::to_string(i) + ": " + std::string(1000, 'p') + "\r\n";
      c.send(head + "\r\n");
    } else if (t == "/endless-size") {
      c.send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
      const std::string zeros(4096, '0');
      // An endless chunk-size line of '0' digits, 64 blocks of 4096 bytes at most; it stops early
      // once a send fails.
      for (int i = 0; i < 64 && c.send(zeros); ++i) {
      }
    } else if (t == "/bad-chunk") {
      // The chunk size 4 is followed by six bytes, so no line break comes where the chunk should
      // end.
      c.send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nfinezz\r\n");
    } else if (t == "/cut") {
      c.send("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\nonly this");
      c.drop();
    } else if (t == "/cut-chunk") {
      // The size "10" is hex for 16 bytes, but only "abc" follows.
      c.send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10\r\nabc");
    } else if (t == "/until-close") {
      c.send("HTTP/1.1 200 OK\r\n\r\nto the end");
      c.drop();
    } else if (t == "/not-http") {
      c.send("SSH-2.0-OpenSSH\r\n\r\n");
    } else if (t == "/status-600") {
      c.send("HTTP/1.1 600 Nope\r\n\r\n");
    } else if (t == "/nothing") {
      c.drop();
    }
  });
  // Failures in the head end the fetch itself with an "offline:" error. Failures in the body end
  // the stream with a "dropped:" error in the final event.
  EXPECT_EQ(fetch_text("h", url("/huge-head")), "offline: response head too large");
  EXPECT_EQ(fetch_text("h", url("/not-http")), "offline: not an HTTP response");
  EXPECT_EQ(fetch_text("h", url("/status-600")), "offline: bad status code");
  EXPECT_EQ(fetch_text("h", url("/nothing")), "offline: connection closed before the response");

  const std::pair<std::string, std::string> bodies[] = {
      {"/endless-size", "dropped: line too long"},
      {"/bad-chunk", "dropped: missing line break after a chunk"},
      {"/cut", "dropped: connection closed before the full body arrived"},
      {"/cut-chunk", "dropped: connection closed inside a chunk"},
  };
  for (const auto& [path, error] : bodies) {
    // Each path gets its own id, such as "b/cut", so every stream stays in events_ for the check
    // after the loop.
    const std::string id = "b" + path;
    ASSERT_TRUE(fetch(id, url(path))) << path;
    Body b = body_of(events_.wait_done(id));
    EXPECT_EQ(b.error, error) << path;
  }
  // The four bytes before the bad line break are still delivered.
  EXPECT_EQ(body_of(events_.wait_done("b/bad-chunk")).bytes, "fine");

  // Until-close bodies end with the connection, close_notify or not.
  ASSERT_TRUE(fetch("u", url("/until-close")));
  Body u = body_of(events_.wait_done("u"));
  EXPECT_EQ(u.bytes, "to the end");
  EXPECT_FALSE(u.error);
}

TEST_F(NetFetch, CertificateFailuresAreRefused) {
  server_->set_handler([&](ServerConn& c, const std::string&) { c.send(response("200 OK", "secret")); });
  const std::pair<X509*, std::string> cases[] = {
      {pki_->wrong_host.get(), "offline: TLS handshake failed: hostname mismatch"},
      {pki_->expired.get(), "offline: TLS handshake failed: certificate has expired"},
      {pki_->untrusted.get(), "offline: TLS handshake failed: unable to get local issuer certificate"},
  };
  for (const auto& [cert, expected] : cases) {
    // Each certificate fails the handshake before any request is sent, so the server records none
    // and no events are emitted.
    server_->set_certificate(cert);
    EXPECT_EQ(fetch_text("c", url("/")), expected);
  }
  EXPECT_EQ(events_.count("c"), 0u);
  EXPECT_TRUE(server_->requests().empty());

  // Without the test CA in the trust store the good certificate fails too.
  server_->set_certificate(pki_->good.get());
  ::setenv("SSL_CERT_FILE", (dir_->path() / "absent.pem").c_str(), 1);
  ::setenv("SSL_CERT_DIR", dir_->path().c_str(), 1);
  // The trust store names an absent file and a directory without the CA. Both settings are put
  // back before the comparison, so the next fetch trusts the test CA again.
  const std::string untrusted = fetch_text("c", url("/"));
  ::setenv("SSL_CERT_FILE", pki_->trusted_ca_file.c_str(), 1);
  ::unsetenv("SSL_CERT_DIR");
  EXPECT_EQ(untrusted, "offline: TLS handshake failed: unable to get local issuer certificate");
  EXPECT_TRUE(fetch("c", url("/")));
  EXPECT_EQ(body_of(events_.wait_done("c")).bytes, "secret");
}

TEST_F(NetFetch, OnlyTls12AndNewerAreSpoken) {
  server_->set_handler([&](ServerConn& c, const std::string&) { c.send(response("200 OK", "ok")); });
  struct Versions {
    int min, max;
    bool ok;
  };
  const Versions cases[] = {
      {TLS1_VERSION, TLS1_VERSION, false},
      {TLS1_VERSION, TLS1_1_VERSION, false},
      {TLS1_2_VERSION, TLS1_2_VERSION, true},
      {TLS1_3_VERSION, TLS1_3_VERSION, true},
  };
  for (const auto& v : cases) {
    // The server is held to one version range. TLS 1.0 and 1.1 must fail the handshake, while 1.2
    // and 1.3 must succeed.
    server_->tls_versions(v.min, v.max);
    const std::string got = fetch_text("v", url("/"));
    if (v.ok) {
      EXPECT_EQ(got, R"({"contentLength":2,"contentRange":null,"status":200})") << v.max;
      EXPECT_EQ(body_of(events_.wait_done("v")).bytes, "ok");
      // Clears the finished download, so the next passing case's wait_done does not return this
      // final event. A failed case started nothing, so there is nothing to clear.
      forget("v");
    } else {
      EXPECT_TRUE(got.starts_with("offline: TLS handshake failed: ")) << got;
    }
  }
}

TEST_F(NetFetch, ConnectFailuresAreOffline) {
  // Nothing listens on the port the old server had.
  const std::uint16_t port = server_->port();
  // Destroying the server frees its port, and the separate table below still connects to that
  // port.
  server_.reset();
  CommandTable table;
  NetConfig config;
  config.allowed_port = 443;
  config.connect_target = [port](const std::string&, std::uint16_t) { return Endpoint{"127.0.0.1", port}; };
  register_net_commands(table, events_, config);
  EXPECT_EQ(outcome(velmora::testing::call(table, "net_fetch", {{"requestId", "o"}, {"url", url("/")}})),
            "offline: Connection refused");
}

// A name the resolver cannot turn into an address: one text, whatever the resolver's reason.
TEST_F(NetFetch, ANameWithoutAnAddressSaysSo) {
  CommandTable table;
  NetConfig config;
  config.allowed_port = 443;
  config.connect_target = [](const std::string&, std::uint16_t) { return Endpoint{"no-such-host.invalid", 443}; };
  register_net_commands(table, events_, config);
  const std::string out = outcome(velmora::testing::call(table, "net_fetch", {{"requestId", "n"}, {"url", url("/")}}));
  // Compares from the first colon onward, so only the message is fixed, whatever code precedes it.
  EXPECT_EQ(out.substr(out.find(':')), ": the host has no address") << out;
}

TEST_F(NetFetch, SilentServersTimeOut) {
  NetConfig config;
  // With a 300 ms I/O limit, the handler's 5 s pause runs out the timeout both before the head and
  // partway through the body.
  config.io_timeout = 300ms;
  start(config);
  server_->set_handler([&](ServerConn& c, const std::string& req) {
    if (request_target(req) == "/body") c.send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nsome");
    c.pause(5s);
  });
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(fetch_text("s", url("/head")), "offline: Connection timed out");
  // The head timeout must come well within the server's pause.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  ASSERT_TRUE(fetch("s", url("/body")));
  Body b = body_of(events_.wait_done("s"));
  EXPECT_EQ(b.bytes, "some");
  // The bytes read before the stall are delivered, and the stream then ends with the timeout as
  // its error.
  EXPECT_EQ(b.error, "dropped: Connection timed out");

  // A stalled handshake times out the same way.
  server_->stall_handshakes(true);
  // The handshake timeout is reported with the TLS handshake prefix.
  EXPECT_EQ(fetch_text("s2", url("/")), "offline: TLS handshake failed: Connection timed out");
}

TEST_F(NetFetch, SlowBodiesAreBatchedByAge) {
  server_->set_handler([&](ServerConn& c, const std::string&) {
    // Twelve 10-byte pieces arrive 60 ms apart, 120 bytes in all.
    c.send("HTTP/1.1 200 OK\r\nContent-Length: 120\r\n\r\n");
    for (int i = 0; i < 12; ++i) {
      c.send(std::string(10, static_cast<char>('a' + i)));
      c.pause(60ms);
    }
  });
  ASSERT_TRUE(fetch("slow", url("/")));
  Body b = body_of(events_.wait_done("slow"));
  EXPECT_EQ(b.bytes.size(), 120u);
  EXPECT_FALSE(b.error);
  // Twelve pieces over ~720 ms: sent when a batch is 200 ms old, not per piece.
  EXPECT_GE(b.chunk_sizes.size(), 2u);
  EXPECT_LE(b.chunk_sizes.size(), 6u);
}

TEST_F(NetFetch, CancelDuringTheBodyEndsQuietly) {
  server_->set_handler([&](ServerConn& c, const std::string&) {
    // The head promises 10,000,000 bytes, but only 300,000 arrive before a 15 s stall.
    c.send("HTTP/1.1 200 OK\r\nContent-Length: 10000000\r\n\r\n" + std::string(300'000, 'x'));
    c.pause(15s);
  });
  ASSERT_TRUE(fetch("cb", url("/")));
  // Wait for the first full batch, then cancel while the body thread is blocked.
  for (int i = 0; i < 400 && events_.count("cb") == 0; ++i) std::this_thread::sleep_for(5ms);
  std::this_thread::sleep_for(50ms);
  const auto t0 = std::chrono::steady_clock::now();
  cancel("cb");
  Body b = body_of(events_.wait_done("cb", 5s));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  EXPECT_TRUE(b.finished);
  EXPECT_FALSE(b.error);
  // At least one full batch was delivered before the cancel, and the stream still ends without an
  // error.
  EXPECT_GE(b.bytes.size(), kBatchBytes);
  // The id is free again.
  server_->set_handler([&](ServerConn& c, const std::string&) { c.send(response("200 OK", "again")); });
  // The id is free again after the cancel; TearDown waits for this new download too.
  ASSERT_TRUE(fetch("cb", url("/")));
}

TEST_F(NetFetch, CancelBeforeTheHeadReportsCancelled) {
  server_->set_handler([&](ServerConn& c, const std::string&) { c.pause(15s); });
  // The fetch blocks until the head arrives, so it runs on another thread while the server stays
  // silent.
  auto pending = std::async(std::launch::async, [&] { return fetch_text("ch", url("/")); });
  ASSERT_TRUE(server_->wait_connections(1));
  // Waits for up to 2 s until the request has reached the server, so the cancel lands while the
  // client waits for the head.
  for (int i = 0; i < 400 && server_->requests().empty(); ++i) std::this_thread::sleep_for(5ms);
  const auto t0 = std::chrono::steady_clock::now();
  cancel("ch");
  EXPECT_EQ(pending.get(), "cancelled: the request was cancelled");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  EXPECT_EQ(events_.count("ch"), 0u);
}

TEST_F(NetFetch, CancelDuringTheHandshakeReportsCancelled) {
  server_->stall_handshakes(true);
  auto pending = std::async(std::launch::async, [&] { return fetch_text("hs", url("/")); });
  ASSERT_TRUE(server_->wait_connections(1));
  // Gives the client time to be inside the stalled handshake when the cancel arrives.
  std::this_thread::sleep_for(100ms);
  const auto t0 = std::chrono::steady_clock::now();
  cancel("hs");
  EXPECT_EQ(pending.get(), "cancelled: the request was cancelled");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
}

TEST_F(NetFetch, CancelOfUnknownIdsDoesNothing) {
  // Comes before any fetch; the cancel helper still expects a null answer.
  cancel("never-fetched");  // before the client exists
  server_->set_handler([&](ServerConn& c, const std::string&) { c.send(response("200 OK", "x")); });
  ASSERT_TRUE(fetch("known", url("/")));
  events_.wait_done("known");
  cancel("unknown");
  cancel("known");  // finished already
}

TEST_F(NetFetch, AnIdInFlightCannotBeReused) {
  server_->set_handler([&](ServerConn& c, const std::string& req) {
    // The first request is held for 300 ms, so its id is still in use when the second fetch
    // arrives.
    if (request_target(req) == "/slow") c.pause(300ms);
    c.send(response("200 OK", "first"));
  });
  auto first = std::async(std::launch::async, [&] { return fetch_text("dup", url("/slow")); });
  ASSERT_TRUE(server_->wait_connections(1));
  EXPECT_EQ(fetch_text("dup", url("/other")), "invalid_request: requestId is already in use");
  EXPECT_EQ(first.get(), R"({"contentLength":5,"contentRange":null,"status":200})");
  EXPECT_EQ(body_of(events_.wait_done("dup")).bytes, "first");
  // The refused duplicate never connected, so the server saw one connection only.
  EXPECT_EQ(server_->connections(), 1);
}

TEST_F(NetFetch, SeveralDownloadsRunAtOnce) {
  server_->set_handler([&](ServerConn& c, const std::string& req) {
    const std::string t = request_target(req);
    // The last character of the path ('1' to '4') seeds each body, so the four bodies differ and
    // can be rebuilt for comparison.
    c.send(response("200 OK", random_bytes(400'000, static_cast<unsigned>(t.back()))));
  });
  std::vector<std::future<std::string>> runs;
  for (char c = '1'; c <= '4'; ++c) {
    // c is captured by value, since the loop variable changes while the tasks run.
    runs.push_back(std::async(std::launch::async, [&, c] { return fetch_text(std::string("p") + c, url(std::string("/") + c)); }));
  }
  for (auto& r : runs) EXPECT_EQ(r.get(), R"({"contentLength":400000,"contentRange":null,"status":200})");
  for (char c = '1'; c <= '4'; ++c) {
    Body b = body_of(events_.wait_done(std::string("p") + c));
    EXPECT_TRUE(b.bytes == random_bytes(400'000, static_cast<unsigned>(c)));
  }
}

#endif  // !_WIN32

TEST(NetStatusCommand, UnknownStatesCountAsOnlineAndUnmetered) {
  struct Probe {
    const char* name;
    std::function<std::optional<platform::NetworkState>()> fn;
    const char* expected;
  };
  // An empty answer, a probe that throws and a missing probe all answer online and unmetered.
  const Probe probes[] = {
      {"unknown", [] { return std::optional<platform::NetworkState>(); }, R"({"metered":false,"online":true})"},
      {"failing", []() -> std::optional<platform::NetworkState> { throw std::runtime_error("no monitor"); },
       R"({"metered":false,"online":true})"},
      {"missing", nullptr, R"({"metered":false,"online":true})"},
      {"offline", [] { return std::optional<platform::NetworkState>(platform::NetworkState{false, false}); }, R"({"metered":false,"online":false})"},
      {"metered", [] { return std::optional<platform::NetworkState>(platform::NetworkState{true, true}); }, R"({"metered":true,"online":true})"},
  };
  for (const auto& p : probes) {
    Events events;
    CommandTable table;
    NetConfig config;
    // Each case sets its own probe; "missing" leaves an empty std::function.
    config.network_state = p.fn;
    register_net_commands(table, events, config);
    EXPECT_EQ(outcome(velmora::testing::call(table, "net_status", json::object())), p.expected) << p.name;
  }
}

TEST(NetStatusCommand, TheSystemMonitorAnswers) {
  // Whatever this machine's state is, the monitor gives one, promptly and the
  // same way twice.
  const auto t0 = std::chrono::steady_clock::now();
  // Calls the real platform monitor twice; both calls must give a state and agree, within 5 s in
  // all.
  auto a = platform::network_state();
  auto b = platform::network_state();
  ASSERT_TRUE(a.has_value());
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(a->online, b->online);
  EXPECT_EQ(a->metered, b->metered);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);

  Events events;
  CommandTable table;
  // Registered without a config, so net_status uses the system monitor; its answer is compared
  // with the state read above.
  register_net_commands(table, events);
  const std::string got = outcome(velmora::testing::call(table, "net_status", json::object()));
  EXPECT_EQ(got, json({{"online", a->online}, {"metered", a->metered}}).dump());
}

}  // namespace
}  // namespace velmora::net
