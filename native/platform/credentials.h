// The user's credential store: small secrets kept by the system, outside the app
// data folder, each entry found by a target name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/files.h"

namespace velmora::platform {

// Overwrites `n` bytes at `p` with zeros in a way the compiler keeps.
void wipe(void* p, std::size_t n) noexcept;

// A secret's bytes, wiped when released.
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}
  SecretBytes(SecretBytes&& o) noexcept : bytes_(std::move(o.bytes_)) { o.bytes_.clear(); }
  SecretBytes& operator=(SecretBytes&& o) noexcept {
    if (this != &o) {
      clear();
      bytes_ = std::move(o.bytes_);
      o.bytes_.clear();
    }
    return *this;
  }
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  ~SecretBytes() { clear(); }

  const std::vector<std::uint8_t>& bytes() const { return bytes_; }
  void clear() noexcept {
    wipe(bytes_.data(), bytes_.size());
    bytes_.clear();
  }

 private:
  std::vector<std::uint8_t> bytes_;
};

// Failures carry the system's text; kind permission_denied when the store
// refused access, other for anything else.
class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  // The bytes stored under `target`; nullopt when there is no such entry.
  virtual OsResult<std::optional<SecretBytes>> read(const std::string& target) = 0;
  // Creates the entry `target`, or replaces its bytes.
  virtual OsStatus write(const std::string& target, const std::uint8_t* data, std::size_t size) = 0;
  // Deletes the entry `target`; succeeds when there is none.
  virtual OsStatus remove(const std::string& target) = 0;
};

// The store of the signed-in user, made on first use and kept.
CredentialStore& credential_store();

// Which store holds the secrets, in words for the user.
std::string credential_store_label();

}  // namespace velmora::platform
