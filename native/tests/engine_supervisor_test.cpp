// The supervisor and proxy against the scripted stand-in engine (for what the
// real one cannot do on cue) and the real llama-server with generated models.
#include <gtest/gtest.h>

#include <algorithm>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "engine/engine_commands.h"
#include "engine/engine_launch.h"
#include "engine/engine_probe.h"
#include "engine/engine_supervisor.h"
#include "bus/base64.h"
#include "platform/system.h"

namespace velmora::engine {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Both paths come from compile definitions: kSource locates the scripted engine and the model
// generator, and kBuild locates the built real engine.
const fs::path kSource = VELMORA_SOURCE_DIR;
const fs::path kBuild = VELMORA_BUILD_DIR;

// Records every event the supervisor emits, under one mutex, so test threads can wait on them;
// emit wakes all waiters so stream and wait_for_chunk re-check their predicates on each new event.
class RecordingSink final : public EventSink {
 public:
  void emit(std::string_view event, const json& payload) override {
    std::lock_guard lock(mu_);
    events_.emplace_back(std::string(event), payload);
    cv_.notify_all();
  }
  // Returns copies of the payloads with this event name, in arrival order, taken under the lock so
  // a concurrent emit cannot disturb the loop.
  std::vector<json> of(const std::string& event) const {
    std::lock_guard lock(mu_);
    std::vector<json> out;
    for (const auto& [name, payload] : events_) {
      if (name == event) out.push_back(payload);
    }
    return out;
  }
  // The chunks of one request once its final event arrived.
  std::vector<json> stream(const std::string& request_id, std::chrono::milliseconds timeout = 20s) {
    std::unique_lock lock(mu_);
    // Waits until a chunk for this request arrives with done set to true, then gathers all of that
    // request's chunks in order, the final one included; a timeout yields an empty vector, which
    // the tests read as the stream never ending.
    auto done = [&] {
      for (const auto& [name, p] : events_) {
        if (name == "engine-chunk" && p["requestId"] == request_id && p["done"] == true) return true;
      }
      return false;
    };
    if (!cv_.wait_for(lock, timeout, done)) return {};
    std::vector<json> out;
    for (const auto& [name, p] : events_) {
      if (name == "engine-chunk" && p["requestId"] == request_id) out.push_back(p);
    }
    return out;
  }
  // True as soon as any chunk for the request has arrived, used to know a stream is under way
  // before acting on it.
  bool wait_for_chunk(const std::string& request_id, std::chrono::milliseconds timeout = 20s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] {
      for (const auto& [name, p] : events_) {
        if (name == "engine-chunk" && p["requestId"] == request_id) return true;
      }
      return false;
    });
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<std::string, json>> events_;
};

// Concatenates the decoded payloads in order; a chunk that fails to decode is skipped, and the
// empty final chunk adds nothing.
std::string body_of(const std::vector<json>& chunks) {
  std::string out;
  for (const auto& c : chunks) {
    auto bytes = base64::decode(c["base64"].get<std::string>());
    if (bytes) out.append(bytes->begin(), bytes->end());
  }
  return out;
}

// A missing or unreadable file yields an empty string, which process_alive takes as the process
// being gone.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool process_alive(std::uint32_t pid) {
  // A reaped process has no /proc entry; a zombie is not alive either.
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  if (stat.empty()) return false;
  // The state letter sits two characters after the last ')' of the stat line, past the command
  // name in parentheses and a space; searching from the end keeps a ')' inside the name from
  // misplacing it.
  const auto close = stat.rfind(')');
  return close != std::string::npos && stat.size() > close + 2 && stat[close + 2] != 'Z';
}

// Polls every 20 ms until the process is gone or the timeout passes, then checks once more so a
// process that dies right at the deadline still counts.
bool wait_gone(std::uint32_t pid, std::chrono::milliseconds timeout = 5s) {
  const auto until = Clock::now() + timeout;
  while (Clock::now() < until) {
    if (!process_alive(pid)) return true;
    std::this_thread::sleep_for(20ms);
  }
  return !process_alive(pid);
}

class EngineTest : public ::testing::Test {
 protected:
  // Each test gets its own temp tree named from the first 12 characters of a fresh key; the app
  // root holds models, and the scripted engine is symlinked into a separate folder, which the
  // first test expects as the engine's working directory.
  void SetUp() override {
    base_ = fs::temp_directory_path() / ("velmora-engine-test-" + make_api_key().substr(0, 12));
    root_ = base_ / "Velmora";
    fs::create_directories(root_ / "models");
    fake_dir_ = base_ / "fake" / "engine";
    fs::create_directories(fake_dir_);
    fs::create_symlink(kSource / "tools" / "fake-engine" / "llama-server", fake_dir_ / "llama-server");
  }
  void TearDown() override {
    // The supervisor is reset before the tree is removed, so it goes while its engine binary and
    // model files are still on disk.
    supervisor_.reset();
    fs::remove_all(base_);
  }

