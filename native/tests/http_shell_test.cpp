// Browser mode's server end to end over real loopback sockets: the key check,
// command envelopes, answers as a browser receives them, and events emitted from
// many threads at once.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <map>
#include <regex>
#include <thread>

#include "platform/net.h"
#include "platform/shell.h"

namespace velmora::platform {
namespace {

// Z85 text may hold characters that mean something in URLs and cookies.
constexpr const char* kKey = "ab%41cd+&#=x?y/z%2F0";

// Turns each byte into two lowercase hex digits, high nibble first, so 'a' (0x61) becomes "61".
// The key then travels in a header made only of hex digits, whatever URL or cookie characters it
// holds.
std::string hex(std::string_view text) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : text) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// What a current browser sends with every request.
constexpr const char* kBrowserEncodings = "gzip, deflate, br, zstd";

// Compressible and large: would take brotli seconds.
std::string big_text() {
  // Appends numbered copies of the sentence until the text reaches at least 3 MiB. The last append
  // may go slightly past that size.
  std::string text;
  while (text.size() < 3u * 1024u * 1024u) text += "the quick brown fox jumps over the lazy dog " + std::to_string(text.size());
  return text;
}

class HttpShellTest : public ::testing::Test {
 protected:
  // Starts a real server on a loopback port and blocks until it announces its URL, so every test
  // begins with a listening server, a known port and the key as the opening URL carries it.
  void SetUp() override {
    ShellConfig config;
    config.bridge_key = kKey;
    config.entry_page = "index.html";
    config.content_security_policy = "default-src 'self'";
    // Serves two fixed files and nothing else. Any other name yields nullopt, which the 404 check
    // in AnswersAreNeverCompressed relies on.
    config.serve_file = [](std::string_view name) -> std::optional<ServedFile> {
      if (name == "index.html") return ServedFile{"<!doctype html><p>hi", "text/html; charset=utf-8"};
      if (name == "empty.css") return ServedFile{"", "text/css"};
      return std::nullopt;
    };
    // "fail", "echo" and "big" reply before returning. Any other command replies later from a
    // detached thread, which copies the command into a std::string because the view need not
    // outlive this call.
    config.on_command = [](std::string_view command, nlohmann::json args,
                           std::function<void(ShellReply)> reply) {
      if (command == "fail") return reply({false, "enoent: nothing here"});
      if (command == "echo") return reply({true, args.dump()});
      if (command == "big") return reply({true, nlohmann::json(big_text()).dump()});
      // Answer from another thread, as background commands do.
      std::thread([command = std::string(command), args, reply] {
        reply({true, nlohmann::json{{"command", command}, {"args", args}}.dump()});
      }).detach();
    };
    ServeOptions options;
    // get() below blocks until on_listening fires, so the promise captured by reference is still
    // alive when it is set.
    std::promise<std::string> url;
    options.on_listening = [&url](const std::string& u) { url.set_value(u); };
    std::string error;
    shell_ = make_http_shell(std::move(config), std::move(options), &error);
    ASSERT_TRUE(shell_) << error;
    auto url_future = url.get_future();
    // run() blocks, so it gets its own thread. TearDown stops it and joins.
    server_ = std::thread([this] { shell_->run(); });
    std::smatch m;
    std::string text = url_future.get();
    // Group 1 is the port. Group 2 is everything after "?key=" to the end, the key as escaped for
    // the page.
    ASSERT_TRUE(std::regex_search(text, m, std::regex(R"(127\.0\.0\.1:(\d+)/\?key=(.*))")));
    port_ = std::stoi(m[1]);
    opening_key_ = m[2];
  }

  void TearDown() override {
    // After a failed ASSERT in SetUp, shell_ may be null or the thread may never have started, so
    // both checks are needed.
    if (shell_) shell_->stop();
    if (server_.joinable()) server_.join();
  }

  httplib::Headers with_key(std::string key = kKey) {
    // The Host header is set explicitly because the server refuses any other host name, as the
    // last check of the first test shows.
    return {{"X-Velmora-Key", hex(key)}, {"Host", "127.0.0.1:" + std::to_string(port_)}};
  }

