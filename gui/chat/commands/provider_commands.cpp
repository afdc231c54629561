// The provider commands of the model settings: configure, delete, disable and test a stored
// provider; the thinking levels of a model being typed in; the built-in catalogues; the platform
// account's availability; and the pause of queued OCR and cleaning tasks.
//
// No key ever leaves through here: the configure command hands the key straight to the secret
// store (under the row id), the records it answers never carry one, and the test report carries
// only the test's message key and parameters. Endpoints of remote providers must pass the
// provider URL policy before anything is stored; a local or private host is the user's own
// server and is reached as configured.
#include <nlohmann/json.hpp>

#include "core/helpers/unicode_text.h"
#include "core/provider/url_policy.h"
#include "gui/chat/chat_error_map.h"
#include "gui/chat/commands/model_provider_commands.h"
#include "gui/chat/commands/provider_activation.h"
#include "gui/chat/thinking_levels.h"
#include "gui/command_family.h"
#include "gui/vault_access.h"
#include "infra/catalog/catalog_slots.h"
#include "infra/chat/model/chat_dispatch.h"
#include "infra/common/ids.h"
#include "infra/config/config_enums.h"
#include "infra/connectivity/provider_check.h"
#include "infra/http/provider_agent.h"
#include "infra/i18n/format.h"
#include "infra/i18n/message_keys.h"
#include "infra/library/collaboration_session.h"
#include "infra/library/source_operations.h"
#include "infra/media_settings/image_models.h"
#include "infra/media_settings/media_endpoint.h"
#include "infra/media_settings/video_models.h"
#include "infra/platform_client/platform_catalog.h"
#include "infra/platform_client/platform_session.h"
#include "infra/prompts/thinking_dialect.h"
#include "infra/providers/model_limits.h"
#include "infra/providers/provider_secrets.h"
#include "infra/providers/provider_store.h"
#include "infra/providers/remote_model_limits.h"