  EngineSupervisor& fake(SupervisorTimings timings = {}) {
    // Replaces any earlier supervisor with one running the scripted engine under the test root and
    // the recording sink; the returned reference stays valid until the next call or TearDown.
    supervisor_ = std::make_unique<EngineSupervisor>(fake_dir_ / "llama-server", root_, sink_, timings);
    return *supervisor_;
  }

  // A script for the stand-in engine, as its model file.
  std::string script(const std::string& name, json s) {
    // Writes the script as JSON where a model would be and returns its full path; the scripted
    // engine reads it to decide what to print, record and answer.
    const fs::path p = root_ / "models" / name;
    std::ofstream(p) << s.dump();
    return p.string();
  }

  // Fills only the fields every start needs; 4096 context tokens and one thread lie inside the
  // ranges that RefusedArgumentsNeverSpawn checks (256 to 1048576 and 1 to 256).
  StartRequest request(const std::string& model) {
    StartRequest r;
    r.model_path = model;
    r.context_tokens = 4096;
    r.threads = 1;
    return r;
  }

  // Parses a JSON-lines record file written by the scripted engine, skipping blank lines; the
  // first record is its start, with argv, env, cwd and pid.
  std::vector<json> records(const fs::path& file) {
    std::vector<json> out;
    std::istringstream in(read_file(file));
    for (std::string line; std::getline(in, line);) {
      if (!line.empty()) out.push_back(json::parse(line));
    }
    return out;
  }

  // base_ is the per-test temp tree, root_ the app data folder inside it, and fake_dir_ the folder
  // holding the engine link.
  fs::path base_, root_, fake_dir_;
  RecordingSink sink_;
  std::unique_ptr<EngineSupervisor> supervisor_;
};

TEST_F(EngineTest, StartsWithTheKeyInTheEnvironmentOnlyAndStops) {
  auto& sup = fake();
  const fs::path rec = base_ / "rec.jsonl";
  ::setenv("LLAMA_ARG_HOST", "0.0.0.0", 1);  // inherited LLAMA_* must never reach the engine
  ::setenv("llama_log_disable", "1", 1);
  // The script records the start and prints a CPU backend line, from which the variant is taken,
  // plus two lines where {{apiKey}} is replaced by the key the engine was given.
  auto model = script("m.gguf", {{"record", rec.string()},
                                 {"stdout", {"load_backend: loaded CPU backend from /x/libggml-cpu-haswell.so",
                                             "the key is {{apiKey}} here", "server api_key = {{apiKey}}"}}});
  // The variables are set only around start, so they could reach the engine only by inheritance
  // when it is spawned.
  auto started = sup.start(request(model));
  ::unsetenv("LLAMA_ARG_HOST");
  ::unsetenv("llama_log_disable");
  ASSERT_TRUE(started) << started.error().wire();
  // Ids are the role plus a serial that begins at 1.
  EXPECT_EQ((*started)["id"], "chat-1");
  // The variant comes from the backend library name in the log line, libggml-cpu-haswell.so here.
  EXPECT_EQ((*started)["variant"], "haswell");
  EXPECT_GE((*started)["startedMs"].get<std::int64_t>(), 0);
  const auto pid = (*started)["pid"].get<std::uint32_t>();
  EXPECT_TRUE(process_alive(pid));

  // The engine saw exactly one environment variable, the 64-character key, so neither the LLAMA_
  // variable nor the lower-case one set above got through.
  auto start_record = records(rec).at(0);
  const std::string key = start_record["env"]["LLAMA_API_KEY"];
  EXPECT_EQ(start_record["env"].size(), 1u) << start_record["env"].dump();
  ASSERT_EQ(key.size(), 64u);
  EXPECT_EQ(start_record["cwd"], fake_dir_.string());
  const std::string cmdline = read_file("/proc/" + std::to_string(pid) + "/cmdline");
  EXPECT_EQ(cmdline.find(key), std::string::npos);
  EXPECT_NE(cmdline.find(std::string("--host") + '\0' + "127.0.0.1" + '\0'), std::string::npos);

  auto status = sup.status();
  ASSERT_EQ(status.size(), 1u);
  EXPECT_EQ(status[0], (json{{"id", "chat-1"}, {"role", "chat"}, {"pid", pid}, {"variant", "haswell"},
                             {"state", "ready"}}));

  // The key never leaves the host: masked in the log, the api_key line dropped.
  std::this_thread::sleep_for(100ms);
  // The 100 ms pause above lets lines read from the engine's output reach the sink before they are
  // checked.
  bool masked = false;
  for (const auto& e : sink_.of("engine-log")) {
    const std::string line = e["line"];
    EXPECT_EQ(line.find(key), std::string::npos);
    EXPECT_EQ(line.find("api_key"), std::string::npos);
    masked = masked || line == "the key is *** here";
    EXPECT_EQ(e["id"], "chat-1");
  }
  EXPECT_TRUE(masked);

  // After stop the engine leaves status at once and its process is gone within the 5 s of
  // wait_gone; stopping it again or stopping an unknown id is a no-op.
  sup.stop("chat-1");
  EXPECT_EQ(sup.status(), json::array());
  EXPECT_TRUE(wait_gone(pid));
  sup.stop("chat-1");  // already gone: nothing happens
  sup.stop("no-such-engine");
}

