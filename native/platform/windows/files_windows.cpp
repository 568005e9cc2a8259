// File-system primitives over Win32 calls. Handles are not inheritable, so engine
// child processes never get one; every path goes in its extended-length form.
#include <windows.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <vector>

#include "platform/files.h"
#include "platform/windows/win_error.h"

// Windows 10 1607 names; older headers hide them behind a version test.
#ifndef FILE_RENAME_FLAG_REPLACE_IF_EXISTS
#define FILE_RENAME_FLAG_REPLACE_IF_EXISTS 0x00000001
#define FILE_RENAME_FLAG_POSIX_SEMANTICS 0x00000002
#endif

namespace velmora::platform {

namespace fs = std::filesystem;
using win::last_error;
using win::long_path;

namespace {

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Kernel handles use only their low 32 bits, even in a 64-bit process, so the
// File's int holds one whole.
int to_int(HANDLE h) { return static_cast<int>(reinterpret_cast<std::intptr_t>(h)); }
HANDLE to_handle(int v) { return reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(v)); }

class Handle {
 public:
  explicit Handle(HANDLE h = INVALID_HANDLE_VALUE) : h_(h) {}
  ~Handle() { reset(); }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  Handle(Handle&& o) noexcept : h_(o.release()) {}
  Handle& operator=(Handle&& o) noexcept {
    if (this != &o) {
      reset();
      h_ = o.release();
    }
    return *this;
  }
  bool ok() const { return h_ != INVALID_HANDLE_VALUE && h_ != nullptr; }
  HANDLE get() const { return h_; }
  HANDLE release() {
    HANDLE h = h_;
    h_ = INVALID_HANDLE_VALUE;
    return h;
  }
  void reset() {
    if (ok()) ::CloseHandle(h_);
    h_ = INVALID_HANDLE_VALUE;
  }

