/* The crypto table: the four operations the host hands to the SQLCipher side.
 * Shared by the C provider (compiled with SQLCipher) and the C++ host, so it is
 * plain C. The layout is fixed: a size field and four function pointers, 40 bytes. */
#ifndef VELMORA_STORE_CRYPTO_TABLE_H
#define VELMORA_STORE_CRYPTO_TABLE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Algorithm numbers of hmac and kdf, SQLCipher's own numbering. */
#define VELMORA_CRYPTO_SHA1 0
#define VELMORA_CRYPTO_SHA256 1
#define VELMORA_CRYPTO_SHA512 2

/* cipher modes */
#define VELMORA_CRYPTO_DECRYPT 0
#define VELMORA_CRYPTO_ENCRYPT 1

#define VELMORA_CRYPTO_TABLE_SIZE 40

/* Every operation returns 0 on success and 1 on any failure. */
typedef struct velmora_crypto_table {
  uint64_t size; /* VELMORA_CRYPTO_TABLE_SIZE */
  int (*random)(void* buffer, int length);
  int (*hmac)(int algorithm, const unsigned char* key, int key_length, const unsigned char* input, int input_length,
              const unsigned char* input2, int input2_length, unsigned char* output);
  int (*kdf)(int algorithm, const unsigned char* password, int password_length, const unsigned char* salt,
             int salt_length, int iterations, int key_length, unsigned char* output);
  int (*cipher)(int mode, const unsigned char* key, int key_length, const unsigned char* iv,
                const unsigned char* input, int input_length, unsigned char* output);
} velmora_crypto_table;

/* The SQLCipher side: the table size it was built against (40), and the one
 * registration. register_crypto_table keeps `table` and returns 0 when it is not
 * null, its size is 40 and all four operations are present; otherwise it keeps
 * nothing and returns 1. */
uint64_t crypto_table_size(void);
int register_crypto_table(const velmora_crypto_table* table);

#ifdef __cplusplus
}
#endif

#endif
