/*
 * Launches engine child processes, each on a free loopback port with a fresh API key, tracks them
 * in a table keyed by id, and stops them. `start` validates the request, spawns the child,
 * registers it, starts two pipe-reader threads and one waiter thread, and marks the engine ready
 * only after `health_check` passes. The reader threads split output into lines, filter them, keep
 * them in the engine's log ring and emit them as events. The waiter thread polls for exit, records
 * the final state and ends the engine's proxied requests. Per-engine state is guarded by
 * `status_mu`, the child handle by `child_mu` and the table by `table_mu_`; every detached thread
 * is counted so the destructor can wait for all of them.
 */
#include "engine/engine_supervisor.h"

#include <system_error>
#include <thread>

#include "engine/engine_flags.h"
#include "engine/engine_launch.h"
#include "engine/engine_probe.h"
#include "platform/files.h"
#include "platform/net.h"
#include "platform/sysinfo.h"
#include "sandbox/confine_path.h"

namespace velmora::engine {

namespace {

using Clock = std::chrono::steady_clock;

// Size of each pipe read in `reader_loop`; a longer line arrives over several reads and the
// splitter is fed each piece in turn.
constexpr std::size_t kPipeReadBytes = 8192;

std::string thread_name(const std::string& id, std::string_view suffix) {
  // The system keeps 15 bytes of a thread name; the suffix is the useful part.
  std::string name = id + std::string(suffix);
  // Keeps the suffix and trims the id: "chat-12" + "-wait" is 12 bytes and stays whole, while
  // "embed-123456789" + "-log" is 19 bytes and becomes "embed-12345" + "-log".
  if (name.size() > 15) name = name.substr(0, 15 - suffix.size()) + std::string(suffix);
  return name;
}

std::int64_t elapsed_ms(Clock::time_point since) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count();
}

}  // namespace

// `engine_dir_` reads `executable_` after it is moved in, which works only because `executable_`
// is declared before `engine_dir_`.
EngineSupervisor::EngineSupervisor(std::filesystem::path executable, std::filesystem::path app_root,
                                   EventSink& events, SupervisorTimings timings)
    : executable_(std::move(executable)),
      engine_dir_(executable_.parent_path()),
      app_root_(std::move(app_root)),
      events_(events),
      timings_(timings) {}

// The engines are taken out of the table under the lock but killed outside it, because each
// `stop_process` may wait up to `kill_wait`; the wait below has no timeout and ends only when
// every reader and waiter thread has called `end_thread`.
EngineSupervisor::~EngineSupervisor() {
  std::vector<ProcessPtr> all;
  {
    std::lock_guard lock(table_mu_);
    for (auto& [id, engine] : engines_) all.push_back(engine);
    engines_.clear();
  }
  // Streams end with their engines' connections.
  for (auto& engine : all) stop_process(*engine);
  std::unique_lock lock(threads_mu_);
  threads_cv_.wait(lock, [this] { return threads_ == 0; });
}

// Called before a thread is created, so the count cannot reach zero while that thread is still
// starting.
void EngineSupervisor::begin_thread() {
  std::lock_guard lock(threads_mu_);
  ++threads_;
}

void EngineSupervisor::end_thread() {
  std::lock_guard lock(threads_mu_);
  if (--threads_ == 0) threads_cv_.notify_all();
}

// Confines `text` under `app_root_`, then requires a regular file and resolves its existing path;
// both failures return one message, e.g. "the model file does not exist".
Result<std::filesystem::path> EngineSupervisor::confined_file(const std::string& text, const char* label) const {
  auto confined = sandbox::confine(app_root_, text);
  if (!confined) return confined.error();
  const CodedError missing{code::enoent, std::string("the ") + label + " file does not exist"};
  auto meta = platform::metadata(confined->path);
  if (!meta || meta->type != platform::EntryType::file) return missing;
  auto resolved = platform::resolve_existing(confined->path);
  if (!resolved) return missing;
  return *resolved;
}

