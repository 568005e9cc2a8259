#include "sandbox/fs_commands.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "bus/os_error_map.h"
#include "platform/files.h"
#include "platform/system.h"
#include "sandbox/confine_path.h"
#include "sandbox/utf8_text.h"

namespace velmora::sandbox {

namespace fs = std::filesystem;
using platform::ErrorKind;
using platform::File;
using platform::OsError;

namespace {

// "Missing" as the commands mean it. A path that runs through a file is missing
// too: Windows reports that as "path not found", Linux as "not a directory".
bool missing(const OsError& e) { return e.kind == ErrorKind::not_found || e.kind == ErrorKind::not_a_directory; }

CodedError os(const OsError& e) { return from_os_error(e); }

const json kNull = json(nullptr);

// The folder that holds `path`'s entry; the root itself for the root.
fs::path folder_of(const fs::path& root, const fs::path& path) {
  return path == root ? root : path.parent_path();
}

Result<ConfinedPath> confined(const RootProvider& root_of, const Args& a, std::string_view key, fs::path* root_out) {
  auto root = root_of();
  if (!root) return root.error();
  if (root_out != nullptr) *root_out = *root;
  return confine(*root, a.str(key));
}

// The atomic write with its temporary file in `folder`, the folder holding `path`
// (for the root itself, the root: nothing is ever created above it).
Status write_atomic_in(const fs::path& folder, const fs::path& path, std::string_view bytes) {
  const fs::path temp = folder / temp_name_for(platform::path_utf8(path.filename()));

  auto f = File::open(temp, File::Mode::create_new);
  // Nothing was created, so there is nothing to remove (and an existing file of
  // that name is not ours to delete).
  if (!f) return from_os_error(f.error());

  auto fail = [&](const OsError& e) -> Status {
    (void)platform::remove_file(temp);
    return from_os_error(e);
  };
  if (auto r = f->write_all(bytes.data(), bytes.size()); !r) return fail(r.error());
  if (auto r = f->sync(); !r) return fail(r.error());
  if (auto r = f->close(); !r) return fail(r.error());
  if (auto r = platform::rename_replace(temp, path); !r) return fail(r.error());
  // The new name must survive a crash as well as the bytes.
  if (auto r = platform::sync_dir(folder); !r) return from_os_error(r.error());
  return {};
}

Result<json> fs_exists(const RootProvider& root, const Args& a) {
  auto p = confined(root, a, "path", nullptr);
  if (!p) return p.error();
  auto m = platform::metadata(p->path);
  if (m) return json(true);
  if (missing(m.error())) return json(false);
  return os(m.error());
}

Result<json> fs_stat(const RootProvider& root, const Args& a) {
  auto p = confined(root, a, "path", nullptr);
  if (!p) return p.error();
  auto m = platform::metadata(p->path);
  if (!m) {
    if (missing(m.error())) return kNull;
    return os(m.error());
  }
  if (m->type != platform::EntryType::file) return kNull;
  return json{{"size", m->size}};
}

Result<json> fs_list(const RootProvider& root, const Args& a) {
  auto p = confined(root, a, "path", nullptr);
  if (!p) return p.error();
  auto entries = platform::list_dir(p->path);
  if (!entries) {
    if (missing(entries.error())) return json::array();
    return os(entries.error());
  }
  std::vector<std::string> names;
  names.reserve(entries->size());
  for (const std::string& raw : *entries) names.push_back(utf8_lossy(raw));
  // std::string compares as unsigned char: byte order of the UTF-8 text.
  std::sort(names.begin(), names.end());
  return json(std::move(names));
}

Result<json> fs_mkdirp(const RootProvider& root, const Args& a) {
  auto p = confined(root, a, "path", nullptr);
  if (!p) return p.error();
  if (auto r = platform::create_dirs(p->path); !r) return os(r.error());
  return kNull;
}

Result<json> fs_rename(const RootProvider& root, const Args& a) {
  auto from = confined(root, a, "from", nullptr);
  if (!from) return from.error();
  auto to = confined(root, a, "to", nullptr);
  if (!to) return to.error();
  if (from->is_root || to->is_root) return CodedError{code::eaccess, "the app data root cannot be renamed"};
  if (auto r = platform::rename_replace(from->path, to->path); !r) return os(r.error());
  return kNull;
}

Result<json> fs_remove(const RootProvider& root, const Args& a) {
  auto p = confined(root, a, "path", nullptr);
  if (!p) return p.error();
  if (auto r = platform::remove_file(p->path); !r && !missing(r.error())) return os(r.error());
  return kNull;
}

Result<json> fs_remove_dir(const RootProvider& root, const Args& a) {
  auto p = confined(root, a, "path", nullptr);
  if (!p) return p.error();
  if (p->is_root) return CodedError{code::eaccess, "the app data root cannot be removed"};
  // Only "not found" is success here: a file at the path must not pass as removed.
  // A path through a file ("a.txt/x") is missing, as for every other command.
  auto r = platform::remove_tree(p->path);
  if (!r && r.error().kind != ErrorKind::not_found) {
    auto at = platform::metadata(p->path);
    if (!at && at.error().kind == ErrorKind::not_a_directory) return kNull;
    return os(r.error());
  }
  return kNull;
}

Result<json> fs_read_text(const RootProvider& root, const Args& a) {
  auto p = confined(root, a, "path", nullptr);
  if (!p) return p.error();
  auto f = File::open(p->path, File::Mode::read);
  if (!f) {
    if (missing(f.error())) return kNull;
    return os(f.error());
  }
  auto bytes = f->read_all();
  if (!bytes) return os(bytes.error());
  return json(utf8_lossy(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size())));
}

Result<json> fs_write_text(const RootProvider& root_of, const Args& a) {
  fs::path root;
  auto p = confined(root_of, a, "path", &root);
  if (!p) return p.error();
  const fs::path folder = folder_of(root, p->path);
  if (auto r = platform::create_dirs(folder); !r) return os(r.error());
  if (auto r = write_atomic_in(folder, p->path, a.str("text")); !r) return r.error();
  return kNull;
}

Result<json> fs_truncate(const RootProvider& root, const Args& a) {
  auto p = confined(root, a, "path", nullptr);
  if (!p) return p.error();
  const std::uint64_t size = a.u64("size");
  auto f = File::open(p->path, File::Mode::write_existing);
  if (!f) return os(f.error());
  auto current = f->size();
  if (!current) return os(current.error());
  if (size < *current) {
    if (auto r = f->truncate(size); !r) return os(r.error());
  }
  if (auto r = f->close(); !r) return os(r.error());
  return kNull;
}

Result<json> fs_append(const RootProvider& root, const Args& a) {
  // The data is checked before the path, so a bad call touches nothing.
  std::vector<std::uint8_t> scratch;
  auto data = a.bytes("dataBase64", scratch);
  if (!data) return CodedError{code::ebadarg, "invalid args: the data is not valid base64"};
  fs::path root_path;
  auto p = confined(root, a, "path", &root_path);
  if (!p) return p.error();
  if (auto r = platform::create_dirs(folder_of(root_path, p->path)); !r) return os(r.error());
  auto f = File::open(p->path, File::Mode::append_create);
  if (!f) return os(f.error());
  if (auto r = f->write_all(data->data(), data->size()); !r) return os(r.error());
  if (auto r = f->close(); !r) return os(r.error());
  return kNull;
}

Result<json> fs_read_range(const RootProvider& root, const Args& a) {
  const std::uint64_t length = a.u64("length");
  if (length > kMaxReadBytes) {
    return CodedError{code::eio, "a single read is limited to " + std::to_string(kMaxReadBytes) + " bytes"};
  }
  auto p = confined(root, a, "path", nullptr);
  if (!p) return p.error();
  auto f = File::open(p->path, File::Mode::read);
  if (!f) return os(f.error());
  auto bytes = f->read_at(a.u64("offset"), static_cast<std::size_t>(length));
  if (!bytes) return os(bytes.error());
  // Binary: JSON text carries it as base64, a shell that moves bytes as they are does so.
  return json::binary(std::move(*bytes));
}

using Body = Result<json> (*)(const RootProvider&, const Args&);

void add(CommandTable& table, const RootProvider& root, const char* name, std::vector<ArgSpec> args, Body body) {
  Command cmd;
  cmd.name = name;
  cmd.args = std::move(args);
  cmd.runs = Runs::background;
  cmd.handler = [root, body](const Args& a) {
    // The checked paths are used beneath the root: a link swapped in after the
    // check cannot lead the command out.
    std::optional<platform::ConfineTo> confined;
    if (auto r = root()) confined.emplace(*r);
    return body(root, a);
  };
  table.add(std::move(cmd));
}

}  // namespace

