// The credential store over the Windows Credential Manager: one generic
// credential per target, kept for this user on this computer. The bytes are
// stored as they are given (the secret commands hand over UTF-16LE text).
#include <windows.h>
#include <wincred.h>

#include "platform/credentials.h"
#include "platform/windows/win_error.h"

namespace velmora::platform {

void wipe(void* p, std::size_t n) noexcept {
  if (p != nullptr && n > 0) ::SecureZeroMemory(p, n);
}

namespace {

constexpr std::size_t kMaxBlobBytes = 5 * 512;

OsError store_error(DWORD err) {
  OsError e = win::os_error(err);
  // Only a refusal counts as denied; "not found" and the rest are plain failures here.
  e.kind = err == ERROR_ACCESS_DENIED ? ErrorKind::permission_denied : ErrorKind::other;
  return e;
}

struct CredFreer {
  PCREDENTIALW cred = nullptr;
  ~CredFreer() {
    if (cred == nullptr) return;
    wipe(cred->CredentialBlob, cred->CredentialBlobSize);
    ::CredFree(cred);
  }
};

class CredentialManagerStore final : public CredentialStore {
 public:
  OsResult<std::optional<SecretBytes>> read(const std::string& target) override {
    CredFreer found;
    if (!::CredReadW(win::widen(target).c_str(), CRED_TYPE_GENERIC, 0, &found.cred)) {
      const DWORD err = ::GetLastError();
      if (err == ERROR_NOT_FOUND) return std::optional<SecretBytes>();
      return store_error(err);
    }
    std::vector<std::uint8_t> bytes;
    if (found.cred->CredentialBlob != nullptr && found.cred->CredentialBlobSize > 0) {
      bytes.assign(found.cred->CredentialBlob, found.cred->CredentialBlob + found.cred->CredentialBlobSize);
    }
    return std::optional<SecretBytes>(SecretBytes(std::move(bytes)));
  }

  OsStatus write(const std::string& target, const std::uint8_t* data, std::size_t size) override {
    // The store's own limit (5 x 512 bytes; older headers still say 512), checked
    // here so that nothing is written at all.
    if (size > kMaxBlobBytes) {
      OsError e = win::os_error(ERROR_INVALID_PARAMETER);
      e.kind = ErrorKind::other;
      e.text = "the secret is larger than the credential store's " + std::to_string(kMaxBlobBytes) + " bytes";
      return e;
    }
    std::wstring wtarget = win::widen(target);
    std::wstring user = L"Velmora";
    CREDENTIALW cred{};
    cred.Type = CRED_TYPE_GENERIC;
    cred.Flags = 0;
    cred.TargetName = wtarget.data();
    cred.UserName = user.data();
    cred.CredentialBlobSize = static_cast<DWORD>(size);
    // The caller owns (and wipes) the bytes; the store copies them.
    cred.CredentialBlob = size > 0 ? const_cast<LPBYTE>(data) : nullptr;
    cred.Persist = CRED_PERSIST_LOCAL_MACHINE;
    if (!::CredWriteW(&cred, 0)) return store_error(::GetLastError());
    return Done{};
  }

  OsStatus remove(const std::string& target) override {
    if (!::CredDeleteW(win::widen(target).c_str(), CRED_TYPE_GENERIC, 0)) {
      const DWORD err = ::GetLastError();
      if (err == ERROR_NOT_FOUND) return Done{};
      return store_error(err);
    }
    return Done{};
  }
};

}  // namespace

CredentialStore& credential_store() {
  static CredentialManagerStore* const store = new CredentialManagerStore();
  return *store;
}

std::string credential_store_label() { return "Windows Credential Manager"; }

}  // namespace velmora::platform
