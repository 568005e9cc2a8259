// The nine database commands of the page, over one Database per table.
#pragma once

#include "bus/command_table.h"
#include "store/database.h"

namespace velmora::store {

// Adds db_open, db_close, db_exec, db_run, db_all, db_get, db_begin, db_commit and
// db_rollback, all background, sharing one database state confined to `root`.
void register_db_commands(CommandTable& table, RootProvider root);

}  // namespace velmora::store
