// Where a provider's API key is kept and how it is obtained for use.
//
// A key lives in the secret store only, never in config.toml, the vault, a log or an event: the
// entry of the service "com.corvane.lorvex.provider" whose account is the provider row's id (never
// its name, so a rename keeps the key). The stored text may be a secret reference ("op://...")
// that the store resolves when it is read. Platform rows have no entry.
//
// The empty key is a valid answer: it means that the provider needs none. A provider on a local
// or private host (a model server on the user's machine or network), and a local provider without
// an endpoint, may run without a key; every other provider without a usable key is refused.
//
// Nothing here keeps a key between calls or copies one into an error.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "infra/common/secret_reader.h"
#include "infra/providers/provider_record.h"

namespace lorvex::providers {

// Why no key could be had for a provider.
enum class ProviderSecretFailure : std::uint8_t {
  reference_locked,        // the password manager's tool is locked or refused access
  reference_tool_missing,  // the password manager's tool is not installed
  unavailable,             // another reference failure, or no usable key for a provider needing one
};

// The key of the row: the stored entry whatever the endpoint (also an empty text); without an
// entry, or when the store itself failed, the empty key for a local or private host and for a
// local provider without endpoint, else `unavailable`. A reference that failed to resolve is
// reported as such whatever the host.
std::expected<std::string, ProviderSecretFailure> resolve_provider_secret(
    const common::SecretReader& secrets, const ProviderRecord& row);

// Writes the key (or reference) of the provider with this id, replacing an earlier one; a
// failure's description (never the key) otherwise.
std::expected<void, std::string> store_provider_key(common::SecretStorage& secrets,
                                                    std::string_view provider_id,
                                                    std::string_view key);

// Removes the provider's key; an absent entry counts as removed. A failure's description
// otherwise.
std::expected<void, std::string> delete_provider_key(common::SecretStorage& secrets,
                                                     std::string_view provider_id);

// Whether the store holds a key for the provider (resolving nothing beyond what the store does).
bool provider_key_stored(const common::SecretReader& secrets, std::string_view provider_id);

}  // namespace lorvex::providers
