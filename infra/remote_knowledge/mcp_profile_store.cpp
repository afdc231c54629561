/*
 * Keeps the list of MCP server profiles in the configuration consistent with the keys held in the
 * secret store. Saving and deleting edit the list, settle which profile is the default, update the
 * key entry and then copy the active profile's endpoint into the section's single endpoint, which
 * resolve_knowledge_endpoint falls back to. Migration turns the older single-endpoint setup into a
 * first profile, and repair puts the built-in profiles back into their fixed form. The status and
 * test functions leave the configuration unchanged and answer with JSON; the server is reached
 * through the ToolLister passed in.
 */
#include "infra/remote_knowledge/mcp_profile_store.h"

#include <algorithm>

#include "core/helpers/unicode_text.h"
#include "core/url/url.h"
#include "infra/common/ids.h"
#include "infra/config/config_lookups.h"
#include "infra/config/knowledge_profile.h"
#include "infra/config/mcp_profiles.h"
#include "infra/dataset/dataset_client.h"
#include "infra/mcp_client/remote_knowledge.h"

namespace lorvex::remote_knowledge {

using config::McpServerProfile;
using nlohmann::json;

namespace {

// Gives an empty view for an id that is not in the table, so callers ask for built-in ids only.
std::string_view fixed_name_of(std::string_view id) {
  for (const auto& row : config::builtin_mcp_profiles)
    if (row.id == id) return row.name;
  return {};
}

// A non-blank key under the account, trimmed; nothing for no entry, a blank one or a failure.
std::optional<std::string> read_key(const common::SecretReader& secrets, std::string_view account) {
  auto read = secrets.read_secret(common::kProviderSecretService, account);
  if (!read || !*read) return std::nullopt;
  const auto trimmed = helpers::trim_white_space(**read);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::string_view cluster_word(config::McpToolCluster cluster) {
  switch (cluster) {
    case config::McpToolCluster::Knowledge:
      return "knowledge";
    case config::McpToolCluster::Web:
      return "web";
    default:
      return "compute";
  }
}

json cached_tool_json(const config::CachedMcpToolStored& tool) {
  json out = json::object();
  out["name"] = tool.name;
  if (tool.description) out["description"] = *tool.description;
  // The schema is stored as text. If that text is unreadable or a JSON null, the entry goes out
  // without input_schema.
  auto schema = json::parse(tool.input_schema, nullptr, false);
  if (!schema.is_discarded() && !schema.is_null()) out["input_schema"] = std::move(schema);
  out["enabled"] = tool.enabled;
  out["cluster"] = cluster_word(tool.cluster);
  return out;
}

// The view borrows the caller's string, which has to outlive it.
std::optional<std::string_view> endpoint_view(const std::optional<std::string>& endpoint) {
  if (!endpoint) return std::nullopt;
  return std::string_view(*endpoint);
}

bool named_in(const std::vector<std::string>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

const McpServerProfile* find_profile(const std::vector<McpServerProfile>& profiles,
                                     std::string_view id) {
  for (const auto& p : profiles)
    if (p.id == id) return &p;
  return nullptr;
}

// Builds the cache from a fresh listing. The on/off state comes from `disabled_tools` alone: a
// tool that was off in the store but is not named there comes back enabled. Tools the server no
// longer lists drop out.
std::vector<config::CachedMcpToolStored> build_cached_tools(
    const std::vector<mcp_client::McpToolInfo>& listed,
    const std::vector<std::string>& disabled_tools, const McpServerProfile* stored) {
  std::vector<config::CachedMcpToolStored> out;
  for (const auto& tool : listed) {
    config::CachedMcpToolStored entry;
    entry.name = tool.name;
    entry.description = tool.description;
    // The text is brought into canonical form before it is stored; if that fails, the empty schema
    // stands in and the tool is still kept.
    entry.input_schema = config::canonical_json_text(tool.input_schema.dump())
                             .value_or(std::string(config::kEmptyToolInputSchemaJson));
    entry.enabled = !named_in(disabled_tools, tool.name);
    entry.cluster = config::default_tool_cluster(tool.name);
    if (stored) {
      for (const auto& old : stored->cached_tools)
        if (old.name == tool.name) {
          // A cluster already stored for this tool name outranks the default for the name, so
          // listing again does not reset it.
          entry.cluster = old.cluster;
          break;
        }
    }
    out.push_back(std::move(entry));
  }
  return out;
}

// Used when there is no fresh listing. Names can only switch tools off here: a tool stored as off
// stays off even if `disabled_tools` does not name it.
std::vector<config::CachedMcpToolStored> carry_cached_tools(
    const McpServerProfile& stored, const std::vector<std::string>& disabled_tools) {
  auto out = stored.cached_tools;
  for (auto& t : out)
    if (named_in(disabled_tools, t.name)) t.enabled = false;
  return out;
}

// With no active profile the single endpoint is left as it is, unlike in delete_mcp_profile, which
// clears it.
void sync_single_endpoint(config::GlobalConfig& config) {
  if (const auto* active = active_knowledge_profile(config.mcp_rag.profiles)) {
    config.mcp_rag.endpoint = active->endpoint;
  }
}

// https or http with a host, by the URL standard.
bool is_web_url_with_host(std::string_view text) {
  const auto parsed = url::parse_url(text);
  if (!parsed) return false;
  if (parsed->scheme != "https" && parsed->scheme != "http") return false;
  return parsed->has_host() && !parsed->host.empty();
}

// Ten seconds is the floor: a configured 3 becomes 10, while 45 stays 45.
std::uint64_t probe_timeout(const config::GlobalConfig& config) {
  return std::max<std::uint64_t>(config.mcp_rag.timeout_secs, 10);
}

}  // namespace

bool is_builtin_mcp_profile(std::string_view id) {
  return id == kKnowledgeProfileId || id == kDatasetProfileId;
}

bool profile_has_key(const common::SecretReader& secrets, std::string_view id) {
  if (read_key(secrets, config::mcp_rag_account(id))) return true;
  // The legacy account stands in for a missing key of other profiles, but never for the dataset
  // profile.
  if (id == kDatasetProfileId) return false;
  return read_key(secrets, config::kLegacyMcpRagAccount).has_value();
}

// Returns true when a profile was added. An empty list is the precondition, so a second run after
// a successful one does nothing.
bool migrate_legacy_mcp_profile(config::GlobalConfig& config, const common::SecretReader& secrets,
                                common::SecretStorage* copy_key) {
  auto& section = config.mcp_rag;
  if (!section.profiles.empty()) return false;
  // Either trace of the older setup is enough: an endpoint, even a blank one, or a non-blank
  // legacy key.
  if (!section.endpoint && !read_key(secrets, config::kLegacyMcpRagAccount)) return false;
  McpServerProfile profile;
  profile.id = std::string(kKnowledgeProfileId);
  profile.name = std::string(fixed_name_of(kKnowledgeProfileId));
  if (section.endpoint && !helpers::trim_white_space(*section.endpoint).empty()) {
    profile.endpoint = section.endpoint;
  }
  profile.is_default = true;
  profile.enabled = section.enabled.value_or(false);
  // A null `copy_key` migrates the profile without touching the key store. The outcome of the
  // write is not checked; the legacy entry is not removed, and profile_has_key goes on accepting
  // it for this profile.
  if (copy_key) {
    if (auto legacy = read_key(secrets, config::kLegacyMcpRagAccount)) {
      (void)copy_key->write_secret(common::kProviderSecretService,
                                   config::mcp_rag_account(profile.id), *legacy);
    }
  }
  section.profiles.push_back(std::move(profile));
  return true;
}

// Returns whether anything changed, so a list already in order gives false. Profiles of the user
// are passed over.
bool repair_builtin_mcp_profiles(config::GlobalConfig& config) {
  bool changed = false;
  for (auto& p : config.mcp_rag.profiles) {
    if (!is_builtin_mcp_profile(p.id)) continue;
    const std::string_view fixed = fixed_name_of(p.id);
    if (p.name != fixed) {
      p.name = std::string(fixed);
      changed = true;
    }
    // Comparing as optionals makes an unset endpoint count as different, so it is filled in as
    // well.
    if (p.endpoint != std::optional<std::string>(std::string(kBuiltinMcpEndpoint))) {
      p.endpoint = std::string(kBuiltinMcpEndpoint);
      changed = true;
    }
    if (p.id == kDatasetProfileId && p.is_default) {
      p.is_default = false;
      changed = true;
    }
  }
  // The size is taken before the call because added profiles are noticed by the growth of the
  // list.
  const auto before = config.mcp_rag.profiles.size();
  config::ensure_builtin_mcp_profiles(config.mcp_rag.profiles);
  return changed || config.mcp_rag.profiles.size() != before;
}

// The pointer leads into the given vector and is void once the list is changed. Callers have to
// handle null, for a list with no suitable profile.
const McpServerProfile* active_knowledge_profile(const std::vector<McpServerProfile>& profiles) {
  return config::active_mcp_profile(profiles);
}

std::string resolve_knowledge_endpoint(const config::GlobalConfig& config) {
  // An active profile without an endpoint of its own falls through to the section's single
  // endpoint.
  if (const auto* active = active_knowledge_profile(config.mcp_rag.profiles);
      active && active->endpoint) {
    return config::resolve_mcp_endpoint(config, *active->endpoint);
  }
  return config::resolve_mcp_endpoint(config, endpoint_view(config.mcp_rag.endpoint));
}

json mcp_status_json(const config::GlobalConfig& config, const common::SecretReader& secrets) {
  json profiles = json::array();
  bool any_key = false;
  for (const auto& p : config.mcp_rag.profiles) {
    const bool has_key = profile_has_key(secrets, p.id);
    any_key = any_key || has_key;
    json tools = json::array();
    for (const auto& t : p.cached_tools) tools.push_back(cached_tool_json(t));
    json entry = json::object();
    entry["id"] = p.id;
    entry["name"] = p.name;
    entry["endpoint"] = p.endpoint.value_or("");
    entry["resolvedEndpoint"] = config::resolve_mcp_endpoint(config, endpoint_view(p.endpoint));
    entry["isDefault"] = p.is_default;
    entry["enabled"] = p.enabled;
    entry["hasKey"] = has_key;
    entry["isBuiltin"] = is_builtin_mcp_profile(p.id);
    entry["cachedTools"] = std::move(tools);
    profiles.push_back(std::move(entry));
  }
  // The legacy key counts for the overall flag even if no profile can use it. With just the
  // dataset profile and a legacy key, the profile reports hasKey false and the top level true.
  if (!any_key) any_key = read_key(secrets, config::kLegacyMcpRagAccount).has_value();
  json out = json::object();
  // An unset endpoint is null here, whereas the profile entries above show it as an empty string.
  out["endpoint"] = config.mcp_rag.endpoint ? json(*config.mcp_rag.endpoint) : json(nullptr);
  out["resolvedEndpoint"] = resolve_knowledge_endpoint(config);
  out["hasKey"] = any_key;
  out["profiles"] = std::move(profiles);
  return out;
}

// Absent optional fields keep the defaults of McpProfileInput. Null is accepted for `id` alone;
// for the other fields it is a wrong type. Blank text passes here and is judged by
// save_mcp_profile.
std::expected<McpProfileInput, std::string> parse_mcp_profile_input(const json& value) {
  if (!value.is_object()) return std::unexpected("the profile must be an object");
  McpProfileInput input;
  if (auto it = value.find("id"); it != value.end() && !it->is_null()) {
    if (!it->is_string()) return std::unexpected("`id` must be a string or null");
    input.id = it->get<std::string>();
  }
  const auto name = value.find("name");
  if (name == value.end() || !name->is_string()) return std::unexpected("`name` must be a string");
  input.name = name->get<std::string>();
  // The returned value is the complaint, so none means the field was accepted or absent. The flag
  // reader below follows the same convention.
  auto text = [&](std::string_view key, std::string& out) -> std::optional<std::string> {
    const auto it = value.find(key);
    if (it == value.end()) return std::nullopt;
    if (!it->is_string()) return "`" + std::string(key) + "` must be a string";
    out = it->get<std::string>();
    return std::nullopt;
  };
  auto flag = [&](std::string_view key, bool& out) -> std::optional<std::string> {
    const auto it = value.find(key);
    if (it == value.end()) return std::nullopt;
    if (!it->is_boolean()) return "`" + std::string(key) + "` must be a boolean";
    out = it->get<bool>();
    return std::nullopt;
  };
  if (auto bad = text("endpoint", input.endpoint)) return std::unexpected(*bad);
  if (auto bad = flag("isDefault", input.is_default)) return std::unexpected(*bad);
  if (auto bad = flag("enabled", input.enabled)) return std::unexpected(*bad);
  if (auto it = value.find("disabledTools"); it != value.end()) {
    if (!it->is_array()) return std::unexpected("`disabledTools` must be an array of strings");
    for (const auto& item : *it) {
      if (!item.is_string()) return std::unexpected("`disabledTools` must be an array of strings");
      input.disabled_tools.push_back(item.get<std::string>());
    }
  }
  return input;
}

// Leaves one default: the first marked profile that is not the dataset one, else the first that is
// not the dataset one. If x and y are both marked, x keeps the mark. Whether a profile is enabled
// plays no part.
void normalize_default_profiles(std::vector<McpServerProfile>& profiles) {
  McpServerProfile* chosen = nullptr;
  for (auto& p : profiles)
    if (p.is_default && p.id != kDatasetProfileId) {
      chosen = &p;
      break;
    }
  if (!chosen) {
    for (auto& p : profiles)
      if (p.id != kDatasetProfileId) {
        chosen = &p;
        break;
      }
  }
  // Comparing addresses works because the loop does not move elements. With nothing chosen the
  // pointer is null and all flags are cleared.
  for (auto& p : profiles) p.is_default = (&p == chosen);
}

// Checks come first, then the tool listing, then the change of the list, and the key is written
// near the end. Errors up to the duplicate name check leave `config` untouched;
// keychain_unavailable is returned after the profile is already in the list.
std::expected<void, McpProfileError> save_mcp_profile(config::GlobalConfig& config,
                                                      const McpProfileInput& input,
                                                      std::optional<std::string_view> key_arg,
                                                      common::SecretStorage& secrets,
                                                      const ToolLister& list_tools) {
  auto& profiles = config.mcp_rag.profiles;
  const std::string trimmed_id =
      input.id ? std::string(helpers::trim_white_space(*input.id)) : std::string();
  const bool is_new = trimmed_id.empty();
  const bool builtin = !is_new && is_builtin_mcp_profile(trimmed_id);

  std::string name;
  std::optional<std::string> endpoint;
  // For a built-in profile the given name and endpoint are ignored, while its flags, disabled
  // tools and key are still taken from the input.
  if (builtin) {
    name = std::string(fixed_name_of(trimmed_id));
    endpoint = std::string(kBuiltinMcpEndpoint);
  } else {
    name = std::string(helpers::trim_white_space(input.name));
    if (name.empty()) return std::unexpected(McpProfileError::invalid_input);
    const auto typed = helpers::trim_white_space(input.endpoint);
    // A blank endpoint is allowed and stored as unset; only typed text has to be a web address.
    if (!typed.empty()) {
      if (!is_web_url_with_host(typed)) return std::unexpected(McpProfileError::invalid_input);
      endpoint = std::string(typed);
    }
  }

  std::optional<std::string> key;
  if (key_arg) {
    const auto trimmed = helpers::trim_white_space(*key_arg);
    if (!trimmed.empty()) key = std::string(trimmed);
  }
  // Points into `profiles`, so nothing may add or remove elements until the replacement below has
  // used it.
  const McpServerProfile* stored = nullptr;
  if (is_new) {
    // A new profile cannot be saved without a key. For an existing one a missing or blank key
    // means that the stored key stays.
    if (!key) return std::unexpected(McpProfileError::key_required);
  } else {
    stored = find_profile(profiles, trimmed_id);
    if (!stored) return std::unexpected(McpProfileError::not_found);
  }

  const std::string folded = helpers::unicode_lower(name);
  for (const auto& p : profiles) {
    // The profile being saved is skipped, otherwise saving it again under its own name would be
    // refused. For the others case is ignored: "TEAM" clashes with "Team".
    if (stored && &p == stored) continue;
    if (helpers::unicode_lower(p.name) == folded)
      return std::unexpected(McpProfileError::name_duplicate);
  }

  const std::string id = is_new ? common::new_uuid_v4() : trimmed_id;
  const bool saving_dataset = !is_new && id == kDatasetProfileId;

  // The tool list, with the given key or the stored one.
  std::optional<std::string> list_key = key;
  if (!list_key && !is_new) {
    // The dataset profile has its own key lookup. If either lookup fails, `list_key` stays empty
    // and the listing is skipped without failing the save.
    if (id == kDatasetProfileId) {
      if (auto own = dataset::mcp_profile_secret_account(secrets, id)) list_key = std::move(*own);
    } else if (auto stored_key = config::load_mcp_rag_secret(secrets, id)) {
      list_key = std::move(*stored_key);
    }
  }
  std::vector<config::CachedMcpToolStored> tools;
  bool listed = false;
  if (list_key) {
    const auto url = config::resolve_mcp_endpoint(config, endpoint_view(endpoint));
    const auto timeout = std::max<std::uint64_t>(config.mcp_rag.timeout_secs, 5);
    // An unreachable server does not stop the save: an existing profile keeps its earlier tools,
    // and a new one starts with none.
    if (auto got = list_tools(url, timeout, *list_key)) {
      tools = build_cached_tools(got->tools, input.disabled_tools, stored);
      listed = true;
    }
  }
  if (!listed && stored) tools = carry_cached_tools(*stored, input.disabled_tools);

  McpServerProfile built;
  built.id = id;
  built.name = name;
  built.endpoint = endpoint;
  built.cached_tools = std::move(tools);
  built.enabled = input.enabled;
  built.is_default = saving_dataset ? false : input.is_default;

  // The other marks must go before normalizing, which keeps the first one it finds. With a, b, c
  // and a as default, saving c as default would otherwise leave a in place.
  if (input.is_default && !saving_dataset)
    for (auto& p : profiles) p.is_default = false;
  if (stored) {
    // The profile is replaced at its old position, because the order of the list decides which
    // profile normalizing picks.
    const auto index = static_cast<std::size_t>(stored - profiles.data());
    profiles[index] = std::move(built);
  } else {
    profiles.push_back(std::move(built));
  }
  // This can override the input: if the sole default is saved with isDefault false, the first
  // profile outside the dataset one is marked again, which may be the same profile.
  normalize_default_profiles(profiles);

  if (key) {
    if (!secrets.write_secret(common::kProviderSecretService, config::mcp_rag_account(id), *key))
      return std::unexpected(McpProfileError::keychain_unavailable);
  }
  // Runs after normalizing, since the default marks influence which profile is active.
  sync_single_endpoint(config);
  return {};
}

std::expected<void, McpProfileError> delete_mcp_profile(config::GlobalConfig& config,
                                                        std::string_view id,
                                                        common::SecretStorage& secrets) {
  if (is_builtin_mcp_profile(id)) return std::unexpected(McpProfileError::builtin_protected);
  auto& profiles = config.mcp_rag.profiles;
  const auto it = std::find_if(profiles.begin(), profiles.end(),
                               [&](const McpServerProfile& p) { return p.id == id; });
  if (it == profiles.end()) return std::unexpected(McpProfileError::not_found);
  // `id` is used again below for the key entry, so it must not be a view of the erased profile's
  // own string.
  profiles.erase(it);
  // If the default was deleted, the mark passes to the first remaining profile that is not the
  // dataset one.
  normalize_default_profiles(profiles);
  (void)secrets.delete_secret(common::kProviderSecretService, config::mcp_rag_account(id));
  const auto* active = active_knowledge_profile(profiles);
  // With no active profile left the single endpoint is cleared, so the deleted profile's address
  // does not linger as the fallback.
  config.mcp_rag.endpoint = active ? active->endpoint : std::nullopt;
  return {};
}

// A Remote error passes on the server's own code. Without one it is reported as "bad_response",
// the same word InvalidResponse reaches by leaving the switch.
std::string mcp_test_error_code(const mcp_client::McpError& error) {
  using K = mcp_client::McpErrorKind;
  switch (error.kind) {
    case K::KeyMissing:
      return "key_not_configured";
    case K::CredentialStoreUnavailable:
      return "credential_store";
    case K::InvalidEndpoint:
      return "invalid_endpoint";
    case K::Timeout:
      return "timeout";
    case K::Network:
      return "network";
    case K::Unauthorized:
      return "unauthorized";
    case K::Forbidden:
      return "forbidden_scope";
    case K::RateLimited:
      return "rate_limited";
    case K::ServerError:
      return "server_error";
    case K::Remote:
      return error.code.empty() ? "bad_response" : error.code;
    case K::InvalidResponse:
      break;
  }
  return "bad_response";
}

// Both outcomes carry the same five fields, so a reader need not test for presence: latencyMs is
// null on failure and errorCode is null on success.
json mcp_test_result_json(
    const std::expected<mcp_client::McpToolList, mcp_client::McpError>& outcome) {
  json out = json::object();
  if (!outcome) {
    out["ok"] = false;
    out["latencyMs"] = nullptr;
    out["errorCode"] = mcp_test_error_code(outcome.error());
    out["tools"] = json::array();
    out["hasKnowledgeSearch"] = false;
    return out;
  }
  json tools = json::array();
  for (const auto& t : outcome->tools) {
    tools.push_back(
        {{"name", t.name}, {"description", t.description ? json(*t.description) : json(nullptr)}});
  }
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(outcome->elapsed).count();
  out["ok"] = true;
  // A negative duration is set to 0 before the cast; -1 would otherwise become
  // 18446744073709551615.
  out["latencyMs"] = static_cast<std::uint64_t>(ms < 0 ? 0 : ms);
  out["errorCode"] = nullptr;
  out["tools"] = std::move(tools);
  out["hasKnowledgeSearch"] = outcome->has_knowledge_search;
  return out;
}

// Tries the values as typed, without saving them. A non-blank key argument wins; otherwise the
// stored key is looked up, and a failed lookup is reported as a test result without contacting the
// server.
json test_mcp_profile(const config::GlobalConfig& config, const McpProfileInput& input,
                      std::optional<std::string_view> key_arg, const common::SecretReader& secrets,
                      const ToolLister& list_tools) {
  const auto typed = helpers::trim_white_space(input.endpoint);
  // A blank endpoint is passed on as none, the same as an unset endpoint of a stored profile.
  const auto url = config::resolve_mcp_endpoint(
      config, typed.empty() ? std::nullopt : std::optional<std::string_view>(typed));
  std::string key;
  if (key_arg && !helpers::trim_white_space(*key_arg).empty()) {
    key = std::string(helpers::trim_white_space(*key_arg));
  } else if (input.id && *input.id == kDatasetProfileId) {
    auto own = dataset::mcp_profile_secret_account(secrets, *input.id);
    if (!own) return mcp_test_result_json(std::unexpected(own.error()));
    key = std::move(*own);
  } else {
    auto stored = config::load_mcp_rag_secret(secrets, input.id);
    if (!stored)
      return mcp_test_result_json(std::unexpected(mcp_client::key_lookup_error(stored.error())));
    key = std::move(*stored);
  }
  return mcp_test_result_json(list_tools(url, probe_timeout(config), key));
}

// Tests the saved setup: the endpoint and the key both follow the active profile. With no active
// profile, the single endpoint is tried with the key found for no profile id.
json test_mcp_connection(const config::GlobalConfig& config, const common::SecretReader& secrets,
                         const ToolLister& list_tools) {
  const auto url = resolve_knowledge_endpoint(config);
  const auto* active = active_knowledge_profile(config.mcp_rag.profiles);
  auto stored = config::load_mcp_rag_secret(
      secrets, active ? std::optional<std::string>(active->id) : std::nullopt);
  if (!stored)
    return mcp_test_result_json(std::unexpected(mcp_client::key_lookup_error(stored.error())));
  return mcp_test_result_json(list_tools(url, probe_timeout(config), *stored));
}

}  // namespace lorvex::remote_knowledge