TEST_F(EngineTest, IdsShareOneSerialAcrossRolesAndRefusalsTakeNone) {
  auto& sup = fake();
  // A refused start takes no serial, so the first accepted engine is still chat-1 and the embed
  // engine gets 2.
  auto missing = sup.start(request("models/none.gguf"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().wire(), "enoent: the model file does not exist");

  auto chat = sup.start(request(script("c.gguf", json::object())));
  ASSERT_TRUE(chat) << chat.error().wire();
  // --pooling is refused for a chat request (see RefusedArgumentsNeverSpawn) but accepted once
  // embed is set.
  auto embed_request = request(script("e.gguf", json::object()));
  embed_request.embed = true;
  embed_request.extra = {"--pooling", "last"};
  auto embed = sup.start(embed_request);
  ASSERT_TRUE(embed) << embed.error().wire();
  EXPECT_EQ((*chat)["id"], "chat-1");
  EXPECT_EQ((*embed)["id"], "embed-2");
  auto status = sup.status();
  ASSERT_EQ(status.size(), 2u);
  EXPECT_EQ(status[0]["id"], "chat-1");
  EXPECT_EQ(status[1]["role"], "embed");
  // An empty script prints no backend line, so the variant is "unknown".
  EXPECT_EQ(status[1]["variant"], "unknown");
  auto pids = sup.live_pids();
  EXPECT_EQ(pids.size(), 2u);
}

TEST_F(EngineTest, RefusedArgumentsNeverSpawn) {
  auto& sup = fake();
  // A directory named like a model and a symlink leading out of the root check that the model must
  // be a regular file that resolves inside the app data.
  fs::create_directories(root_ / "models" / "folder.gguf");
  const auto model = script("ok.gguf", json::object());
  const auto outside = base_ / "outside.gguf";
  std::ofstream(outside) << "x";
  fs::create_symlink(outside, root_ / "models" / "link.gguf");

  struct Case {
    std::function<void(StartRequest&)> change;
    std::string error;
  };
  // Each case changes one field of an otherwise valid request; the messages give inclusive ranges,
  // so 255 is one below the 256 minimum and 31 one below 32.
  const std::vector<Case> cases = {
      {[](StartRequest& r) { r.context_tokens = 255; }, "invalid_request: contextTokens must be between 256 and 1048576"},
      {[](StartRequest& r) { r.threads = 0; }, "invalid_request: threads must be between 1 and 256"},
      {[](StartRequest& r) { r.batch_tokens = 31; }, "invalid_request: batchTokens must be between 32 and 65536"},
      {[&](StartRequest& r) { r.model_path = outside.string(); }, "eaccess: path outside the app data"},
      {[](StartRequest& r) { r.model_path = "../outside.gguf"; }, "eaccess: path outside the app data"},
      {[](StartRequest& r) { r.model_path = "models/link.gguf"; }, "eaccess: path outside the app data"},
      {[](StartRequest& r) { r.model_path = "models/folder.gguf"; }, "enoent: the model file does not exist"},
      {[](StartRequest& r) { r.projector_path = "models/none.gguf"; }, "enoent: the projector file does not exist"},
      {[](StartRequest& r) { r.extra = {"--host", "0.0.0.0"}; }, "eaccess: flag not allowed: --host"},
      {[](StartRequest& r) { r.extra = {"--pooling", "last"}; }, "eaccess: flag not allowed: --pooling"},
      {[](StartRequest& r) { r.extra = {"-np", "17"}; }, "invalid_request: -np must be between 1 and 16"},
  };
  for (const auto& c : cases) {
    StartRequest r = request(model);
    c.change(r);
    auto got = sup.start(r);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().wire(), c.error);
  }
  // None of the refusals left an engine listed or used up a serial, as the chat-1 id below shows.
  EXPECT_EQ(sup.status(), json::array());
  auto ok = sup.start(request(model));
  ASSERT_TRUE(ok) << ok.error().wire();
  EXPECT_EQ((*ok)["id"], "chat-1");
}