  httplib::Headers as_browser(std::string key = kKey) {
    auto headers = with_key(std::move(key));
    headers.emplace("Accept-Encoding", kBrowserEncodings);
    return headers;
  }

  // A client that keeps its connection and shows the bytes as they came;
  // `sockets_` counts the connections it opened.
  std::unique_ptr<httplib::Client> browser_like_client() {
    auto cli = std::make_unique<httplib::Client>("127.0.0.1", port_);
    cli->set_keep_alive(true);
    cli->set_decompress(false);
    cli->set_tcp_nodelay(true);
    cli->set_read_timeout(10, 0);
    cli->set_socket_options([this](auto) { ++sockets_; });
    return cli;
  }

  std::unique_ptr<Shell> shell_;
  std::thread server_;
  int port_ = 0;
  std::string opening_key_;
  std::atomic<int> sockets_{0};
};

// A matching Content-Length confirms a plain, fixed-length body rather than an encoded or chunked
// one.
void expect_plain(const httplib::Result& res, const std::string& content_type) {
  ASSERT_TRUE(res);
  EXPECT_FALSE(res->has_header("Content-Encoding"));
  EXPECT_EQ(res->get_header_value("Content-Type"), content_type);
  EXPECT_EQ(res->get_header_value("Content-Length"), std::to_string(res->body.size()));
}

// The page is public and sets no cookie; commands, events and assets need the key in
// its header, and a cookie carrying the key (as other local services would get) opens nothing.
TEST_F(HttpShellTest, TheKeyTravelsInAHeaderNeverInACookie) {
  httplib::Client cli("127.0.0.1", port_);
  // The opening URL escapes the key for the page to read.
  EXPECT_EQ(opening_key_, "ab%2541cd%2B%26%23%3Dx%3Fy%2Fz%252F0");
  const httplib::Headers host = {{"Host", "127.0.0.1:" + std::to_string(port_)}};
  auto page = cli.Get("/?key=" + opening_key_, host);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_FALSE(page->has_header("Set-Cookie"));
  EXPECT_EQ(page->get_header_value("Content-Security-Policy"), "default-src 'self'");
  EXPECT_EQ(page->get_header_value("Referrer-Policy"), "no-referrer");

  httplib::Headers cookie = host;
  cookie.emplace("Cookie", "velmora_key=" + hex(kKey));
  // The cookie holds exactly the hex the header would hold, so the 403 comes from where the key is
  // sent, not from its value.
  auto by_cookie = cli.Post("/ipc/fs_list", cookie, "{}", "application/json");
  ASSERT_TRUE(by_cookie);
  EXPECT_EQ(by_cookie->status, 403);
  for (const char* path : {"/events", "/asset/x.png"}) {
    auto res = cli.Get(path, cookie);
    ASSERT_TRUE(res) << path;
    EXPECT_EQ(res->status, 403) << path;
  }
  auto by_header = cli.Post("/ipc/fs_list", with_key(), "{}", "application/json");
  ASSERT_TRUE(by_header);
  EXPECT_EQ(by_header->status, 200);
  // Another name for 127.0.0.1 is refused even for the page.
  auto rebound = cli.Get("/", {{"Host", "evil.example"}});
  ASSERT_TRUE(rebound);
  EXPECT_EQ(rebound->status, 403);
}

TEST_F(HttpShellTest, CommandsAnswerWithAnEnvelope) {
  httplib::Client cli("127.0.0.1", port_);
  auto ok = cli.Post("/ipc/fs_list", with_key(), R"({"path":"."})", "application/json");
  ASSERT_TRUE(ok);
  EXPECT_EQ(nlohmann::json::parse(ok->body),
            (nlohmann::json{{"ok", true}, {"value", {{"command", "fs_list"}, {"args", {{"path", "."}}}}}}));
  auto failed = cli.Post("/ipc/fail", with_key(), "{}", "application/json");
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->body, R"({"ok":false,"error":"enoent: nothing here"})");
  // with_key("x") sends a well-formed header with the wrong key. The answer is 403, not an error
  // envelope.
  auto refused = cli.Post("/ipc/fs_list", with_key("x"), "{}", "application/json");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 403);
  // A body over the limit is refused from its announced length, before any of it is
  // read (a client still sending when the server closes may see a reset instead of
  // the answer, so only the head is sent).
  auto socket = platform::connect_tcp("127.0.0.1", static_cast<std::uint16_t>(port_), {});
  ASSERT_TRUE(socket);
  const std::string head = "POST /ipc/fs_list HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                           "\r\nX-Velmora-Key: " + hex(kKey) +
                           "\r\nContent-Type: application/json\r\nContent-Length: " +
                           std::to_string(96u * 1024u * 1024u + 1) + "\r\n\r\n";
  ASSERT_TRUE((*socket)->write_all(reinterpret_cast<const std::uint8_t*>(head.data()), head.size()));
  std::string answer;
  std::uint8_t buf[512];
  // Reads only until the status line has ended. A zero-length read means the server closed first,
  // and the starts_with check then reports what arrived.
  while (answer.find("\r\n") == std::string::npos) {
    auto n = (*socket)->read(buf, sizeof buf);
    ASSERT_TRUE(n);
    if (*n == 0) break;
    answer.append(reinterpret_cast<const char*>(buf), *n);
  }
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 413 ")) << answer;
}

