/*
 * Routes one command message to its handler and sends back exactly one Reply. dispatch looks the
 * name up, checks the arguments against the command's specs, then runs the handler either on the
 * calling thread or as a task on the worker pool. run_guarded turns both handler errors and
 * exceptions into rejection texts. to_reply then shapes successful results as JSON text or raw
 * bytes.
 */
#include "bus/bus.h"

#include <exception>
#include <memory>

#include "bus/base64.h"
#include "platform/json_text.h"

namespace velmora {

namespace {

Reply to_reply(Result<json> r, ResultForm form) {
  // A handler's CodedError reaches the page as "code: message".
  if (!r.ok()) return {false, r.error().wire()};
  // Raw bytes go back only when the shell asked for them and the result is binary. Otherwise a
  // binary result becomes base64 inside the JSON text.
  if (form == ResultForm::raw_bytes && r.value().is_binary()) {
    auto& b = r.value().get_binary();
    return {true, std::string(b.begin(), b.end()), true};
  }
  return {true, result_text(r.value())};
}

// Runs a handler so that nothing it throws crosses the bus.
Reply run_guarded(const Command& cmd, const Args& args, const std::string& prefix, ResultForm form) {
  try {
    return to_reply(cmd.handler(args), form);
  } catch (const std::exception& e) {
    return {false, CodedError{code::eio, prefix + e.what()}.wire()};
  } catch (...) {
    return {false, CodedError{code::eio, prefix + "the task ended abnormally"}.wire()};
  }
}

}  // namespace

std::string result_text(const json& value) {
  if (!value.is_binary()) return platform::dump_json(value);
  const auto& b = value.get_binary();
  // The base64 alphabet has no quote or backslash, so wrapping it in quotes yields a valid JSON
  // string.
  return "\"" + base64::encode(std::span<const std::uint8_t>(b.data(), b.size())) + "\"";  // nothing to escape
}

void Bus::dispatch(std::string_view name, json args, ReplyFn reply, ResultForm form) {
  const Command* cmd = table_.find(name);
  if (cmd == nullptr) {
    reply({false, unknown_command_text(name)});
    return;
  }
  json decoded;
  if (auto refusal = decode_args(*cmd, std::move(args), decoded)) {
    reply({false, *refusal});
    return;
  }
  if (cmd->runs == Runs::direct) {
    // Direct commands use a fixed prefix rather than the command's failure_prefix.
    reply(run_guarded(*cmd, Args(std::move(decoded)), "the command failed: ", form));
    return;
  }
  // The reply lives in a shared pointer so it can still be called here if submit throws after the
  // task has taken its copy.
  auto shared_reply = std::make_shared<ReplyFn>(std::move(reply));
  auto task = [cmd, decoded = std::move(decoded), shared_reply, form]() mutable {
    (*shared_reply)(run_guarded(*cmd, Args(std::move(decoded)), cmd->failure_prefix, form));
  };
  try {
    pool_.submit(std::move(task));
  } catch (const std::exception& e) {
    (*shared_reply)({false, CodedError{code::eio, cmd->failure_prefix + e.what()}.wire()});
  }
}

void Bus::dispatch_text(std::string_view name, std::string_view args_text, ReplyFn reply) {
  // The size is checked before parsing, so oversized text is never parsed.
  if (args_text.size() > kMaxMessageBytes) {
    reply({false, "Message too large: the arguments exceed the size limit"});
    return;
  }
  json args;
  if (!platform::parse_json(args_text, args)) {
    reply({false, "Invalid message: the arguments are not valid JSON"});
    return;
  }
  dispatch(name, std::move(args), std::move(reply));
}

}  // namespace velmora
