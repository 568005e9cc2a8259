/*
 * Validates a secret name, maps it to the target "Velmora/" + name, and reads, writes or deletes
 * that credential, storing text as UTF-16LE bytes and turning it back into UTF-8 on read.
 * register_secret_commands binds three background commands that ask the provider for the store on
 * every call. Each handler checks the name first, so a bad name never reaches the store. Store
 * failures become coded errors through store_error, and the encoded value sits in a buffer that is
 * zeroed on every exit path.
 */
#include "store/secret_commands.h"

#include <cstdint>
#include <vector>

#include "store/utf16.h"

namespace velmora::store {

namespace {

const json kNull = json(nullptr);

// Trims leading and trailing spaces, tabs, CR and LF from the OS text, and an all-whitespace text
// becomes empty. permission_denied maps to eaccess and every other kind maps to eio.
CodedError store_error(const platform::OsError& e) {
  const char* ws = " \t\r\n";
  const auto first = e.text.find_first_not_of(ws);
  const std::string text = first == std::string::npos ? "" : e.text.substr(first, e.text.find_last_not_of(ws) - first + 1);
  const char* c = e.kind == platform::ErrorKind::permission_denied ? code::eaccess : code::eio;
  // The UI tells a store that is not there from one that failed by this prefix.
  if (e.kind == platform::ErrorKind::unavailable) return CodedError{c, std::string(kStoreUnavailable) + ": " + text};
  return CodedError{c, "credential store: " + text};
}

// Zeroes the buffer it owns when it goes, whatever path leaves the scope.
struct WipedBuffer {
  std::vector<std::uint8_t> bytes;
  ~WipedBuffer() { platform::wipe(bytes.data(), bytes.size()); }
};

Result<json> secret_get(platform::CredentialStore& store, const std::string& name) {
  if (!valid_secret_name(name)) return CodedError{code::ebadarg, kBadSecretName};
  auto found = store.read(secret_target(name));
  if (!found) return store_error(found.error());
  // An empty optional means no credential exists under the target, which reads as null rather than
  // as an error.
  if (!found->has_value()) return kNull;
  const platform::SecretBytes& blob = **found;
  // An empty blob is returned as "" without being decoded.
  if (blob.bytes().empty()) return json(std::string());
  auto text = utf16le_to_utf8(blob.bytes());
  // An odd byte count or an unpaired surrogate in the stored bytes is reported as damage, not
  // passed on as text.
  if (!text) return CodedError{code::eio, kSecretDamaged};
  return json(std::move(*text));
}

Result<json> secret_set(platform::CredentialStore& store, const std::string& name, const std::string& value) {
  if (!valid_secret_name(name)) return CodedError{code::ebadarg, kBadSecretName};
  auto units = utf16_length(value);
  // Text from the bus is valid UTF-8; anything else cannot be stored faithfully.
  if (!units) return CodedError{code::ebadarg, "invalid args: the value is not valid UTF-8"};
  // The limit counts UTF-16 code units, not UTF-8 bytes. For example, 1280 copies of "é" take 2560
  // UTF-8 bytes but only 1280 units, so they fit, while 641 emoji need 1282 units and fail.
  if (*units > kMaxSecretUnits) return CodedError{code::eio, kSecretTooLong};
  WipedBuffer blob;
  // Each unit takes exactly two bytes, and the value was already validated above, so the append
  // cannot stop partway.
  blob.bytes.reserve(*units * 2);
  append_utf16le(value, blob.bytes);
  auto written = store.write(secret_target(name), blob.bytes.data(), blob.bytes.size());
  if (!written) return store_error(written.error());
  return kNull;
}

Result<json> secret_delete(platform::CredentialStore& store, const std::string& name) {
  if (!valid_secret_name(name)) return CodedError{code::ebadarg, kBadSecretName};
  auto removed = store.remove(secret_target(name));
  if (!removed) return store_error(removed.error());
  return kNull;
}

}  // namespace

bool valid_secret_name(std::string_view name) {
  // The length is counted in bytes, but since only ASCII is accepted it equals the character
  // count.
  if (name.empty() || name.size() > 128) return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '.' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// For example, "api.key" becomes "Velmora/api.key".
std::string secret_target(std::string_view name) { return "Velmora/" + std::string(name); }

// store() is called inside each lambda, so the store is fetched when a command runs, not when it
// is registered.
void register_secret_commands(CommandTable& table, StoreProvider store) {
  const ArgSpec name{"name", ArgType::string};
  table.add(Command{"secret_get", {name}, Runs::background,
                    [store](const Args& a) { return secret_get(store(), a.str("name")); }});
  table.add(Command{"secret_set", {name, {"value", ArgType::string}}, Runs::background,
                    [store](const Args& a) { return secret_set(store(), a.str("name"), a.str("value")); }});
  table.add(Command{"secret_delete", {name}, Runs::background,
                    [store](const Args& a) { return secret_delete(store(), a.str("name")); }});
}

}  // namespace velmora::store