// A browser keeps one connection for many commands, and nothing is compressed even
// when it offers every encoding (compressing cost milliseconds per small answer).
TEST_F(HttpShellTest, ManyCommandsShareOneConnection) {
  auto cli = browser_like_client();
  // The cases are i % 4, so 50 rounds run each case 12 or 13 times, interleaved on the same
  // client.
  for (int i = 0; i < 50; ++i) {
    SCOPED_TRACE(i);
    // Direct and off-thread answers, failures and refusals, one after another.
    switch (i % 4) {
      case 0: {
        std::string body = nlohmann::json{{"n", i}}.dump();
        auto res = cli->Post("/ipc/echo", as_browser(), body, "application/json");
        expect_plain(res, "application/json");
        EXPECT_EQ(res->status, 200);
        EXPECT_EQ(res->body, R"({"ok":true,"value":)" + body + "}");
        break;
      }
      case 1: {
        auto res = cli->Post("/ipc/later", as_browser(), nlohmann::json{{"n", i}}.dump(), "application/json");
        expect_plain(res, "application/json");
        EXPECT_EQ(res->status, 200);
        EXPECT_EQ(nlohmann::json::parse(res->body),
                  (nlohmann::json{{"ok", true}, {"value", {{"command", "later"}, {"args", {{"n", i}}}}}}));
        break;
      }
      case 2: {
        auto res = cli->Post("/ipc/fail", as_browser(), "{}", "application/json");
        expect_plain(res, "application/json");
        EXPECT_EQ(res->body, R"({"ok":false,"error":"enoent: nothing here"})");
        break;
      }
      case 3: {
        // The body is cut-off JSON. The server answers 400 in plain text rather than an envelope.
        auto res = cli->Post("/ipc/echo", as_browser(), "{\"n\":", "application/json");
        expect_plain(res, "text/plain; charset=utf-8");
        EXPECT_EQ(res->status, 400);
        break;
      }
    }
  }
  EXPECT_EQ(sockets_.load(), 1);
}

TEST_F(HttpShellTest, AnswersAreNeverCompressed) {
  auto cli = browser_like_client();
  auto page = cli->Get("/", as_browser());
  expect_plain(page, "text/html; charset=utf-8");
  EXPECT_EQ(page->body, "<!doctype html><p>hi");
  EXPECT_EQ(page->get_header_value("Content-Security-Policy"), "default-src 'self'");

  auto big = cli->Post("/ipc/big", as_browser(), "{}", "application/json");
  expect_plain(big, "application/json");
  // About 3 MiB of repetitive text: it would shrink a lot if compressed, yet it must arrive byte
  // for byte with no Content-Encoding.
  EXPECT_EQ(big->body, R"({"ok":true,"value":")" + big_text() + "\"}");

  auto missing = cli->Get("/nothing.js", as_browser());
  expect_plain(missing, "text/plain; charset=utf-8");
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->body, "not found");

  // as_browser("wrong") sends a well-formed header with the wrong key. This refusal must also keep
  // the connection open, as the socket count below checks.
  auto refused = cli->Post("/ipc/echo", as_browser("wrong"), "{}", "application/json");
  expect_plain(refused, "text/plain; charset=utf-8");
  EXPECT_EQ(refused->status, 403);
  EXPECT_EQ(refused->body, "Request refused: the bridge key is missing or wrong");
  EXPECT_EQ(sockets_.load(), 1);
}

