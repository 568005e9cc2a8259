/* SQLCipher, compiled together with the host's crypto provider definition.
 *
 * SQLCipher keeps its provider record type inside its own source, so the
 * definition lives in the same translation unit. The provider answers the fixed
 * questions itself and forwards the four real operations to the crypto table the
 * host registers at run time; until then every forwarded operation fails, which
 * makes any keyed open fail. */
#include "sqlite3.c"

#include "store/crypto_table.h"
#include "store/sqlcipher_provider.h"

/* Null until register_crypto_table succeeds, and every forwarded operation fails while it stays
   null. It is read and written only through atomic builtins, so other threads see either null or a
   complete table. */
static const velmora_crypto_table* volatile registered_table = NULL;

/* This acquire load pairs with the release store in register_crypto_table, so the table's fields,
   filled in before registration, are visible here. */
static const velmora_crypto_table* table_now(void) {
  return __atomic_load_n(&registered_table, __ATOMIC_ACQUIRE);
}

/* Gives the struct size as this translation unit compiles it, so other units can compare layouts. */
uint64_t crypto_table_size(void) { return (uint64_t)sizeof(velmora_crypto_table); }

/* Returns 1 for a null table, a size field that does not match, or any missing operation, and 0 on
   success. A later successful call replaces the earlier table. Only the pointer is kept, so the
   table must outlive every use. */
int register_crypto_table(const velmora_crypto_table* table) {
  if (table == NULL || table->size != VELMORA_CRYPTO_TABLE_SIZE || table->random == NULL || table->hmac == NULL ||
      table->kdf == NULL || table->cipher == NULL) {
    return 1;
  }
  __atomic_store_n(&registered_table, table, __ATOMIC_RELEASE);
  return 0;
}

static const char* vm_provider_name(void* ctx) {
  (void)ctx;
  return "velmora-host";
}

/* Extra entropy is ignored and success is reported. */
static int vm_add_random(void* ctx, const void* buffer, int length) {
  (void)ctx;
  (void)buffer;
  (void)length;
  return 0;
}

static int vm_random(void* ctx, void* buffer, int length) {
  const velmora_crypto_table* t = table_now();
  (void)ctx;
  /* A negative length or a null buffer fails here, before the host's table is called. */
  if (t == NULL || length < 0 || buffer == NULL) return 1;
  return t->random(buffer, length);
}

static int vm_hmac(void* ctx, int algorithm, const unsigned char* key, int key_length, const unsigned char* input,
                   int input_length, const unsigned char* input2, int input2_length, unsigned char* output) {
  const velmora_crypto_table* t = table_now();
  (void)ctx;
  /* The key pointer is not checked and is passed through as given. */
  if (t == NULL || input == NULL || output == NULL) return 1;
  return t->hmac(algorithm, key, key_length, input, input_length, input2, input2_length, output);
}

static int vm_kdf(void* ctx, int algorithm, const unsigned char* password, int password_length,
                  const unsigned char* salt, int salt_length, int iterations, int key_length, unsigned char* output) {
  const velmora_crypto_table* t = table_now();
  (void)ctx;
  if (t == NULL || output == NULL) return 1;
  return t->kdf(algorithm, password, password_length, salt, salt_length, iterations, key_length, output);
}

static int vm_cipher(void* ctx, int mode, const unsigned char* key, int key_length, const unsigned char* iv,
                     const unsigned char* input, int input_length, unsigned char* output) {
  const velmora_crypto_table* t = table_now();
  (void)ctx;
  if (t == NULL || key == NULL || iv == NULL || input == NULL || output == NULL) return 1;
  return t->cipher(mode, key, key_length, iv, input, input_length, output);
}

static const char* vm_cipher_name(void* ctx) {
  (void)ctx;
  /* These fixed answers (a 32-byte key, a 16-byte IV and a 16-byte block) match AES-256-CBC. */
  return "AES-256-CBC";
}

static int vm_key_size(void* ctx) {
  (void)ctx;
  return 32;
}

static int vm_iv_size(void* ctx) {
  (void)ctx;
  return 16;
}

static int vm_block_size(void* ctx) {
  (void)ctx;
  return 16;
}

/* Digest sizes: SHA-1 is 20 bytes, SHA-256 is 32 and SHA-512 is 64. Any other algorithm gets 0. */
static int vm_hmac_size(void* ctx, int algorithm) {
  (void)ctx;
  switch (algorithm) {
    case VELMORA_CRYPTO_SHA1: return 20;
    case VELMORA_CRYPTO_SHA256: return 32;
    case VELMORA_CRYPTO_SHA512: return 64;
    default: return 0;
  }
}

/* There is no per-context state, so ctx is left untouched. */
static int vm_ctx_init(void** ctx) {
  (void)ctx;
  return 0;
}

static int vm_ctx_free(void** ctx) {
  (void)ctx;
  return 0;
}

static int vm_fips_status(void* ctx) {
  (void)ctx;
  return 0;
}

static const char* vm_provider_version(void* ctx) {
  (void)ctx;
  return "1";
}

/* Named by SQLCIPHER_CRYPTO_CUSTOM: SQLCipher calls it once when it initialises. */
int velmora_sqlcipher_setup(sqlcipher_provider* p) {
  /* The memset leaves every field not assigned below null. init and shutdown stay null, so there
     is no activation or deactivation step. */
  memset(p, 0, sizeof(*p));
  p->init = NULL;
  p->shutdown = NULL;
  p->get_provider_name = vm_provider_name;
  p->add_random = vm_add_random;
  p->random = vm_random;
  p->hmac = vm_hmac;
  p->kdf = vm_kdf;
  p->cipher = vm_cipher;
  p->get_cipher = vm_cipher_name;
  p->get_key_sz = vm_key_size;
  p->get_iv_sz = vm_iv_size;
  p->get_block_sz = vm_block_size;
  p->get_hmac_sz = vm_hmac_size;
  p->ctx_init = vm_ctx_init;
  p->ctx_free = vm_ctx_free;
  p->fips_status = vm_fips_status;
  p->get_provider_version = vm_provider_version;
  return SQLITE_OK;
}

/* The entries exactly as SQLCipher receives them, for tests. */
void velmora_sqlcipher_provider_entries(velmora_provider_entries* out) {
  sqlcipher_provider p;
  velmora_sqlcipher_setup(&p);
  /* The two lifecycle hooks are reported only as flags, which are 0 because setup leaves them
     null. */
  out->has_activate = p.init != NULL;
  out->has_deactivate = p.shutdown != NULL;
  out->get_provider_name = p.get_provider_name;
  out->add_random = p.add_random;
  out->random = p.random;
  out->hmac = p.hmac;
  out->kdf = p.kdf;
  out->cipher = p.cipher;
  out->get_cipher = p.get_cipher;
  out->get_key_sz = p.get_key_sz;
  out->get_iv_sz = p.get_iv_sz;
  out->get_block_sz = p.get_block_sz;
  out->get_hmac_sz = p.get_hmac_sz;
  out->ctx_init = p.ctx_init;
  out->ctx_free = p.ctx_free;
  out->fips_status = p.fips_status;
  out->get_provider_version = p.get_provider_version;
}
