// The credential store over the Secret Service (libsecret): one item per target in
// the default collection, found by its "target" attribute; the bytes are stored as
// they are given.
#include <libsecret/secret.h>
#include <string.h>

#include <cstdlib>
#include <memory>

#include "platform/credentials.h"

namespace velmora::platform {

void wipe(void* p, std::size_t n) noexcept {
  if (p != nullptr && n > 0) ::explicit_bzero(p, n);
}

namespace {

const SecretSchema* schema() {
  static const SecretSchema* const s = [] {
    auto* sc = new SecretSchema{};
    sc->name = "app.velmora.Credential";
    sc->flags = SECRET_SCHEMA_NONE;
    sc->attributes[0].name = "target";
    sc->attributes[0].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
    return sc;
  }();
  return s;
}

struct ErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};

struct ValueUnref {
  void operator()(SecretValue* v) const { secret_value_unref(v); }
};

OsError from_gerror(const GError* err) {
  OsError e;
  e.space = ErrorSpace::posix;
  if (err == nullptr) {
    e.text = "the Secret Service failed without a reason";
    return e;
  }
  e.raw = err->code;
  e.text = err->message != nullptr ? err->message : "";
  // Nobody answers for the Secret Service: a machine without a keyring daemon.
  const bool absent = g_error_matches(err, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
                      g_error_matches(err, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER) ||
                      g_error_matches(err, G_DBUS_ERROR, G_DBUS_ERROR_NO_SERVER) ||
                      g_error_matches(err, G_DBUS_ERROR, G_DBUS_ERROR_SPAWN_EXEC_FAILED) ||
                      g_error_matches(err, G_DBUS_ERROR, G_DBUS_ERROR_SPAWN_FAILED) ||
                      g_error_matches(err, G_DBUS_ERROR, G_DBUS_ERROR_SPAWN_CHILD_EXITED) ||
                      g_error_matches(err, G_DBUS_ERROR, G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND);
  if (absent) {
    e.kind = ErrorKind::unavailable;
    return e;
  }
  const bool denied = g_error_matches(err, G_DBUS_ERROR, G_DBUS_ERROR_ACCESS_DENIED) ||
                      g_error_matches(err, G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED) ||
                      g_error_matches(err, SECRET_ERROR, SECRET_ERROR_IS_LOCKED);
  e.kind = denied ? ErrorKind::permission_denied : ErrorKind::other;
  return e;
}

struct ItemsFree {
  void operator()(GList* l) const { g_list_free_full(l, g_object_unref); }
};

// The items whose "target" attribute is `target`, searched with `flags`.
std::unique_ptr<GList, ItemsFree> search(const std::string& target, SecretSearchFlags flags, GError** err) {
  GHashTable* attrs = g_hash_table_new(g_str_hash, g_str_equal);
  g_hash_table_insert(attrs, const_cast<char*>("target"), const_cast<char*>(target.c_str()));
  GList* items = secret_service_search_sync(nullptr, schema(), attrs, flags, nullptr, err);
  g_hash_table_unref(attrs);
  return std::unique_ptr<GList, ItemsFree>(items);
}

OsError locked_error() {
  OsError e;
  e.kind = ErrorKind::permission_denied;
  e.text = "the keyring that holds the secret is locked";
  return e;
}

// The session bus the Secret Service lives on. Without one (no desktop session, a
// container, SSH) there is no keyring to ask: that is its own kind of failure.
OsStatus session_bus() {
  GError* raw_err = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw_err);
  std::unique_ptr<GError, ErrorFree> err(raw_err);
  if (bus == nullptr) {
    OsError e = from_gerror(err.get());
    e.kind = ErrorKind::unavailable;
    return e;
  }
  g_object_unref(bus);
  return Done{};
}

class SecretServiceStore final : public CredentialStore {
 public:
  OsResult<std::optional<SecretBytes>> read(const std::string& target) override {
    if (auto bus = session_bus(); !bus) return bus.error();
    GError* raw_err = nullptr;
    // Unlocking may ask the user. An item that stays locked is an error, not a
    // missing secret: the caller would otherwise make a new one over it.
    auto items = search(target, static_cast<SecretSearchFlags>(SECRET_SEARCH_UNLOCK | SECRET_SEARCH_LOAD_SECRETS),
                        &raw_err);
    std::unique_ptr<GError, ErrorFree> err(raw_err);
    if (err) return from_gerror(err.get());
    if (!items) return std::optional<SecretBytes>();
    auto* item = static_cast<SecretItem*>(items->data);
    if (secret_item_get_locked(item)) return locked_error();
    std::unique_ptr<SecretValue, ValueUnref> value(secret_item_get_secret(item));
    if (!value) {
      OsError e;
      e.text = "the secret could not be loaded";
      return e;
    }
    gsize length = 0;
    const gchar* data = secret_value_get(value.get(), &length);
    std::vector<std::uint8_t> bytes;
    if (data != nullptr && length > 0) {
      const auto* p = reinterpret_cast<const std::uint8_t*>(data);
      bytes.assign(p, p + length);
    }
    return std::optional<SecretBytes>(SecretBytes(std::move(bytes)));
  }

  OsStatus write(const std::string& target, const std::uint8_t* data, std::size_t size) override {
    if (auto bus = session_bus(); !bus) return bus;
    static const gchar kEmpty[1] = {0};
    // libsecret copies the bytes into its own memory and wipes them when done.
    std::unique_ptr<SecretValue, ValueUnref> value(
        secret_value_new(size > 0 ? reinterpret_cast<const gchar*>(data) : kEmpty, static_cast<gssize>(size),
                         "application/octet-stream"));
    GError* raw_err = nullptr;
    // Replaces an item with the same attributes.
    const gboolean ok = secret_password_store_binary_sync(schema(), SECRET_COLLECTION_DEFAULT, target.c_str(),
                                                          value.get(), nullptr, &raw_err, "target", target.c_str(),
                                                          nullptr);
    std::unique_ptr<GError, ErrorFree> err(raw_err);
    if (!ok || err) return from_gerror(err.get());
    return Done{};
  }

  OsStatus remove(const std::string& target) override {
    if (auto bus = session_bus(); !bus) return bus;
    GError* raw_err = nullptr;
    auto items = search(target, SECRET_SEARCH_ALL, &raw_err);
    std::unique_ptr<GError, ErrorFree> err(raw_err);
    if (err) return from_gerror(err.get());
    for (GList* l = items.get(); l != nullptr; l = l->next) {
      GError* del_raw = nullptr;
      const gboolean ok = secret_item_delete_sync(static_cast<SecretItem*>(l->data), nullptr, &del_raw);
      std::unique_ptr<GError, ErrorFree> del_err(del_raw);
      if (!ok || del_err) return from_gerror(del_err.get());
    }
    return Done{};
  }
};

}  // namespace

CredentialStore& credential_store() {
  static SecretServiceStore* const store = new SecretServiceStore();
  return *store;
}

std::string credential_store_label() {
  // The run script names the private keyring it started for a machine without one.
  const char* own = std::getenv("VELMORA_KEYRING_DIR");
  if (own != nullptr && *own != '\0') return std::string("Velmora's own keyring in ") + own + ", unlocked with your passphrase";
  return "the system keyring (Secret Service)";
}

}  // namespace velmora::platform
