// What the engine proxy costs: the same streamed answer from one generated model,
//   - read directly from a llama-server over loopback (a socket and the HTTP parser),
//   - through the supervisor's proxy (engine_fetch: key added, every read one
//     base64 engine-chunk event),
// alternating, as time to the first body bytes and the gap between reads; and the
// engine start time (spawn to passed health sequence). Prints medians. Never fails.
//
//   build/native/engine_proxy_bench [runs]        (default 15; needs build/engine)
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/engine_launch.h"
#include "engine/engine_probe.h"
#include "engine/engine_supervisor.h"
#include "bus/events.h"
#include "net/http.h"
#include "platform/net.h"
#include "platform/process.h"
#include "platform/system.h"

namespace {

using namespace velmora;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// Sent as max_tokens in every request, so both paths stream the same length of answer.
constexpr int kTokens = 64;

// Converts to fractional milliseconds, so gaps well under one millisecond keep their precision.
double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Sorts a copy, so the caller's vector is left as it was. An empty vector gives 0. An even count
// averages the two middle values: {4,1,3,2} sorts to {1,2,3,4} and gives (2+3)/2 = 2.5.
double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// A default Run (first_ms 0, no gaps) is what every failed or empty run returns, and report still
// counts it in the medians.
struct Run {
  double first_ms = 0;           // request sent to first body bytes
  std::vector<double> gaps_ms;  // between reads
};

// Receives the supervisor's events and times each engine-chunk event that is not the final one. A
// final event with done true wakes wait(). Other event names are ignored.
class TimedChunks final : public EventSink {
 public:
  void emit(std::string_view event, const nlohmann::json& payload) override {
    if (event != "engine-chunk") return;
    // The time is taken before the lock, so waiting for the mutex is not added to the measured
    // arrival.
    const auto now = Clock::now();
    std::lock_guard lock(mu_);
    // The done event is not timed, so only the chunks before it count as reads.
    if (payload["done"] == true) {
      done_ = true;
      cv_.notify_all();
    } else {
      times_.push_back(now);
    }
  }
  // Must be called before each fetch. Otherwise the times and done flag of the previous answer
  // remain, and wait() would return them at once.
  void reset() {
    std::lock_guard lock(mu_);
    times_.clear();
    done_ = false;
  }
  // Blocks until a done event arrives, then returns a copy of the times taken under the lock.
  std::vector<Clock::time_point> wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return done_; });
    return times_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Clock::time_point> times_;
  bool done_ = false;
};

// The same request for both paths. With kTokens 64 it ends in "max_tokens":64}.
std::string answer_body() {
  return R"({"messages":[{"role":"user","content":"Tell me a story."}],"stream":true,"max_tokens":)" +
         std::to_string(kTokens) + "}";
}

// first_ms runs from sending to the first read, and each gap lies between two consecutive reads,
// so 40 reads give 40 first-to-last intervals minus one, that is 39 gaps.
Run from_times(Clock::time_point sent, const std::vector<Clock::time_point>& times) {
  Run r;
  if (times.empty()) return r;
  r.first_ms = ms(times.front() - sent);
  for (std::size_t i = 1; i < times.size(); ++i) r.gaps_ms.push_back(ms(times[i] - times[i - 1]));
  return r;
}

// The clock starts before the TCP connect, so connection setup counts into first bytes. A failed
// connect, write, head or framing returns an empty Run.
Run direct_run(std::uint16_t port, const std::string& key) {
  platform::ConnectOptions options;
  const auto sent = Clock::now();
  auto socket = platform::connect_tcp("127.0.0.1", port, options);
  if (!socket) return {};
  std::vector<net::Header> headers{{"Host", "127.0.0.1:" + std::to_string(port)},
                                   {"Authorization", "Bearer " + key},
                                   {"Content-Type", "application/json"}};
  const std::string body = answer_body();
  if (!net::write_request(**socket, "POST", "/v1/chat/completions", headers, body)) return {};
  net::BufferedReader reader(**socket, net::kStreamBufferBytes);
  auto head = net::read_response_head(reader);
  if (!head) return {};
  auto framing = net::body_framing(*head);
  if (!framing) return {};
  std::vector<std::uint8_t> buf(net::kStreamBufferBytes);
  std::vector<Clock::time_point> times;
  for (;;) {
    auto n = net::read_body(reader, *framing, buf.data(), buf.size());
    // An error or a zero-byte read ends the body.
    if (!n || *n == 0) break;
    // One timestamp per read_body return. A single read may hold more than one streamed event.
    times.push_back(Clock::now());
  }
  return from_times(sent, times);
}

// n makes each fetch's request id distinct ("bench--1" for the warm-up). fetch returns the head,
// and the body arrives as sink events, so wait() blocks until the done chunk.
Run proxy_run(engine::EngineSupervisor& sup, TimedChunks& sink, const std::string& id, int n) {
  sink.reset();
  const auto sent = Clock::now();
  auto head = sup.fetch({id, "bench-" + std::to_string(n), "POST", "/v1/chat/completions", answer_body()});
  if (!head) return {};
  return from_times(sent, sink.wait());
}

// Counts each Run as gaps + 1 reads, so a failed run still adds one. For example, 15 runs of 40
// reads each give 585 gaps + 15 = 600 reads, printed as 40.0 per answer.
void report(const char* name, const std::vector<Run>& runs) {
  std::vector<double> first, gaps;
  std::size_t reads = 0;
  for (const auto& r : runs) {
    first.push_back(r.first_ms);
    gaps.insert(gaps.end(), r.gaps_ms.begin(), r.gaps_ms.end());
    reads += r.gaps_ms.size() + 1;
  }
  std::printf("  %-8s first bytes %7.3f ms   gap between reads %7.3f ms   reads per answer %5.1f\n", name,
              median(first), median(gaps), runs.empty() ? 0.0 : double(reads) / double(runs.size()));
}

}  // namespace