TEST_F(EngineTest, HealthFailuresKillTheEngineAndCarryTheLogTail) {
  SupervisorTimings timings;
  // A 1.5 s deadline keeps the neverHealthy case short while staying above the one-second bound
  // checked for the early exit.
  timings.health_deadline = 1500ms;
  auto& sup = fake(timings);
  struct Case {
    json script;
    std::string message;
  };
  // Judging by the messages, an early exit, a 200 where the key is expected, a 401 to the right
  // key, and no healthy answer before the deadline each fail the start with estart.
  const std::vector<Case> cases = {
      {{{"stderr", {"error: model is broken", "llama_model_load: failed"}}, {"exitCode", 3}},
       "exit code 3; error: model is broken | llama_model_load: failed"},
      {{{"ignoreKey", true}}, "the server does not enforce the API key (status 200)"},
      {{{"refuseKey", true}}, "the server refused the API key (status 401)"},
      {{{"neverHealthy", true}}, "timeout"},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each case records to its own file and uses its own model name, so records from an earlier
    // engine cannot be mixed in.
    const fs::path rec = base_ / ("rec" + std::to_string(n) + ".jsonl");
    json s = c.script;
    s["record"] = rec.string();
    const auto before = Clock::now();
    auto got = sup.start(request(script("f" + std::to_string(n++) + ".gguf", s)));
    const auto took = Clock::now() - before;
    ASSERT_FALSE(got) << c.message;
    EXPECT_EQ(got.error().code, "estart");
    // The reason first, then the tail of the log (whatever the engine printed).
    EXPECT_EQ(got.error().message.substr(0, c.message.size()), c.message) << got.error().message;
    // Only the early exit has an exact message: the code, then "; " and the two stderr lines
    // joined with " | ", seen by the exit waiter well before the deadline.
    if (c.script.contains("exitCode")) {
      EXPECT_EQ(got.error().message, c.message);
      EXPECT_LT(took, 1000ms);  // noticed by the waiter, not the deadline
    }
    EXPECT_EQ(sup.status(), json::array());
    auto recorded = records(rec);
    ASSERT_FALSE(recorded.empty());
    // The pid is taken from the engine's own record because a failed start returns none.
    EXPECT_TRUE(wait_gone(recorded[0]["pid"].get<std::uint32_t>()));
  }
}