std::string temp_name_for(std::string_view file_name) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::uint8_t rnd[6];
  platform::random_bytes(rnd, sizeof rnd);
  std::string out = ".";
  out += file_name.empty() ? std::string_view("file") : file_name;
  out += '.';
  for (std::uint8_t b : rnd) {
    out += kHex[b >> 4];
    out += kHex[b & 0x0F];
  }
  out += ".tmp";
  return out;
}

Status write_file_atomic(const fs::path& path, std::string_view bytes) {
  return write_atomic_in(path.has_parent_path() ? path.parent_path() : fs::path("."), path, bytes);
}

void register_fs_commands(CommandTable& table, RootProvider root) {
  using T = ArgType;
  const std::vector<ArgSpec> path_only{{"path", T::string}};
  add(table, root, "fs_exists", path_only, fs_exists);
  add(table, root, "fs_stat", path_only, fs_stat);
  add(table, root, "fs_list", path_only, fs_list);
  add(table, root, "fs_mkdirp", path_only, fs_mkdirp);
  add(table, root, "fs_rename", {{"from", T::string}, {"to", T::string}}, fs_rename);
  add(table, root, "fs_remove", path_only, fs_remove);
  add(table, root, "fs_remove_dir", path_only, fs_remove_dir);
  add(table, root, "fs_read_text", path_only, fs_read_text);
  add(table, root, "fs_write_text", {{"path", T::string}, {"text", T::string}}, fs_write_text);
  add(table, root, "fs_truncate", {{"path", T::string}, {"size", T::integer}}, fs_truncate);
  add(table, root, "fs_append", {{"path", T::string}, {"dataBase64", T::bytes}}, fs_append);
  add(table, root, "fs_read_range", {{"path", T::string}, {"offset", T::integer}, {"length", T::integer}},
      fs_read_range);
}

}  // namespace velmora::sandbox
