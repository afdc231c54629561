// Legacy external sources become providers: see legacy_external_sources.h.
#include "infra/providers/legacy_external_sources.h"

#include <mutex>
#include <string>
#include <vector>

#include "core/helpers/unicode_text.h"
#include "infra/common/atomic_file.h"
#include "infra/common/ids.h"
#include "infra/config/config_load.h"
#include "infra/config/config_lookups.h"
#include "infra/config/config_save.h"
#include "infra/providers/provider_record.h"
#include "infra/providers/provider_store.h"

namespace lorvex::providers {
namespace {

// The config error stays empty, as only the config kind carries one.
LegacySourceError storage_failure() {
  return LegacySourceError{LegacySourceError::Kind::storage, {}};
}

}  // namespace

// The order of the three steps matters. Rows come first so that the key step finds a provider to
// move the key to, and config.toml is rewritten last so that an earlier failure does not lose the
// settings a new run needs.
std::expected<void, LegacySourceError> reconcile_legacy_external_sources(
    vault::Vault& vault, common::SecretStorage& secrets, bool config_file_in_use) {
  std::vector<config::LegacyExternalSettings> entries;
  // Without a path or a readable file the list stays empty, and the key step still runs.
  if (auto file = config::config_file_path()) {
    if (auto text = common::read_file(*file)) {
      entries = config::find_legacy_external_settings(*text, config::kLegacyExternalCandidates);
    }
  }
  for (const auto& entry : entries) {
    auto active = get_active_provider_config(vault, entry.section);
    if (!active) return std::unexpected(storage_failure());
    // This also makes a repeated run harmless: a row saved before a later step failed is found
    // here and not added twice.
    if (*active) continue;
    ProviderConfigInput input;
    input.id = common::new_uuid_v4();
    input.name = "migrated-external-" + entry.section;
    input.provider_type = "openai_compatible";
    input.endpoint = entry.endpoint;
    input.model_name = entry.model_name;
    input.is_active = true;
    input.model_type = entry.section;
    // Zero means no dimensions were given, and the field stays unset.
    if (entry.dimensions > 0) input.dimensions = static_cast<std::int64_t>(entry.dimensions);
    if (auto saved = save_provider_config(vault, input); !saved) {
      return std::unexpected(storage_failure());
    }
  }
  // Goes over both types rather than the entries found, so a key can still move when its section
  // is no longer in the file.
  for (const char* kind : {"embedding", "rerank"}) {
    auto active = get_active_provider_config(vault, kind);
    if (!active) return std::unexpected(storage_failure());
    if (!*active) continue;
    const std::string& id = (*active)->id;
    // A provider with a key of its own keeps it.
    if (auto own = secrets.read_secret(common::kProviderSecretService, id); own && *own) continue;
    const std::string legacy = std::string(kind) + "-external";
    auto old = secrets.read_secret(common::kProviderSecretService, legacy);
    if (!old || !*old || helpers::trim_white_space(**old).empty()) continue;
    // Written before the old entry is deleted, so a failed write leaves the legacy key in place. A
    // failed delete is ignored, since the provider already has its key by then.
    if (auto moved = secrets.write_secret(common::kProviderSecretService, id, **old); !moved) {
      return std::unexpected(LegacySourceError{LegacySourceError::Kind::secret_store, {}});
    }
    (void)secrets.delete_secret(common::kProviderSecretService, legacy);
  }
  if (config_file_in_use && !entries.empty()) {
    // Held over both load and save, so that no other holder of this lock can change the file in
    // between and have its change overwritten.
    std::lock_guard lock(config::config_lock());
    auto config = config::load_global_config();
    if (!config) {
      return std::unexpected(LegacySourceError{LegacySourceError::Kind::config, config.error()});
    }
    // The writer drops the legacy keys of both sections.
    if (auto saved = config::save_global_config(*config); !saved) {
      return std::unexpected(LegacySourceError{LegacySourceError::Kind::config, saved.error()});
    }
  }
  return {};
}

}  // namespace lorvex::providers