TEST_F(EngineTest, ACrashAfterStartStaysListedWithItsExitCodeUntilStopped) {
  auto& sup = fake();
  // The engine exits with code 7 about 200 ms after starting; status is polled for up to 5 s until
  // it shows that.
  auto started = sup.start(request(script("c.gguf", {{"exitAfterMs", 200}, {"exitCode", 7}})));
  ASSERT_TRUE(started) << started.error().wire();
  const auto until = Clock::now() + 5s;
  json status;
  while (Clock::now() < until) {
    status = sup.status();
    if (status[0]["state"] == "exited") break;
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_EQ(status[0]["state"], "exited") << status.dump();
  EXPECT_EQ(status[0]["exitCode"], 7);
  // An exited engine stays in status with its exit code but has no live pid, and fetches fail with
  // egone until stop removes the entry.
  EXPECT_TRUE(sup.live_pids().empty());
  // The fetch fields in order: engine id, request id, method, path and an optional body.
  auto fetched = sup.fetch({"chat-1", "r1", "GET", "/props", std::nullopt});
  ASSERT_FALSE(fetched);
  EXPECT_EQ(fetched.error().wire(), "egone: the engine is not running");
  sup.stop("chat-1");
  EXPECT_EQ(sup.status(), json::array());
}

TEST_F(EngineTest, ProxyAddsTheKeyAndStreamsEveryRead) {
  auto& sup = fake();
  const fs::path rec = base_ / "rec.jsonl";
  // Tokens 30 ms apart arrive in separate reads, giving at least three data chunks plus the final
  // one, hence the bound of 4 below.
  auto started = sup.start(request(script("c.gguf", {{"record", rec.string()},
                                                      {"tokens", {"Hel", "lo", " there"}},
                                                      {"tokenDelayMs", 30}})));
  ASSERT_TRUE(started) << started.error().wire();
  const std::string body = R"({"messages":[{"role":"user","content":"hi"}],"stream":true})";
  // The query string travels with the path; the engine's record is matched below on the bare path.
  auto head = sup.fetch({"chat-1", "s1", "POST", "/v1/chat/completions?x=1", body});
  ASSERT_TRUE(head) << head.error().wire();
  EXPECT_EQ((*head)["status"], 200);
  // Only the media type is compared, since parameters such as a charset may follow it.
  EXPECT_EQ((*head)["contentType"].get<std::string>().substr(0, 17), "text/event-stream");
  auto chunks = sink_.stream("s1");
  ASSERT_GE(chunks.size(), 4u);  // the tokens were paced, so each came in its own read
  for (std::size_t i = 0; i + 1 < chunks.size(); ++i) {
    EXPECT_EQ(chunks[i]["done"], false);
    EXPECT_NE(chunks[i]["base64"], "");
  }
  // The end is one extra chunk with empty base64 and done true, and by then the request no longer
  // counts as in flight.
  EXPECT_EQ(chunks.back(), (json{{"requestId", "s1"}, {"base64", ""}, {"done", true}}));
  const std::string text = body_of(chunks);
  EXPECT_NE(text.find("\"Hel\""), std::string::npos);
  EXPECT_NE(text.find("data: [DONE]"), std::string::npos);
  EXPECT_EQ(sup.in_flight(), 0u);

  const auto start_record = records(rec).at(0);
  // The key comes from the start record so the forwarded request can be checked for a Bearer
  // header built from it.
  const std::string key = start_record["env"]["LLAMA_API_KEY"];
  json seen;
  for (const auto& r : records(rec)) {
    if (r.value("path", "") == "/v1/chat/completions") seen = r;
  }
  ASSERT_FALSE(seen.is_null());
  EXPECT_EQ(seen["method"], "POST");
  EXPECT_EQ(seen["headers"]["authorization"], "Bearer " + key);
  const auto& argv = start_record["argv"];
  // The engine's port is read from its argv, the value after "--port", to check the Host header
  // the proxy sent.
  std::string port;
  for (std::size_t i = 0; i + 1 < argv.size(); ++i) {
    if (argv[i] == "--port") port = argv[i + 1];
  }
  EXPECT_EQ(seen["headers"]["host"], "127.0.0.1:" + port);
  EXPECT_EQ(seen["headers"]["content-type"], "application/json");
  EXPECT_EQ(seen["body"], body);
}

TEST_F(EngineTest, ErrorStatusesAreDeliveredAsTheyAre) {
  auto& sup = fake();
  json error = {{"code", 400}, {"message", "the request exceeds the available context size"},
                {"type", "exceed_context_size_error"}};
  // The engine answers /completion with status 400 and a JSON error body; the head carries the
  // 400, the body comes as ordinary chunks, and the end chunk has no error field.
  auto started = sup.start(request(script("c.gguf", {{"respond", {{"/completion", {{"status", 400}, {"error", error}}}}}})));
  ASSERT_TRUE(started) << started.error().wire();
  auto head = sup.fetch({"chat-1", "e1", "POST", "/completion", "{}"});
  ASSERT_TRUE(head) << head.error().wire();
  EXPECT_EQ((*head)["status"], 400);
  auto chunks = sink_.stream("e1");
  ASSERT_FALSE(chunks.empty());
  EXPECT_FALSE(chunks.back().contains("error"));
  EXPECT_NE(body_of(chunks).find("exceed_context_size_error"), std::string::npos);
}

TEST_F(EngineTest, CancelBeforeTheHeadAndWhileStreaming) {
  auto& sup = fake();
  // The 3 s wait before the first token leaves room to cancel before the head; 200 tokens 20 ms
  // apart keep the later request streaming for about 4 s.
  auto started = sup.start(request(script("c.gguf", {{"firstTokenDelayMs", 3000},
                                                      {"tokens", std::vector<std::string>(200, "tok ")},
                                                      {"tokenDelayMs", 20}})));
  ASSERT_TRUE(started) << started.error().wire();
  const std::string body = R"({"messages":[{"role":"user","content":"hi"}],"stream":true})";

  // The engine is still on its first token: the command itself ends cancelled.
  std::thread canceller([&sup] {
    // Cancel comes from another thread 300 ms in, while fetch is blocked waiting for the head.
    std::this_thread::sleep_for(300ms);
    sup.cancel("c1");
  });
  const auto before = Clock::now();
  auto head = sup.fetch({"chat-1", "c1", "POST", "/v1/chat/completions", body});
  canceller.join();
  ASSERT_FALSE(head);
  EXPECT_EQ(head.error().wire(), "cancelled: the request was cancelled");
  // Cancelling ends the fetch well before the 3 s first-token delay, emits no chunks and frees the
  // request id.
  EXPECT_LT(Clock::now() - before, 2000ms);
  EXPECT_EQ(sup.in_flight(), 0u);
  EXPECT_TRUE(sink_.of("engine-chunk").empty());

  // A second request with the same id while the first streams is refused, the first unaffected.
  std::thread second([&] {
    // fetch returns once the head is in, so this thread ends while the body keeps streaming.
    auto h = sup.fetch({"chat-1", "c2", "POST", "/v1/chat/completions", body});
    ASSERT_TRUE(h) << h.error().wire();
  });
  // Waiting for a first chunk makes sure c2 is in flight before the duplicate id is tried.
  ASSERT_TRUE(sink_.wait_for_chunk("c2"));
  second.join();
  auto dup = sup.fetch({"chat-1", "c2", "GET", "/props", std::nullopt});
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().wire(), "invalid_request: requestId is already in use");
  // A cancel during the stream ends it with the normal done chunk, no error field, and the engine
  // stays ready.
  sup.cancel("c2");
  auto chunks = sink_.stream("c2", 5s);
  ASSERT_FALSE(chunks.empty());
  EXPECT_EQ(chunks.back(), (json{{"requestId", "c2"}, {"base64", ""}, {"done", true}}));
  EXPECT_EQ(sup.in_flight(), 0u);
  sup.cancel("c2");  // no longer in flight: nothing happens
  EXPECT_EQ(sup.status()[0]["state"], "ready");  // a cancelled request leaves the engine alone
}

