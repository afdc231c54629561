// The image-capable chat provider; see vision_provider.h.
#include "infra/providers/vision_provider.h"

#include <mutex>
#include <shared_mutex>

#include "core/helpers/shared_helpers.h"
#include "core/helpers/unicode_text.h"
#include "infra/http/provider_agent.h"

namespace lorvex::providers {
namespace {

// The mutex guards the pointer, not the catalogue behind it, whose methods run after the lock is
// released.
struct CatalogSlot {
  std::shared_mutex mutex;
  std::shared_ptr<const PlatformChatCatalog> catalog;
};

CatalogSlot& catalog_slot() {
  static CatalogSlot slot;
  return slot;
}

// Returns a copy of the pointer, so a catalogue replaced meanwhile stays alive until its last user
// lets go.
std::shared_ptr<const PlatformChatCatalog> installed_catalog() {
  CatalogSlot& slot = catalog_slot();
  std::shared_lock lock(slot.mutex);
  return slot.catalog;
}

// A failed read, an absent secret and a blank one all give false. The blank test must come before
// the wipe, which destroys the text it looks at.
bool has_usable_key(const common::SecretReader& secrets, std::string_view provider_id) {
  const common::SecretReference ref = common::provider_secret_reference(provider_id);
  auto secret = secrets.read_secret(ref.service, ref.account);
  if (!secret || !*secret) return false;
  const bool usable = !helpers::trim_white_space(**secret).empty();
  helpers::wipe_string_capacity(**secret);
  return usable;
}

}  // namespace

void install_platform_chat_catalog(std::shared_ptr<const PlatformChatCatalog> catalog) {
  CatalogSlot& slot = catalog_slot();
  std::unique_lock lock(slot.mutex);
  // If the slot held the last reference, the old catalogue is destroyed here under the exclusive
  // lock, so its destructor must not call back into this slot.
  slot.catalog = std::move(catalog);
}

bool is_usable_vision_provider(const common::SecretReader& secrets, const ProviderRecord& record) {
  if (record.provider_type == kProviderPlatform) {
    auto catalog = installed_catalog();
    if (!catalog || !catalog->connected()) return false;
    auto vision = catalog->chat_vision(record.model_name);
    // Three layers: the catalogue was readable, an entry matched, and its flag is true.
    return vision && *vision && **vision;
  }
  if (record.provider_type == kProviderOpenAiCompatible) {
    if (!record.supports_vision) return false;
    const std::string_view endpoint =
        helpers::trim_white_space(record.endpoint ? std::string_view(*record.endpoint) : "");
    if (endpoint.empty()) return false;
    // Tested before the key so that a private endpoint causes no secret store access.
    if (http::is_private_host(endpoint)) return true;
    return has_usable_key(secrets, record.id);
  }
  return false;
}

std::expected<std::optional<ProviderRecord>, VaultError> resolve_chat_provider(
    Vault& vault, const common::SecretReader& secrets,
    const std::optional<ProviderRecord>& explicit_record) {
  if (explicit_record && is_usable_vision_provider(secrets, *explicit_record)) {
    return explicit_record;
  }
  auto candidates = list_provider_configs_by_type(vault, "chat");
  if (!candidates) return std::unexpected(std::move(candidates.error()));
  // Stops at the first usable record, so the keys of later candidates are not read.
  for (ProviderRecord& r : *candidates) {
    if (is_usable_vision_provider(secrets, r)) return std::optional<ProviderRecord>(std::move(r));
  }
  return std::optional<ProviderRecord>{};
}

}  // namespace lorvex::providers
