// The Win32 file layer and the file commands on real Windows paths: drive paths,
// extended-length paths past MAX_PATH, replacing renames, sharing violations.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <thread>

#include "app/app_commands.h"
#include "platform/file_copy.h"
#include "platform/files.h"
#include "platform/windows/win_error.h"
#include "sandbox/fs_commands.h"
#include "sandbox_test_util.h"

namespace velmora::platform {
namespace {

namespace fs = std::filesystem;
using testing::outcome;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

TEST(WinLongPath, AddsThePrefixAndCleansWhatTheSystemNoLongerWill) {
  // Forward slashes become backslashes, "." and ".." are resolved, and a trailing separator goes
  // except at a drive root. A UNC path takes the "UNC" form. Relative, drive-relative, device and
  // already extended paths come back unchanged.
  const std::pair<const wchar_t*, const wchar_t*> cases[] = {
      {L"C:\\a\\b.txt", L"\\\\?\\C:\\a\\b.txt"},
      {L"c:/a/b", L"\\\\?\\c:\\a\\b"},
      {L"C:\\a\\.\\b\\..\\c\\", L"\\\\?\\C:\\a\\c"},
      {L"C:\\..\\x", L"\\\\?\\C:\\x"},  // ".." never climbs above the drive
      {L"C:\\", L"\\\\?\\C:\\"},
      {L"\\\\server\\share\\d\\f", L"\\\\?\\UNC\\server\\share\\d\\f"},
      {L"\\\\server\\share\\..\\f", L"\\\\?\\UNC\\server\\share\\f"},  // nor above the share
      {L"\\\\?\\C:\\a\\..\\b", L"\\\\?\\C:\\a\\..\\b"},                  // already extended: as given
      {L"\\\\.\\pipe\\x", L"\\\\.\\pipe\\x"},
      {L"rel\\a", L"rel\\a"},
      {L"C:rel", L"C:rel"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(win::long_path(fs::path(in)), want) << fs::path(in).string();
}

// Only the drive and UNC forms lose the prefix, and the UNC form gets its leading double backslash
// back. The volume form keeps it, and a plain path is returned as is.
TEST(WinLongPath, StripsThePrefixOnlyBeforeADriveOrShare) {
  EXPECT_EQ(win::strip_long_prefix(L"\\\\?\\C:\\x"), L"C:\\x");
  EXPECT_EQ(win::strip_long_prefix(L"\\\\?\\UNC\\srv\\share\\x"), L"\\\\srv\\share\\x");
  EXPECT_EQ(win::strip_long_prefix(L"\\\\?\\Volume{0}\\x"), L"\\\\?\\Volume{0}\\x");
  EXPECT_EQ(win::strip_long_prefix(L"C:\\x"), L"C:\\x");
}

class WinFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // The temporary folder is a real drive path, "C:\...".
    ASSERT_EQ(t_.path().native().substr(1, 2), L":\\") << t_.path().string();
  }
  TempDir t_;
};

TEST_F(WinFiles, ExtendedLengthPathsReachPastMaxPath) {
  fs::path deep = t_.path();
  while (deep.native().size() < 400) deep /= std::wstring(40, L'd');
  ASSERT_TRUE(create_dirs(deep));
  const fs::path file = deep / "f.txt";
  {
    auto f = File::open(file, File::Mode::create_new);
    ASSERT_TRUE(f) << f.error().text;
    ASSERT_TRUE(f->write_all("deep", 4));
    ASSERT_TRUE(f->sync());
  }
  // The same file by its explicit extended-length name.
  const fs::path extended(L"\\\\?\\" + file.native());
  auto m = metadata(extended);
  ASSERT_TRUE(m) << m.error().text;
  EXPECT_EQ(m->type, EntryType::file);
  EXPECT_EQ(m->size, 4u);
  auto names = list_dir(fs::path(L"\\\\?\\" + deep.native()));
  ASSERT_TRUE(names);
  EXPECT_EQ(*names, std::vector<std::string>{"f.txt"});
  ASSERT_TRUE(rename_replace(file, deep / "g.txt"));
  auto read = File::open(deep / "g.txt", File::Mode::read);
  ASSERT_TRUE(read);
  auto bytes = read->read_all();
  ASSERT_TRUE(bytes);
  EXPECT_EQ(std::string(bytes->begin(), bytes->end()), "deep");
  // Closed before the tree goes, so no handle this test opened is left on the file being deleted.
  read->close();
  // Removing the first 40-character folder takes the whole chain below it. Afterwards the deepest
  // folder must be reported as not found.
  ASSERT_TRUE(remove_tree(t_.path() / std::wstring(40, L'd')));
  EXPECT_EQ(metadata(deep).error().kind, ErrorKind::not_found);
}

TEST_F(WinFiles, RenameReplacesAnExistingFile) {
  write_file(t_.path() / "new.txt", "new");
  write_file(t_.path() / "old.txt", "old and longer");
  ASSERT_TRUE(rename_replace(t_.path() / "new.txt", t_.path() / "old.txt"));
  EXPECT_EQ(read_file(t_.path() / "old.txt"), "new");
  EXPECT_EQ(metadata(t_.path() / "new.txt").error().kind, ErrorKind::not_found);
}

TEST_F(WinFiles, RenameOverAFileHeldWithoutDeleteSharingFailsAndKeepsBoth) {
  write_file(t_.path() / "new.txt", "new");
  write_file(t_.path() / "held.txt", "held");
  // The handle shares reading only, without FILE_SHARE_DELETE, so replacing the file through a
  // rename is refused while it stays open.
  HANDLE h = ::CreateFileW((t_.path() / "held.txt").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  auto r = rename_replace(t_.path() / "new.txt", t_.path() / "held.txt");
  ::CloseHandle(h);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().space, ErrorSpace::windows);
  // Either the mapped kind or the raw sharing-violation code is accepted, since the test does not
  // pin which of the two the layer reports for this refusal.
  EXPECT_TRUE(r.error().kind == ErrorKind::permission_denied || r.error().raw == ERROR_SHARING_VIOLATION) << r.error().raw;
  EXPECT_EQ(read_file(t_.path() / "held.txt"), "held");
  EXPECT_EQ(read_file(t_.path() / "new.txt"), "new");
}

TEST_F(WinFiles, ErrorsCarryTheirKindsAndTheSystemsText) {
  write_file(t_.path() / "a.txt", "a");
  ASSERT_TRUE(create_dirs(t_.path() / "dir"));
  struct Case {
    const char* what;
    OsError error;
    ErrorKind kind;
  };
  // A call that unexpectedly succeeds yields a default OsError, whose kind then fails the
  // comparison below instead of being skipped.
  auto err = [](auto r) { return r ? OsError{} : r.error(); };
  const Case cases[] = {
      {"missing file", err(File::open(t_.path() / "none.txt", File::Mode::read)), ErrorKind::not_found},
      {"missing folder on the way", err(metadata(t_.path() / "no" / "x")), ErrorKind::not_found},
      {"create over a file", err(File::open(t_.path() / "a.txt", File::Mode::create_new)), ErrorKind::already_exists},
      {"open a folder as a file", err(File::open(t_.path() / "dir", File::Mode::read)), ErrorKind::is_a_directory},
      {"remove_tree of a file", err(remove_tree(t_.path() / "a.txt")), ErrorKind::not_a_directory},
      {"list a file", err(list_dir(t_.path() / "a.txt")), ErrorKind::not_a_directory},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.kind, c.kind) << c.what << ": " << c.error.raw << " " << c.error.text;
    EXPECT_EQ(c.error.space, ErrorSpace::windows) << c.what;
    EXPECT_FALSE(c.error.text.empty()) << c.what;
  }
  // A folder is not deleted as a file.
  EXPECT_FALSE(remove_file(t_.path() / "dir"));
  EXPECT_TRUE(metadata(t_.path() / "dir"));
}

TEST_F(WinFiles, ReadsAtOffsetsAppendsAndTruncates) {
  const fs::path p = t_.path() / "r.bin";
  {
    auto f = File::open(p, File::Mode::append_create);
    ASSERT_TRUE(f);
    ASSERT_TRUE(f->write_all("0123", 4));
  }
  {
    auto f = File::open(p, File::Mode::append_create);
    ASSERT_TRUE(f);
    // The second append_create open writes after the first four bytes, so the file holds
    // "01234567", eight bytes.
    ASSERT_TRUE(f->write_all("4567", 4));  // lands at the end, not over the start
  }
  auto f = File::open(p, File::Mode::read);
  ASSERT_TRUE(f);
  auto mid = f->read_at(2, 3);
  ASSERT_TRUE(mid);
  EXPECT_EQ(std::string(mid->begin(), mid->end()), "234");
  // Offset 6 of the eight bytes leaves two, so a length of 100 returns just "67".
  auto tail = f->read_at(6, 100);
  ASSERT_TRUE(tail);
  EXPECT_EQ(std::string(tail->begin(), tail->end()), "67");
  // Reading wholly past the end succeeds with no bytes instead of failing.
  auto past = f->read_at(50, 10);
  ASSERT_TRUE(past);
  EXPECT_TRUE(past->empty());
  f->close();
  auto w = File::open(p, File::Mode::write_existing);
  ASSERT_TRUE(w);
  // Truncating the eight bytes to 3 keeps "012", and size() reports the new length through the
  // same handle.
  ASSERT_TRUE(w->truncate(3));
  EXPECT_EQ(*w->size(), 3u);
  w->close();
  EXPECT_EQ(read_file(p), "012");
}

TEST_F(WinFiles, FreeSpaceOfThePrefixDriveIsTheSystemsFigure) {
  ULARGE_INTEGER avail{}, total{};
  ASSERT_TRUE(::GetDiskFreeSpaceExW(L"C:\\", &avail, &total, nullptr));
  write_file(t_.path() / "f.txt", "x");
  // The drive root, a folder on it and a file in it are each asked. Each must give a positive
  // figure no larger than the whole disk.
  for (const fs::path& p : {fs::path(L"C:\\"), t_.path(), t_.path() / "f.txt"}) {
    auto free = free_bytes(p);
    ASSERT_TRUE(free) << p.string() << ": " << free.error().text;
    EXPECT_GT(*free, 0u);
    EXPECT_LE(*free, total.QuadPart);
    // The free figure moves while others write; a tenth of the disk is room enough.
    const auto diff = *free > avail.QuadPart ? *free - avail.QuadPart : avail.QuadPart - *free;
    EXPECT_LT(diff, total.QuadPart / 10) << p.string();
  }
  // A path whose folders do not exist is reported as not found, not answered for the drive.
  EXPECT_EQ(free_bytes(t_.path() / "none" / "x").error().kind, ErrorKind::not_found);
}

TEST_F(WinFiles, CopyMakesANewFileAndNeverOverwrites) {
  write_file(t_.path() / "src.txt", "source bytes");
  ::SetFileAttributesW((t_.path() / "src.txt").c_str(), FILE_ATTRIBUTE_READONLY);
  ASSERT_TRUE(copy_file_new(t_.path() / "src.txt", t_.path() / "copy.txt"));
  EXPECT_EQ(read_file(t_.path() / "copy.txt"), "source bytes");
  // The copy can be removed like any file the app made.
  EXPECT_TRUE(remove_file(t_.path() / "copy.txt"));

  write_file(t_.path() / "taken.txt", "mine");
  auto over = copy_file_new(t_.path() / "src.txt", t_.path() / "taken.txt");
  ASSERT_FALSE(over);
  // Copying over an existing file fails with already_exists and leaves the file's bytes as they
  // were.
  EXPECT_EQ(over.error().kind, ErrorKind::already_exists);
  EXPECT_EQ(read_file(t_.path() / "taken.txt"), "mine");

  ASSERT_TRUE(create_dirs(t_.path() / "dir"));
  auto folder = copy_file_new(t_.path() / "dir", t_.path() / "dir-copy");
  ASSERT_FALSE(folder);
  // A folder as the source is refused as is_a_directory, and no destination is created for it.
  EXPECT_EQ(folder.error().kind, ErrorKind::is_a_directory);
  EXPECT_EQ(metadata(t_.path() / "dir-copy").error().kind, ErrorKind::not_found);
  ::SetFileAttributesW((t_.path() / "src.txt").c_str(), FILE_ATTRIBUTE_NORMAL);
}

// The file commands with a root on a real drive, given paths in the forms the UI sends.
class WinFsCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = t_.path() / "Velmora";
    fs::create_directories(root_);
    // The root provider always succeeds with the same folder, so each command resolves its path
    // against root_.
    sandbox::register_fs_commands(table_, [this]() -> Result<fs::path> { return root_; });
  }
  std::string run(std::string_view name, const json& args) { return outcome(testing::call(table_, name, args)); }

  TempDir t_;
  fs::path root_;
  CommandTable table_;
};

