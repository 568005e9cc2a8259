// The three primitives each platform's crypto library supplies to the host's
// operations. The operations check every argument first, so a primitive gets
// non-null pointers (a stand-in for an empty part), non-negative lengths, a known
// algorithm, a 32-byte key and a whole number of 16-byte blocks.
// Each returns true on success, never throws and may run on any thread.
#pragma once

#include <cstddef>

namespace velmora::store::backend {

// HMAC over `input` then `input2` with the hash named by `algorithm`
// (VELMORA_CRYPTO_SHA1/256/512); writes exactly the digest size to `output`.
bool hmac(int algorithm, const unsigned char* key, std::size_t key_length, const unsigned char* input,
          std::size_t input_length, const unsigned char* input2, std::size_t input2_length,
          unsigned char* output) noexcept;

// PBKDF2 with HMAC over the hash named by `algorithm`; iterations and key_length > 0.
bool pbkdf2(int algorithm, const unsigned char* password, std::size_t password_length, const unsigned char* salt,
            std::size_t salt_length, unsigned iterations, std::size_t key_length, unsigned char* output) noexcept;

// AES-256-CBC without padding; `length` is a non-zero multiple of 16. `iv` is
// not changed; `output` may be `input`.
bool aes_256_cbc(bool encrypt, const unsigned char* key, const unsigned char* iv, const unsigned char* input,
                 std::size_t length, unsigned char* output) noexcept;

}  // namespace velmora::store::backend
