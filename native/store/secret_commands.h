// The three secret commands: small secrets kept in the user's credential store,
// each under the target name "Velmora/" + its name.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "bus/command_table.h"
#include "platform/credentials.h"

namespace velmora::store {

inline constexpr const char* kBadSecretName = "invalid secret name";
inline constexpr const char* kSecretTooLong = "the secret is too long for the credential store";
// The start of the message when no credential store answers at all.
inline constexpr const char* kStoreUnavailable = "credential store unavailable";
inline constexpr const char* kSecretDamaged = "the stored secret is damaged";
inline constexpr std::size_t kMaxSecretUnits = 1280;  // UTF-16 code units

// 1 to 128 characters, each an ASCII letter or digit, '-', '.' or '_'.
bool valid_secret_name(std::string_view name);

// "Velmora/" + name.
std::string secret_target(std::string_view name);

using StoreProvider = std::function<platform::CredentialStore&()>;

// Adds secret_get, secret_set and secret_delete, all background. The store is
// asked for on each call (the real one is made on first use).
void register_secret_commands(CommandTable& table, StoreProvider store = platform::credential_store);

}  // namespace velmora::store