TEST_F(EngineTest, AnEngineDyingMidStreamEndsTheStreamDropped) {
  // The second case leaves the answer's connection open in a sleeping child: the
  // stream must still end once the engine's exit is seen, not wait on the socket.
  for (const bool connection_outlives_engine : {false, true}) {
    SCOPED_TRACE(connection_outlives_engine ? "connection left open" : "connection closed");
    // A fresh supervisor on each pass, reset at its end, so both passes start from chat-1 with no
    // engine left running.
    auto& sup = fake();
    const fs::path holder = base_ / "holder.pid";
    // The engine dies after three chunks; with dieHolderPidFile a child keeps the answer's socket
    // open and writes its pid to that file.
    json s = {{"tokens", std::vector<std::string>(50, "tok ")}, {"tokenDelayMs", 10}, {"dieAfterChunks", 3}};
    if (connection_outlives_engine) s["dieHolderPidFile"] = holder.string();
    auto started = sup.start(request(script("c.gguf", s)));
    ASSERT_TRUE(started) << started.error().wire();
    const std::string id = connection_outlives_engine ? "held" : "closed";
    auto head = sup.fetch({"chat-1", id, "POST", "/v1/chat/completions", R"({"messages":[{"role":"user","content":"hi"}],"stream":true})"});
    ASSERT_TRUE(head) << head.error().wire();
    // The holder is killed only after the stream has been collected, so in the second pass the
    // ending cannot come from the socket closing.
    auto chunks = sink_.stream(id, 10s);
    if (connection_outlives_engine) {
      std::ifstream pid_file(holder);
      pid_t pid = 0;
      ASSERT_TRUE(pid_file >> pid) << "the stand-in left no holder";
      ::kill(pid, SIGKILL);
    }
    ASSERT_FALSE(chunks.empty()) << "the stream did not end";
    ASSERT_TRUE(chunks.back().contains("error"));
    // A stream cut by the engine's death ends with an error chunk whose text starts with "dropped:
    // ".
    EXPECT_EQ(chunks.back()["error"].get<std::string>().substr(0, 9), "dropped: ");
    EXPECT_EQ(sup.in_flight(), 0u);
    // The exit may be noticed after the stream ends, so the state is polled for up to 3 s before a
    // new fetch must fail with egone.
    const auto until = Clock::now() + 3s;
    while (Clock::now() < until && sup.status()[0]["state"] != "exited") std::this_thread::sleep_for(20ms);
    auto again = sup.fetch({"chat-1", id + "-again", "GET", "/props", std::nullopt});
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().wire(), "egone: the engine is not running");
    supervisor_.reset();
  }
}

