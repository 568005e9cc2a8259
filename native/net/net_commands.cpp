/*
 * Registers the three network commands on a command table, all sharing one ClientSlot through a
 * shared pointer that each handler captures, so the slot lives as long as those handlers. The
 * first net_fetch creates the NetClient; net_cancel only looks up an existing client, so
 * cancelling before any fetch creates nothing. net_status reads the configured network_state
 * callback and reports online and metered flags, keeping the default when the state is unknown or
 * the callback throws.
 */
#include "net/net_commands.h"

#include <memory>
#include <mutex>

namespace velmora::net {

namespace {

constexpr const char* kFailurePrefix = "the task failed: ";

// Holds the client, made on the first net_fetch.
class ClientSlot {
 public:
  ClientSlot(NetConfig config, EventSink& events) : config_(std::move(config)), events_(events) {}

  std::shared_ptr<NetClient> get_or_make() {
    std::lock_guard lock(mu_);
    // The check and the creation happen under the same lock, so concurrent background fetches end
    // up sharing one client instead of each making its own.
    if (!client_) client_ = std::make_shared<NetClient>(config_, events_);
    return client_;
  }
  // Returns null until the first net_fetch has made the client.
  std::shared_ptr<NetClient> existing() {
    std::lock_guard lock(mu_);
    return client_;
  }
  const NetConfig& config() const { return config_; }

 private:
  std::mutex mu_;
  NetConfig config_;
  EventSink& events_;
  std::shared_ptr<NetClient> client_;
};

json network_state_json(const NetConfig& config) {
  // An unknown state must never block downloads.
  platform::NetworkState state{true, false};
  // A nullopt answer keeps the default state, and any exception is swallowed, so net_status itself
  // never fails.
  try {
    if (config.network_state) {
      if (auto known = config.network_state()) state = *known;
    }
  } catch (...) {
  }
  return {{"online", state.online}, {"metered", state.metered}};
}

}  // namespace

void register_net_commands(CommandTable& table, EventSink& events) { register_net_commands(table, events, NetConfig{}); }

void register_net_commands(CommandTable& table, EventSink& events, NetConfig config) {
  auto slot = std::make_shared<ClientSlot>(std::move(config), events);

  table.add({"net_fetch",
             {{"requestId", ArgType::string}, {"url", ArgType::string}, {"rangeStart", ArgType::integer, true}},
             Runs::background,
             [slot](const Args& args) -> Result<json> {
               std::optional<std::uint64_t> range;
               // rangeStart is an optional argument; when it is absent the fetch gets nullopt.
               if (args.has("rangeStart")) range = args.u64("rangeStart");
               return slot->get_or_make()->fetch(args.str("requestId"), args.str("url"), range);
             },
             kFailurePrefix});

  table.add({"net_cancel",
             {{"requestId", ArgType::string}},
             Runs::direct,
             [slot](const Args& args) -> Result<json> {
               // With no client yet, nothing can be in flight, so the command just answers null.
               if (auto client = slot->existing()) client->cancel(args.str("requestId"));
               return json(nullptr);
             },
             kFailurePrefix});

  table.add({"net_status", {}, Runs::background,
             [slot](const Args&) -> Result<json> { return network_state_json(slot->config()); }, kFailurePrefix});
}

}  // namespace velmora::net