 private:
  HANDLE h_;
};

// The path an open handle really names, without the extended-length prefix.
// `opened` is the path it was opened by: its drive stands in when the system
// cannot give the full name (Wine answers ERROR_MORE_DATA past MAX_PATH, whatever
// the buffer), then the name on the volume is used, if the volume is that drive's.
std::optional<std::wstring> final_path(HANDLE h, const fs::path& opened) {
  std::wstring buf(512, L'\0');
  for (int tries = 0; tries < 3; ++tries) {
    DWORD n = ::GetFinalPathNameByHandleW(h, buf.data(), static_cast<DWORD>(buf.size()), FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n == 0) break;
    if (n < buf.size()) {
      buf.resize(n);
      return win::strip_long_prefix(std::move(buf));
    }
    buf.resize(n + 1);
  }
  const std::wstring full = win::strip_long_prefix(long_path(opened));
  if (full.size() < 2 || full[1] != L':') return std::nullopt;
  const std::wstring drive = full.substr(0, 2);
  DWORD handle_serial = 0, drive_serial = 0;
  if (!::GetVolumeInformationByHandleW(h, nullptr, 0, &handle_serial, nullptr, nullptr, nullptr, 0) ||
      !::GetVolumeInformationW((drive + L"\\").c_str(), nullptr, 0, &drive_serial, nullptr, nullptr, nullptr, 0) ||
      handle_serial != drive_serial) {
    return std::nullopt;
  }
  std::vector<std::uint8_t> info_buf(sizeof(FILE_NAME_INFO) + 65536);
  auto* info = reinterpret_cast<FILE_NAME_INFO*>(info_buf.data());
  if (!::GetFileInformationByHandleEx(h, FileNameInfo, info, static_cast<DWORD>(info_buf.size()))) return std::nullopt;
  return drive + std::wstring(info->FileName, info->FileNameLength / sizeof(wchar_t));
}

std::wstring lower(std::wstring s) {
  if (!s.empty()) ::CharLowerBuffW(s.data(), static_cast<DWORD>(s.size()));
  return s;
}

// The confinement of this thread: its root as paths name it and as it resolves.
struct Confinement {
  bool on = false;
  std::wstring root;      // lower case, "\" separated, no trailing "\"
  std::wstring resolved;  // the same, links followed
};
thread_local Confinement t_confinement;

std::wstring normal_key(const fs::path& p) {
  std::wstring s = win::strip_long_prefix(long_path(p));
  std::replace(s.begin(), s.end(), L'/', L'\\');
  while (s.size() > 3 && s.back() == L'\\') s.pop_back();
  return lower(std::move(s));
}

bool within(const std::wstring& path, const std::wstring& root) {
  if (path == root) return true;
  if (path.size() <= root.size() || path.compare(0, root.size(), root) != 0) return false;
  return root.back() == L'\\' || path[root.size()] == L'\\';
}

bool confined(const fs::path& p) { return t_confinement.on && within(normal_key(p), t_confinement.root); }

// Whether what `h` names really lies beneath the resolved root.
bool handle_inside(HANDLE h, const fs::path& opened) {
  auto real = final_path(h, opened);
  return real && within(lower(*real), t_confinement.resolved);
}

OsError escaped() {
  // A link that leads out fails the call as a plain I/O error, never as "missing".
  return win::os_error(ERROR_NOT_SAME_DEVICE);
}

Handle open_raw(const fs::path& p, DWORD access, DWORD share, DWORD disposition, DWORD flags) {
  return Handle(::CreateFileW(long_path(p).c_str(), access, share, nullptr, disposition, flags, nullptr));
}

// Holds the folder that contains `p` open while a call works on `p` by name: an
// open folder cannot be renamed or replaced, so the check below stays true.
// Outside a confinement it holds nothing.
class ParentHold {
 public:
  explicit ParentHold(const fs::path& p) {
    if (!confined(p)) return;
    fs::path parent = p.parent_path();
    if (parent.empty() || normal_key(p) == t_confinement.root) parent = p;
    h_ = open_raw(parent, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
    if (!h_.ok()) {
      error_ = last_error();
      failed_ = true;
      return;
    }
    if (!handle_inside(h_.get(), parent)) {
      error_ = escaped();
      failed_ = true;
    }
  }
  bool failed() const { return failed_; }
  const OsError& error() const { return error_; }

 private:
  Handle h_;
  bool failed_ = false;
  OsError error_;
};

// Opens `p`. Beneath a confinement root the handle must name something beneath it
// once every link on the way is followed; a link as the last name is never
// followed into creating a file (it must exist where it points, inside the root).
OsResult<Handle> open_checked(const fs::path& p, DWORD access, DWORD share, DWORD disposition, DWORD flags) {
  if (!confined(p)) {
    Handle h = open_raw(p, access, share, disposition, flags);
    if (!h.ok()) return last_error();
    return h;
  }
  ParentHold parent(p);
  if (parent.failed()) return parent.error();
  Handle h = open_raw(p, access, share, disposition, flags | FILE_FLAG_OPEN_REPARSE_POINT);
  if (!h.ok()) return last_error();
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(h.get(), &info)) return last_error();
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    h.reset();
    h = open_raw(p, access, share, OPEN_EXISTING, flags);
    if (!h.ok()) return last_error();
  }
  if (!handle_inside(h.get(), p)) return escaped();
  return h;
}

// The rename with POSIX semantics (Windows 10 1709 and later): it replaces a file
// that readers hold open with delete sharing, as every open here does, where the
// classic rename fails with "access denied" for as long as any reader is there.
// ERROR_INVALID_PARAMETER when the system (or Wine 8) does not know it.
DWORD posix_rename(const fs::path& from, const fs::path& to) {
  Handle src = open_raw(from, DELETE | SYNCHRONIZE, kShareAll, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS);
  if (!src.ok()) return ::GetLastError();
  const std::wstring target = long_path(to);
  // FILE_RENAME_INFO with its Flags member, which older headers lack.
  struct RenameInfo {
    DWORD flags;
    HANDLE root;
    DWORD length;
    WCHAR name[1];
  };
  std::vector<std::uint8_t> buf(sizeof(RenameInfo) + target.size() * sizeof(wchar_t));
  auto* info = reinterpret_cast<RenameInfo*>(buf.data());
  info->flags = FILE_RENAME_FLAG_REPLACE_IF_EXISTS | FILE_RENAME_FLAG_POSIX_SEMANTICS;
  info->root = nullptr;
  info->length = static_cast<DWORD>(target.size() * sizeof(wchar_t));
  std::copy(target.begin(), target.end(), info->name);
  constexpr auto kFileRenameInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);
  if (!::SetFileInformationByHandle(src.get(), kFileRenameInfoEx, info, static_cast<DWORD>(buf.size()))) return ::GetLastError();
  // The data were flushed by the caller; the rename itself is in the file system's journal.
  return ERROR_SUCCESS;
}

