// Writes or checks a database that travels between the Linux and the Windows
// build, through the store's own keyed open sequence and crypto provider. The
// Windows build's script compiles it for Linux and checks with it the database the
// Windows tests wrote; it also made the Linux-written fixture those tests open.
//
//   velmora_store_opener write PATH KEYFILE ORIGIN   (PATH must not exist yet)
//   velmora_store_opener check PATH KEYFILE ORIGIN
// KEYFILE holds the raw key as 64 hex digits. Exit status 0 when done or matching.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>

#include "store/crypto_registration.h"
#include "store/db_connection.h"
#include "store/test_helper/cross_content.h"

namespace {

using namespace velmora;
using namespace velmora::store;

int fail(const std::string& what) {
  std::fprintf(stderr, "store_opener: %s\n", what.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) return fail("usage: velmora_store_opener write|check PATH KEYFILE ORIGIN");
  const std::string mode = argv[1];
  const std::filesystem::path path = argv[2];
  std::ifstream key_file(argv[3]);
  std::string key((std::istreambuf_iterator<char>(key_file)), std::istreambuf_iterator<char>());
  while (!key.empty() && (key.back() == '\n' || key.back() == '\r')) key.pop_back();
  const std::string origin = argv[4];
  if (mode != "write" && mode != "check") return fail("unknown mode " + mode);
  if (mode == "write" && std::filesystem::exists(path)) return fail(path.string() + " exists already");
  if (mode == "check" && !std::filesystem::exists(path)) return fail(path.string() + " is missing");

  // The open sequence turns a file to the WAL journal: a check reads a copy, so the
  // file it was given stays as its writer left it.
  std::filesystem::path opened = path;
  if (mode == "check") {
    opened = std::filesystem::temp_directory_path() / ("velmora-opener-" + std::to_string(std::random_device{}()) + ".db");
    std::error_code ec;
    std::filesystem::copy_file(path, opened, std::filesystem::copy_options::overwrite_existing, ec);
    if (ec) return fail("copy: " + ec.message());
  }
  struct Cleanup {
    std::filesystem::path p;
    bool on;
    ~Cleanup() {
      if (!on) return;
      std::error_code ec;
      for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(p.string() + suffix, ec);
    }
  } cleanup{opened, mode == "check"};

  ensure_crypto_registered();
  auto conn = Connection::open(opened, key);
  if (!conn) return fail("open: " + conn.error().wire());
  if (mode == "write") {
    if (auto w = (*conn)->exec(cross::write_sql(origin)); !w) return fail("write: " + w.error().wire());
  }
  const std::string diff =
      cross::mismatch([&](std::string_view sql) { return (*conn)->query(sql, {}, false); }, origin);
  if (!diff.empty()) return fail(path.string() + " does not hold what " + origin + " wrote:\n" + diff);
  if (auto c = (*conn)->close(); !c) return fail("close: " + c.error().wire());
  std::printf("%s: %s %s\n", path.string().c_str(), mode == "write" ? "written by" : "holds what was written by",
              origin.c_str());
  return 0;
}
