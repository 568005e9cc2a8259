// Hands the host's crypto table to the SQLCipher side, once per process.
#pragma once

#include <cstdint>

#include "store/crypto_table.h"

namespace velmora::store {

using TableSizeFn = std::uint64_t (*)();
using RegisterTableFn = int (*)(const velmora_crypto_table*);

// The registration sequence against a given SQLCipher side: asks its table size
// and registers `table`. A size other than 40 stops the process with "crypto
// vtable layout mismatch", a refusal with "SQLCipher refused the crypto vtable"
// and the code: both mean the two halves of the program do not match.
void register_crypto_table_with(TableSizeFn size, RegisterTableFn reg, const velmora_crypto_table& table);

// The sequence with the real halves, run exactly once per process however many
// callers race; later calls return at once. Before the first database is opened.
void ensure_crypto_registered();

}  // namespace velmora::store
