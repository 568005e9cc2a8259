// The engine supervisor: one llama-server child per load request, each on its
// own loopback port with its own API key, tied to the host's lifetime, its log
// filtered and relayed, ready only after the health sequence; and the proxy that
// carries the page's requests to a running engine.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/engine_log.h"
#include "bus/coded_error.h"
#include "bus/events.h"
#include "platform/process.h"

namespace velmora::engine {

using json = nlohmann::json;

struct SupervisorTimings {
  std::chrono::milliseconds health_deadline{180'000};
  std::chrono::milliseconds health_poll{100};
  std::chrono::milliseconds kill_wait{10'000};
  std::chrono::milliseconds waiter_poll{25};
  std::chrono::milliseconds proxy_connect{5'000};
};

enum class EngineState : int { exited_without_code = 0, exited_with_code = 1, starting = 2, ready = 3 };

// Shared by the supervisor, the engine's reader and waiter threads and the proxy.
struct EngineProcess {
  std::string id;
  bool embed = false;
  std::uint32_t pid = 0;
  std::uint16_t port = 0;
  std::string api_key;

  std::mutex child_mu;
  std::unique_ptr<platform::ChildProcess> child;

  mutable std::mutex status_mu;
  std::condition_variable status_cv;
  EngineState state = EngineState::starting;
  std::int32_t exit_code = 0;
  std::optional<std::string> variant;
  LogRing log;
  int open_readers = 0;  // output pipes still being read

  bool exited() const {
    std::lock_guard lock(status_mu);
    return state == EngineState::exited_with_code || state == EngineState::exited_without_code;
  }
};

struct StartRequest {
  bool embed = false;
  std::string model_path;
  std::optional<std::string> projector_path;
  std::uint64_t context_tokens = 0;
  std::uint64_t threads = 0;
  std::optional<std::uint64_t> batch_tokens;
  std::optional<bool> flash_attention;
  std::vector<std::string> extra;
};

struct FetchRequest {
  std::string id;
  std::string request_id;
  std::string method;
  std::string path;
  std::optional<std::string> body_json;
};

struct EngineRequest;

class EngineSupervisor {
 public:
  // `events` must outlive the supervisor; the destructor (tests only: the app
  // keeps its supervisor for the whole process) kills every engine and waits
  // for all of its threads.
  EngineSupervisor(std::filesystem::path executable, std::filesystem::path app_root, EventSink& events,
                   SupervisorTimings timings = {});
  ~EngineSupervisor();
  EngineSupervisor(const EngineSupervisor&) = delete;
  EngineSupervisor& operator=(const EngineSupervisor&) = delete;

  // engine_start after the role check: {id, pid, variant, startedMs}.
  Result<json> start(const StartRequest& request);
  // engine_stop: an unknown id is not an error.
  void stop(const std::string& id);
  // engine_status: one record per engine, sorted by id.
  json status() const;
  // Processes not yet seen to exit.
  std::vector<std::uint32_t> live_pids() const;

  // engine_fetch: {status, contentType}; the body follows as engine-chunk events.
  Result<json> fetch(const FetchRequest& request);
  // engine_cancel: nothing happens for an id not in flight.
  void cancel(const std::string& request_id);
  std::size_t in_flight() const;

  const std::filesystem::path& executable() const { return executable_; }

 private:
  using ProcessPtr = std::shared_ptr<EngineProcess>;

  Result<std::filesystem::path> confined_file(const std::string& text, const char* label) const;
  Status health_check(EngineProcess& engine, std::chrono::steady_clock::time_point started);
  void stop_process(EngineProcess& engine);
  void handle_log_line(EngineProcess& engine, const std::string& raw);
  void start_threads(const ProcessPtr& engine, std::unique_ptr<platform::PipeReader> out,
                     std::unique_ptr<platform::PipeReader> err);
  void reader_loop(ProcessPtr engine, std::unique_ptr<platform::PipeReader> pipe);
  void waiter_loop(ProcessPtr engine);
  ProcessPtr find_engine(const std::string& id) const;

  Result<json> perform(const FetchRequest& request, const ProcessPtr& engine,
                       const std::shared_ptr<EngineRequest>& req);
  void body_loop(std::string request_id, std::shared_ptr<EngineRequest> req, ProcessPtr engine);
  void remove_request(const std::string& request_id, const std::shared_ptr<EngineRequest>& req);
  // Ends the connections of requests to an engine that has exited: a dead process's
  // end of a connection is not always closed with it (Wine keeps it open for good).
  void drop_requests_of(const EngineProcess& engine);
  void emit_chunk(const std::string& request_id, std::string_view bytes, bool done,
                  const std::optional<std::string>& error);

  // Counts the threads this supervisor started, so the destructor can wait for them.
  void begin_thread();
  void end_thread();

  const std::filesystem::path executable_;
  const std::filesystem::path engine_dir_;
  const std::filesystem::path app_root_;
  EventSink& events_;
  const SupervisorTimings timings_;

  mutable std::mutex table_mu_;
  std::map<std::string, ProcessPtr, std::less<>> engines_;
  std::atomic<std::uint64_t> serial_{1};

  mutable std::mutex in_flight_mu_;
  std::map<std::string, std::shared_ptr<EngineRequest>, std::less<>> in_flight_;

  std::mutex threads_mu_;
  std::condition_variable threads_cv_;
  std::size_t threads_ = 0;
};

}  // namespace velmora::engine
