// Storage profiles: the record the settings form sends (`StorageProfileInput`, read from its
// JSON object or array form), the rule that turns it into a stored profile, the one-default
// rule, the listed records (with whether a usable secret is stored), and the list, save, delete
// and test services of the profile commands.
//
// Secrets: a profile's secret is kept in the secret store under the provider service and the
// account "storage-<id>", never in config.toml. A save stores a given secret before the file is
// saved and puts the previous value back when the save fails. A test of a saved profile signs
// with its stored secret only while the endpoint is the stored one (or the change is confirmed),
// so a typed-in endpoint never receives a request signed with a secret the user did not type.
//
// The save and delete services expect their caller to hold the configuration lock from before
// they load to after they answer.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "infra/storage/storage_access.h"

namespace lorvex::storage {

struct StorageProfileInput {
  std::optional<std::string> id;
  std::string name;
  config::StorageProviderKind provider = config::StorageProviderKind::AliyunOss;
  std::string endpoint;
  std::string region;
  std::string bucket;
  std::string access_key_id;
  std::optional<std::string> root_prefix;
  std::optional<std::string> public_base_url;
  bool is_default = false;
  bool endpoint_change_confirmed = false;
};

// The input from its JSON object (camelCase keys, unknown keys ignored) or array (the fields in
// order, at least the first seven, at most eleven); the reason of a refusal otherwise.
std::expected<StorageProfileInput, std::string> decode_storage_profile_input(
    const nlohmann::json& value);

// The stored profile an input stands for: trimmed fields, a root prefix split off the bucket
// (unless one is given), slashes stripped from the root prefix, and the client check passed with a
// placeholder secret. InvalidInput (without a reason) otherwise.
StorageResult<config::StorageProfile> normalize_storage_profile_input(
    const StorageProfileInput& input);

// Exactly one default when there is any profile: the first flagged one, else the first.
void repair_default_profile(std::vector<config::StorageProfile>& profiles);

struct StorageProfileItem {
  config::StorageProfile profile;
  bool has_secret = false;  // a stored secret that is not blank (references resolved)
};
std::vector<StorageProfileItem> storage_profile_items(
    const common::SecretReader& secrets, const std::vector<config::StorageProfile>& profiles);

// The stored profiles in stored order.
StorageResult<std::vector<StorageProfileItem>> list_storage_profiles(
    const StorageServices& services);

// Creates (no id) or updates (an id) one profile, with its secret when one is given (a blank
// secret is none). Answers the whole list after the save.
StorageResult<std::vector<StorageProfileItem>> save_storage_profile(
    const StorageServices& services, const StorageProfileInput& input,
    std::optional<std::string_view> secret);

// Removes the first profile with `id` (byte for byte) and then its secret (whatever the
// outcome of that removal). Answers the profiles that remain.
StorageResult<std::vector<StorageProfileItem>> delete_storage_profile(
    const StorageServices& services, std::string_view id);

// Whether the bucket of a profile as typed answers a listing of at most one key under its root.
struct ProfileTestResult {
  bool ok = false;
  std::optional<std::string> error;  // the storage error's English text
};
StorageResult<ProfileTestResult> test_storage_profile(const StorageServices& services,
                                                      const StorageProfileInput& input,
                                                      std::optional<std::string_view> secret);

}  // namespace lorvex::storage
