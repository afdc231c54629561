// The store that writes `provider_config`: saves and batch saves, activation with at most one
// active row per model type, deletion, the image, video and thinking options of a row, and the
// undo of a failed setup; with the reads by key and of all rows.
//
// Every operation holds the vault's connection mutex from its first statement to its last, so
// operations of this store never interleave within the process; writes of several statements run
// in one "BEGIN IMMEDIATE" transaction and leave the table as it was on any failure. A key
// matches a row's id or its name. No secret passes through here: `delete_provider_config`
// returns the removed id so the caller can remove the key kept for it in the secret store.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "infra/providers/provider_record.h"

namespace lorvex::providers {

inline constexpr std::string_view kProviderNameTaken = "PROVIDER_NAME_TAKEN";

// One row as a save writes it.
struct ProviderConfigInput {
  std::string id;
  std::string name;
  std::string provider_type;
  std::optional<std::string> endpoint;
  std::string model_name;
  bool is_active = false;
  bool supports_vision = false;
  std::string model_type = "chat";
  std::optional<std::int64_t> dimensions;
};

// One element of a batch save: written active under its own id.
struct ProviderActivation {
  std::string id;
  std::string name;
  std::string provider_type;
  std::string model_name;
  std::string model_type;
  std::optional<std::string> endpoint;
  bool supports_vision = false;
  std::optional<std::int64_t> dimensions;
  std::optional<std::string> image_size;
  std::optional<std::string> video_aspect_ratio;
  std::optional<std::string> video_resolution;
  std::optional<std::uint32_t> video_duration;
};

std::expected<std::optional<ProviderRecord>, VaultError> get_provider_config(Vault& vault,
                                                                             std::string_view key);
// The name of the first active row of any model type (by creation time, then name), or none.
std::expected<std::optional<std::string>, VaultError> first_active_provider_name(Vault& vault);
// All rows, by creation time, then name.
std::expected<std::vector<ProviderRecord>, VaultError> list_provider_configs(Vault& vault);
// The rows of each type in turn; no types, no query.
std::expected<std::vector<ProviderRecord>, VaultError> list_provider_configs_of_types(
    Vault& vault, std::span<const std::string> model_types);

// Inserts or updates one row; returns the id it was written under: the existing row of that name
// when it has the same model type, else the given id. PROVIDER_NAME_TAKEN when another row of
// another model type holds the name. Setting it active clears the type's active row first.
std::expected<std::string, VaultError> save_provider_config(Vault& vault,
                                                            const ProviderConfigInput& input);
// Writes every record active, in input order, in one transaction; returns their ids.
std::expected<std::vector<std::string>, VaultError> save_active_provider_configs(
    Vault& vault, std::span<const ProviderActivation> records);
// The not-found error carrying the key when no row matches.
std::expected<std::string, VaultError> delete_provider_config(Vault& vault, std::string_view key);
// Makes the row the only active one of its type; returns it as read after the commit.
std::expected<ProviderRecord, VaultError> activate_provider_config(Vault& vault,
                                                                   std::string_view key);
std::expected<void, VaultError> deactivate_provider_type(Vault& vault, std::string_view model_type);
// The active chat and decision providers follow the configuration: the row that `chat_default`
// names (id or name) becomes the active chat provider, and no chat provider is active when it is
// unset or names no row; likewise for `decision_model` (trimmed; blank: none) and the decision
// type. A failed decision write is ignored; every other failure stops and is returned.
std::expected<void, VaultError> follow_configured_providers(
    Vault& vault, const std::optional<std::string>& chat_default, std::string_view decision_model);
// The command-line program's rule when it opens a vault: the first row (in list order, of any
// type) whose name is exactly `provider_default` becomes the active row of its type when it is not
// already. Unlike follow_configured_providers nothing is deactivated: an unset name, or one that
// names no row, leaves every row as it is, and an id does not count as a name. A failure stops and
// is returned; a failed activation leaves the rows as they were.
std::expected<void, VaultError> align_default_provider(
    Vault& vault, const std::optional<std::string>& provider_default);
// Deletes `added_ids`, then writes each snapshot back whole (its `updated_at` included).
std::expected<void, VaultError> restore_provider_configs(Vault& vault,
                                                         std::span<const std::string> added_ids,
                                                         std::span<const ProviderRecord> snapshots);

// The stored effort of the first row with exactly this endpoint and model name, else `fallback`
// (also when the read fails).
ThinkingEffort provider_thinking_effort(Vault& vault, std::string_view endpoint,
                                        std::string_view model_name, ThinkingEffort fallback);

// Option setters: one statement each; the not-found error carrying the key when no row matched.
std::expected<void, VaultError> save_provider_image_options(
    Vault& vault, std::string_view key, const std::optional<std::string>& aspect_ratio,
    const std::optional<std::string>& size, const std::optional<std::string>& image_provider,
    const std::optional<std::string>& workflow);
std::expected<void, VaultError> save_provider_video_options(
    Vault& vault, std::string_view key, const std::optional<std::string>& video_provider,
    const std::optional<std::string>& aspect_ratio, const std::optional<std::string>& resolution,
    std::optional<std::uint32_t> duration, bool audio,
    const std::optional<std::string>& video_template);
std::expected<void, VaultError> set_provider_thinking_effort(Vault& vault, std::string_view key,
                                                             std::optional<ThinkingEffort> effort);
// The caller passes the protocol trimmed, "auto" for none.
std::expected<void, VaultError> set_provider_thinking_protocol(Vault& vault, std::string_view key,
                                                               std::string_view protocol);

// Turns vision support of the provider with this id or name on or off; not found when no row
// matched.
std::expected<void, VaultError> set_provider_vision(Vault& vault, std::string_view key,
                                                    bool enabled);

}  // namespace lorvex::providers
