// The web search settings commands of the settings page: the status record, the provider, the
// four provider keys, the Serper proxy, free page fetching, the crawl window, the answer to the
// platform search offer, and the connection test of one provider. Every change answers the
// status record rebuilt after it, so the page redraws from the answer alone.
//
// Settings go to `[web_search]` of config.toml (one load, change and save under the
// configuration lock), keys to the credential store under "websearch-<provider>". The Serper
// proxy is the search services' own: saving it makes outgoing clients resolve the network proxy
// again, it never becomes the proxy of the whole program.
#include <mutex>
#include <nlohmann/json.hpp>

#include "core/helpers/unicode_text.h"
#include "gui/app_state.h"
#include "gui/chat/chat_services.h"
#include "gui/command_error.h"
#include "gui/command_family.h"
#include "gui/vault_access.h"
#include "infra/config/config_load.h"
#include "infra/config/config_save.h"
#include "infra/config/config_setter.h"
#include "infra/http/provider_agent.h"
#include "infra/i18n/message_keys.h"
#include "infra/platform_client/platform_session.h"
#include "infra/web_search/web_search_settings.h"

namespace lorvex::gui {

using nlohmann::json;

namespace {

namespace bkeys = i18n::keys::backend;

// Refusal for a value of the right JSON type whose content is not acceptable, such as a blank key
// or an unknown decision word. The final false marks it as not retryable, since sending the same
// value again gives the same answer.
CommandError search_invalid_input() {
  return command_error("INVALID_INPUT", "error.invalid_input", "error.invalid_input_next_step",
                       false);
}

// Arguments arrive as raw JSON, so each command checks the type itself before it uses a value. A
// wrong type, for example the number 5 for "key", becomes a text rejection naming the command and
// the argument, unlike wrong content, which is reported as a CommandError. The string is returned
// untrimmed, so callers that care about surrounding white space must trim it.
std::expected<std::string, Rejection> search_string_arg(std::string_view command,
                                                        std::string_view key, const json& value) {
  if (!value.is_string()) {
    return std::unexpected(Rejection::text(invalid_args_text(command, key, "must be a string")));
  }
  return value.get<std::string>();
}

// Loads the configuration afresh instead of taking the caller's copy, so callers must finish
// saving before they call it. It enters no gate and takes no configuration lock itself.
CommandResult status_answer(const AppState& state) {
  auto config = load_config_for_command(state.config_file_in_use);
  if (!config) return std::unexpected(std::move(config.error()));
  // Connected means no more than that a platform session object exists at this moment; no request
  // is made to find out.
  const bool connected = platform_client::current_platform_session() != nullptr;
  return web_search::web_search_status_json(*config, *state.secrets, connected);
}

// One change of the configuration: loaded, changed by `change`, saved, the chat services of the
// open vault rebuilt, the status answered.
template <class Change>
CommandResult change_settings(const AppState& state, Change&& change) {
  // The gate is entered before the configuration lock and stays held until the status has been
  // built, while the lock ends with the inner block.
  auto gate = state.gate->enter_shared();
  if (!gate) return std::unexpected(std::move(gate.error()));
  {
    // Load, change and save must stay under one lock. Otherwise two commands could load the same
    // state and the later save would drop the earlier change.
    std::lock_guard lock(config::config_lock());
    auto config = load_config_for_command(state.config_file_in_use);
    if (!config) return std::unexpected(std::move(config.error()));
    // The change works on a local copy, so when it returns an error its partial edits vanish with
    // the copy and nothing reaches the file or the chat services.
    if (auto changed = change(*config); !changed)
      return std::unexpected(std::move(changed.error()));
    // Without a configuration file in use nothing is written, yet the changed copy still goes to
    // the chat services below.
    if (state.config_file_in_use) {
      if (auto saved = config::save_global_config(*config); !saved) {
        return std::unexpected(config_save_error(saved.error()));
      }
    }
    // Runs after the save, so a failed save leaves the running services on their old settings.
    // With no vault open there are no services to rebuild.
    if (current_vault(*state.vault_slot)) rebuild_chat_services(service_handles(state), *config);
  }
  return status_answer(state);
}

// Passes a value as text under its dotted key to the general setter and turns the setter's refusal
// into a command error. Booleans and numbers must therefore be written out first, such as "true"
// or "30".
std::expected<void, CommandError> set_value(config::GlobalConfig& config, std::string_view key,
                                            std::string_view value) {
  if (auto set = config::set_config_value(config, key, value); !set) {
    return std::unexpected(invalid_config_input_error(set.error()));
  }
  return {};
}

// A failed catalogue request keeps its own code and retry flag, so the page can tell a passing
// fault from a lasting one. Every other kind is answered as a selection still to be made, which a
// retry would not settle.
CommandError platform_choice_error(const web_search::CatalogChoiceError& error) {
  if (error.kind == web_search::CatalogChoiceError::Kind::request_failed) {
    return command_error(error.code, "backend.error.platform_request_failed",
                         "backend.next.platform_request_failed", error.retryable);
  }
  return command_error("PLATFORM_SELECTION_REQUIRED",
                       "backend.error.platform_search_selection_required",
                       "backend.next.platform_search_selection_required", false);
}

CommandError platform_not_connected() {
  return command_error("PLATFORM_NOT_CONNECTED", "backend.error.platform_not_connected",
                       "backend.next.platform_not_connected", false);
}

// Marked retryable, unlike the input errors, because the same key may be stored on a later
// attempt.
CommandError keychain_unavailable() {
  return command_error("KEYCHAIN_UNAVAILABLE", bkeys::error::keychain_unavailable_a0a4d9f0ba,
                       bkeys::next::keychain_unavailable_c0f79e3c06, true);
}

// Switches web search to the platform's search model (chosen from the refreshed catalogue).
std::expected<void, CommandError> choose_platform(config::GlobalConfig& config,
                                                  const std::optional<std::string>& wanted) {
  // The session is held in a local for the whole selection, and its absence ends the command
  // before any catalogue work.
  auto session = platform_client::current_platform_session();
  if (!session) return std::unexpected(platform_not_connected());
  auto item = web_search::select_web_search_catalog_item(*session, wanted);
  if (!item) return std::unexpected(platform_choice_error(item.error()));
  // Both fields are set only after the session and the item are known, so a failure leaves the
  // provider and the catalogue id as they were. The order matters too: the wanted id may be the
  // very field overwritten here, and it has been read by now.
  config.web_search.provider = "platform";
  config.web_search.platform_catalog_id = item->catalog_id;
  return {};
}

CommandResult web_search_get_status(CommandContext& ctx, const args::web_search_get_status&) {
  return status_answer(ctx.state);
}

CommandResult web_search_save_provider(CommandContext& ctx,
                                       const args::web_search_save_provider& a) {
  auto provider = search_string_arg("web_search_save_provider", "provider", a.provider);
  if (!provider) return std::unexpected(std::move(provider.error()));
  // Trimmed once for both paths below, so " Platform " takes the platform branch and " exa "
  // reaches the setter as "exa".
  const std::string word(helpers::trim_white_space(*provider));
  return change_settings(
      ctx.state, [&](config::GlobalConfig& config) -> std::expected<void, CommandError> {
        if (helpers::ascii_iequals(word, "platform")) {
          // The stored catalogue id is passed as the wanted one, so a model picked earlier is
          // asked for again.
          if (auto done = choose_platform(config, config.web_search.platform_catalog_id); !done)
            return done;
          // Picking the platform as provider also counts as accepting its offer. Picking another
          // provider leaves the recorded answer alone.
          config.web_search.platform_consent = "accepted";
          return {};
        }
        return set_value(config, "web_search.provider", word);
      });
}

CommandResult web_search_save_serper_config(CommandContext& ctx,
                                            const args::web_search_save_serper_config& a) {
  // An absent or null argument stays an empty optional and means "leave as it is", so the page can
  // send the key or the proxy alone.
  std::optional<std::string> key;
  if (a.key && !a.key->is_null()) {
    auto text = search_string_arg("web_search_save_serper_config", "key", *a.key);
    if (!text) return std::unexpected(std::move(text.error()));
    key = std::string(helpers::trim_white_space(*text));
  }
  std::optional<std::string> proxy;
  if (a.proxy && !a.proxy->is_null()) {
    auto text = search_string_arg("web_search_save_serper_config", "proxy", *a.proxy);
    if (!text) return std::unexpected(std::move(text.error()));
    proxy = std::move(*text);
  }
  const AppState& state = ctx.state;
  auto answer = change_settings(
      state, [&](config::GlobalConfig& config) -> std::expected<void, CommandError> {
        // An empty proxy string still goes to the setter, whereas a blank key is skipped below and
        // the stored key remains.
        if (proxy) {
          if (auto set = set_value(config, "web_search.serper_proxy", *proxy); !set) return set;
        }
        // The key is written last, so a refused proxy leaves the credential store untouched. A
        // failed key write in turn returns an error before the save, which discards the new proxy.
        if (key && !key->empty()) {
          if (!state.secrets->write_secret(common::kProviderSecretService,
                                           web_search::web_search_key_account("serper"), *key)) {
            return std::unexpected(keychain_unavailable());
          }
        }
        return {};
      });
  // The network proxy of every other request is read again from the saved settings.
  if (answer) http::apply_proxy_setting(std::nullopt);
  return answer;
}

// Shared body of the single-key commands. It changes only the credential store, so it enters the
// gate itself and does without the configuration lock and save.
CommandResult save_key(const AppState& state, std::string_view command, const json& value,
                       std::string_view provider) {
  auto text = search_string_arg(command, "key", value);
  if (!text) return std::unexpected(std::move(text.error()));
  const auto key = helpers::trim_white_space(*text);
  auto gate = state.gate->enter_shared();
  if (!gate) return std::unexpected(std::move(gate.error()));
  // Here a blank key is an error: "   " trims to nothing and is refused, so this path cannot
  // replace a stored key with an empty one. The check follows the gate, whose error takes
  // precedence.
  if (key.empty()) return std::unexpected(search_invalid_input());
  if (!state.secrets->write_secret(common::kProviderSecretService,
                                   web_search::web_search_key_account(provider), key)) {
    return std::unexpected(keychain_unavailable());
  }
  return status_answer(state);
}

// The first literal names the command in rejection texts, the second selects the credential
// account. They must be kept in step when a provider is added.
CommandResult web_search_save_exa_key(CommandContext& ctx, const args::web_search_save_exa_key& a) {
  return save_key(ctx.state, "web_search_save_exa_key", a.key, "exa");
}
CommandResult web_search_save_deepseek_key(CommandContext& ctx,
                                           const args::web_search_save_deepseek_key& a) {
  return save_key(ctx.state, "web_search_save_deepseek_key", a.key, "deepseek");
}
CommandResult web_search_save_bocha_key(CommandContext& ctx,
                                        const args::web_search_save_bocha_key& a) {
  return save_key(ctx.state, "web_search_save_bocha_key", a.key, "bocha");
}

CommandResult web_search_save_fetch_open(CommandContext& ctx,
                                         const args::web_search_save_fetch_open& a) {
  // Only a JSON boolean passes; 1 and the string "true" are rejected.
  if (!a.open.is_boolean()) {
    return std::unexpected(Rejection::text(
        invalid_args_text("web_search_save_fetch_open", "open", "must be a boolean")));
  }
  const bool open = a.open.get<bool>();
  return change_settings(ctx.state, [&](config::GlobalConfig& config) {
    return set_value(config, "web_search.fetch_open", open ? "true" : "false");
  });
}

CommandResult web_search_save_crawl_window(CommandContext& ctx,
                                           const args::web_search_save_crawl_window& a) {
  const json& v = a.minutes;
  std::uint64_t minutes = 0;
  // The JSON library parses 30 as unsigned, while a value built from a signed integer takes the
  // second branch. There -5 fails the sign test, which also keeps the cast from wrapping to a huge
  // number. 30.0 and "30" match neither branch and are rejected. Any upper limit is left to the
  // setter.
  if (v.is_number_unsigned()) {
    minutes = v.get<std::uint64_t>();
  } else if (v.is_number_integer() && v.get<std::int64_t>() >= 0) {
    minutes = static_cast<std::uint64_t>(v.get<std::int64_t>());
  } else {
    return std::unexpected(Rejection::text(invalid_args_text(
        "web_search_save_crawl_window", "minutes", "must be a non-negative integer")));
  }
  return change_settings(ctx.state, [&](config::GlobalConfig& config) {
    return set_value(config, "web_search.crawl_window_minutes", std::to_string(minutes));
  });
}

CommandResult web_search_platform_configure(CommandContext& ctx,
                                            const args::web_search_platform_configure& a) {
  auto decision = search_string_arg("web_search_platform_configure", "decision", a.decision);
  if (!decision) return std::unexpected(std::move(decision.error()));
  std::optional<std::string> catalog_id;
  // The type is checked for every decision, though the id is used only when the offer is accepted.
  if (a.catalogId && !a.catalogId->is_null()) {
    auto text = search_string_arg("web_search_platform_configure", "catalogId", *a.catalogId);
    if (!text) return std::unexpected(std::move(text.error()));
    catalog_id = std::move(*text);
  }
  const AppState& state = ctx.state;
  // The gate is checked before the decision is looked at.
  {
    // This entry ends with its block, before change_settings enters the gate for itself. Its
    // purpose is the order of errors: a refusal by the gate is reported ahead of an unknown word.
    auto gate = state.gate->enter_shared();
    if (!gate) return std::unexpected(std::move(gate.error()));
  }
  // Normalised before comparing and storing, so " Accepted " is saved as "accepted".
  const std::string word = helpers::ascii_lower(helpers::trim_white_space(*decision));
  if (word != "accepted" && word != "declined" && word != "dismissed") {
    return std::unexpected(search_invalid_input());
  }
  return change_settings(state,
                         [&](config::GlobalConfig& config) -> std::expected<void, CommandError> {
                           // Accepting also switches the provider, and a failure there returns
                           // before the answer is recorded. "declined" and "dismissed" store just
                           // the word and leave provider and catalogue id alone.
                           if (word == "accepted") {
                             if (auto done = choose_platform(config, catalog_id); !done)
                               return done;
                           }
                           config.web_search.platform_consent = word;
                           return {};
                         });
}

// Tests the provider named in the argument, which need not be the configured one, using the saved
// settings and the credential store. Nothing is saved, and the answer is the test's own result
// instead of the status record.
CommandResult web_search_test_connection(CommandContext& ctx,
                                         const args::web_search_test_connection& a) {
  auto provider = search_string_arg("web_search_test_connection", "provider", a.provider);
  if (!provider) return std::unexpected(std::move(provider.error()));
  const auto kind = web_search::web_provider_kind_of(*provider);
  if (!kind) return std::unexpected(search_invalid_input());
  auto config = load_config_for_command(ctx.state.config_file_in_use);
  if (!config) return std::unexpected(std::move(config.error()));
  web_search::SearchEnvironment env;
  env.secrets = ctx.state.secrets;
  return web_search::test_web_search_provider(*kind, env, config->web_search);
}

}  // namespace

// Each constant wraps one command function, passed as a template argument, into a handler. A new
// command needs its argument type, its function above and a constant here.
const CommandHandler web_search_get_status_handler = command_handler<web_search_get_status>();
const CommandHandler web_search_save_provider_handler = command_handler<web_search_save_provider>();
const CommandHandler web_search_save_serper_config_handler =
    command_handler<web_search_save_serper_config>();
const CommandHandler web_search_save_exa_key_handler = command_handler<web_search_save_exa_key>();
const CommandHandler web_search_save_deepseek_key_handler =
    command_handler<web_search_save_deepseek_key>();
const CommandHandler web_search_save_bocha_key_handler =
    command_handler<web_search_save_bocha_key>();
const CommandHandler web_search_save_fetch_open_handler =
    command_handler<web_search_save_fetch_open>();
const CommandHandler web_search_save_crawl_window_handler =
    command_handler<web_search_save_crawl_window>();
const CommandHandler web_search_platform_configure_handler =
    command_handler<web_search_platform_configure>();
const CommandHandler web_search_test_connection_handler =
    command_handler<web_search_test_connection>();

}  // namespace lorvex::gui
