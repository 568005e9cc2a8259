/*
 * Registers the host's crypto table with the SQLCipher side after checking that both sides agree
 * on the 40-byte layout. On any mismatch or refusal it prints a message to stderr and aborts the
 * process. ensure_crypto_registered does this once per process through std::call_once.
 */
#include "store/crypto_registration.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "store/crypto_ops.h"

namespace velmora::store {

namespace {

[[noreturn]] void stop(const char* message, int code, bool with_code) {
  if (with_code) {
    std::fprintf(stderr, "velmora: %s (code %d)\n", message, code);
  } else {
    std::fprintf(stderr, "velmora: %s\n", message);
  }
  // abort does not flush stdio buffers, so the message is flushed first or it could be lost.
  std::fflush(stderr);
  std::abort();
}

}  // namespace

void register_crypto_table_with(TableSizeFn size, RegisterTableFn reg, const velmora_crypto_table& table) {
  // Both the SQLCipher side's reported size and this build's struct size must equal 40.
  if (size() != VELMORA_CRYPTO_TABLE_SIZE || sizeof(velmora_crypto_table) != VELMORA_CRYPTO_TABLE_SIZE) {
    stop("crypto vtable layout mismatch", 0, false);
  }
  if (int rc = reg(&table); rc != 0) stop("SQLCipher refused the crypto vtable", rc, true);
}

void ensure_crypto_registered() {
  static std::once_flag once;
  std::call_once(once, [] { register_crypto_table_with(crypto_table_size, register_crypto_table, host_crypto_table()); });
}

}  // namespace velmora::store
