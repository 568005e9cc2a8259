/*
 * Registers the five engine commands on a CommandTable, and every handler shares one
 * SupervisorSlot captured by value. The slot builds a single EngineSupervisor under its mutex the
 * first time get_or_make finds the engine executable and the root resolves, and it hands back that
 * same object on every later call. engine_start, engine_stop and engine_fetch run in the
 * background and may trigger that lookup. engine_status and engine_cancel run directly and only
 * use an existing supervisor, so they never search for the engine. Beyond argument types, the
 * handlers only check the role; numbers are clamped and then passed on.
 */
#include "engine/engine_commands.h"

#include <limits>

#include "engine/engine_locator.h"

namespace velmora::engine {

namespace {

constexpr const char* kFailurePrefix = "the task failed: ";

// Values beyond 32 bits are out of every range these arguments have.
std::uint64_t clamp_u32(std::uint64_t v) {
  // Anything above 2^32 becomes exactly 4294967296, which is still larger than every 32-bit value.
  // For example, 5000000000 is stored as 4294967296 and cannot pass as a small number.
  return std::min<std::uint64_t>(v, std::numeric_limits<std::uint32_t>::max() + std::uint64_t{1});
}

}  // namespace

SupervisorSlot::SupervisorSlot(EngineCommandOptions options, EventSink& events)
    : options_(std::move(options)), events_(events) {
  // An empty folder list falls back to the `engine` folder beside the program.
  if (options_.folders.empty()) options_.folders = engine_folder_candidates();
}

Result<std::shared_ptr<EngineSupervisor>> SupervisorSlot::get_or_make() {
  std::lock_guard lock(mu_);
  // The lock makes two concurrent first calls create only one supervisor; after that, no search
  // happens.
  if (supervisor_) return supervisor_;
  // Looked up again on every call until found, so installing the engine later works.
  auto exe = locate_engine(options_.folders);
  // Nothing is stored on failure, so the next call searches again.
  if (!exe) return CodedError{code::enoent, "the engine is not installed"};
  auto root = options_.root();
  if (!root) return root.error();
  supervisor_ = std::make_shared<EngineSupervisor>(*exe, *root, events_, options_.timings);
  return supervisor_;
}

// Null until some get_or_make has succeeded; this never creates the supervisor.
std::shared_ptr<EngineSupervisor> SupervisorSlot::existing() const {
  std::lock_guard lock(mu_);
  return supervisor_;
}

std::shared_ptr<SupervisorSlot> register_engine_commands(CommandTable& table, EventSink& events,
                                                         EngineCommandOptions options) {
  // Each handler captures this shared_ptr and it is also returned, so the slot lives as long as
  // any of them.
  auto slot = std::make_shared<SupervisorSlot>(std::move(options), events);
  using T = ArgType;

  // The trailing true appears on exactly the arguments the handler reads only behind a.has.
  table.add({"engine_start",
             {{"role", T::string},
              {"modelPath", T::string},
              {"contextTokens", T::integer},
              {"threads", T::integer},
              {"projectorPath", T::string, true},
              {"batchTokens", T::integer, true},
              {"flashAttention", T::boolean, true},
              {"extra", T::string_array, true}},
             Runs::background,
             [slot](const Args& a) -> Result<json> {
               const std::string& role = a.str("role");
               // Checked before get_or_make, so a bad role is refused even when the engine is not
               // installed, and no supervisor is made for it.
               if (role != "chat" && role != "embed") {
                 return CodedError{code::invalid_request, "role must be chat or embed"};
               }
               auto supervisor = slot->get_or_make();
               if (!supervisor) return supervisor.error();
               StartRequest r;
               r.embed = role == "embed";
               r.model_path = a.str("modelPath");
               if (a.has("projectorPath")) r.projector_path = a.str("projectorPath");
               // These are only clamped here, not range-checked.
               r.context_tokens = clamp_u32(a.u64("contextTokens"));
               r.threads = clamp_u32(a.u64("threads"));
               if (a.has("batchTokens")) r.batch_tokens = clamp_u32(a.u64("batchTokens"));
               if (a.has("flashAttention")) r.flash_attention = a.boolean("flashAttention");
               if (a.has("extra")) {
                 // Items are kept in the order given, unchecked at this point.
                 for (const auto& item : a.raw("extra")) r.extra.push_back(item.get<std::string>());
               }
               return (*supervisor)->start(r);
             },
             kFailurePrefix});

  table.add({"engine_stop", {{"id", T::string}}, Runs::background,
             [slot](const Args& a) -> Result<json> {
               // Unlike engine_status, stopping may create the supervisor, so it reports "not
               // installed" when the engine is missing.
               auto supervisor = slot->get_or_make();
               if (!supervisor) return supervisor.error();
               (*supervisor)->stop(a.str("id"));
               return json(nullptr);
             },
             kFailurePrefix});

  table.add({"engine_status", {}, Runs::direct,
             [slot](const Args&) -> Result<json> {
               auto supervisor = slot->existing();
               // With no supervisor yet, status is an empty array rather than an error.
               return supervisor ? supervisor->status() : json::array();
             },
             kFailurePrefix});

  table.add({"engine_fetch",
             {{"id", T::string},
              {"requestId", T::string},
              {"method", T::string},
              {"path", T::string},
              {"bodyJson", T::string, true}},
             Runs::background,
             [slot](const Args& a) -> Result<json> {
               auto supervisor = slot->get_or_make();
               if (!supervisor) return supervisor.error();
               FetchRequest r;
               r.id = a.str("id");
               r.request_id = a.str("requestId");
               r.method = a.str("method");
               r.path = a.str("path");
               if (a.has("bodyJson")) r.body_json = a.str("bodyJson");
               return (*supervisor)->fetch(r);
             },
             kFailurePrefix});

  table.add({"engine_cancel", {{"requestId", T::string}}, Runs::direct,
             [slot](const Args& a) -> Result<json> {
               // An unknown requestId or a missing supervisor still succeeds with null.
               if (auto supervisor = slot->existing()) supervisor->cancel(a.str("requestId"));
               return json(nullptr);
             },
             kFailurePrefix});

  return slot;
}

}  // namespace velmora::engine
