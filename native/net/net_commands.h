// net_fetch (background), net_cancel (direct) and net_status (background).
#pragma once

#include "bus/command_table.h"
#include "bus/events.h"
#include "net/net_client.h"

namespace velmora::net {

// The client is made on the first net_fetch and lives as long as the table.
// `events` must live as long as the process.
void register_net_commands(CommandTable& table, EventSink& events);
void register_net_commands(CommandTable& table, EventSink& events, NetConfig config);

}  // namespace velmora::net
