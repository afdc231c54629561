// The secret backend of a desktop session: the Freedesktop Secret Service (GNOME Keyring,
// KWallet's bridge, ...) through libsecret. Entries are items of the default collection with
// the two attributes "service" and "account" under the schema "com.corvane.lorvex.Secret".
//
// The backend is only offered when a session bus is there and a Secret Service answers on it
// (a session opens); otherwise the caller falls back to the encrypted file. libsecret's
// synchronous calls are thread-safe and block the calling thread only.
#include <libsecret/secret.h>

#include <cstdlib>
#include <filesystem>

#include "infra/platform/secret_store.h"

namespace lorvex::platform {
namespace {

const SecretSchema* lorvex_schema() {
  static const SecretSchema schema = {"com.corvane.lorvex.Secret",
                                      SECRET_SCHEMA_NONE,
                                      {
                                          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                          {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
                                      },
                                      0,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr};
  return &schema;
}

// The same attributes without the schema's name: a locked GNOME keyring matches only the stored
// attributes it can see, and the name attribute is not among them, so a search that adds it finds
// nothing until the keyring is unlocked, and then never asks to unlock it. "service" and "account"
// name an entry on their own.
const SecretSchema* lorvex_search_schema() {
  static const SecretSchema schema = [] {
    SecretSchema copy = *lorvex_schema();
    copy.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
    return copy;
  }();
  return &schema;
}

SecretError from_gerror(GError* error, std::string_view what) {
  std::string text = std::string(what) + ": " +
                     (error != nullptr && error->message != nullptr ? error->message : "failed");
  if (error != nullptr) g_error_free(error);
  return SecretError::other(std::move(text));
}

class SecretServiceBackend final : public SecretBackend {
 public:
  std::expected<std::string, SecretError> read(std::string_view service,
                                               std::string_view account) override {
    // A search that asks for unlocking: a keyring locked since the session began (no unlock at
    // login) prompts the user instead of looking empty, which would leave a provider silently
    // without its key. An item still locked afterwards (the prompt refused or impossible) is a
    // failure of the store, not a missing entry.
    const std::string s(service), a(account);
    GHashTable* attributes = secret_attributes_build(lorvex_search_schema(), "service", s.c_str(),
                                                     "account", a.c_str(), nullptr);
    GError* error = nullptr;
    GList* items = secret_service_search_sync(
        nullptr, lorvex_search_schema(), attributes,
        static_cast<SecretSearchFlags>(SECRET_SEARCH_UNLOCK | SECRET_SEARCH_LOAD_SECRETS), nullptr,
        &error);
    g_hash_table_unref(attributes);
    if (error != nullptr) {
      g_list_free_full(items, g_object_unref);
      return std::unexpected(from_gerror(error, "secret service lookup"));
    }
    if (items == nullptr) return std::unexpected(SecretError::not_found());
    SecretValue* value = secret_item_get_secret(static_cast<SecretItem*>(items->data));
    const bool locked = secret_item_get_locked(static_cast<SecretItem*>(items->data));
    g_list_free_full(items, g_object_unref);
    if (value == nullptr) {
      return std::unexpected(SecretError::other(locked
                                                    ? "secret service lookup: the keyring is locked"
                                                    : "secret service lookup: no secret"));
    }
    std::string out;
    if (const gchar* text = secret_value_get_text(value); text != nullptr) out = text;
    secret_value_unref(value);
    return out;
  }

  std::expected<void, SecretError> write(std::string_view service, std::string_view account,
                                         std::string_view secret) override {
    const std::string s(service), a(account), v(secret);
    const std::string label = "LorVEX " + s + " " + a;
    GError* error = nullptr;
    const gboolean ok = secret_password_store_sync(
        lorvex_schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), v.c_str(), nullptr, &error,
        "service", s.c_str(), "account", a.c_str(), nullptr);
    if (!ok || error != nullptr) return std::unexpected(from_gerror(error, "secret service store"));
    return {};
  }

  std::expected<void, SecretError> remove(std::string_view service,
                                          std::string_view account) override {
    const std::string s(service), a(account);
    GError* error = nullptr;
    const gboolean removed = secret_password_clear_sync(lorvex_schema(), nullptr, &error, "service",
                                                        s.c_str(), "account", a.c_str(), nullptr);
    if (error != nullptr) return std::unexpected(from_gerror(error, "secret service clear"));
    if (!removed) return std::unexpected(SecretError::not_found());
    return {};
  }

  std::string_view kind() const override { return "secret-service"; }
};

bool session_bus_present() {
  if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
      address != nullptr && *address != '\0') {
    return true;
  }
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && *runtime) {
    std::error_code ec;
    return std::filesystem::exists(std::filesystem::path(runtime) / "bus", ec);
  }
  return false;
}

}  // namespace

std::shared_ptr<SecretBackend> open_secret_service_backend() {
  if (!session_bus_present()) return nullptr;
  GError* error = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
  if (service == nullptr || error != nullptr) {
    if (error != nullptr) g_error_free(error);
    if (service != nullptr) g_object_unref(service);
    return nullptr;
  }
  g_object_unref(service);
  return std::make_shared<SecretServiceBackend>();
}

}  // namespace lorvex::platform