TEST_F(EngineTest, CommandsWithoutAnInstalledEngine) {
  // The commands are registered while no engine binary exists in the only configured folder; the
  // engine is looked for again by each command.
  CommandTable table;
  EngineCommandOptions options;
  options.folders = {base_ / "nowhere"};
  // The root callback here always succeeds with the test's app root.
  options.root = [this]() -> Result<fs::path> { return root_; };
  auto slot = register_engine_commands(table, sink_, options);
  // run decodes the arguments as the command table would, expects decoding to succeed, then calls
  // the handler; the name must be registered.
  auto run = [&table](const std::string& name, json args) {
    const Command* cmd = table.find(name);
    json decoded;
    EXPECT_EQ(decode_args(*cmd, std::move(args), decoded), std::nullopt);
    return cmd->handler(Args(decoded));
  };
  // With no engine, status is an empty list and cancel returns null, while stop, fetch and a valid
  // start report that it is not installed.
  EXPECT_EQ(*run("engine_status", json::object()), json::array());
  EXPECT_EQ(run("engine_stop", {{"id", "chat-1"}}).error().wire(), "enoent: the engine is not installed");
  EXPECT_EQ(run("engine_fetch", {{"id", "chat-1"}, {"requestId", "r"}, {"method", "GET"}, {"path", "/health"}})
                .error()
                .wire(),
            "enoent: the engine is not installed");
  EXPECT_EQ(*run("engine_cancel", {{"requestId", "r"}}), nullptr);
  // The role is checked before the engine is looked for.
  EXPECT_EQ(run("engine_start", {{"role", "vision"}, {"modelPath", "m"}, {"contextTokens", 512}, {"threads", 1}})
                .error()
                .wire(),
            "invalid_request: role must be chat or embed");
  EXPECT_EQ(run("engine_start", {{"role", "chat"}, {"modelPath", "m"}, {"contextTokens", 512}, {"threads", 1}})
                .error()
                .wire(),
            "enoent: the engine is not installed");
  json decoded;
  // extra must be an array of strings, so a number inside it is refused while decoding, before any
  // handler runs.
  auto refused = decode_args(*table.find("engine_start"),
                             {{"role", "chat"}, {"modelPath", "m"}, {"contextTokens", 512}, {"threads", 1},
                              {"extra", {"-nr", 3}}},
                             decoded);
  EXPECT_EQ(refused, "invalid args `extra` for command `engine_start`: expected an array of strings");

  // Installing the engine later is noticed by the next command.
  fs::create_directories(base_ / "nowhere");
  // Once the engine is linked into the folder, the next stop finds it and fills the slot; stopping
  // an unknown id then returns null.
  fs::create_symlink(kSource / "tools" / "fake-engine" / "llama-server", base_ / "nowhere" / "llama-server");
  EXPECT_EQ(*run("engine_stop", {{"id", "chat-1"}}), nullptr);
  ASSERT_NE(slot->existing(), nullptr);
}

// ---- the real llama-server with generated models ----

class RealEngineTest : public EngineTest {
 protected:
  static void SetUpTestSuite() {
    // Generates the chat and embed models once for the whole suite with the Node script; the suite
    // fails at setup if the command exits non-zero.
    models_ = fs::temp_directory_path() / ("velmora-models-" + make_api_key().substr(0, 12));
    const std::string cmd = "node '" + (kSource / "tools" / "test-models.mjs").string() + "' '" + models_.string() + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  }
  static void TearDownTestSuite() { fs::remove_all(models_); }

  void SetUp() override {
    // Each test copies both generated models into its own app root and needs the engine built at
    // engine/llama-server in the build tree.
    EngineTest::SetUp();
    engine_ = kBuild / "engine" / "llama-server";
    ASSERT_TRUE(fs::is_regular_file(engine_)) << engine_ << " is missing: scripts/engine.sh builds it";
    fs::copy_file(models_ / "chat.gguf", root_ / "models" / "chat.gguf");
    fs::copy_file(models_ / "embed.gguf", root_ / "models" / "embed.gguf");
    supervisor_ = std::make_unique<EngineSupervisor>(engine_, root_, sink_);
  }

  // Loopback listeners of `pid`, from its socket inodes and /proc/net/tcp{,6}.
  static std::vector<std::string> listening_addresses(std::uint32_t pid) {
    // Collects the socket inodes from the process's fd links, then keeps rows of /proc/net/tcp and
    // tcp6 in state 0A whose inode matches; each result is the hex local address and port.
    std::set<std::string> inodes;
    const fs::path fd_dir = "/proc/" + std::to_string(pid) + "/fd";
    for (const auto& entry : fs::directory_iterator(fd_dir)) {
      std::error_code ec;
      auto target = fs::read_symlink(entry.path(), ec).string();
      // substr(8, size - 9) strips the eight characters of "socket:[" and the closing "]".
      if (target.rfind("socket:[", 0) == 0) inodes.insert(target.substr(8, target.size() - 9));
    }
    std::vector<std::string> out;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
      std::istringstream in(read_file(table));
      std::string line;
      // The first line of each table is the column header.
      std::getline(in, line);
      while (std::getline(in, line)) {
        std::istringstream f(line);
        std::string sl, local, remote, st, queues, tr, retr, uid, timeout, inode;
        // The inode is the tenth whitespace-separated column.
        f >> sl >> local >> remote >> st >> queues >> tr >> retr >> uid >> timeout >> inode;
        if (st == "0A" && inodes.count(inode)) out.push_back(local);  // 0A: LISTEN
      }
    }
    return out;
  }

  static inline fs::path models_;
  fs::path engine_;
};

