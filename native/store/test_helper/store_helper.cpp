// A child process for the store's crash tests: opens a database through the real
// Database state and commits transactions in a loop, printing "committed N" after
// each COMMIT returns, until it is killed or reaches its count.
//
//   velmora_store_helper write ROOT NAME FIRST COUNT   (key in VELMORA_HELPER_KEY)
#include <cstdio>
#include <cstdlib>
#include <string>

#include "store/database.h"

namespace {

using velmora::store::json;
using velmora::Result;
using velmora::store::Database;

[[noreturn]] void fail(const std::string& what, const Result<json>& r) {
  std::fprintf(stderr, "store_helper: %s: %s\n", what.c_str(), r.ok() ? "?" : r.error().wire().c_str());
  std::exit(2);
}

void must(const std::string& what, const Result<json>& r) {
  if (!r) fail(what, r);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6 || std::string(argv[1]) != "write") {
    std::fprintf(stderr, "usage: velmora_store_helper write ROOT NAME FIRST COUNT\n");
    return 2;
  }
  const char* key = std::getenv("VELMORA_HELPER_KEY");
  if (key == nullptr) {
    std::fprintf(stderr, "store_helper: VELMORA_HELPER_KEY is not set\n");
    return 2;
  }
  const std::filesystem::path root = argv[2];
  const long first = std::strtol(argv[4], nullptr, 10);
  const long count = std::strtol(argv[5], nullptr, 10);

  Database db([root]() -> Result<std::filesystem::path> { return root; });
  must("open", db.open(argv[3], key));
  must("schema", db.exec("CREATE TABLE IF NOT EXISTS rows (id INTEGER PRIMARY KEY, payload BLOB NOT NULL);"
                         "CREATE TABLE IF NOT EXISTS tally (k INTEGER PRIMARY KEY, last INTEGER NOT NULL);"
                         "INSERT OR IGNORE INTO tally VALUES (1, 0);"));
  // Two statements per transaction, one of them spanning several pages, so a
  // kill can land between any of their page writes.
  const std::string payload_sql = "INSERT INTO rows (id, payload) VALUES (?, randomblob(6000 + ?))";
  for (long id = first; id < first + count; ++id) {
    must("begin", db.begin());
    must("insert", db.run(payload_sql, json::array({id, id % 97})));
    must("tally", db.run("UPDATE tally SET last = ? WHERE k = 1", json::array({id})));
    must("commit", db.commit());
    std::printf("committed %ld\n", id);
    std::fflush(stdout);
  }
  must("close", db.close());
  return 0;
}