TEST_F(WinFsCommands, DrivePathsInEitherSeparatorAndCaseNameTheSameFile) {
  std::string upper = (root_ / "models" / "x.gguf").string();  // C:\...\Velmora\models\x.gguf
  // The same absolute file is named in lower case with forward slashes for the write. It is then
  // named in its original form and as a relative backslash path for the reads.
  std::string lower_slash = platform::unicode_lower(upper);
  std::replace(lower_slash.begin(), lower_slash.end(), '\\', '/');
  EXPECT_EQ(run("fs_write_text", {{"path", lower_slash}, {"text", "model"}}), "null");
  EXPECT_EQ(run("fs_read_text", {{"path", upper}}), "\"model\"");
  EXPECT_EQ(run("fs_read_text", {{"path", "models\\x.gguf"}}), "\"model\"");
  EXPECT_EQ(read_file(root_ / "models" / "x.gguf"), "model");
  // Another drive, or the root's folder by a drive-relative text, is outside.
  const std::string other = (upper[0] == 'C' ? "D" : "C") + upper.substr(1);
  EXPECT_EQ(run("fs_read_text", {{"path", other}}), "eaccess: path outside the app data");
  EXPECT_EQ(run("fs_read_text", {{"path", "C:models"}}), "eaccess: path outside the app data");
}

