/* The provider definition compiled with SQLCipher, seen from outside it: its
 * entries with SQLCipher's own signatures, so tests can call exactly what
 * SQLCipher calls. */
#ifndef VELMORA_STORE_SQLCIPHER_PROVIDER_H
#define VELMORA_STORE_SQLCIPHER_PROVIDER_H

#ifdef __cplusplus
extern "C" {
#endif

/* Mirrors the provider's entries with SQLCipher's own signatures, so tests can call the same
   functions and compare the same pointers. */
typedef struct velmora_provider_entries {
  /* Nonzero when setup installs an init hook. */
  int has_activate;
  int has_deactivate;
  const char* (*get_provider_name)(void* ctx);
  int (*add_random)(void* ctx, const void* buffer, int length);
  int (*random)(void* ctx, void* buffer, int length);
  int (*hmac)(void* ctx, int algorithm, const unsigned char* key, int key_length, const unsigned char* input,
              int input_length, const unsigned char* input2, int input2_length, unsigned char* output);
  int (*kdf)(void* ctx, int algorithm, const unsigned char* password, int password_length,
             const unsigned char* salt, int salt_length, int iterations, int key_length, unsigned char* output);
  int (*cipher)(void* ctx, int mode, const unsigned char* key, int key_length, const unsigned char* iv,
                const unsigned char* input, int input_length, unsigned char* output);
  const char* (*get_cipher)(void* ctx);
  int (*get_key_sz)(void* ctx);
  int (*get_iv_sz)(void* ctx);
  int (*get_block_sz)(void* ctx);
  int (*get_hmac_sz)(void* ctx, int algorithm);
  int (*ctx_init)(void** ctx);
  int (*ctx_free)(void** ctx);
  int (*fips_status)(void* ctx);
  const char* (*get_provider_version)(void* ctx);
} velmora_provider_entries;

/* Fills `out` by running the same setup routine SQLCipher runs, so the function pointers are the
   ones SQLCipher receives. */
void velmora_sqlcipher_provider_entries(velmora_provider_entries* out);

#ifdef __cplusplus
}
#endif

#endif
