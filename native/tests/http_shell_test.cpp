// Browser mode's server end to end over real loopback sockets: the key check,
// command envelopes, and events emitted from many threads at once.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <map>
#include <regex>
#include <thread>

#include "platform/shell.h"

namespace velmora::platform {
namespace {

// Z85 text may hold characters that mean something in URLs and cookies.
constexpr const char* kKey = "ab%41cd+&#=x?y/z%2F0";

std::string hex(std::string_view text) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : text) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

class HttpShellTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ShellConfig config;
    config.bridge_key = kKey;
    config.entry_page = "index.html";
    config.content_security_policy = "default-src 'self'";
    config.serve_file = [](std::string_view name) -> std::optional<ServedFile> {
      if (name == "index.html") return ServedFile{"<!doctype html><p>hi", "text/html; charset=utf-8"};
      return std::nullopt;
    };
    config.on_command = [](std::string_view command, nlohmann::json args,
                           std::function<void(ShellReply)> reply) {
      if (command == "fail") return reply({false, "enoent: nothing here"});
      // Answer from another thread, as background commands do.
      std::thread([command = std::string(command), args, reply] {
        reply({true, nlohmann::json{{"command", command}, {"args", args}}.dump()});
      }).detach();
    };
    ServeOptions options;
    std::promise<std::string> url;
    options.on_listening = [&url](const std::string& u) { url.set_value(u); };
    std::string error;
    shell_ = make_http_shell(std::move(config), std::move(options), &error);
    ASSERT_TRUE(shell_) << error;
    auto url_future = url.get_future();
    server_ = std::thread([this] { shell_->run(); });
    std::smatch m;
    std::string text = url_future.get();
    ASSERT_TRUE(std::regex_search(text, m, std::regex(R"(127\.0\.0\.1:(\d+)/\?key=(.*))")));
    port_ = std::stoi(m[1]);
    opening_key_ = m[2];
  }

  void TearDown() override {
    if (shell_) shell_->stop();
    if (server_.joinable()) server_.join();
  }

  httplib::Headers with_key(std::string key = kKey) {
    return {{"Cookie", "velmora_key=" + hex(key)}, {"Host", "127.0.0.1:" + std::to_string(port_)}};
  }

  std::unique_ptr<Shell> shell_;
  std::thread server_;
  int port_ = 0;
  std::string opening_key_;
};

TEST_F(HttpShellTest, TheOpeningUrlSetsTheKeyCookie) {
  httplib::Client cli("127.0.0.1", port_);
  // The opening URL escapes the key, and the cookie carries it in a form that
  // survives any decoding of header values.
  EXPECT_EQ(opening_key_, "ab%2541cd%2B%26%23%3Dx%3Fy%2Fz%252F0");
  auto res = cli.Get("/?key=" + opening_key_);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 303);
  std::string cookie = res->get_header_value("Set-Cookie");
  EXPECT_EQ(cookie, "velmora_key=" + hex(kKey) + "; Path=/; HttpOnly; SameSite=Strict");
  auto page = cli.Get("/", {{"Cookie", cookie.substr(0, cookie.find(';'))}});
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->get_header_value("Content-Security-Policy"), "default-src 'self'");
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
  auto refused = cli.Post("/ipc/fs_list", with_key("x"), "{}", "application/json");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 403);
  auto too_big = cli.Post("/ipc/fs_list", with_key(), std::string(96u * 1024u * 1024u + 1, ' '), "application/json");
  ASSERT_TRUE(too_big);
  EXPECT_EQ(too_big->status, 413);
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
          auto payload = nlohmann::json::parse(frame.substr(18));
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
    EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return total == kThreads * kPerThread; }));
    for (int t = 0; t < kThreads; ++t) {
      ASSERT_EQ(seen[t].size(), static_cast<std::size_t>(kPerThread));
      for (int n = 0; n < kPerThread; ++n) EXPECT_EQ(seen[t][static_cast<std::size_t>(n)], n);
    }
  }
  done = true;
  shell_->emit("tick", {{"t", -1}, {"n", -1}});  // wakes the reader so it can see `done`
  shell_->stop();
  reader.join();
}

}  // namespace
}  // namespace velmora::platform
