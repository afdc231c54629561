// Bringing a catalogue file written by an older version (or edited by the user) up to date with
// the built-in catalogue of the running version, before the file's document is checked.
//
// Only the listed data moves from the built-in document (the source) into the file's document
// (the target): versioned entries of six keyed sections, the decision and reranker calibration,
// built-in provider values that an older version shipped and the user never changed, and the
// archive members of engine packages. No merge ever removes an entry; entries that only the file
// has stay as they are, and so does every member not named here.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace lorvex::catalog {

// The identity of an entry: its text values for `keys`, in key order. Nothing when the entry is
// not an object with at least one member or a key is missing or not a text; no keys give the
// empty identity.
std::optional<std::vector<std::string>> entry_identity(const nlohmann::json& entry,
                                                       std::span<const std::string_view> keys);

// Appends the source entries of `section` whose identity (one key) the target lacks and replaces
// target entries whose integer `version` is lower than the source entry's. Whether the target's
// section changed (creating a missing section counts).
bool merge_keyed_section(nlohmann::json& target, const nlohmann::json& source,
                         std::string_view section, std::string_view identity_key);

// The whole sequence of merges; whether the target changed.
bool upgrade_catalog(nlohmann::json& target, const nlohmann::json& source);

// One value an earlier built-in catalogue had in a member of a provider.
struct StaleProviderDefault {
  std::string_view provider_id;
  std::string_view member;
  std::string_view old_value_json;
};

// The eight values, in the order they are applied.
std::span<const StaleProviderDefault> stale_provider_defaults();

}  // namespace lorvex::catalog
