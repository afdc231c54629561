// Storage profile records and services: see storage_profiles.h.
#include "infra/storage/storage_profiles.h"

#include <array>
#include <nlohmann/json.hpp>

#include "core/chat/enumeration_words.h"
#include "core/helpers/shared_helpers.h"
#include "core/helpers/unicode_text.h"
#include "infra/common/ids.h"
#include "infra/object_store/bucket_browser.h"

namespace lorvex::storage {
namespace {

using json = nlohmann::json;
using Kind = StorageFailure::Kind;
namespace os = object_store;

// Turns profile input into a checked record and keeps two places in step: the configuration, which
// holds the profiles, and the secret store, which holds their secrets. Input passes through
// `decode_storage_profile_input` and `normalize_storage_profile_input` before it is saved or
// tested. Saving and deleting edit a loaded copy of the configuration, repair the default flag and
// write the copy back. A new secret is stored before the configuration and a deleted one removed
// after it, so a failed save can leave the old state standing. Callers get back whether a secret
// exists, never the secret.
std::string trimmed(std::string_view s) { return std::string(helpers::trim_white_space(s)); }

StorageFailure invalid_input() { return StorageFailure::of(Kind::InvalidInput); }

// The fields of the input in their declared order.
constexpr std::array<std::string_view, 11> kInputKeys = {"id",
                                                         "name",
                                                         "provider",
                                                         "endpoint",
                                                         "region",
                                                         "bucket",
                                                         "accessKeyId",
                                                         "rootPrefix",
                                                         "publicBaseUrl",
                                                         "isDefault",
                                                         "endpointChangeConfirmed"};
// Counts up to `accessKeyId`, the last required field; an array may stop there.
constexpr std::size_t kRequiredArrayValues = 7;

// For these keys null means the same as absent. For the others null is refused, even where the
// field may be left out.
bool nullable(std::string_view key) {
  return key == "id" || key == "rootPrefix" || key == "publicBaseUrl";
}
// `endpoint` and `region` are not listed: an object may omit them, and whether the profile can do
// without is left to the client check.
bool required(std::string_view key) {
  return key == "name" || key == "provider" || key == "bucket" || key == "accessKeyId";
}

// One field from its JSON value (absent: nullptr).
std::optional<std::string> read_input_field(StorageProfileInput& in, std::string_view key,
                                            const json* value) {
  // The returned text is the refusal; no value means the field was accepted. An absent optional
  // field leaves the input's default in place.
  if (!value) {
    if (required(key)) return "missing field `" + std::string(key) + "`";
    return std::nullopt;
  }
  if (value->is_null()) {
    if (nullable(key)) return std::nullopt;
    return "invalid type: null, expected a value for `" + std::string(key) + "`";
  }
  if (key == "isDefault" || key == "endpointChangeConfirmed") {
    if (!value->is_boolean())
      return "invalid type for `" + std::string(key) + "`, expected a boolean";
    (key == "isDefault" ? in.is_default : in.endpoint_change_confirmed) = value->get<bool>();
    return std::nullopt;
  }
  if (!value->is_string()) return "invalid type for `" + std::string(key) + "`, expected a string";
  std::string text = value->get<std::string>();
  if (key == "provider") {
    // The spelling has to match exactly, case included.
    if (text == "aliyun_oss") {
      in.provider = config::StorageProviderKind::AliyunOss;
    } else if (text == "aws_s3") {
      in.provider = config::StorageProviderKind::AwsS3;
    } else {
      return "unknown provider `" + text + "`, expected `aliyun_oss` or `aws_s3`";
    }
  } else if (key == "id") {
    in.id = std::move(text);
  } else if (key == "name") {
    in.name = std::move(text);
  } else if (key == "endpoint") {
    in.endpoint = std::move(text);
  } else if (key == "region") {
    in.region = std::move(text);
  } else if (key == "bucket") {
    in.bucket = std::move(text);
  } else if (key == "accessKeyId") {
    in.access_key_id = std::move(text);
  } else if (key == "rootPrefix") {
    in.root_prefix = std::move(text);
  } else if (key == "publicBaseUrl") {
    in.public_base_url = std::move(text);
  }
  // A key without a branch above would also end here, accepted but not stored, so a new entry in
  // `kInputKeys` needs its own branch.
  return std::nullopt;
}

// Every "/" removed from both ends.
std::string_view strip_slashes(std::string_view s) {
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  // Slashes inside stay: "/team/a/" gives "team/a". The result is a view into the argument, which
  // has to outlive it.
  return s;
}

}  // namespace

std::expected<StorageProfileInput, std::string> decode_storage_profile_input(const json& value) {
  StorageProfileInput in;
  if (value.is_object()) {
    // Walking the known keys, not the object's own, makes the first refusal follow the declared
    // order and leaves unknown keys ignored.
    for (std::string_view key : kInputKeys) {
      const auto it = value.find(std::string(key));
      if (auto refused = read_input_field(in, key, it == value.end() ? nullptr : &*it)) {
        return std::unexpected(std::move(*refused));
      }
    }
    return in;
  }
  if (value.is_array()) {
    if (value.size() < kRequiredArrayValues || value.size() > kInputKeys.size()) {
      return std::unexpected("invalid length " + std::to_string(value.size()) +
                             ", expected 7 to 11 values");
    }
    // Runs over all eleven fields even for a shorter array: with seven values, positions 7 to 10
    // are read as absent and keep their defaults.
    for (std::size_t i = 0; i < kInputKeys.size(); ++i) {
      if (auto refused =
              read_input_field(in, kInputKeys[i], i < value.size() ? &value[i] : nullptr)) {
        return std::unexpected(std::move(*refused));
      }
    }
    return in;
  }
  return std::unexpected("invalid type, expected a storage profile object");
}

StorageResult<config::StorageProfile> normalize_storage_profile_input(
    const StorageProfileInput& input) {
  config::StorageProfile p;
  if (input.public_base_url) {
    std::string base = trimmed(*input.public_base_url);
    if (!base.empty()) {
      // The scheme is compared in lower case only. A blank address never gets here and leaves the
      // field unset.
      if (!base.starts_with("https://") && !base.starts_with("http://")) {
        return std::unexpected(invalid_input());
      }
      p.public_base_url = std::move(base);
    }
  }
  std::string candidate;
  // A bucket given with a path is split at its first slash: "media/team/a" gives the bucket
  // "media" and the root candidate "team/a".
  const std::size_t slash = input.bucket.find('/');
  if (slash == std::string::npos) {
    p.bucket = trimmed(input.bucket);
  } else {
    p.bucket = trimmed(std::string_view(input.bucket).substr(0, slash));
    candidate = trimmed(std::string_view(input.bucket).substr(slash + 1));
  }
  // An explicit root prefix wins over the path from the bucket field; a blank one does not, so the
  // path is kept.
  if (input.root_prefix && !helpers::trim_white_space(*input.root_prefix).empty()) {
    candidate = *input.root_prefix;
  }
  // Blanks go first, then slashes, so " /team/ " becomes "team" and "/" alone leaves the root
  // prefix unset. `root` points into `candidate`, which must stay unchanged until it is copied.
  const std::string_view root = strip_slashes(helpers::trim_white_space(candidate));
  if (!root.empty()) p.root_prefix = std::string(root);
  // A missing or blank id ends up empty, which `save_storage_profile` takes as a new profile.
  p.id = input.id ? trimmed(*input.id) : std::string();
  p.name = trimmed(input.name);
  p.endpoint = trimmed(input.endpoint);
  p.region = trimmed(input.region);
  p.access_key_id = trimmed(input.access_key_id);
  p.provider = input.provider;
  p.is_default = input.is_default;
  if (p.name.empty()) return std::unexpected(invalid_input());
  // The check that builds a real client also judges the record, so both follow the same rules. The
  // client is dropped at once, and the reason for a refusal is reduced to InvalidInput.
  if (!os::validate_storage_profile(p, os::SecretBuffer("-"), std::nullopt)) {
    return std::unexpected(invalid_input());
  }
  return p;
}

// Leaves exactly one default in a list that is not empty: the first one flagged, or the first
// profile when none is. Flags 0, 1, 1 become 0, 1, 0; an empty list passes through unchanged.
void repair_default_profile(std::vector<config::StorageProfile>& profiles) {
  auto first = std::find_if(profiles.begin(), profiles.end(),
                            [](const config::StorageProfile& p) { return p.is_default; });
  if (first == profiles.end()) first = profiles.begin();
  for (auto it = profiles.begin(); it != profiles.end(); ++it) it->is_default = it == first;
}

std::vector<StorageProfileItem> storage_profile_items(
    const common::SecretReader& secrets, const std::vector<config::StorageProfile>& profiles) {
  std::vector<StorageProfileItem> items;
  items.reserve(profiles.size());
  for (const auto& p : profiles) {
    // Stays false when there is no secret, when it is blank and when the store fails, so a failing
    // store does not stop the list from being shown.
    bool has_secret = false;
    if (auto read =
            secrets.read_secret(common::kProviderSecretService, storage_secret_account(p.id));
        read && *read) {
      has_secret = !helpers::trim_white_space(**read).empty();
      // The secret was read only to see whether it is blank; this copy is wiped before the next
      // profile.
      helpers::wipe_string_capacity(**read);
    }
    items.push_back(StorageProfileItem{p, has_secret});
  }
  return items;
}

StorageResult<std::vector<StorageProfileItem>> list_storage_profiles(
    const StorageServices& services) {
  auto config = services.load_config();
  if (!config) return std::unexpected(std::move(config.error()));
  return storage_profile_items(*services.secrets, config->storage.profiles);
}

StorageResult<std::vector<StorageProfileItem>> save_storage_profile(
    const StorageServices& services, const StorageProfileInput& input,
    std::optional<std::string_view> secret) {
  // Input is checked before the configuration is loaded, so InvalidInput wins over ConfigLoad.
  auto profile = normalize_storage_profile_input(input);
  if (!profile) return std::unexpected(std::move(profile.error()));
  std::optional<os::SecretBuffer> given;
  // A blank secret counts as not given: an update then keeps the stored one, and a new profile is
  // refused below.
  if (secret && !helpers::trim_white_space(*secret).empty()) {
    given.emplace(trimmed(*secret));
  }
  auto config = services.load_config();
  if (!config) return std::unexpected(std::move(config.error()));
  auto& profiles = config->storage.profiles;
  const bool update = !profile->id.empty();
  if (update) {
    const config::StorageProfile* stored = profile_with_id(*config, profile->id);
    if (!stored) return std::unexpected(StorageFailure::of(Kind::ProfileNotFound));
    // The confirmation is asked for even when a new secret comes along, unlike in
    // `test_storage_profile`, where a given secret skips this check.
    if (stored->endpoint != profile->endpoint && !input.endpoint_change_confirmed) {
      return std::unexpected(StorageFailure::of(Kind::EndpointChangeUnconfirmed));
    }
  } else if (!given) {
    return std::unexpected(StorageFailure::of(Kind::SecretRequired));
  }
  // Names are compared in lower case, so "Media" and "MEDIA" collide.
  const std::string name_key = helpers::unicode_lower(profile->name);
  for (const auto& p : profiles) {
    // Skipping the profile's own id lets an update keep its name. A new profile still has an empty
    // id at this point.
    if (p.id != profile->id && helpers::unicode_lower(p.name) == name_key) {
      return std::unexpected(StorageFailure::of(Kind::NameDuplicate));
    }
  }
  // The other flags have to go first: `repair_default_profile` keeps the first one it meets, so an
  // earlier default would otherwise beat this profile.
  if (profile->is_default) {
    for (auto& p : profiles) p.is_default = false;
  }
  if (update) {
    for (auto& p : profiles) {
      if (p.id == profile->id) {
        // Replaced in place, so the profile keeps its position in the list.
        p = *profile;
        break;
      }
    }
  } else {
    // The id has to exist before the secret's account name is derived from it below.
    profile->id = common::new_uuid_v4();
    profiles.push_back(*profile);
  }
  // Needed also when an update clears the only default flag: the first profile in the list then
  // takes over.
  repair_default_profile(profiles);

  const std::string account = storage_secret_account(profile->id);
  std::optional<os::SecretBuffer> previous;
  if (given) {
    // The old value is fetched before it is overwritten, so that a failed configuration save can
    // put it back.
    if (auto raw = services.secrets->get_raw(common::kProviderSecretService, account)) {
      previous.emplace(std::move(*raw));
    }
    // Nothing has been written to the configuration yet, so a store that refuses the secret leaves
    // the profiles as they were.
    if (!services.secrets->set(common::kProviderSecretService, account, given->view())) {
      return std::unexpected(StorageFailure::of(Kind::KeychainUnavailable));
    }
  }
  if (auto saved = services.save_config(*config); !saved) {
    if (given) {
      // The file keeps its old profiles, so the store goes back to the old secret as well.
      if (previous) {
        (void)services.secrets->set(common::kProviderSecretService, account, previous->view());
      } else {
        (void)services.secrets->remove(common::kProviderSecretService, account);
      }
    }
    // The caller gets the save's error, whatever became of putting the old secret back.
    return std::unexpected(std::move(saved.error()));
  }
  // The secrets are looked up again, so the answer shows what the store holds after the save.
  return storage_profile_items(*services.secrets, profiles);
}

StorageResult<std::vector<StorageProfileItem>> delete_storage_profile(
    const StorageServices& services, std::string_view id) {
  auto config = services.load_config();
  if (!config) return std::unexpected(std::move(config.error()));
  auto& profiles = config->storage.profiles;
  const auto it = std::find_if(profiles.begin(), profiles.end(),
                               [&](const config::StorageProfile& p) { return p.id == id; });
  if (it == profiles.end()) return std::unexpected(StorageFailure::of(Kind::ProfileNotFound));
  profiles.erase(it);
  // When the default profile was deleted, the first one left becomes the default.
  repair_default_profile(profiles);
  // The secret is still in place here, so a failed save leaves the profile complete and usable.
  if (auto saved = services.save_config(*config); !saved) {
    return std::unexpected(std::move(saved.error()));
  }
  (void)services.secrets->remove(common::kProviderSecretService, storage_secret_account(id));
  // A secret that could not be removed is not reported: the profile is already gone from the saved
  // configuration.
  return storage_profile_items(*services.secrets, profiles);
}

StorageResult<ProfileTestResult> test_storage_profile(const StorageServices& services,
                                                      const StorageProfileInput& input,
                                                      std::optional<std::string_view> secret) {
  const std::optional<std::string> id =
      input.id && !input.id->empty() ? input.id : std::optional<std::string>();
  auto profile = normalize_storage_profile_input(input);
  if (!profile) return std::unexpected(std::move(profile.error()));
  // Filled early when the stored secret is needed, so that branch does not load the configuration
  // a second time.
  std::optional<config::GlobalConfig> config;
  std::optional<os::SecretBuffer> chosen;
  // A given secret is used as it is; neither the saved profile nor its endpoint is looked at then.
  if (secret && !helpers::trim_white_space(*secret).empty()) {
    chosen.emplace(trimmed(*secret));
  } else if (id) {
    // The stored secret signs only for the endpoint it was saved with.
    auto loaded = services.load_config();
    if (!loaded) return std::unexpected(std::move(loaded.error()));
    const config::StorageProfile* stored = profile_with_id(*loaded, *id);
    if (!stored) return std::unexpected(StorageFailure::of(Kind::ProfileNotFound));
    // Without this check, editing the endpoint and pressing test would use the stored secret
    // against another host.
    if (stored->endpoint != profile->endpoint && !input.endpoint_change_confirmed) {
      return std::unexpected(StorageFailure::of(Kind::EndpointChangeUnconfirmed));
    }
    auto stored_secret = read_storage_secret(*services.secrets, *id);
    if (!stored_secret) return std::unexpected(std::move(stored_secret.error()));
    chosen.emplace(std::move(*stored_secret));
    config = std::move(*loaded);
  } else {
    return std::unexpected(StorageFailure::of(Kind::SecretRequired));
  }
  // Reached without a configuration only when the secret was given; it is still needed for the
  // proxy.
  if (!config) {
    auto loaded = services.load_config();
    if (!loaded) return std::unexpected(std::move(loaded.error()));
    config = std::move(*loaded);
  }
  const std::string root = os::storage_root(*profile);
  auto client = os::validate_storage_profile(*profile, std::move(*chosen), storage_proxy(*config));
  // A refused profile is an answer, not a failure of the call: the result holds false and the
  // text. `StorageFailure` is kept for what goes wrong before this point.
  if (!client) return ProfileTestResult{false, chat::object_storage_error_text(client.error())};
  // Asks for one key under the root, a small signed request that tries endpoint, bucket,
  // credentials and proxy together. What the page holds is not looked at, so an empty folder
  // passes.
  auto page = os::storage_list_objects(*client, root, std::nullopt, 1);
  if (!page) return ProfileTestResult{false, chat::object_storage_error_text(page.error())};
  return ProfileTestResult{true, std::nullopt};
}

}  // namespace lorvex::storage
