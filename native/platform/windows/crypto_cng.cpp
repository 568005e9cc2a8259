// CNG primitives. Each algorithm provider is opened once and kept for the life of
// the process (opening one per page would cost more than the page); everything
// made from it lives for one call, in an object buffer of ours that is wiped
// after the object is destroyed, since it held key material.
#include <windows.h>
#include <bcrypt.h>

#include <new>

#include "platform/windows/crypto_cng.h"

namespace velmora::platform::cng {

namespace {

// One algorithm handle and the size of the object buffer that each hash or key made from it needs;
// a default Provider, with a null handle, stands for a provider the system refused.
struct Provider {
  BCRYPT_ALG_HANDLE handle = nullptr;  // null when the system refused it
  ULONG object_length = 0;
};

// Opens the algorithm, reads its object length and, when `chaining_mode` is given, sets that mode.
// On any failure it closes the handle and returns the empty Provider, so each later call fails on
// its own instead of the process failing.
Provider open_provider(const wchar_t* algorithm, ULONG flags, const wchar_t* chaining_mode) {
  Provider p;
  BCRYPT_ALG_HANDLE h = nullptr;
  if (!BCRYPT_SUCCESS(::BCryptOpenAlgorithmProvider(&h, algorithm, nullptr, flags))) return {};
  ULONG length = 0;
  ULONG got = 0;
  bool ok = BCRYPT_SUCCESS(::BCryptGetProperty(h, BCRYPT_OBJECT_LENGTH, reinterpret_cast<PUCHAR>(&length),
                                               sizeof length, &got, 0)) &&
            got == sizeof length;
  if (ok && chaining_mode != nullptr) {
    // The property takes the mode name with its terminating null, counted in bytes: a 15-character
    // name gives (15 + 1) * 2 = 32 bytes.
    const ULONG bytes = static_cast<ULONG>((::lstrlenW(chaining_mode) + 1) * sizeof(wchar_t));
    ok = BCRYPT_SUCCESS(::BCryptSetProperty(h, BCRYPT_CHAINING_MODE,
                                            reinterpret_cast<PUCHAR>(const_cast<wchar_t*>(chaining_mode)), bytes, 0));
  }
  if (!ok) {
    ::BCryptCloseAlgorithmProvider(h, 0);
    return {};
  }
  p.handle = h;
  p.object_length = length;
  return p;
}

// HMAC providers serve both the MACs and PBKDF2's pseudo-random function.
const Provider& hmac_provider(Hash hash) {
  // Function-local statics: each provider is opened on its first use, with initialisation the
  // language makes thread-safe. One that was refused stays null and is not opened again.
  static const Provider sha1 = open_provider(BCRYPT_SHA1_ALGORITHM, BCRYPT_ALG_HANDLE_HMAC_FLAG, nullptr);
  static const Provider sha256 = open_provider(BCRYPT_SHA256_ALGORITHM, BCRYPT_ALG_HANDLE_HMAC_FLAG, nullptr);
  static const Provider sha512 = open_provider(BCRYPT_SHA512_ALGORITHM, BCRYPT_ALG_HANDLE_HMAC_FLAG, nullptr);
  switch (hash) {
    case Hash::sha1: return sha1;
    case Hash::sha256: return sha256;
    // sha512 leaves the switch, so the return below serves it and any value outside the enum.
    case Hash::sha512: break;
  }
  return sha512;
}

const Provider& aes_cbc_provider() {
  static const Provider aes = open_provider(BCRYPT_AES_ALGORITHM, 0, BCRYPT_CHAIN_MODE_CBC);
  return aes;
}

// The bytes that hmac asks BCryptFinishHash to write into `output` for each hash.
ULONG digest_size(Hash hash) {
  switch (hash) {
    case Hash::sha1: return 20;
    case Hash::sha256: return 32;
    case Hash::sha512: break;
  }
  return 64;
}

// The object buffer of one hash or key: wiped, then freed.
class ObjectBuffer {
 public:
  // At least one byte is allocated, so an object length of 0 still gives a non-null buffer. With
  // nothrow, a failed allocation shows as null, which the noexcept callers turn into false.
  explicit ObjectBuffer(ULONG n) : data_(new (std::nothrow) UCHAR[n > 0 ? n : 1]), n_(n) {}
  ~ObjectBuffer() {
    if (data_ != nullptr) ::SecureZeroMemory(data_, n_);
    delete[] data_;
  }
  ObjectBuffer(const ObjectBuffer&) = delete;
  ObjectBuffer& operator=(const ObjectBuffer&) = delete;
  PUCHAR data() const { return data_; }
  ULONG size() const { return n_; }