Result<json> EngineSupervisor::start(const StartRequest& request) {
  // Checks run in this order, and the first failure is returned before anything is spawned.
  if (auto checked = check_launch_numbers({request.context_tokens, request.threads, request.batch_tokens});
      !checked) {
    return checked.error();
  }
  auto model = confined_file(request.model_path, "model");
  if (!model) return model.error();
  std::optional<std::filesystem::path> projector;
  if (request.projector_path) {
    auto p = confined_file(*request.projector_path, "projector");
    if (!p) return p.error();
    projector = *p;
  }
  // The extra flags are judged against the role and against whether a projector is present, so a
  // flag allowed for only one setup is refused elsewhere.
  auto extra = normalise_extra_flags(request.extra, {request.embed, projector.has_value()});
  if (!extra) return extra.error();

  auto exe = platform::metadata(executable_);
  if (!exe || exe->type != platform::EntryType::file) return CodedError{code::enoent, "the engine is not installed"};

  auto port = platform::free_loopback_port();
  if (!port) return CodedError{code::estart, "no free port: " + port.error().text};

  // Each engine gets its own key, passed in the environment rather than the arguments;
  // `health_check` later confirms that the server enforces it.
  std::string key = make_api_key();
  Launch launch;
  launch.embed = request.embed;
  launch.port = *port;
  launch.context_tokens = static_cast<std::uint32_t>(request.context_tokens);
  launch.threads = static_cast<std::uint32_t>(request.threads);
  if (request.batch_tokens) launch.batch_tokens = static_cast<std::uint32_t>(*request.batch_tokens);
  launch.flash_attention = request.flash_attention;
  launch.extra = std::move(*extra);
  launch.model_path = platform::path_utf8(*model);
  if (projector) launch.projector_path = platform::path_utf8(*projector);

  platform::SpawnSpec spec;
  spec.program = platform::path_utf8(executable_);
  spec.args = engine_arguments(launch);
  spec.working_dir = platform::path_utf8(engine_dir_);
  spec.env = engine_environment(platform::current_environment(), key);

  // Taken before the spawn, so both the health deadline and `startedMs` include the spawn time.
  const auto started = Clock::now();
  auto child = platform::spawn_process(spec);
  if (!child) return CodedError{code::estart, "cannot start the engine: " + child.error().text};

  auto engine = std::make_shared<EngineProcess>();
  engine->embed = request.embed;
  engine->pid = (*child)->pid();
  engine->port = *port;
  engine->api_key = std::move(key);
  // The pipes are taken out before the child is moved into the engine; from here the reader
  // threads own them.
  auto out = (*child)->take_stdout();
  auto err = (*child)->take_stderr();
  engine->child = std::move(*child);
  // `serial_` starts at 1 and is shared by both roles, so successive starts give ids like
  // "chat-1", then "embed-2".
  engine->id = std::string(request.embed ? "embed" : "chat") + "-" + std::to_string(serial_.fetch_add(1));
  {
    std::lock_guard lock(table_mu_);
    // Registered before the health check so that `status` shows it as starting and `stop` can find
    // it.
    engines_[engine->id] = engine;
  }
  // Started before `health_check`, which depends on the waiter to record an exit and on the
  // readers to fill the log it quotes.
  start_threads(engine, std::move(out), std::move(err));

  if (auto healthy = health_check(*engine, started); !healthy) {
    stop_process(*engine);
    std::lock_guard lock(table_mu_);
    auto it = engines_.find(engine->id);
    // The entry is erased only if it still holds this same engine, since a concurrent `stop` may
    // already have removed it.
    if (it != engines_.end() && it->second == engine) engines_.erase(it);
    return healthy.error();
  }

  {
    std::lock_guard lock(engine->status_mu);
    // Only a starting engine becomes ready; an exit already recorded by the waiter is kept.
    if (engine->state == EngineState::starting) engine->state = EngineState::ready;
  }
  engine->status_cv.notify_all();
  // This engine release logs no backend line: the backend library it keeps loaded
  // names the variant. Only where the system cannot list them is the log waited for.
  if (!engine->variant) {
    // Looks for a loaded library that names the CPU variant; the first match wins, and a variant
    // already found from a log line is not replaced.
    for (const auto& path : platform::process_module_paths(engine->pid)) {
      if (auto found = cpu_variant_of_library(path)) {
        std::lock_guard lock(engine->status_mu);
        if (!engine->variant) engine->variant = std::move(found);
        break;
      }
    }
  }
  // The loader's line may come a moment after the server answers.
  std::string variant = "unknown";
  // Polls 20 times at 25 ms, about half a second, for a variant from the log before answering
  // "unknown".
  for (int i = 0; i < 20; ++i) {
    {
      std::lock_guard lock(engine->status_mu);
      if (engine->variant) {
        variant = *engine->variant;
        break;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return json{{"id", engine->id}, {"pid", engine->pid}, {"variant", variant}, {"startedMs", elapsed_ms(started)}};
}

// Each round checks for exit, then the deadline, then probes /health; after a 200 it requires
// /props to refuse a request without the key (401 or 403) and accept one with the key (200).
// Otherwise it waits `health_poll`, or less if the process exits.
Status EngineSupervisor::health_check(EngineProcess& engine, Clock::time_point started) {
  auto fail = [&engine](std::string reason) -> Status {
    std::string tail;
    {
      std::unique_lock lock(engine.status_mu);
      // A process that ended has closed its pipes: let the readers take in its last words.
      if (engine.state == EngineState::exited_with_code || engine.state == EngineState::exited_without_code) {
        // Waits up to one second for both readers to drain, so the tail below holds the process's
        // final lines.
        engine.status_cv.wait_for(lock, std::chrono::seconds(1), [&engine] { return engine.open_readers == 0; });
      }
      tail = engine.log.tail(kTailLines);
    }
    if (!tail.empty()) reason += "; " + tail;
    return CodedError{code::estart, std::move(reason)};
  };
  for (;;) {
    std::optional<std::string> ended;
    {
      std::lock_guard lock(engine.status_mu);
      if (engine.state == EngineState::exited_with_code) ended = "exit code " + std::to_string(engine.exit_code);
      if (engine.state == EngineState::exited_without_code) ended = "terminated";
    }
    if (ended) return fail(*ended);
    if (Clock::now() - started >= timings_.health_deadline) return fail("timeout");

    auto health = probe_status(engine.port, "/health", std::nullopt);
    // A probe error or a status other than 200 is not a failure yet; the loop retries until exit
    // or the deadline.
    if (health && *health == 200) {
      auto open = probe_status(engine.port, "/props", std::nullopt);
      if (!open) return fail("health check failed: " + open.error().text);
      // For example, a 200 answer without the key fails with "(status 200)".
      if (*open != 401 && *open != 403) {
        return fail("the server does not enforce the API key (status " + std::to_string(*open) + ")");
      }
      auto keyed = probe_status(engine.port, "/props", engine.api_key);
      if (!keyed) return fail("health check failed: " + keyed.error().text);
      if (*keyed == 200) return {};
      return fail("the server refused the API key (status " + std::to_string(*keyed) + ")");
    }

    std::unique_lock lock(engine.status_mu);
    // Wakes early on exit, so the next round reports the exit without a full poll interval.
    engine.status_cv.wait_for(lock, timings_.health_poll, [&engine] {
      return engine.state != EngineState::starting && engine.state != EngineState::ready;
    });
  }
}

// Returns at once for an exited engine. The kill result is ignored; the wait below ends when the
// waiter records an exit or after `kill_wait`. `child_mu` keeps the kill from overlapping the
// waiter's `try_wait`.
void EngineSupervisor::stop_process(EngineProcess& engine) {
  if (engine.exited()) return;
  {
    std::lock_guard lock(engine.child_mu);
    if (engine.child) (void)engine.child->kill();
  }
  std::unique_lock lock(engine.status_mu);
  engine.status_cv.wait_for(lock, timings_.kill_wait, [&engine] {
    return engine.state == EngineState::exited_with_code || engine.state == EngineState::exited_without_code;
  });
}

void EngineSupervisor::start_threads(const ProcessPtr& engine, std::unique_ptr<platform::PipeReader> out,
                                     std::unique_ptr<platform::PipeReader> err) {
  // A thread that cannot be started is skipped; the health loop still sees the process.
  auto launch = [this](auto&& fn) {
    begin_thread();
    try {
      std::thread(std::forward<decltype(fn)>(fn)).detach();
      return true;
    } catch (const std::system_error&) {
      end_thread();
      return false;
    }
  };
  // A null pipe is skipped. `open_readers` is raised before the thread starts, so `health_check`
  // cannot see zero before the reader has begun, and it is lowered again if the launch fails.
  auto read = [this, &engine, &launch](std::unique_ptr<platform::PipeReader> pipe) {
    if (!pipe) return;
    {
      std::lock_guard lock(engine->status_mu);
      ++engine->open_readers;
    }
    if (!launch([this, engine, pipe = std::move(pipe)]() mutable { reader_loop(engine, std::move(pipe)); })) {
      std::lock_guard lock(engine->status_mu);
      --engine->open_readers;
    }
  };
  read(std::move(out));
  read(std::move(err));
  launch([this, engine] { waiter_loop(engine); });
}

void EngineSupervisor::reader_loop(ProcessPtr engine, std::unique_ptr<platform::PipeReader> pipe) {
  // The inner scope finishes the splitter and closes the pipe before `open_readers` drops, so
  // anyone woken by that change finds every line already logged.
  platform::name_this_thread(thread_name(engine->id, "-log").c_str());
  {
    LineSplitter lines([this, &engine](std::string line) { handle_log_line(*engine, line); });
    std::vector<char> buf(kPipeReadBytes);
    for (;;) {
      auto n = pipe->read(buf.data(), buf.size());
      // An error and a zero-byte read (end of stream) both end the loop; `finish` then flushes any
      // unterminated last line.
      if (!n || *n == 0) break;
      lines.feed(std::string_view(buf.data(), *n));
    }
    lines.finish();
    pipe.reset();
  }
  {
    std::lock_guard lock(engine->status_mu);
    --engine->open_readers;
  }
  engine->status_cv.notify_all();
  // The reference is dropped before `end_thread`, so the destructor's wait cannot finish while
  // this thread still holds the engine.
  engine.reset();
  end_thread();
}

void EngineSupervisor::handle_log_line(EngineProcess& engine, const std::string& raw) {
  // The filter sees the engine's key and may drop the line; a dropped line reaches neither the log
  // nor the event sink.
  auto line = filter_log_line(raw, engine.api_key);
  if (!line) return;
  {
    std::lock_guard lock(engine.status_mu);
    // The first line that yields a variant fixes it; later lines do not replace it.
    if (!engine.variant) engine.variant = detect_cpu_variant(*line);
    engine.log.push(*line);
  }
  // Emitted after `status_mu` is released.
  events_.emit("engine-log", json{{"id", engine.id}, {"line", *line}});
}

void EngineSupervisor::waiter_loop(ProcessPtr engine) {
  platform::name_this_thread(thread_name(engine->id, "-wait").c_str());
  // Polls every `waiter_poll`. An error from `try_wait` counts as an exit without a code, an empty
  // result means the process is still running, and `exit_code` stays 0 when no code is given.
  for (;;) {
    std::this_thread::sleep_for(timings_.waiter_poll);
    std::optional<EngineState> state;
    std::int32_t code = 0;
    {
      std::lock_guard lock(engine->child_mu);
      auto waited = engine->child->try_wait();
      if (!waited) {
        state = EngineState::exited_without_code;
      } else if (*waited) {
        if ((*waited)->code) {
          state = EngineState::exited_with_code;
          code = *(*waited)->code;
        } else {
          state = EngineState::exited_without_code;
        }
      }
    }
    if (state) {
      {
        std::lock_guard lock(engine->status_mu);
        engine->state = *state;
        engine->exit_code = code;
      }
      engine->status_cv.notify_all();
      // Runs after the exit state is published, so the proxy's requests end only once the engine
      // is marked exited.
      drop_requests_of(*engine);
      break;
    }
  }
  engine.reset();
  end_thread();
}

// Returns a shared pointer, so the caller keeps the engine alive after the table lock is released.
EngineSupervisor::ProcessPtr EngineSupervisor::find_engine(const std::string& id) const {
  std::lock_guard lock(table_mu_);
  auto it = engines_.find(id);
  return it == engines_.end() ? nullptr : it->second;
}

void EngineSupervisor::stop(const std::string& id) {
  auto engine = find_engine(id);
  if (!engine) return;
  stop_process(*engine);
  std::lock_guard lock(table_mu_);
  auto it = engines_.find(id);
  // Erases only if the entry still holds this same engine, since another call may have replaced or
  // removed it while the process was being stopped.
  if (it != engines_.end() && it->second == engine) engines_.erase(it);
}

// Copies the pointers under `table_mu_`, then locks each engine's `status_mu` on its own, so the
// two locks are never held together here; `exitCode` appears only for `exited_with_code`.
json EngineSupervisor::status() const {
  std::vector<ProcessPtr> snapshot;
  {
    std::lock_guard lock(table_mu_);
    for (const auto& [id, engine] : engines_) snapshot.push_back(engine);
  }
  json out = json::array();
  for (const auto& engine : snapshot) {  // the map keeps ids in byte order
    std::lock_guard lock(engine->status_mu);
    json record = {{"id", engine->id},
                   {"role", engine->embed ? "embed" : "chat"},
                   {"pid", engine->pid},
                   {"variant", engine->variant.value_or("unknown")}};
    switch (engine->state) {
      case EngineState::starting: record["state"] = "starting"; break;
      case EngineState::ready: record["state"] = "ready"; break;
      case EngineState::exited_with_code:
        record["state"] = "exited";
        record["exitCode"] = engine->exit_code;
        break;
      case EngineState::exited_without_code: record["state"] = "exited"; break;
    }
    out.push_back(std::move(record));
  }
  return out;
}

// Holds `table_mu_` while `exited()` takes each engine's `status_mu`; engines still starting are
// included.
std::vector<std::uint32_t> EngineSupervisor::live_pids() const {
  std::vector<std::uint32_t> pids;
  std::lock_guard lock(table_mu_);
  for (const auto& [id, engine] : engines_) {
    if (!engine->exited()) pids.push_back(engine->pid);
  }
  return pids;
}

}  // namespace velmora::engine