TEST_F(WinFsCommands, PathsPastMaxPathWorkThroughEveryCommand) {
  std::string rel;
  while (rel.size() < 300) rel += std::string(50, 'n') + "/";
  const std::string file = rel + "f.txt";
  EXPECT_EQ(run("fs_mkdirp", {{"path", rel}}), "null");
  EXPECT_EQ(run("fs_write_text", {{"path", file}, {"text", "far"}}), "null");
  EXPECT_EQ(run("fs_append", {{"path", file}, {"dataBase64", "IGF3YXk="}}), "null");
  // The appended bytes follow "far", giving eight bytes in all, as fs_stat then reports.
  EXPECT_EQ(run("fs_read_text", {{"path", file}}), "\"far away\"");
  EXPECT_EQ(run("fs_stat", {{"path", file}}), "{\"size\":8}");
  // fs_read_range returns the four bytes from offset 4 encoded as base64.
  EXPECT_EQ(run("fs_read_range", {{"path", file}, {"offset", 4}, {"length", 4}}), "\"YXdheQ==\"");
  EXPECT_EQ(run("fs_rename", {{"from", file}, {"to", rel + "g.txt"}}), "null");
  EXPECT_EQ(run("fs_list", {{"path", rel}}), "[\"g.txt\"]");
  EXPECT_EQ(run("fs_truncate", {{"path", rel + "g.txt"}, {"size", 3}}), "null");
  EXPECT_EQ(run("fs_read_text", {{"path", rel + "g.txt"}}), "\"far\"");
  // Removing the first 50-character folder takes the whole chain, so the root lists as empty
  // afterwards.
  EXPECT_EQ(run("fs_remove_dir", {{"path", rel.substr(0, 50)}}), "null");
  EXPECT_EQ(run("fs_list", {{"path", "."}}), "[]");
}

