// Hashing, key derivation and AES over the system's CNG (bcrypt.dll), for the
// store's crypto operations on Windows. Arguments are checked by the caller:
// real pointers, a known algorithm, a 32-byte key, whole 16-byte blocks.
// Each returns true on success, never throws and may run on any thread.
#pragma once

#include <cstddef>

namespace velmora::platform::cng {

enum class Hash { sha1, sha256, sha512 };

// HMAC over `input` then `input2`; writes exactly the digest size.
bool hmac(Hash hash, const unsigned char* key, std::size_t key_length, const unsigned char* input,
          std::size_t input_length, const unsigned char* input2, std::size_t input2_length,
          unsigned char* output) noexcept;

bool pbkdf2(Hash hash, const unsigned char* password, std::size_t password_length, const unsigned char* salt,
            std::size_t salt_length, unsigned iterations, std::size_t key_length, unsigned char* output) noexcept;

// AES-256-CBC without padding over a non-zero multiple of 16 bytes; `iv` is not
// changed and `output` may be `input`.
bool aes_256_cbc(bool encrypt, const unsigned char* key, const unsigned char* iv, const unsigned char* input,
                 std::size_t length, unsigned char* output) noexcept;

}  // namespace velmora::platform::cng
