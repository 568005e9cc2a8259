// Helpers shared by the sandbox tests: a private temporary folder per test and a
// way to run a command the way the bus does (decode, then the handler).
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include "bus/bus.h"
#include "bus/command_table.h"
#include "platform/json_text.h"
#include "platform/system.h"

namespace velmora::testing {

// A fresh folder under the system's temporary folder, removed with everything
// in it (links removed, never followed) when the test ends.
class TempDir {
 public:
  TempDir() {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string name = "velmora-test-";
    for (std::uint8_t b : platform::random_bytes(8)) {
      name += kHex[b >> 4];
      name += kHex[b & 0x0F];
    }
    path_ = std::filesystem::temp_directory_path() / name;
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    // Tests may leave folders without permissions behind; give them back first.
    for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      if (it->is_directory(ec) && !it->is_symlink(ec)) {
        std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ec);
      }
    }
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline void write_file(const std::filesystem::path& p, std::string_view bytes) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Runs `name` with `args` as the bus would. Argument rejections (the shell's own
// text) come back as the pseudo code "args".
inline Result<json> call(const CommandTable& table, std::string_view name, const json& args) {
  const Command* cmd = table.find(name);
  if (cmd == nullptr) {
    ADD_FAILURE() << "no command " << name;
    return CodedError{"args", "no such command"};
  }
  json decoded;
  if (auto err = decode_args(*cmd, args, decoded)) return CodedError{"args", *err};
  return cmd->handler(Args(decoded));
}

// The system's words for an error are Linux's texts in the tests; Windows has its
// own (and Wine words some differently again), so there the code alone is compared.
inline std::string as_worded(const std::string& outcome) {
#ifdef _WIN32
  return outcome.substr(0, outcome.find(": "));
#else
  return outcome;
#endif
}

// One text for a command's outcome: the JSON result, or the error's wire form.
// As the page receives it: JSON text the bus writes (bytes as base64), or the error.
inline std::string outcome(const Result<json>& r) {
  return r.ok() ? result_text(r.value()) : r.error().wire();
}

}  // namespace velmora::testing
