// The older external embedding and rerank settings of config.toml (`[embedding]` / `[rerank]`
// with `use_external = true` and an `external` table) become provider records when a vault
// opens, and a key kept under the legacy account ("embedding-external", "rerank-external") moves
// to the active provider's own account.
//
// For each legacy section whose type has no active provider yet, an active
// "openai_compatible" row named "migrated-external-<section>" is saved with the section's
// endpoint, model and dimensions. Then, for each of the two types with an active provider that
// has no key of its own, a non-blank legacy key is written under the provider's id and the
// legacy entry is deleted. Last, when config.toml is in use and held legacy settings, it is
// written again, which drops the legacy keys. A failure stops the steps where it happens; what
// was done stays, and the next open runs again over what is left.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>

#include "infra/common/secret_reader.h"
#include "infra/config/config_error.h"
#include "infra/vault/vault.h"
#include "infra/vault/vault_error.h"

namespace lorvex::providers {

struct LegacySourceError {
  enum class Kind : std::uint8_t {
    storage,       // the provider rows could not be read or written
    secret_store,  // the key could not be written under the provider's account
    config,        // config.toml could not be read again or written
  };
  Kind kind = Kind::storage;
  std::optional<config::ConfigError> config_error;  // for `config`
};

// `config_file_in_use`: config.toml may be rewritten.
std::expected<void, LegacySourceError> reconcile_legacy_external_sources(
    vault::Vault& vault, common::SecretStorage& secrets, bool config_file_in_use);

}  // namespace lorvex::providers