int main(int argc, char** argv) {
  // A non-numeric or non-positive argument becomes 1 run.
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
  const fs::path exe_dir = platform::executable_dir();
  // The engine is looked up as engine/llama-server beside the executable's directory.
  const fs::path engine_bin = exe_dir.parent_path() / "engine" / "llama-server";
  if (!fs::is_regular_file(engine_bin)) {
    std::printf("no engine at %s (scripts/engine.sh builds it)\n", engine_bin.c_str());
    return 0;
  }
  // The first 8 characters of a fresh API key make the temporary folder name unique to this run.
  const fs::path base = fs::temp_directory_path() / ("velmora-proxy-bench-" + engine::make_api_key().substr(0, 8));
  const fs::path root = base / "Velmora";
  fs::create_directories(root / "models");
  // Answers never end early, so every run streams the same number of tokens.
  const std::string make = "node --input-type=module -e \"import {writeTestModels} from '" VELMORA_SOURCE_DIR
                           "/tools/test-models.mjs'; writeTestModels('" +
                           (root / "models").string() + "', {seed: 3, endBias: -50});\"";
  // A failed generator command ends the bench with a message and status 0.
  if (std::system(make.c_str()) != 0) {
    std::printf("could not generate the test model\n");
    return 0;
  }
  const std::string model = (root / "models" / "chat.gguf").string();

  TimedChunks sink;
  engine::EngineSupervisor sup(engine_bin, root, sink);
  engine::StartRequest start;
  start.model_path = model;
  start.context_tokens = 512;
  start.threads = 1;

  std::vector<double> start_ms;
  // Three start/stop cycles, each reporting its own startedMs, give the start-time median.
  for (int i = 0; i < 3; ++i) {
    auto s = sup.start(start);
    if (!s) {
      std::printf("engine start failed: %s\n", s.error().wire().c_str());
      return 0;
    }
    start_ms.push_back((*s)["startedMs"].get<double>());
    sup.stop((*s)["id"]);
  }
  // A fourth start stays running and serves every proxied answer.
  auto proxied = sup.start(start);
  if (!proxied) return 0;
  const std::string id = (*proxied)["id"];

  // The peer: the same engine build and model, started the same way, read directly.
  const std::string key = engine::make_api_key();
  auto port = platform::free_loopback_port();
  engine::Launch launch;
  launch.port = *port;
  launch.context_tokens = 512;
  launch.threads = 1;
  launch.model_path = model;
  platform::SpawnSpec spec{engine_bin.string(), engine::engine_arguments(launch), engine_bin.parent_path().string(),
                           engine::engine_environment(platform::current_environment(), key)};
  auto direct = platform::spawn_process(spec);
  if (!direct) return 0;
  // Both output pipes are read until they close on detached threads, so the engine is not held up
  // writing logs into a full pipe.
  auto drain_out = (*direct)->take_stdout();
  auto drain_err = (*direct)->take_stderr();
  std::thread([p = std::move(drain_out)] { char b[4096]; while (true) { auto n = p->read(b, sizeof b); if (!n || *n == 0) break; } }).detach();
  std::thread([p = std::move(drain_err)] { char b[4096]; while (true) { auto n = p->read(b, sizeof b); if (!n || *n == 0) break; } }).detach();
  // Polls /health every 20 ms, up to 600 times (about 12 s). The runs start even if it never
  // answers 200, and then give empty Runs.
  for (int i = 0; i < 600; ++i) {
    auto h = engine::probe_status(*port, "/health", std::nullopt);
    if (h && *h == 200) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }

  std::vector<Run> direct_runs, proxy_runs;
  // One untimed answer on each path first, so first-request costs stay out of the figures.
  direct_run(*port, key);  // warm both
  proxy_run(sup, sink, id, -1);
  // The two paths alternate each iteration, so changes in machine load touch both alike.
  for (int i = 0; i < runs; ++i) {
    direct_runs.push_back(direct_run(*port, key));
    proxy_runs.push_back(proxy_run(sup, sink, id, i));
  }

  std::printf("engine proxy, %d runs of a %d-token streamed answer (generated model, 1 thread)\n", runs, kTokens);
  std::printf("  engine start (spawn to ready, CPU variant known): median %.0f ms\n", median(start_ms));
  report("direct", direct_runs);
  report("proxy", proxy_runs);
  std::vector<double> df, pf, dg, pg;
  for (const auto& r : direct_runs) {
    df.push_back(r.first_ms);
    dg.insert(dg.end(), r.gaps_ms.begin(), r.gaps_ms.end());
  }
  for (const auto& r : proxy_runs) {
    pf.push_back(r.first_ms);
    pg.insert(pg.end(), r.gaps_ms.begin(), r.gaps_ms.end());
  }
  // When the direct median of first bytes is 0 (every direct run failed), the ratio prints as
  // x0.00 instead of dividing by zero.
  std::printf("  added by the proxy: first bytes %+.3f ms (x%.2f), per read %+.3f ms\n", median(pf) - median(df),
              median(df) > 0 ? median(pf) / median(df) : 0.0, median(pg) - median(dg));

  (void)(*direct)->kill();
  sup.stop(id);
  fs::remove_all(base);
  return 0;
}