TEST_F(WinFsCommands, WriteTextOverAFileHeldWithoutDeleteSharingFailsAndLeavesNoTemporary) {
  write_file(root_ / "held.json", "old");
  // The handle shares reading and writing but not deletion, which the replacing write needs.
  HANDLE h = ::CreateFileW((root_ / "held.json").c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  const std::string out = run("fs_write_text", {{"path", "held.json"}, {"text", "new"}});
  ::CloseHandle(h);
  EXPECT_TRUE(out.starts_with("eaccess: ")) << out;
  EXPECT_EQ(read_file(root_ / "held.json"), "old");
  // The listing holds only the original file, so whatever the failed write prepared was removed.
  EXPECT_EQ(run("fs_list", {{"path", "."}}), "[\"held.json\"]");
}

// Whether this system renames with POSIX semantics (Windows 10 1709 and later;
// Wine 8 does not), asked of the system itself with a reader holding the target.
bool system_has_posix_rename(const fs::path& dir) {
  write_file(dir / "probe-a", "a");
  write_file(dir / "probe-b", "b");
  // The reader shares all access, so the rename below meets an open target that permits deletion.
  // The rename succeeds only where the system can replace an open file.
  HANDLE reader = ::CreateFileW((dir / "probe-b").c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, 0, nullptr);
  HANDLE src = ::CreateFileW((dir / "probe-a").c_str(), DELETE | SYNCHRONIZE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                             nullptr, OPEN_EXISTING, 0, nullptr);
  const std::wstring target = (dir / "probe-b").native();
  std::vector<std::uint8_t> buf(sizeof(FILE_RENAME_INFO) + target.size() * sizeof(wchar_t));
  auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buf.data());
  // The flags are copied over the start of the buffer, where FILE_RENAME_INFO's first field lies.
  const DWORD flags = 0x1 | 0x2;  // replace if exists, POSIX semantics
  std::memcpy(buf.data(), &flags, sizeof flags);
  info->FileNameLength = static_cast<DWORD>(target.size() * sizeof(wchar_t));
  std::memcpy(info->FileName, target.data(), info->FileNameLength);
  // The result is the system's answer. Both handles are closed and both probes removed whatever
  // happened, so the folder is left as it was.
  const bool ok = ::SetFileInformationByHandle(src, static_cast<FILE_INFO_BY_HANDLE_CLASS>(22), info, static_cast<DWORD>(buf.size()));
  ::CloseHandle(src);
  ::CloseHandle(reader);
  fs::remove(dir / "probe-a");
  fs::remove(dir / "probe-b");
  return ok;
}

