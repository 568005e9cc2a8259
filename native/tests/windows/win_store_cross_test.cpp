// Databases between the two builds. A small database written by the Linux build
// (fixtures/linux-written.db, made with velmora_store_opener; its test key beside
// it) must open here with the same key and hold the same content; and the one this
// test writes is left in the build folder, where scripts/windows.sh has the Linux
// build's store code check it.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/system.h"
#include "sandbox_test_util.h"
#include "store/database.h"
#include "store/test_helper/cross_content.h"

namespace velmora::store {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

const fs::path kFixtures = fs::path(VELMORA_SOURCE_DIR) / "native" / "tests" / "windows" / "fixtures";
const fs::path kLeftForLinux = fs::path(VELMORA_BUILD_DIR) / "cross-platform";

std::string key_in(const fs::path& file) {
  std::string key = read_file(file);
  while (!key.empty() && (key.back() == '\n' || key.back() == '\r')) key.pop_back();
  return key;
}

cross::Query reader(Database& db) {
  return [&db](std::string_view sql) { return db.all(sql, json::array()); };
}

TEST(WinStoreCross, ADatabaseWrittenOnLinuxOpensWithTheSameKey) {
  const std::string key = key_in(kFixtures / "linux-written.key");
  ASSERT_TRUE(valid_key_hex(key)) << "the fixture's key file";
  TempDir t;
  const fs::path root = t.path() / "Velmora";
  // A copy: opening turns the file to the WAL journal.
  write_file(root / "app.db", read_file(kFixtures / "linux-written.db"));
  ASSERT_GT(fs::file_size(root / "app.db"), 4096u);

  Database db([&]() -> Result<fs::path> { return root; });
  std::string wrong = key;
  wrong.back() = wrong.back() == '0' ? '1' : '0';
  auto refused = db.open("app.db", wrong);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().wire(), std::string("edb: ") + kNotADatabase);

  auto opened = db.open("app.db", key);
  ASSERT_TRUE(opened.ok()) << opened.error().wire();
  EXPECT_EQ(cross::mismatch(reader(db), "linux"), "");
  // And it stays writable here.
  auto added = db.run("INSERT INTO notes (id, title) VALUES (3, 'from windows')", json::array());
  ASSERT_TRUE(added.ok()) << added.error().wire();
  EXPECT_EQ(added->dump(), R"({"changes":1})");
  ASSERT_TRUE(db.close().ok());
}

TEST(WinStoreCross, ADatabaseWrittenHereIsLeftForTheLinuxCheck) {
  const fs::path db_file = kLeftForLinux / "windows-written.db";
  const fs::path key_file = kLeftForLinux / "windows-written.key";
  for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(db_file.string() + suffix);
  fs::remove(key_file);

  // A fresh test key each run, so a stale file from an earlier run cannot pass.
  static constexpr char kHex[] = "0123456789abcdef";
  std::string key;
  for (std::uint8_t b : platform::random_bytes(32)) {
    key += kHex[b >> 4];
    key += kHex[b & 0x0F];
  }
  Database db([&]() -> Result<fs::path> { return kLeftForLinux; });
  auto opened = db.open(db_file.filename().string(), key);
  ASSERT_TRUE(opened.ok()) << opened.error().wire();
  auto written = db.exec(cross::write_sql("windows"));
  ASSERT_TRUE(written.ok()) << written.error().wire();
  EXPECT_EQ(cross::mismatch(reader(db), "windows"), "");
  ASSERT_TRUE(db.close().ok());

  // One encrypted file, nothing of the content in the clear.
  EXPECT_FALSE(fs::exists(db_file.string() + "-wal"));
  const std::string bytes = read_file(db_file);
  EXPECT_EQ(bytes.find("SQLite format 3"), std::string::npos);
  EXPECT_EQ(bytes.find("Überraschung"), std::string::npos);
  EXPECT_EQ(bytes.find("notes_fts"), std::string::npos);
  write_file(key_file, key + "\n");
}

}  // namespace
}  // namespace velmora::store