TEST_F(RealEngineTest, StartsStreamsEmbedsAndKeepsItsKeyAndPortPrivate) {
  auto& sup = *supervisor_;
  auto chat_req = request("models/chat.gguf");
  chat_req.context_tokens = 512;
  auto chat = sup.start(chat_req);
  ASSERT_TRUE(chat) << chat.error().wire();
  const auto pid = (*chat)["pid"].get<std::uint32_t>();
  auto status = sup.status();
  EXPECT_EQ(status[0]["state"], "ready");
  // The CPU variant comes from the backend library the engine loaded (this release logs none).
  const std::vector<std::string> built = {"x64", "sse42", "sandybridge", "haswell", "skylakex", "icelake", "alderlake", "zen4"};
  EXPECT_NE(std::find(built.begin(), built.end(), (*chat)["variant"].get<std::string>()), built.end()) << (*chat)["variant"];

  // Only loopback listeners; the key is nowhere on the command line.
  auto listeners = listening_addresses(pid);
  ASSERT_FALSE(listeners.empty());
  for (const auto& l : listeners) EXPECT_EQ(l.substr(0, 9), "0100007F:") << l;  // 127.0.0.1
  const std::string cmdline = read_file("/proc/" + std::to_string(pid) + "/cmdline");
  const std::string environ = read_file("/proc/" + std::to_string(pid) + "/environ");
  const auto at = environ.find("LLAMA_API_KEY=");
  ASSERT_NE(at, std::string::npos);
  // The key starts right after the 14 characters of "LLAMA_API_KEY=" and is 64 characters long.
  const std::string key = environ.substr(at + 14, 64);
  EXPECT_EQ(cmdline.find(key), std::string::npos);
  for (const auto& e : sink_.of("engine-log")) EXPECT_EQ(e["line"].get<std::string>().find(key), std::string::npos);

  // Every allowed path but /health needs the key.
  const std::uint16_t port = static_cast<std::uint16_t>(std::stoi(listeners[0].substr(listeners[0].find(':') + 1), nullptr, 16));
  // Only /health answers without the key; every other path gets 401.
  EXPECT_EQ(*probe_status(port, "/health", std::nullopt), 200);
  for (const char* path : {"/props", "/completion", "/tokenize", "/detokenize", "/apply-template",
                           "/v1/chat/completions", "/v1/embeddings", "/slots", "/slots/0?action=save"}) {
    auto got = probe_status(port, path, std::nullopt);
    ASSERT_TRUE(got) << path;
    EXPECT_EQ(*got, 401) << path;
  }

  const std::string body =
      R"({"messages":[{"role":"user","content":"Say something."}],"stream":true,"max_tokens":12})";
  auto head = sup.fetch({(*chat)["id"], "real-1", "POST", "/v1/chat/completions", body});
  ASSERT_TRUE(head) << head.error().wire();
  EXPECT_EQ((*head)["status"], 200);
  // The 60 s bound leaves room for a real model to generate.
  auto chunks = sink_.stream("real-1", 60s);
  ASSERT_GE(chunks.size(), 2u);
  EXPECT_FALSE(chunks.back().contains("error"));
  const std::string streamed = body_of(chunks);
  EXPECT_NE(streamed.find("\"timings\""), std::string::npos) << streamed.substr(0, 400);
  EXPECT_NE(streamed.find("data: [DONE]"), std::string::npos);

  auto embed_req = request("models/embed.gguf");
  embed_req.embed = true;
  embed_req.context_tokens = 512;
  embed_req.extra = {"--pooling", "last"};
  auto embed = sup.start(embed_req);
  ASSERT_TRUE(embed) << embed.error().wire();
  EXPECT_EQ((*embed)["id"], "embed-2");
  auto e_head = sup.fetch({(*embed)["id"], "emb-1", "POST", "/v1/embeddings", R"({"input":["one","two"]})"});
  ASSERT_TRUE(e_head) << e_head.error().wire();
  EXPECT_EQ((*e_head)["status"], 200);
  // All chunks together make one JSON document, and two inputs give two embeddings.
  auto e_body = json::parse(body_of(sink_.stream("emb-1", 60s)));
  ASSERT_EQ(e_body["data"].size(), 2u);
  EXPECT_GT(e_body["data"][0]["embedding"].size(), 0u);

  sup.stop((*chat)["id"]);
  sup.stop((*embed)["id"]);
  EXPECT_TRUE(wait_gone(pid));
  EXPECT_EQ(sup.status(), json::array());
}

TEST_F(RealEngineTest, ABrokenModelFailsTheStartWithTheEnginesOwnWords) {
  // The file begins with the GGUF magic but is no model, so the engine exits and the message
  // starts with "exit code ", followed by its log tail after "; ".
  std::ofstream(root_ / "models" / "broken.gguf") << "GGUF this is not a model";
  auto got = supervisor_->start(request("models/broken.gguf"));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().code, "estart");
  EXPECT_EQ(got.error().message.rfind("exit code ", 0), 0u) << got.error().message;
  EXPECT_NE(got.error().message.find("; "), std::string::npos) << "no log tail: " << got.error().message;
  EXPECT_EQ(supervisor_->status(), json::array());
}

}  // namespace
}  // namespace velmora::engine