// Readers through the commands share delete access, as every open of the host
// does: they see the old or the new text whole, and where the system can replace
// a file that is open, they never hold up a write. Where it cannot (the classic
// rename, as under Wine 8), a write that meets a reader fails as a refusal, and
// leaves no temporary file behind.
TEST_F(WinFsCommands, ReadersThroughTheCommandsSeeTheOldOrTheNewTextNeverAMix) {
  const bool posix = system_has_posix_rename(t_.path());
  // The two texts differ in length and letter, so any read of a mix matches neither encoded form
  // and counts as torn.
  const std::string a(100'000, 'a');
  const std::string b(70'000, 'b');
  ASSERT_EQ(run("fs_write_text", {{"path", "s.txt"}, {"text", a}}), "null");
  const std::string seen_a = platform::dump_json(json(a));
  const std::string seen_b = platform::dump_json(json(b));
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0}, reads{0};
  std::thread reader([&] {
    while (!stop) {
      const std::string seen = run("fs_read_text", {{"path", "s.txt"}});
      if (seen != seen_a && seen != seen_b) ++torn;
      ++reads;
    }
  });
  int failed = 0;
  std::string other_failure;
  for (int i = 0; i < 100; ++i) {
    // Writes alternate, starting with b at i = 0, while the reader thread reads the same file
    // until stop is set.
    const std::string out = run("fs_write_text", {{"path", "s.txt"}, {"text", i % 2 ? a : b}});
    if (out == "null") continue;
    ++failed;
    if (!out.starts_with("eaccess: ")) other_failure = out;
  }
  stop = true;
  reader.join();
  // Only with POSIX renames must every write succeed. Elsewhere some may fail, but only as eaccess
  // and never all 100.
  if (posix) {
    EXPECT_EQ(failed, 0);
  }
  EXPECT_EQ(other_failure, "");
  EXPECT_LT(failed, 100);
  EXPECT_EQ(torn.load(), 0);
  EXPECT_GT(reads.load(), 0);
  // Whatever the failures, only s.txt remains in the root, so no temporary file is left.
  EXPECT_EQ(run("fs_list", {{"path", "."}}), "[\"s.txt\"]");
}

// sys_free_bytes on Windows: the nearest existing folder's drive, as the system counts it.
TEST(WinSysFreeBytes, AnswersForTheNearestExistingFolder) {
  TempDir t;
  const fs::path root = t.path() / "Velmora";
  write_file(root / "imports" / "a.txt", "x");
  CommandTable table;
  register_app_commands(table, [&]() -> Result<fs::path> { return root; });
  ULARGE_INTEGER avail{}, total{};
  ASSERT_TRUE(::GetDiskFreeSpaceExW(root.c_str(), &avail, &total, nullptr));
  // A path not yet there, a file, a folder, a missing chain and the root itself are each answered
  // from the nearest existing folder. The answer is the root's drive figure.
  for (const char* path : {"imports/not-yet.bin", "imports/a.txt", "imports", "missing/deeper/x", "."}) {
    auto free = testing::call(table, "sys_free_bytes", {{"path", path}});
    ASSERT_TRUE(free) << path << ": " << outcome(free);
    const double diff = free->get<double>() - static_cast<double>(avail.QuadPart);
    // Others write meanwhile: a margin, as for the Linux figure.
    EXPECT_LT(std::abs(diff), 64.0 * 1024 * 1024) << path;
  }
  const std::string other = std::string(1, root.string()[0] == 'C' ? 'D' : 'C') + ":/x";
  // A path climbing out of the root, one on the other drive letter and a UNC path are each refused
  // as outside the app data.
  for (const std::string& path : {std::string("../outside"), other, std::string("//server/share/x")}) {
    EXPECT_EQ(outcome(testing::call(table, "sys_free_bytes", {{"path", path}})), "eaccess: path outside the app data") << path;
  }
}

}  // namespace
}  // namespace velmora::platform