TEST_F(HttpShellTest, AnEmptyFileEndsAndTheConnectionCarriesOn) {
  auto cli = browser_like_client();
  // A zero-length body must still end the response cleanly. Otherwise the next request on the kept
  // connection would hang or fail.
  auto empty = cli->Get("/empty.css", as_browser());
  expect_plain(empty, "text/css");
  EXPECT_EQ(empty->status, 200);
  EXPECT_EQ(empty->body, "");
  auto next = cli->Post("/ipc/echo", as_browser(), R"({"after":"empty"})", "application/json");
  expect_plain(next, "application/json");
  EXPECT_EQ(next->body, R"({"ok":true,"value":{"after":"empty"}})");
  EXPECT_EQ(sockets_.load(), 1);
}

TEST_F(HttpShellTest, EventsFromManyThreadsAllArriveInTheirOrder) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 250;
  std::mutex mu;
  std::condition_variable cv;
  std::string buffer;
  bool ready = false;
  std::map<int, std::vector<int>> seen;
  int total = 0;
  std::atomic<bool> done{false};

  std::thread reader([&] {
    httplib::Client cli("127.0.0.1", port_);
    cli.set_read_timeout(30, 0);
    // The stream is split into frames at each blank line. Incomplete tails stay in `buffer` until
    // the next chunk completes them. Returning false once `done` is set makes the client abort the
    // stream.
    cli.Get("/events", with_key(), [&](const char* data, size_t len) {
      std::lock_guard lock(mu);
      buffer.append(data, len);
      std::size_t end;
      while ((end = buffer.find("\n\n")) != std::string::npos) {
        std::string frame = buffer.substr(0, end);
        buffer.erase(0, end + 2);
        if (frame.rfind("event: ready", 0) == 0) {
          ready = true;
        } else if (frame.rfind("event: tick\ndata: ", 0) == 0) {
          // 18 is the length of the prefix: "event: tick\n" is 12 characters and "data: " is 6.
          auto payload = nlohmann::json::parse(frame.substr(18));
          // Ticks are grouped by emitting thread. Each group keeps arrival order, so only each
          // thread's own order is checked, not any global order.
          seen[payload["t"].get<int>()].push_back(payload["n"].get<int>());
          ++total;
        }
      }
      cv.notify_all();
      return !done.load();
    });
  });
  {
    std::unique_lock lock(mu);
    // Emitting starts only after the ready frame, so all 1000 ticks (4 threads × 250) go to a
    // stream that is already open.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return ready; }));
  }
  std::vector<std::thread> emitters;
  for (int t = 0; t < kThreads; ++t) {
    emitters.emplace_back([&, t] {
      for (int n = 0; n < kPerThread; ++n) shell_->emit("tick", {{"t", t}, {"n", n}});
    });
  }
  for (auto& e : emitters) e.join();
  {
    std::unique_lock lock(mu);
    // The wait may time out. The per-thread checks below still run and show which thread's ticks
    // are short or out of order.
    EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return total == kThreads * kPerThread; }));
    for (int t = 0; t < kThreads; ++t) {
      ASSERT_EQ(seen[t].size(), static_cast<std::size_t>(kPerThread));
      for (int n = 0; n < kPerThread; ++n) EXPECT_EQ(seen[t][static_cast<std::size_t>(n)], n);
    }
  }
  done = true;
  // The reader only checks `done` when data arrives, so one more frame is needed to end its
  // blocking read. The -1 tick does not parse as a tick that is counted.
  shell_->emit("tick", {{"t", -1}, {"n", -1}});  // wakes the reader so it can see `done`
  shell_->stop();
  // stop() must come first, or the reader could stay blocked on the open stream.
  reader.join();
}

}  // namespace
}  // namespace velmora::platform