namespace lorvex::gui {
namespace {

using nlohmann::json;
using providers::ProviderRecord;

// The host of the opencode service, whose key a decision provider saved without one borrows.
constexpr std::string_view kOpencodeHost = "opencode.ai";

// Shared refusal for rows owned by the platform. Configure raises it for the requested type and,
// through refuse_platform_row and vault_for_thinking_update, for the stored row; delete raises it
// after its own read of the row.
CommandError platform_read_only_error() {
  return command_error("PLATFORM_MODEL_READ_ONLY", "backend.error.platform_model_read_only",
                       "backend.next.platform_model_read_only", false);
}

// Answered by delete and test when the id is blank after trimming, before any row is looked up.
CommandError blank_provider_id_error() {
  return command_error("INVALID_INPUT", i18n::keys::backend::error::invalid_input_7b61fae10d,
                       "error.invalid_input_next_step", false);
}

// Delete and test answer this when no row has the id. Configure does not: there an id without a
// row passes refuse_platform_row and is used for the save.
CommandError missing_provider_error() {
  return command_error("PROVIDER_NOT_FOUND",
                       i18n::keys::backend::error::provider_not_found_8357aa5e1c,
                       i18n::keys::backend::next::provider_not_found_1c8218d8e4, false);
}

std::string trimmed(std::string_view text) { return std::string(helpers::trim_white_space(text)); }
// Folds absent and blank into one case: a missing value, "" and "  " all come back as "", so
// callers need a single empty() check.
std::string trimmed_or_empty(const std::optional<std::string>& text) {
  return text ? trimmed(*text) : std::string();
}

// A stored row that a platform command owns may not be changed here.
std::expected<void, CommandError> refuse_platform_row(const AppState& state, std::string_view key) {
  // Looks at the stored row, not at what the request claims. A request that sends another provider
  // type together with a platform row's id would pass the type check in configure and is stopped
  // here.
  auto vault = require_open_vault(*state.vault_slot);
  if (!vault) return std::unexpected(std::move(vault.error()));
  auto row = providers::get_provider_config(**vault, key);
  if (!row) return std::unexpected(map_vault_error(row.error()));
  if (*row && (*row)->provider_type == providers::kProviderPlatform) {
    return std::unexpected(platform_read_only_error());
  }
  // Reached for an ordinary row and also when no row has this id, so a caller may bring its own id
  // for a row that does not exist yet.
  return {};
}

// A remote provider's endpoint must pass the provider URL policy (public HTTPS on port 443, no
// credentials, no local or private address); a local or private host is the user's own server.
std::expected<void, CommandError> check_provider_endpoint(std::string_view endpoint) {
  // An empty endpoint passes because not every provider type needs one; configure has already
  // refused an empty one for the OpenAI-compatible type. The private-host test comes before the
  // URL policy, which would refuse such a host.
  if (endpoint.empty() || http::is_private_host(endpoint)) return {};
  if (provider::validate_provider_url(endpoint)) return {};
  return std::unexpected(invalid_input_error("backend.error.provider_endpoint_refused"));
}

// The endpoint a generation model is stored with: the option's default for an empty one, an
// accepted endpoint without its trailing "/"; none when the option or the endpoint is refused.
std::expected<std::optional<std::string>, CommandError> media_endpoint(
    const std::string& model_type, const std::optional<std::string>& image_provider,
    const std::optional<std::string>& video_provider, const std::string& model,
    const std::string& endpoint) {
  // One refusal for the three ways to fail: no matching image option, no matching video option, or
  // an endpoint the option's rule does not accept.
  const auto refused = [] {
    return std::unexpected(invalid_input_error("backend.error.provider_media_option_invalid"));
  };
  // An empty string becomes "not configured" here, so the lookups and the rule below see a missing
  // endpoint instead of an empty address.
  const std::optional<std::string_view> configured =
      endpoint.empty() ? std::nullopt : std::optional<std::string_view>(endpoint);
  // Set by one of the two branches and read after the branch's `option` is gone. The entry that
  // `option->first` refers to must therefore outlive `option`; an option built on the fly would
  // leave this pointer dangling.
  const media::MediaEndpoint* rule = nullptr;
  if (model_type == "image") {
    auto option = media::image_model_options(image_provider, model, configured);
    if (!option) return refused();
    rule = &option->first->endpoint;
  } else {
    // Every type other than "image" ends up here, so the caller must pass only "image" or "video",
    // as configure does.
    auto option = media::video_model_options(video_provider, model, configured);
    if (!option) return refused();
    rule = &option->first->endpoint;
  }
  // Image and video rules both go through this one call, despite its name.
  auto address = media::image_generation_endpoint(*rule, configured);
  if (!address) return refused();
  // An empty address becomes nullopt, so the row is stored without an endpoint instead of with an
  // empty string.
  return address->empty() ? std::nullopt : std::optional<std::string>(std::move(*address));
}

// The key of the first provider that looks like the opencode service, copied to `id`. Every
// failure is ignored.
void borrow_opencode_key(const AppState& state, vault::Vault& vault, const std::string& id) {
  // Works as a convenience after the row is saved: it has no result, and a failed listing, read or
  // store leaves the configure command to carry on.
  auto rows = providers::list_provider_configs(vault);
  if (!rows) return;
  for (const ProviderRecord& row : *rows) {
    // Either sign is enough. The name is compared in lower case, so "My OpenCode" matches; the
    // endpoint is searched for the host text exactly as stored.
    const bool named = helpers::ascii_lower(row.name).find("opencode") != std::string::npos;
    const bool hosted = row.endpoint && row.endpoint->find(kOpencodeHost) != std::string::npos;
    if (!named && !hosted) continue;
    auto key = state.secrets->read_secret(common::kProviderSecretService, row.id);
    // Three cases are passed over: the read failed, there is no key under that row's id, or the
    // key is only white space. A blank key is thus never copied.
    if (key && *key && !helpers::trim_white_space(**key).empty()) {
      (void)providers::store_provider_key(*state.secrets, id, **key);
    }
    return;
  }
}

// The effort a provider is saved with: none for empty or "default", else a known word.
std::expected<std::optional<config::ThinkingEffort>, CommandError> requested_effort(
    const std::optional<std::string>& text) {
  // Trimming and lower-casing come first, so " High " is parsed as "high" and "DEFAULT" counts as
  // default.
  const std::string word = helpers::ascii_lower(trimmed_or_empty(text));
  // The result has two layers: the outer one says whether the word was acceptable, the inner one
  // whether an effort was chosen. This is success with no effort, which must not be confused with
  // the error below.
  if (word.empty() || word == "default") return std::optional<config::ThinkingEffort>();
  auto effort = config::parse_thinking_effort(word);
  if (!effort) return std::unexpected(invalid_input_error("backend.error.thinking_effort_invalid"));
  return std::optional<config::ThinkingEffort>(*effort);
}

// Reads the row again before one of the thinking updates: a platform row is refused.
std::expected<std::shared_ptr<vault::Vault>, CommandError> vault_for_thinking_update(
    const AppState& state, const std::string& id) {
  // Opens the vault anew and returns it to the caller, so the row check and the write that follows
  // use the same vault. Configure calls this once before each of its two thinking updates. A
  // missing row is not refused here.
  auto vault = require_open_vault(*state.vault_slot);
  if (!vault) return std::unexpected(std::move(vault.error()));
  auto row = providers::get_provider_config(**vault, id);
  if (!row) return std::unexpected(map_vault_error(row.error()));
  if (*row && (*row)->provider_type == providers::kProviderPlatform) {
    return std::unexpected(platform_read_only_error());
  }
  return std::move(*vault);
}

// Checks the request first, then saves the row, then its key, then activates it, and last writes
// the thinking effort and protocol. These are separate steps without a common rollback: when a
// later one fails, the command answers an error while the earlier ones stay stored.
CommandResult model_configure_provider(CommandContext& ctx,
                                       const args::model_configure_provider& args) {
  const AppState& state = ctx.state;
  // Only an absent type gets the default. A type sent as blank stays blank and has to pass the
  // type checks below like any other value.
  std::string provider_type = trimmed(args.providerType.value_or("openai_compatible"));
  if (provider_type == providers::kProviderPlatform) {
    return std::unexpected(platform_read_only_error());
  }
  const std::string given_id = trimmed_or_empty(args.id);
  // Without an id there is no stored row to protect, so the lookup is skipped and a new id is made
  // further down.
  if (!given_id.empty()) {
    if (auto allowed = refuse_platform_row(state, given_id); !allowed) {
      return std::unexpected(std::move(allowed.error()));
    }
  }
  auto vault = require_open_vault(*state.vault_slot);
  if (!vault) return std::unexpected(std::move(vault.error()));
  const std::string name = trimmed(args.name);
  std::string endpoint = trimmed(args.endpoint);
  const std::string model = trimmed(args.modelName);
  const std::string key = trimmed(args.apiKey);
  const std::string model_type = args.modelType.value_or("chat");

  // Asks for the image option with an empty model and no endpoint, only to learn whether it runs
  // locally. Without a named image provider, or for another model type, the answer is false.
  const bool local_image_workflow = [&] {
    if (model_type != "image" || !args.imageProvider) return false;
    auto option = media::image_model_options(*args.imageProvider, "", std::nullopt);
    return option && option->first->is_local();
  }();
  // A name is always required. The model may be blank only for a local image workflow, so a chat
  // provider with a name but no model is refused.
  if (name.empty() || (model.empty() && !local_image_workflow)) {
    return std::unexpected(
        invalid_input_error(i18n::keys::backend::error::invalid_input_7a59bb18b7));
  }
  // A local provider may be saved, with or without an endpoint, but not activated. Checking this
  // before the save means a refused request leaves no row behind.
  if (provider_type == providers::kProviderLocal) {
    if (args.activate.value_or(false)) {
      return std::unexpected(command_error(
          "MODEL_UNAVAILABLE", i18n::keys::backend::error::model_unavailable_d5362a5fb2,
          i18n::keys::backend::next::model_unavailable_13403a90d9, false));
    }
  } else if (provider_type == providers::kProviderOpenAiCompatible) {
    if (endpoint.empty()) {
      return std::unexpected(
          invalid_input_error(i18n::keys::backend::error::invalid_input_272ac90b22));
    }
  } else {
    return std::unexpected(
        invalid_input_error(i18n::keys::backend::error::invalid_input_54c72d1c2f));
  }
  // Only negative values are refused; 0 and an absent value both pass. The platform embedding test
  // later treats an absent value as 0.
  if (args.dimensions && *args.dimensions < 0) {
    return std::unexpected(
        invalid_input_error(i18n::keys::backend::error::invalid_input_e11adfc2fa));
  }
  // Stays empty when there is nothing to store. For image and video the option's rule decides the
  // address, possibly a default; other types keep the typed endpoint once check_provider_endpoint
  // accepts it.
  std::optional<std::string> stored_endpoint;
  if (model_type == "image" || model_type == "video") {
    auto media =
        media_endpoint(model_type, args.imageProvider, args.videoProvider, model, endpoint);
    if (!media) return std::unexpected(std::move(media.error()));
    stored_endpoint = std::move(*media);
  } else {
    if (auto allowed = check_provider_endpoint(endpoint); !allowed) {
      return std::unexpected(std::move(allowed.error()));
    }
    if (!endpoint.empty()) stored_endpoint = endpoint;
  }

  providers::ProviderConfigInput input;
  // A new UUID is made only when no id was given. A given id is kept, so saving again under it
  // addresses the same row and the same key entry.
  input.id = given_id.empty() ? common::new_uuid_v4() : given_id;
  input.name = name;
  input.provider_type = provider_type;
  input.endpoint = std::move(stored_endpoint);
  input.model_name = model;
  input.is_active = false;
  input.supports_vision = args.supportsVision.value_or(false);
  input.model_type = model_type;
  input.dimensions = args.dimensions;
  auto saved = providers::save_provider_config(**vault, input);
  if (!saved) {
    // A name clash is picked out of the vault errors because the user can cure it by choosing
    // another name; other failures take the general mapping.
    if (saved.error().is_operation(providers::kProviderNameTaken)) {
      return std::unexpected(command_error(
          "PROVIDER_NAME_TAKEN", i18n::keys::backend::error::provider_name_taken_cc64be1f9f,
          i18n::keys::backend::next::provider_name_taken_bdd3cc78e2, false));
    }
    return std::unexpected(map_vault_error(saved.error()));
  }
  // From here on the id returned by the save is used, not the one put into the input: the key, the
  // activation, the thinking updates and the answer must all name the row that was really stored.
  const std::string id = std::move(*saved);

  // A blank key does not mean "remove the key". Outside the decision type nothing is written, so a
  // provider can be edited without typing its key again.
  if (!key.empty()) {
    if (!providers::store_provider_key(*state.secrets, id, key)) {
      return std::unexpected(
          command_error("KEYCHAIN_ERROR", i18n::keys::backend::error::keychain_error_fcbc670cf8,
                        i18n::keys::backend::next::keychain_error_69a4bc322f, true));
    }
  } else if (model_type == "decision") {
    borrow_opencode_key(state, **vault, id);
  }
  // Has to come after the key is stored, because activation may run a connection test with that
  // key. If activation is refused, the row and key remain and the thinking settings below are not
  // reached.
  if (args.activate.value_or(false)) {
    if (auto active = activate_provider(state, id); !active) {
      return std::unexpected(std::move(active.error()));
    }
  }

  // The effort word is checked only now, so an unknown one is reported after the row, its key and
  // any activation are in place. The protocol update below is then skipped.
  auto effort_vault = vault_for_thinking_update(state, id);
  if (!effort_vault) return std::unexpected(std::move(effort_vault.error()));
  auto effort = requested_effort(args.thinkingEffort);
  if (!effort) return std::unexpected(std::move(effort.error()));
  if (auto set = providers::set_provider_thinking_effort(**effort_vault, id, *effort); !set) {
    return std::unexpected(map_vault_error(set.error()));
  }
  // The row is checked again for the second write. Blank or absent becomes "auto"; any other text
  // is handed to the store unchecked, and the store's failure is what the caller sees.
  auto protocol_vault = vault_for_thinking_update(state, id);
  if (!protocol_vault) return std::unexpected(std::move(protocol_vault.error()));
  std::string protocol = trimmed_or_empty(args.thinkingProtocol);
  if (protocol.empty()) protocol = "auto";
  if (auto set = providers::set_provider_thinking_protocol(**protocol_vault, id, protocol); !set) {
    return std::unexpected(map_vault_error(set.error()));
  }
  // The id is the answer because the caller cannot know it when it was generated here.
  return json(id);
}

// Checks run from general to specific: open vault, non-blank id, existing row, not a platform row,
// not active. remove_provider relies on the row having been read here and does not get the id
// separately.
CommandResult model_delete_provider(CommandContext& ctx, const args::model_delete_provider& args) {
  auto vault = require_open_vault(*ctx.state.vault_slot);
  if (!vault) return std::unexpected(std::move(vault.error()));
  const std::string key = trimmed(args.providerId);
  if (key.empty()) return std::unexpected(blank_provider_id_error());
  auto row = providers::get_provider_config(**vault, key);
  if (!row) return std::unexpected(map_vault_error(row.error()));
  if (!*row) return std::unexpected(missing_provider_error());
  if ((*row)->provider_type == providers::kProviderPlatform) {
    return std::unexpected(platform_read_only_error());
  }
  // An active provider must be turned off first, through the disable command, since that is what
  // resets the settings following it. Deleting is thus limited to rows nothing is running on.
  if ((*row)->is_active) {
    return std::unexpected(command_error("PROVIDER_IN_USE", "backend.operation.provider_in_use",
                                         "error.invalid_input_next_step", false));
  }
  if (auto removed = remove_provider(ctx.state, **row); !removed) {
    return std::unexpected(std::move(removed.error()));
  }
  return json(nullptr);
}

// Passes the id on as received, absent included; deactivate_provider decides which model type is
// meant, so no row is looked up here.
CommandResult model_disable_provider(CommandContext& ctx,
                                     const args::model_disable_provider& args) {
  if (auto off = deactivate_provider(ctx.state, args.providerId); !off) {
    return std::unexpected(std::move(off.error()));
  }
  return json(nullptr);
}

// The level the configured default maps to among the levels a model offers.
config::ThinkingEffort default_effort_among(const std::optional<prompts::ThinkingProfile>& profile,
                                            config::ThinkingEffort configured) {
  using config::ThinkingEffort;
  // No profile means nothing is known about the model's levels, so there is nothing to map to and
  // the configured default stands.
  if (!profile) return configured;
  const auto& levels = profile->levels;
  const auto offers = [&](ThinkingEffort e) {
    return std::find(levels.begin(), levels.end(), e) != levels.end();
  };
  if (offers(configured)) return configured;
  // When thinking is configured off but the model does not offer that, the first listed level is
  // used: with [Medium, High] the result is Medium. The order of the profile's list therefore
  // matters.
  if (configured == ThinkingEffort::Off)
    return levels.empty() ? ThinkingEffort::Off : levels.front();
  // A model that offers On takes it for any other configured level it lacks: Medium with [Off, On]
  // gives On.
  if (offers(ThinkingEffort::On)) return ThinkingEffort::On;
  // A plain On is read as Medium where possible, before High is tried: On with [Off, Medium, High]
  // gives Medium, while On with [Off, High] falls through to High.
  if (configured == ThinkingEffort::On && offers(ThinkingEffort::Medium)) {
    return ThinkingEffort::Medium;
  }
  if (offers(ThinkingEffort::High)) return ThinkingEffort::High;
  // Last resort, the end of the list: High with [Off, Medium] gives Medium. The Off below is
  // reached only when the profile lists no levels at all.
  if (!levels.empty()) return levels.back();
  return ThinkingEffort::Off;
}

// Works from the typed protocol, endpoint and model name alone and reads no stored provider, so it
// can answer before the model is saved. The config is needed only for the configured default.
CommandResult model_thinking_levels(CommandContext& ctx, const args::model_thinking_levels& args) {
  auto config = load_config_for_command(ctx.state.config_file_in_use);
  if (!config) return std::unexpected(std::move(config.error()));
  const std::optional<std::string_view> protocol =
      args.thinkingProtocol ? std::optional<std::string_view>(*args.thinkingProtocol)
                            : std::nullopt;
  const auto profile = prompts::thinking_levels_for_model(
      protocol, helpers::trim_white_space(args.endpoint), args.modelName);
  // For a model without a profile the list stays as constructed, while the default is still filled
  // in from the config.
  ThinkingLevels levels;
  if (profile) levels.levels = profile->levels;
  levels.default_effort = default_effort_among(profile, config->provider.thinking_default);
  return thinking_levels_json(levels);
}

// The outcome of a test that the command decides itself (no request is made).
connectivity::ProviderTestResult fixed_outcome(std::string_view key, bool passed) {
  connectivity::ProviderTestResult r;
  r.message_key = std::string(key);
  r.passed = passed;
  return r;
}

// The blocking part of the test: which test the row gets, and the test itself.
std::expected<std::pair<ProviderRecord, connectivity::ProviderTestResult>, CommandError>
test_stored_provider(const AppState& state, std::string_view provider_id) {
  // Picks one of three paths by provider type: a local row gets a fixed failure, a platform row is
  // checked through the platform catalogue, and the rest need an endpoint and usually a key for a
  // real request. A test that ran and failed is still a value here; errors mean no test result
  // exists.
  auto vault = require_open_vault(*state.vault_slot);
  if (!vault) return std::unexpected(std::move(vault.error()));
  const std::string key = trimmed(provider_id);
  if (key.empty()) return std::unexpected(blank_provider_id_error());
  auto found = providers::get_provider_config(**vault, key);
  if (!found) return std::unexpected(map_vault_error(found.error()));
  if (!*found) return std::unexpected(missing_provider_error());
  ProviderRecord row = std::move(**found);
  // The row has been moved out, so the vault is no longer needed. Letting go of it now keeps this
  // command from holding it while the tests below wait for the network.
  vault->reset();

  const auto test_failed = [] {
    return command_error("PROVIDER_TEST_FAILED",
                         i18n::keys::backend::error::provider_test_failed_24faf96138,
                         i18n::keys::backend::next::provider_test_failed_6ebc52d98e, true);
  };
  if (row.provider_type == providers::kProviderLocal) {
    return std::pair{
        row, fixed_outcome(i18n::keys::backend::error::model_unavailable_ec8effc68d, false)};
  }
  if (row.provider_type == providers::kProviderPlatform) {
    // Each of the three branches assigns this. Rerank and embedding have tests of their own; for
    // other types it is enough that the catalogue offers the model.
    std::expected<connectivity::ProviderTestResult, std::string> outcome;
    if (row.model_type == "rerank") {
      outcome = connectivity::test_platform_rerank(row.model_name,
                                                   platform_client::fetch_platform_catalog);
    } else if (row.model_type == "embedding") {
      outcome = connectivity::test_platform_embedding(
          row.model_name, static_cast<std::uint64_t>(row.dimensions.value_or(0)),
          platform_client::fetch_platform_catalog);
    } else {
      // The catalogue's error is returned as it is, so the user learns, say, that no account is
      // connected. Failures of the two tests above carry only a string, which is dropped for the
      // general test error.
      auto item = require_platform_catalog_item(row);
      if (!item) return std::unexpected(std::move(item.error()));
      outcome = fixed_outcome("backend.provider.test_platform_ok", true);
    }
    if (!outcome) return std::unexpected(test_failed());
    return std::pair{row, std::move(*outcome)};
  }
  if (!row.endpoint) {
    return std::unexpected(
        command_error("PROVIDER_ENDPOINT_MISSING",
                      i18n::keys::backend::error::provider_endpoint_missing_194d8a894f,
                      i18n::keys::backend::next::provider_endpoint_missing_0718f8d643, false));
  }
  auto secret = resolve_provider_secret(state, row);
  if (!secret) return std::unexpected(std::move(secret.error()));
  // Only a private host may be tested without a key, as a user's own server may not ask for one.
  // For other hosts the request is refused before it is sent.
  if (helpers::trim_white_space(*secret).empty() && !http::is_private_host(*row.endpoint)) {
    return std::unexpected(
        command_error("API_KEY_REQUIRED", i18n::keys::backend::error::api_key_required_1b5ce6dfe7,
                      i18n::keys::backend::next::api_key_required_19e5f0047e, false));
  }
  auto outcome = run_provider_test(row, *row.endpoint, *secret);
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  // A passed chat test shows that endpoint and key work, so the model's limits are fetched now
  // unless they are cached already. The result is ignored on purpose: failing to get limits must
  // not turn a passed test into an error.
  if (outcome->passed && row.model_type == "chat") {
    const providers::StoredProvider stored = chat::stored_provider_of(row);
    if (!providers::cached_model_limits(stored)) {
      (void)providers::fetch_remote_model_limits(stored, *secret);
    }
  }
  return std::pair{std::move(row), std::move(*outcome)};
}

// The gate result is kept in a local variable so that it lasts until the command returns, covering
// both the test and the building of the answer. A failed test is a normal answer with `passed`
// false.
CommandResult model_test_provider(CommandContext& ctx, const args::model_test_provider& args) {
  auto gate = ctx.state.gate->enter_shared();
  if (!gate) return std::unexpected(std::move(gate.error()));
  auto tested = test_stored_provider(ctx.state, args.providerId);
  if (!tested) return std::unexpected(std::move(tested.error()));
  const auto& [row, outcome] = *tested;
  json params = json::object();
  // The parameters are collected twice: as JSON for the presentation record and as arguments for
  // the finished text, so both must be filled from the same loop.
  std::vector<i18n::MessageArg> message_args;
  for (const auto& [name, value] : outcome.params) {
    params[name] = value;
    message_args.push_back({name, value});
  }
  json out = json::object();
  out["provider_id"] = row.id;
  out["provider_name"] = row.name;
  // Null when the outcome has no status code, as when no request was answered.
  out["status_code"] = outcome.status_code ? json(*outcome.status_code) : json(nullptr);
  out["passed"] = outcome.passed;
  out["message"] =
      i18n::format_message(outcome.message_key, std::span<const i18n::MessageArg>(message_args));
  out["message_presentation"] = json{{"message_key", outcome.message_key}, {"params", params}};
  return out;
}

CommandError models_json_error() {
  return command_error("MODELS_JSON_ERROR", "backend.error.models_json_error",
                       "backend.next.models_json_error", false);
}

// Reloads before reading on each call. A failed reload is reported instead of answering from an
// earlier load, and both failures give the same error.
CommandResult model_get_catalog(CommandContext&, const args::model_get_catalog&) {
  if (!catalog::reload_catalogs()) return std::unexpected(models_json_error());
  auto text = catalog::models_catalog();
  if (!text) return std::unexpected(models_json_error());
  return json(*text->text);
}

// Having no account is a normal answer with `connected` false; only a failure to load the status
// is an error.
CommandResult model_remote_status(CommandContext& ctx, const args::model_remote_status&) {
  auto vault = require_open_vault(*ctx.state.vault_slot);
  if (!vault) return std::unexpected(std::move(vault.error()));
  auto account = library::load_collaboration_account_status(**vault);
  if (!account) {
    return std::unexpected(command_error("REMOTE_FAILURE", "backend.error.remote_failure",
                                         "backend.next.remote_failure", true));
  }
  json out = json::object();
  if (!*account) {
    out["connected"] = false;
    out["available"] = false;
    out["reason_code"] = "ACCOUNT_NOT_CONNECTED";
    return out;
  }
  // Only the exact status "active" counts as available. With any other status the account is still
  // reported as connected, so callers must look at `available` before using platform models.
  const bool available = (*account)->status == "active";
  out["connected"] = true;
  out["available"] = available;
  // Null exactly when available. Otherwise the account's own code is given, and
  // ACCOUNT_NOT_CONNECTED stands in when it has none, so an unavailable account always comes with
  // a reason.
  out["reason_code"] =
      available ? json(nullptr) : json((*account)->error_code.value_or("ACCOUNT_NOT_CONNECTED"));
  return out;
}

// Pauses the queued tasks of one type; the number of rows changed.
CommandResult pause_queued_tasks(const AppState& state, std::string_view task_type) {
  auto vault = require_open_vault(*state.vault_slot);
  if (!vault) return std::unexpected(std::move(vault.error()));
  auto paused = library::pause_queued_processing_tasks(**vault, task_type);
  if (!paused) return std::unexpected(map_vault_error(paused.error()));
  return json(*paused);
}

// This command and the OCR one differ only in the task type, which has to match the type text
// stored with the queued tasks.
CommandResult model_pause_clean(CommandContext& ctx, const args::model_pause_clean&) {
  return pause_queued_tasks(ctx.state, "clean");
}

CommandResult model_pause_ocr(CommandContext& ctx, const args::model_pause_ocr&) {
  return pause_queued_tasks(ctx.state, "ocr");
}

}  // namespace

// A const at namespace scope is private to its source file unless it was declared extern before.
// These definitions therefore depend on such a declaration in an included header to be reachable
// from elsewhere.
const CommandHandler model_configure_provider_handler = command_handler<model_configure_provider>();
const CommandHandler model_delete_provider_handler = command_handler<model_delete_provider>();
const CommandHandler model_disable_provider_handler = command_handler<model_disable_provider>();
const CommandHandler model_thinking_levels_handler = command_handler<model_thinking_levels>();
const CommandHandler model_test_provider_handler =
    command_handler<model_test_provider>(i18n::keys::backend::error::ipc_worker_failed_ff1e750091);
const CommandHandler model_get_catalog_handler = command_handler<model_get_catalog>();
const CommandHandler model_remote_status_handler = command_handler<model_remote_status>();
const CommandHandler model_pause_clean_handler = command_handler<model_pause_clean>();
const CommandHandler model_pause_ocr_handler = command_handler<model_pause_ocr>();

}  // namespace lorvex::gui
