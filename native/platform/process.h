// Child processes for the engine supervisor: spawn with piped output and a given
// environment, tied to the host's lifetime; poll for exit; kill.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/files.h"

namespace velmora::platform {

using EnvList = std::vector<std::pair<std::string, std::string>>;

// The host's own environment, in the order the system keeps it.
EnvList current_environment();

struct SpawnSpec {
  std::string program;            // full path; never looked up in PATH
  std::vector<std::string> args;  // without the program name
  std::string working_dir;
  EnvList env;                    // the child's whole environment
};

// One end of a child's output pipe. Reads block; 0 means the pipe ended.
// The handle is the system's own: a file descriptor, or a Windows HANDLE.
class PipeReader {
 public:
  explicit PipeReader(std::intptr_t handle) : handle_(handle) {}
  ~PipeReader();
  PipeReader(const PipeReader&) = delete;
  PipeReader& operator=(const PipeReader&) = delete;
  // Interrupted reads are retried inside.
  OsResult<std::size_t> read(char* out, std::size_t n);

 private:
  std::intptr_t handle_;
};

struct ExitState {
  // Known for a normal exit; a death by signal N is reported as 128 + N, as shells do.
  std::optional<std::int32_t> code;
};

class ChildProcess {
 public:
  virtual ~ChildProcess() = default;
  virtual std::uint32_t pid() const = 0;
  // nullopt while the child runs. Once it returned a state, the child is gone
  // and later calls return the same state. An error means the state cannot be known.
  virtual OsResult<std::optional<ExitState>> try_wait() = 0;
  // Ends the child at once (no graceful request). Does nothing once try_wait saw it gone.
  virtual OsStatus kill() = 0;
  // The output pipes; each can be taken once (by its reader thread).
  virtual std::unique_ptr<PipeReader> take_stdout() = 0;
  virtual std::unique_ptr<PipeReader> take_stderr() = 0;
};

// Starts `spec.program` with standard input from the null device and standard
// output and error on two new pipes. The child dies with the host however the
// host ends, and never holds any of the host's other handles.
OsResult<std::unique_ptr<ChildProcess>> spawn_process(const SpawnSpec& spec);

// Kills every child spawned by this process that has not been seen to exit.
// Called on the way out; safe from any thread.
void kill_all_children();

// A port on 127.0.0.1 that was free a moment ago (bound to port 0, read back, closed).
OsResult<std::uint16_t> free_loopback_port();

}  // namespace velmora::platform
