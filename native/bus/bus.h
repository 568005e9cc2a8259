// Dispatch of command messages: name lookup, argument decoding, then the handler,
// directly on the calling thread or on the worker pool.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "bus/command_table.h"
#include "bus/worker_pool.h"

namespace velmora {

// What goes back to the page: a JSON result, or a rejection text (a CodedError's
// wire form, or the shell's own text for unknown names and bad arguments).
struct Reply {
  bool ok = false;
  std::string body;
  bool bytes = false;  // ok and `body` is a binary result's raw bytes, not JSON text
};

// A command's result as JSON text: a binary result is a base64 string in it.
std::string result_text(const json& value);

// How a binary result goes back: as base64 inside the JSON text, or as raw bytes
// to a shell that can carry them.
enum class ResultForm { json_text, raw_bytes };

using ReplyFn = std::function<void(Reply)>;

// The largest message the shells accept from the page: a 64 MiB append is about
// 85 MiB of base64.
inline constexpr std::size_t kMaxMessageBytes = 96u * 1024u * 1024u;

class Bus {
 public:
  Bus(const CommandTable& table, WorkerPool& pool) : table_(table), pool_(pool) {}

  // `reply` is called exactly once: before dispatch returns for direct commands and
  // refusals, from a worker thread for background commands.
  void dispatch(std::string_view name, json args, ReplyFn reply, ResultForm form = ResultForm::json_text);

  // Same, from the raw JSON text of the arguments (browser mode's request body).
  void dispatch_text(std::string_view name, std::string_view args_text, ReplyFn reply);

 private:
  const CommandTable& table_;
  WorkerPool& pool_;
};

}  // namespace velmora