bool is_folder(const fs::path& p) {
  const DWORD attrs = ::GetFileAttributesW(long_path(p).c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// Windows refuses a folder where a file is meant with a bare "access denied"; the
// callers tell that apart from a real refusal, as on Linux, where it is EISDIR.
OsError folder_error() {
  OsError e = win::os_error(ERROR_ACCESS_DENIED);
  e.kind = ErrorKind::is_a_directory;
  e.text = "Is a directory";
  return e;
}

Metadata from_info(DWORD attrs, std::uint64_t size) {
  Metadata m;
  if ((attrs & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    m.type = EntryType::directory;
  } else if ((attrs & FILE_ATTRIBUTE_DEVICE) != 0) {
    m.type = EntryType::other;
  } else {
    m.type = EntryType::file;
    m.size = size;
  }
  return m;
}

OsResult<Metadata> handle_metadata(HANDLE h) {
  FILE_STANDARD_INFO st{};
  FILE_BASIC_INFO basic{};
  if (!::GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic)) return last_error();
  if (!::GetFileInformationByHandleEx(h, FileStandardInfo, &st, sizeof st)) return last_error();
  if (::GetFileType(h) != FILE_TYPE_DISK) return Metadata{};
  return from_info(basic.FileAttributes, static_cast<std::uint64_t>(st.EndOfFile.QuadPart));
}

// Deletes everything in the folder `dir` (an extended path), never following a
// link or junction: those are removed as entries.
OsStatus clear_dir(const std::wstring& dir) {
  WIN32_FIND_DATAW fd{};
  HANDLE find = ::FindFirstFileExW((dir + L"\\*").c_str(), FindExInfoBasic, &fd, FindExSearchNameMatch, nullptr, 0);
  if (find == INVALID_HANDLE_VALUE) {
    const DWORD err = ::GetLastError();
    if (err == ERROR_FILE_NOT_FOUND) return Done{};
    return win::os_error(err);
  }
  OsStatus status = Done{};
  do {
    const std::wstring name = fd.cFileName;
    if (name == L"." || name == L"..") continue;
    const std::wstring child = dir + L"\\" + name;
    const bool is_dir = (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    const bool is_link = (fd.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    if ((fd.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0) {
      ::SetFileAttributesW(child.c_str(), fd.dwFileAttributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY));
    }
    if (is_dir && !is_link) {
      status = clear_dir(child);
      if (!status) break;
    }
    const BOOL ok = is_dir ? ::RemoveDirectoryW(child.c_str()) : ::DeleteFileW(child.c_str());
    if (!ok) {
      const DWORD err = ::GetLastError();
      if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) continue;  // gone meanwhile
      status = win::os_error(err);
      break;
    }
  } while (::FindNextFileW(find, &fd));
  if (status && ::GetLastError() != ERROR_NO_MORE_FILES) status = last_error();
  ::FindClose(find);
  return status;
}

}  // namespace

namespace win {

OsResult<std::shared_ptr<void>> hold_parent(const fs::path& p) {
  auto hold = std::make_shared<ParentHold>(p);
  if (hold->failed()) return hold->error();
  return std::shared_ptr<void>(std::move(hold));
}

}  // namespace win

ConfineTo::ConfineTo(const fs::path& root) : saved_fd_(t_confinement.on ? 1 : -1) {
  saved_root_ = win::narrow(t_confinement.root);
  saved_resolved_ = win::narrow(t_confinement.resolved);
  Handle h = open_raw(root, FILE_READ_ATTRIBUTES, kShareAll, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
  auto real = h.ok() ? final_path(h.get(), root) : std::nullopt;
  // A root that cannot be opened confines nothing: the calls then fail as they would.
  if (!real) {
    t_confinement = Confinement{};
    return;
  }
  fd_ = 1;
  std::wstring resolved = lower(*real);
  while (resolved.size() > 3 && resolved.back() == L'\\') resolved.pop_back();
  t_confinement = Confinement{true, normal_key(root), resolved};
}

ConfineTo::~ConfineTo() {
  t_confinement = Confinement{saved_fd_ >= 0, win::widen(saved_root_), win::widen(saved_resolved_)};
}

OsResult<Metadata> metadata(const fs::path& p) {
  auto h = open_checked(p, FILE_READ_ATTRIBUTES, kShareAll, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
  if (!h) return h.error();
  return handle_metadata(h->get());
}

OsResult<Metadata> link_metadata(const fs::path& p) {
  ParentHold parent(p);
  if (parent.failed()) return parent.error();
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!::GetFileAttributesExW(long_path(p).c_str(), GetFileExInfoStandard, &data)) return last_error();
  if ((data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return Metadata{};
  const std::uint64_t size = (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
  return from_info(data.dwFileAttributes, size);
}

OsResult<std::vector<std::string>> list_dir(const fs::path& p) {
  auto dir = open_checked(p, FILE_LIST_DIRECTORY, kShareAll, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
  if (!dir) return dir.error();
  auto m = handle_metadata(dir->get());
  if (!m) return m.error();
  if (m->type != EntryType::directory) return win::os_error(ERROR_DIRECTORY);
  WIN32_FIND_DATAW fd{};
  HANDLE find = ::FindFirstFileExW((long_path(p) + L"\\*").c_str(), FindExInfoBasic, &fd, FindExSearchNameMatch, nullptr, 0);
  std::vector<std::string> names;
  if (find == INVALID_HANDLE_VALUE) {
    if (::GetLastError() == ERROR_FILE_NOT_FOUND) return names;
    return last_error();
  }
  do {
    const std::wstring_view name = fd.cFileName;
    if (name == L"." || name == L"..") continue;
    names.push_back(win::narrow(name));
  } while (::FindNextFileW(find, &fd));
  const DWORD err = ::GetLastError();
  ::FindClose(find);
  if (err != ERROR_NO_MORE_FILES) return win::os_error(err);
  return names;
}

OsStatus create_dirs(const fs::path& p) {
  if (p.empty()) return Done{};
  if (auto m = metadata(p)) {
    if (m->type == EntryType::directory) return Done{};
    return win::os_error(ERROR_ALREADY_EXISTS);
  }
  fs::path parent = p.parent_path();
  if (!parent.empty() && parent != p) {
    OsStatus up = create_dirs(parent);
    if (!up) return up;
  }
  ParentHold hold(p);
  if (hold.failed()) return hold.error();
  if (!::CreateDirectoryW(long_path(p).c_str(), nullptr)) {
    const DWORD err = ::GetLastError();
    // Lost a race with another creator: fine if a folder is there now.
    auto m = metadata(p);
    if (err == ERROR_ALREADY_EXISTS && m && m->type == EntryType::directory) return Done{};
    return win::os_error(err);
  }
  return Done{};
}

OsStatus make_private_dir(const fs::path& p) {
  // The per-user local app data folder already carries the user's own access list.
  auto m = metadata(p);
  if (!m) return m.error();
  if (m->type != EntryType::directory) return win::os_error(ERROR_DIRECTORY);
  return Done{};
}

OsStatus rename_replace(const fs::path& from, const fs::path& to) {
  ParentHold a(from), b(to);
  if (a.failed()) return a.error();
  if (b.failed()) return b.error();
  const DWORD posix = posix_rename(from, to);
  if (posix == ERROR_SUCCESS) return Done{};
  if (posix != ERROR_INVALID_PARAMETER && posix != ERROR_NOT_SUPPORTED && posix != ERROR_INVALID_FUNCTION) {
    if (posix == ERROR_ACCESS_DENIED && is_folder(to) && !is_folder(from)) return folder_error();
    return win::os_error(posix);
  }
  if (!::MoveFileExW(long_path(from).c_str(), long_path(to).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    const DWORD err = ::GetLastError();
    if (err == ERROR_ACCESS_DENIED && is_folder(to) && !is_folder(from)) return folder_error();
    return win::os_error(err);
  }
  return Done{};
}

OsStatus remove_file(const fs::path& p) {
  ParentHold hold(p);
  if (hold.failed()) return hold.error();
  if (!::DeleteFileW(long_path(p).c_str())) {
    const DWORD err = ::GetLastError();
    if (err == ERROR_ACCESS_DENIED && is_folder(p)) return folder_error();
    return win::os_error(err);
  }
  return Done{};
}

OsStatus remove_tree(const fs::path& p) {
  ParentHold hold(p);
  if (hold.failed()) return hold.error();
  const std::wstring w = long_path(p);
  const DWORD attrs = ::GetFileAttributesW(w.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) return last_error();
  if ((attrs & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    // A link or junction to a folder: the link goes, its target stays.
    const BOOL ok = (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0 ? ::RemoveDirectoryW(w.c_str()) : ::DeleteFileW(w.c_str());
    if (!ok) return last_error();
    return Done{};
  }
  if ((attrs & FILE_ATTRIBUTE_DIRECTORY) == 0) return win::os_error(ERROR_DIRECTORY);
  if (OsStatus cleared = clear_dir(w); !cleared) return cleared;
  if (!::RemoveDirectoryW(w.c_str())) return last_error();
  return Done{};
}

OsStatus sync_dir(const fs::path& p) {
  // NTFS journals a rename with the file system's metadata; a folder has no
  // buffers of its own to flush. Its existence is still checked.
  auto m = metadata(p);
  if (!m) return m.error();
  return Done{};
}

OsResult<fs::path> resolve_existing(const fs::path& p) {
  Handle h = open_raw(p, FILE_READ_ATTRIBUTES, kShareAll, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
  if (!h.ok()) return last_error();
  auto real = final_path(h.get(), p);
  if (!real) return last_error();
  return fs::path(*real);
}

OsResult<std::uint64_t> free_bytes(const fs::path& p) {
  // The call wants a folder; a file's own folder stands in for it.
  std::wstring w = long_path(p);
  const DWORD attrs = ::GetFileAttributesW(w.c_str());
  if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) == 0) w = long_path(p.parent_path());
  if (!w.empty() && w.back() != L'\\') w += L'\\';
  ULARGE_INTEGER avail{};
  if (!::GetDiskFreeSpaceExW(w.c_str(), &avail, nullptr, nullptr)) return last_error();
  return static_cast<std::uint64_t>(avail.QuadPart);
}

// ---- File ----

OsResult<File> File::open(const fs::path& p, Mode mode) {
  DWORD access = 0, disposition = 0;
  switch (mode) {
    case Mode::read: access = GENERIC_READ, disposition = OPEN_EXISTING; break;
    case Mode::write_existing: access = GENERIC_WRITE | FILE_READ_ATTRIBUTES, disposition = OPEN_EXISTING; break;
    // Append-only access: every write lands at the end, whoever else writes.
    case Mode::append_create: access = FILE_APPEND_DATA | SYNCHRONIZE | FILE_READ_ATTRIBUTES, disposition = OPEN_ALWAYS; break;
    case Mode::create_new: access = GENERIC_WRITE | FILE_READ_ATTRIBUTES, disposition = CREATE_NEW; break;
  }
  auto h = open_checked(p, access, kShareAll, disposition, FILE_ATTRIBUTE_NORMAL);
  if (!h) {
    if (h.error().raw == ERROR_ACCESS_DENIED && is_folder(p)) return folder_error();
    return h.error();
  }
  auto m = handle_metadata(h->get());
  if (!m) return m.error();
  // Opening a folder as a file is what the Linux side refuses as EISDIR.
  if (m->type == EntryType::directory) return folder_error();
  return File(to_int(h->release()));
}

File::File(File&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }

File& File::operator=(File&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::CloseHandle(to_handle(fd_));
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

File::~File() {
  if (fd_ >= 0) ::CloseHandle(to_handle(fd_));
}

OsResult<std::uint64_t> File::size() const {
  LARGE_INTEGER sz{};
  if (!::GetFileSizeEx(to_handle(fd_), &sz)) return last_error();
  return static_cast<std::uint64_t>(sz.QuadPart);
}

OsResult<std::vector<std::uint8_t>> File::read_at(std::uint64_t offset, std::size_t n) const {
  std::vector<std::uint8_t> buf;
  constexpr std::uint64_t max_off = static_cast<std::uint64_t>(std::numeric_limits<LONGLONG>::max());
  if (n == 0 || offset > max_off) return buf;  // no file reaches that far
  if (n > max_off - offset) n = static_cast<std::size_t>(max_off - offset);
  auto sz = size();
  if (!sz) return sz.error();
  std::uint64_t remaining = *sz > offset ? *sz - offset : 0;
  buf.resize(static_cast<std::size_t>(std::min<std::uint64_t>(n, std::max<std::uint64_t>(remaining, 1))));
  std::size_t done = 0;
  while (done < n) {
    if (done == buf.size()) buf.resize(std::min(n, buf.size() * 2));
    const std::uint64_t at = offset + done;
    OVERLAPPED ov{};
    ov.Offset = static_cast<DWORD>(at);
    ov.OffsetHigh = static_cast<DWORD>(at >> 32);
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(buf.size() - done, 1u << 30));
    DWORD got = 0;
    if (!::ReadFile(to_handle(fd_), buf.data() + done, want, &got, &ov)) {
      if (::GetLastError() == ERROR_HANDLE_EOF) break;
      return last_error();
    }
    if (got == 0) break;
    done += got;
  }
  buf.resize(done);
  return buf;
}

OsResult<std::vector<std::uint8_t>> File::read_all() const {
  std::vector<std::uint8_t> buf;
  auto sz = size();
  if (!sz) return sz.error();
  buf.resize(static_cast<std::size_t>(*sz) + 1);
  std::size_t done = 0;
  for (;;) {
    if (done == buf.size()) buf.resize(buf.size() * 2);
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(buf.size() - done, 1u << 30));
    DWORD got = 0;
    if (!::ReadFile(to_handle(fd_), buf.data() + done, want, &got, nullptr)) {
      if (::GetLastError() == ERROR_HANDLE_EOF) break;
      return last_error();
    }
    if (got == 0) break;
    done += got;
  }
  buf.resize(done);
  return buf;
}

OsStatus File::write_all(const void* data, std::size_t n) {
  const auto* p = static_cast<const std::uint8_t*>(data);
  while (n > 0) {
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(n, 1u << 30));
    DWORD put = 0;
    if (!::WriteFile(to_handle(fd_), p, want, &put, nullptr)) return last_error();
    if (put == 0) return win::os_error(ERROR_WRITE_FAULT);
    p += put;
    n -= put;
  }
  return Done{};
}

OsStatus File::truncate(std::uint64_t new_size) {
  if (new_size > static_cast<std::uint64_t>(std::numeric_limits<LONGLONG>::max())) return win::os_error(ERROR_INVALID_PARAMETER);
  FILE_END_OF_FILE_INFO eof{};
  eof.EndOfFile.QuadPart = static_cast<LONGLONG>(new_size);
  if (!::SetFileInformationByHandle(to_handle(fd_), FileEndOfFileInfo, &eof, sizeof eof)) return last_error();
  return Done{};
}

OsStatus File::sync() {
  if (!::FlushFileBuffers(to_handle(fd_))) return last_error();
  return Done{};
}

OsStatus File::close() {
  if (fd_ < 0) return Done{};
  HANDLE h = to_handle(fd_);
  fd_ = -1;
  if (!::CloseHandle(h)) return last_error();
  return Done{};
}

}  // namespace velmora::platform