 private:
  PUCHAR data_;
  ULONG n_;
};

// CNG takes non-const PUCHAR and ULONG even for input it only reads.
PUCHAR bytes(const unsigned char* p) { return const_cast<PUCHAR>(p); }
ULONG ulong(std::size_t n) { return static_cast<ULONG>(n); }

}  // namespace

bool hmac(Hash hash, const unsigned char* key, std::size_t key_length, const unsigned char* input,
          std::size_t input_length, const unsigned char* input2, std::size_t input2_length,
          unsigned char* output) noexcept {
  const Provider& p = hmac_provider(hash);
  if (p.handle == nullptr) return false;
  // The buffer is declared before the hash is created, and the hash is destroyed explicitly before
  // returning, so the hash object is gone before the buffer is wiped.
  ObjectBuffer object(p.object_length);
  if (object.data() == nullptr) return false;
  BCRYPT_HASH_HANDLE h = nullptr;
  if (!BCRYPT_SUCCESS(
          ::BCryptCreateHash(p.handle, &h, object.data(), object.size(), bytes(key), ulong(key_length), 0))) {
    return false;
  }
  // An empty input skips its BCryptHashData call. The && chain stops at the first failing step,
  // and the hash is destroyed either way.
  const bool ok = (input_length == 0 || BCRYPT_SUCCESS(::BCryptHashData(h, bytes(input), ulong(input_length), 0))) &&
                  (input2_length == 0 || BCRYPT_SUCCESS(::BCryptHashData(h, bytes(input2), ulong(input2_length), 0))) &&
                  BCRYPT_SUCCESS(::BCryptFinishHash(h, output, digest_size(hash), 0));
  ::BCryptDestroyHash(h);
  return ok;
}

bool pbkdf2(Hash hash, const unsigned char* password, std::size_t password_length, const unsigned char* salt,
            std::size_t salt_length, unsigned iterations, std::size_t key_length, unsigned char* output) noexcept {
  const Provider& p = hmac_provider(hash);
  if (p.handle == nullptr) return false;
  // No object buffer is needed here: the derivation works on the HMAC provider handle itself and
  // writes `key_length` bytes.
  return BCRYPT_SUCCESS(::BCryptDeriveKeyPBKDF2(p.handle, bytes(password), ulong(password_length), bytes(salt),
                                                ulong(salt_length), iterations, output, ulong(key_length), 0));
}

bool aes_256_cbc(bool encrypt, const unsigned char* key, const unsigned char* iv, const unsigned char* input,
                 std::size_t length, unsigned char* output) noexcept {
  const Provider& p = aes_cbc_provider();
  if (p.handle == nullptr) return false;
  ObjectBuffer object(p.object_length);
  if (object.data() == nullptr) return false;
  BCRYPT_KEY_HANDLE k = nullptr;
  // The key length is fixed at 32 bytes, so this is always AES-256.
  if (!BCRYPT_SUCCESS(::BCryptGenerateSymmetricKey(p.handle, &k, object.data(), object.size(), bytes(key), 32, 0))) {
    return false;
  }
  // CNG writes the chaining state back into the IV it is given.
  UCHAR chain[16];
  ::CopyMemory(chain, iv, sizeof chain);
  ULONG written = 0;
  const NTSTATUS status =
      encrypt ? ::BCryptEncrypt(k, bytes(input), ulong(length), nullptr, chain, sizeof chain, output, ulong(length),
                                &written, 0)
              : ::BCryptDecrypt(k, bytes(input), ulong(length), nullptr, chain, sizeof chain, output, ulong(length),
                                &written, 0);
  ::BCryptDestroyKey(k);
  // Without padding, the output is exactly as long as the input. A smaller count still counts as
  // failure.
  return BCRYPT_SUCCESS(status) && written == length;
}

}  // namespace velmora::platform::cng
