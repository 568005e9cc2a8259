/*
 * Registers the nine database commands, all run in the background. Every handler captures the same
 * shared_ptr to one Database, so that state lives as long as any registered handler does. Each
 * handler reads its arguments by name and passes them straight to the matching Database method.
 */
#include "store/db_commands.h"

#include <memory>

namespace velmora::store {

void register_db_commands(CommandTable& table, RootProvider root) {
  auto db = std::make_shared<Database>(std::move(root));
  auto add = [&](const char* name, std::vector<ArgSpec> args, Handler handler) {
    table.add(Command{name, std::move(args), Runs::background, std::move(handler)});
  };
  const ArgSpec sql{"sql", ArgType::string};
  // Declared as an array; convert_params also refuses anything that is not an array.
  const ArgSpec params{"params", ArgType::array};

  add("db_open", {{"name", ArgType::string}, {"keyHex", ArgType::string}},
      [db](const Args& a) { return db->open(a.str("name"), a.str("keyHex")); });
  add("db_close", {}, [db](const Args&) { return db->close(); });
  add("db_exec", {sql}, [db](const Args& a) { return db->exec(a.str("sql")); });
  add("db_run", {sql, params}, [db](const Args& a) { return db->run(a.str("sql"), a.raw("params")); });
  add("db_all", {sql, params}, [db](const Args& a) { return db->all(a.str("sql"), a.raw("params")); });
  add("db_get", {sql, params}, [db](const Args& a) { return db->get(a.str("sql"), a.raw("params")); });
  add("db_begin", {}, [db](const Args&) { return db->begin(); });
  add("db_commit", {}, [db](const Args&) { return db->commit(); });
  add("db_rollback", {}, [db](const Args&) { return db->rollback(); });
}

}  // namespace velmora::store
