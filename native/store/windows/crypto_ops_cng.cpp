// The primitives on Windows: the system's CNG, reached through the platform layer.
#include "platform/windows/crypto_cng.h"
#include "store/crypto_backend.h"
#include "store/crypto_table.h"

namespace velmora::store::backend {

namespace {

// Maps the crypto table's algorithm ids to CNG hashes. Any other id returns false, so hmac and
// pbkdf2 fail without calling CNG.
bool hash_of(int algorithm, platform::cng::Hash& out) {
  switch (algorithm) {
    case VELMORA_CRYPTO_SHA1: out = platform::cng::Hash::sha1; return true;
    case VELMORA_CRYPTO_SHA256: out = platform::cng::Hash::sha256; return true;
    case VELMORA_CRYPTO_SHA512: out = platform::cng::Hash::sha512; return true;
    default: return false;
  }
}

}  // namespace

// Returns false for an unknown algorithm or when the CNG call fails. Both are reported only as a
// bool, since the function is noexcept.
bool hmac(int algorithm, const unsigned char* key, std::size_t key_length, const unsigned char* input,
          std::size_t input_length, const unsigned char* input2, std::size_t input2_length,
          unsigned char* output) noexcept {
  platform::cng::Hash hash{};
  return hash_of(algorithm, hash) &&
         platform::cng::hmac(hash, key, key_length, input, input_length, input2, input2_length, output);
}

bool pbkdf2(int algorithm, const unsigned char* password, std::size_t password_length, const unsigned char* salt,
            std::size_t salt_length, unsigned iterations, std::size_t key_length, unsigned char* output) noexcept {
  platform::cng::Hash hash{};
  return hash_of(algorithm, hash) &&
         platform::cng::pbkdf2(hash, password, password_length, salt, salt_length, iterations, key_length, output);
}

// There is no algorithm choice here: the key and IV lengths are fixed by the cipher, and `length`
// is passed to CNG unchanged.
bool aes_256_cbc(bool encrypt, const unsigned char* key, const unsigned char* iv, const unsigned char* input,
                 std::size_t length, unsigned char* output) noexcept {
  return platform::cng::aes_256_cbc(encrypt, key, iv, input, length, output);
}

}  // namespace velmora::store::backend
