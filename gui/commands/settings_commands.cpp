// The interface-settings commands: i18n_get and i18n_set (the display language and the whole gui
// catalogue of it), theme_set (the interface theme kept in the configuration), and the general
// settings record: settings_get, settings_patch (single switches), settings_save (the whole
// general form, with the default chat provider switch) and settings_reveal_server_app_key.
//
// The settings record is one flat object whose keys are the snake_case names of the stored
// settings. settings_patch and settings_save hold the process-wide configuration lock from the
// load to the answer, so no other read-change-save of config.toml interleaves with them; after a
// successful save they apply the saved settings to the running program (the default vault path
// that the vault status reports, the proxy of outgoing requests, the chat services of the open
// vault) and answer the record of what was saved.
//
// The display language is process-wide: i18n_set applies it for every later command error and
// stores the preference in config.toml; i18n_get answers the preference, the resolved locale and
// the web catalogue (gui, backend and common texts) of that locale, so the page renders every
// text, its error records included, from one catalogue.
#include <nlohmann/json.hpp>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>

#include "core/helpers/unicode_text.h"
#include "gui/app_state.h"
#include "gui/chat/chat_services.h"
#include "gui/command_error.h"
#include "gui/command_family.h"
#include "gui/commands/vault_open.h"
#include "gui/vault_access.h"
#include "infra/common/json_text.h"
#include "infra/config/config_enums.h"
#include "infra/config/config_load.h"
#include "infra/config/config_lookups.h"
#include "infra/config/config_save.h"
#include "infra/config/global_config.h"
#include "infra/config/url_checks.h"
#include "infra/config/value_text.h"
#include "infra/config/vault_paths.h"
#include "infra/http/provider_agent.h"
#include "infra/i18n/catalog.h"
#include "infra/i18n/language.h"
#include "infra/i18n/message_keys.h"
#include "infra/providers/model_limits.h"
#include "infra/providers/provider_store.h"

namespace lorvex::gui {
namespace {

using json = nlohmann::json;

json i18n_answer(std::string_view preference) {
  const auto language = i18n::current_language();
  json messages = json::object();
  for (const auto& [key, text] : i18n::web_catalog(language)) messages[key] = text;
  return json{{"preference", std::string(preference)},
              {"locale", std::string(i18n::locale_name(language))},
              {"messages", std::move(messages)}};
}

// CONFIG_LOAD_FAILED / CONFIG_SAVE_FAILED as the language commands answer them.
CommandError language_config_error(std::string_view code, std::string_view message_key,
                                   std::string_view next_step_key) {
  return command_error(code, message_key, next_step_key, true);
}

CommandResult i18n_get(CommandContext& ctx, const args::i18n_get&) {
  auto config = load_config_for_command(ctx.state.config_file_in_use);
  if (!config) {
    return std::unexpected(language_config_error("CONFIG_LOAD_FAILED", "error.config_load_failed",
                                                 "error.config_load_next_step"));
  }
  // The locale stays the one applied at start-up or by the last change, whatever is stored now.
  return i18n_answer(config::ui_language_word(config->ui.language));
}

CommandResult i18n_set(CommandContext& ctx, const args::i18n_set& args) {
  const auto parsed = config::parse_ui_language(args.language);
  if (!parsed) {
    return std::unexpected(command_error("INVALID_LANGUAGE", "error.invalid_language",
                                         "error.invalid_language_next_step", false));
  }
  std::lock_guard config_guard(config::config_lock());
  auto config = load_config_for_command(ctx.state.config_file_in_use);
  if (!config) {
    return std::unexpected(language_config_error("CONFIG_LOAD_FAILED", "error.config_load_failed",
                                                 "error.config_load_next_step"));
  }
  const std::string word(config::ui_language_word(*parsed));
  if (config->ui.language != *parsed && ctx.state.config_file_in_use) {
    config->ui.language = *parsed;
    if (auto saved = config::save_global_config(*config); !saved) {
      return std::unexpected(language_config_error("CONFIG_SAVE_FAILED", "error.config_save_failed",
                                                   "error.config_save_next_step"));
    }
  }
  // Only a stored preference changes the language, and still under the lock, so two switches
  // never leave the file and the running language disagreeing.
  (void)i18n::apply_ui_language(word);
  return i18n_answer(word);
}

CommandResult theme_set(CommandContext& ctx, const args::theme_set& args) {
  const std::string theme = config::ascii_lower(config::trim_unicode_whitespace(args.theme));
  if (theme != "light" && theme != "dark" && theme != "auto") {
    return std::unexpected(
        invalid_input_error(i18n::keys::backend::error::invalid_input_b7d2f9e604));
  }
  std::lock_guard config_guard(config::config_lock());
  auto config = load_config_for_command(ctx.state.config_file_in_use);
  if (!config) return std::unexpected(std::move(config.error()));
  if (config->ui.theme != theme && ctx.state.config_file_in_use) {
    config->ui.theme = theme;
    if (auto saved = config::save_global_config(*config); !saved) {
      return std::unexpected(command_error("CONFIG_SAVE_FAILED", "error.config_save_failed",
                                           i18n::keys::backend::next::config_save_failed_d392741bbb,
                                           true));
    }
  }
  return json(theme);
}

// --- The settings record ------------------------------------------------------------------

bool is_blank(const std::optional<std::string>& value) {
  return !value || helpers::trim_white_space(*value).empty();
}

json text_or_null(const std::optional<std::string>& value) {
  return value ? json(*value) : json(nullptr);
}

// The vault the status reports while none is open: the configured default path, else the
// remembered last vault, else the default vault file when something exists there.
std::optional<std::string> settings_vault_path(const config::GlobalConfig& c) {
  if (c.vault.default_path) return c.vault.default_path;
  if (auto last = config::read_last_vault()) return last;
  if (auto file = config::default_vault_file()) {
    std::error_code ec;
    if (std::filesystem::exists(*file, ec)) return file;
  }
  return std::nullopt;
}

// The record of a configuration. Fields that the configuration does not hold are null; the app
// key itself is never part of it, only whether one is stored.
json settings_from_config(const config::GlobalConfig& c) {
  const auto& p = c.provider;
  std::optional<std::string> proxy = c.network.proxy ? c.network.proxy : c.web_search.serper_proxy;
  return json{
      {"vault_default_path", text_or_null(settings_vault_path(c))},
      {"server_origin", text_or_null(c.server.origin)},
      {"server_auth_mode", text_or_null(c.server.auth_mode)},
      {"server_app_key_set", c.server.app_key.has_value() && !c.server.app_key->empty()},
      {"server_username", text_or_null(c.server.username)},
      {"provider_default", text_or_null(config::default_provider_for_language(
                               p, i18n::current_language() == i18n::Language::Chinese))},
      {"process_jobs", c.process.jobs ? json(*c.process.jobs) : json(nullptr)},
      {"ui_language", std::string(config::ui_language_word(c.ui.language))},
      {"ui_theme", c.ui.theme},
      {"ui_onboarding_mode", text_or_null(c.ui.onboarding_mode)},
      {"network_proxy", text_or_null(proxy)},
      {"provider_default_zh", text_or_null(p.default_zh ? p.default_zh : p.default_)},
      {"provider_default_en", text_or_null(p.default_en ? p.default_en : p.default_)},
      {"chat_show_thinking", c.chat.show_thinking},
      {"vault_keep_originals", c.vault.keep_originals},
      {"chat_default_skill", text_or_null(c.chat.default_skill)},
      {"chat_last_skill", text_or_null(c.chat.default_skill)},
  };
}

// Applies a configuration that was just saved to the running program and answers its record.
// The caller holds the configuration lock; the slots below are taken one at a time.
json apply_saved_settings(const AppState& state, const config::GlobalConfig& saved) {
  std::optional<std::filesystem::path> path;
  if (auto text = settings_vault_path(saved)) path = std::filesystem::path(*text);
  state.vault_path->set(VaultPathState{std::move(path), true});
  // The configuration on disk now names the proxy; outgoing clients resolve it again.
  http::apply_proxy_setting(std::nullopt);
  rebuild_chat_services(service_handles(state), saved);
  return settings_from_config(saved);
}

std::expected<config::GlobalConfig, CommandError> load_settings(const AppState& state) {
  if (!state.config_file_in_use) return config::GlobalConfig{};
  auto loaded = config::load_global_config();
  if (!loaded) return std::unexpected(config_load_error());
  return std::move(*loaded);
}

CommandError settings_save_failed() {
  return command_error("CONFIG_SAVE_FAILED", "error.config_save_failed",
                       i18n::keys::backend::next::config_save_failed_d392741bbb, true);
}

std::expected<void, CommandError> save_settings(const AppState& state,
                                                const config::GlobalConfig& config) {
  if (!state.config_file_in_use) return {};
  if (!config::save_global_config(config)) return std::unexpected(settings_save_failed());
  return {};
}

// --- Reading the records the page sends --------------------------------------------------

// A value of the record: absent, or null, reads as nothing; any other type than the expected one
// is the shell's argument rejection naming the key's argument and the command.
struct FieldReader {
  std::string_view command;
  std::string_view argument;
  const json& object;

  Rejection wrong(std::string_view key, std::string_view expected) const {
    return Rejection::text(invalid_args_text(
        command, argument, "`" + std::string(key) + "` must be " + std::string(expected)));
  }
  std::expected<std::optional<std::string>, Rejection> text(std::string_view key) const {
    const auto it = object.find(key);
    if (it == object.end() || it->is_null()) return std::nullopt;
    if (!it->is_string()) return std::unexpected(wrong(key, "a string"));
    return it->get<std::string>();
  }
  std::expected<std::optional<bool>, Rejection> boolean(std::string_view key) const {
    const auto it = object.find(key);
    if (it == object.end() || it->is_null()) return std::nullopt;
    if (!it->is_boolean()) return std::unexpected(wrong(key, "a boolean"));
    return it->get<bool>();
  }
  std::expected<std::optional<std::uint64_t>, Rejection> count(std::string_view key) const {
    const auto it = object.find(key);
    if (it == object.end() || it->is_null()) return std::nullopt;
    if (it->is_number_unsigned()) return it->get<std::uint64_t>();
    if (it->is_number_integer() && it->get<std::int64_t>() >= 0) {
      return static_cast<std::uint64_t>(it->get<std::int64_t>());
    }
    return std::unexpected(wrong(key, "a non-negative whole number"));
  }
};

std::expected<void, Rejection> require_object(std::string_view command, std::string_view argument,
                                              const json& value) {
  if (value.is_object()) return {};
  return std::unexpected(
      Rejection::text(invalid_args_text(command, argument, "expected a settings object")));
}

struct SettingsPatch {
  std::optional<std::string> onboarding_mode;
  std::optional<bool> show_thinking;
  std::optional<bool> keep_originals;
};

std::expected<SettingsPatch, Rejection> read_settings_patch(const json& value) {
  if (auto object = require_object("settings_patch", "patch", value); !object) {
    return std::unexpected(std::move(object.error()));
  }
  const FieldReader r{"settings_patch", "patch", value};
  SettingsPatch patch;
  auto mode = r.text("ui_onboarding_mode");
  if (!mode) return std::unexpected(std::move(mode.error()));
  auto thinking = r.boolean("chat_show_thinking");
  if (!thinking) return std::unexpected(std::move(thinking.error()));
  auto originals = r.boolean("vault_keep_originals");
  if (!originals) return std::unexpected(std::move(originals.error()));
  patch.onboarding_mode = std::move(*mode);
  patch.show_thinking = *thinking;
  patch.keep_originals = *originals;
  return patch;
}

// The general settings form (the record's keys; the switches that settings_patch owns are read
// only to check their types).
struct SettingsForm {
  std::optional<std::string> vault_default_path, server_origin, server_auth_mode, server_app_key,
      server_username, provider_default, provider_default_zh, provider_default_en, ui_language,
      ui_theme, network_proxy, chat_default_skill, chat_last_skill;
  std::optional<std::uint64_t> process_jobs;
};

std::expected<SettingsForm, Rejection> read_settings_form(const json& value) {
  if (auto object = require_object("settings_save", "config", value); !object) {
    return std::unexpected(std::move(object.error()));
  }
  const FieldReader r{"settings_save", "config", value};
  SettingsForm form;
  const std::pair<const char*, std::optional<std::string> SettingsForm::*> texts[] = {
      {"vault_default_path", &SettingsForm::vault_default_path},
      {"server_origin", &SettingsForm::server_origin},
      {"server_auth_mode", &SettingsForm::server_auth_mode},
      {"server_app_key", &SettingsForm::server_app_key},
      {"server_username", &SettingsForm::server_username},
      {"provider_default", &SettingsForm::provider_default},
      {"provider_default_zh", &SettingsForm::provider_default_zh},
      {"provider_default_en", &SettingsForm::provider_default_en},
      {"ui_language", &SettingsForm::ui_language},
      {"ui_theme", &SettingsForm::ui_theme},
      {"network_proxy", &SettingsForm::network_proxy},
      {"chat_default_skill", &SettingsForm::chat_default_skill},
      {"chat_last_skill", &SettingsForm::chat_last_skill},
      {"ui_onboarding_mode", nullptr},
  };
  for (const auto& [key, field] : texts) {
    auto read = r.text(key);
    if (!read) return std::unexpected(std::move(read.error()));
    if (field) form.*field = std::move(*read);
  }
  for (const char* key : {"chat_show_thinking", "vault_keep_originals"}) {
    if (auto read = r.boolean(key); !read) return std::unexpected(std::move(read.error()));
  }
  // The stored-key flag is the one field that may not be null.
  if (const auto it = value.find("server_app_key_set"); it != value.end() && !it->is_boolean()) {
    return std::unexpected(r.wrong("server_app_key_set", "a boolean"));
  }
  auto jobs = r.count("process_jobs");
  if (!jobs) return std::unexpected(std::move(jobs.error()));
  form.process_jobs = *jobs;
  return form;
}

// --- Commands ------------------------------------------------------------------------------

CommandResult settings_get(CommandContext& ctx, const args::settings_get&) {
  auto config = load_settings(ctx.state);
  if (!config) return std::unexpected(std::move(config.error()));
  return settings_from_config(*config);
}

CommandResult settings_reveal_server_app_key(CommandContext& ctx,
                                             const args::settings_reveal_server_app_key&) {
  auto config = load_settings(ctx.state);
  if (!config) return std::unexpected(std::move(config.error()));
  const auto& key = config->server.app_key;
  return key && !key->empty() ? json(*key) : json(nullptr);
}

CommandResult settings_patch(CommandContext& ctx, const args::settings_patch& args) {
  auto patch = read_settings_patch(args.patch);
  if (!patch) return std::unexpected(std::move(patch.error()));
  std::lock_guard lock(config::config_lock());
  auto config = load_settings(ctx.state);
  if (!config) return std::unexpected(std::move(config.error()));
  if (patch->onboarding_mode) {
    const auto trimmed = helpers::trim_white_space(*patch->onboarding_mode);
    if (trimmed.empty()) {
      config->ui.onboarding_mode.reset();
    } else if (const auto mode = helpers::ascii_lower(trimmed);
               mode == "privacy" || mode == "performance") {
      config->ui.onboarding_mode = mode;
    }
  }
  if (patch->show_thinking) config->chat.show_thinking = *patch->show_thinking;
  if (patch->keep_originals) config->vault.keep_originals = *patch->keep_originals;
  if (auto saved = save_settings(ctx.state, *config); !saved) {
    return std::unexpected(std::move(saved.error()));
  }
  return apply_saved_settings(ctx.state, *config);
}

// A trimmed text, or nothing when it is blank.
std::optional<std::string> trimmed_or_none(const std::string& text) {
  const auto trimmed = helpers::trim_white_space(text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

void store_provider_defaults(const SettingsForm& form, i18n::Language stored_language,
                             config::ProviderConfig& p) {
  auto& language_slot = stored_language == i18n::Language::Chinese ? p.default_zh : p.default_en;
  if (form.provider_default_zh || form.provider_default_en) {
    if (form.provider_default_zh) p.default_zh = trimmed_or_none(*form.provider_default_zh);
    if (form.provider_default_en) p.default_en = trimmed_or_none(*form.provider_default_en);
  } else {
    language_slot = form.provider_default ? trimmed_or_none(*form.provider_default) : std::nullopt;
  }
  if (!is_blank(language_slot)) {
    p.default_ = language_slot;
  } else if (is_blank(p.default_)) {
    p.default_.reset();
  }
}

CommandError invalid_proxy_error() {
  return command_error("INVALID_PROXY", "common.config.proxy_invalid",
                       i18n::keys::backend::next::network_error_1e5cfa4852, false);
}

// What the provider switch did to the vault, so that a failed save can undo it.
struct ProviderSwitch {
  std::shared_ptr<vault::Vault> vault;
  std::optional<providers::ProviderRecord> previous;
};

// Makes the new default the vault's active chat provider (or no chat provider when the default
// was cleared) and fits the chat context settings to its model.
std::expected<ProviderSwitch, CommandError> switch_default_provider(const AppState& state,
                                                                    config::GlobalConfig& config) {
  auto vault = require_open_vault(*state.vault_slot);
  if (!vault) return std::unexpected(std::move(vault.error()));
  vault::Vault& v = **vault;
  auto previous = providers::get_active_provider_config(v, "chat");
  if (!previous) return std::unexpected(map_vault_error(previous.error()));
  ProviderSwitch done{*vault, std::move(*previous)};
  if (!config.provider.default_) {
    if (auto off = providers::deactivate_provider_type(v, "chat"); !off) {
      return std::unexpected(map_vault_error(off.error()));
    }
    return done;
  }
  const std::string& name = *config.provider.default_;
  auto found = providers::get_provider_config(v, name);
  if (!found) return std::unexpected(map_vault_error(found.error()));
  if (!*found) {
    return std::unexpected(command_error(
        "PROVIDER_NOT_FOUND", i18n::keys::backend::error::provider_not_found_6412881fb5,
        i18n::keys::backend::next::provider_not_found_ce469399df, false));
  }
  if ((*found)->provider_type == "local") {
    return std::unexpected(
        command_error("MODEL_UNAVAILABLE", i18n::keys::backend::error::model_unavailable_2e72468027,
                      i18n::keys::backend::next::model_unavailable_9855fbc9cf, false));
  }
  if (auto on = providers::activate_provider_config(v, name); !on) {
    return std::unexpected(map_vault_error(on.error()));
  }
  auto row = providers::get_provider_config(v, name);
  if (!row) return std::unexpected(map_vault_error(row.error()));
  if (*row && (*row)->model_type == "chat") {
    const providers::StoredProvider stored{(*row)->id,
                                           (*row)->name,
                                           (*row)->provider_type,
                                           (*row)->endpoint,
                                           (*row)->model_name,
                                           (*row)->supports_vision,
                                           (*row)->thinking_protocol};
    const auto limits = providers::model_limits_for_provider(stored);
    providers::apply_context_window(config.chat, limits.context, limits.max_output);
  }
  return done;
}

CommandResult settings_save(CommandContext& ctx, const args::settings_save& args) {
  auto form = read_settings_form(args.config);
  if (!form) return std::unexpected(std::move(form.error()));
  const AppState& state = ctx.state;
  std::lock_guard lock(config::config_lock());
  if (form->process_jobs && (*form->process_jobs == 0 || *form->process_jobs > 256)) {
    return std::unexpected(
        invalid_input_error(i18n::keys::backend::error::invalid_input_fffe1d1311));
  }
  auto loaded = load_settings(state);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  const config::GlobalConfig snapshot = *loaded;
  config::GlobalConfig config = std::move(*loaded);

  // Vault path: remembered at once as the last vault (a failure there does not stop the save).
  config.vault.default_path =
      form->vault_default_path ? trimmed_or_none(*form->vault_default_path) : std::nullopt;
  if (config.vault.default_path && state.config_file_in_use) {
    (void)config::remember_last_vault(*config.vault.default_path);
  }

  config.server.origin = form->server_origin;
  if (form->server_auth_mode) config.server.auth_mode = form->server_auth_mode;
  if (form->server_app_key) config.server.app_key = form->server_app_key;
  if (form->server_username) config.server.username = form->server_username;

  // The language the stored settings were written in decides which provider slot a lone
  // provider_default fills; "auto" has no language text to resolve here and counts as English.
  const i18n::Language stored_language = snapshot.ui.language == config::UiLanguage::ZhCn
                                             ? i18n::Language::Chinese
                                             : i18n::Language::English;
  store_provider_defaults(*form, stored_language, config.provider);

  config.process.jobs = form->process_jobs;

  if (form->ui_language) {
    if (const auto parsed = config::parse_ui_language(*form->ui_language)) {
      config.ui.language = *parsed;
      (void)i18n::apply_ui_language(config::ui_language_word(*parsed));
    }
  }
  if (form->ui_theme) {
    const auto theme = helpers::ascii_lower(helpers::trim_white_space(*form->ui_theme));
    if (theme == "light" || theme == "dark" || theme == "auto") config.ui.theme = theme;
  }
  if (form->network_proxy) {
    const auto proxy = helpers::trim_white_space(*form->network_proxy);
    if (proxy.empty()) {
      config.network.proxy.reset();
    } else if (!config::parse_proxy_url(proxy)) {
      return std::unexpected(invalid_proxy_error());
    } else {
      config.network.proxy = std::string(proxy);
    }
    config.web_search.serper_proxy.reset();
  }
  if (const auto& skill =
          form->chat_default_skill ? form->chat_default_skill : form->chat_last_skill) {
    config.chat.default_skill = trimmed_or_none(*skill);
  }

  std::optional<ProviderSwitch> switched;
  if (config.provider.default_ != snapshot.provider.default_ && current_vault(*state.vault_slot)) {
    auto done = switch_default_provider(state, config);
    if (!done) return std::unexpected(std::move(done.error()));
    switched = std::move(*done);
  }

  if (auto saved = save_settings(state, config); !saved) {
    if (!switched) return std::unexpected(std::move(saved.error()));
    vault::Vault& v = *switched->vault;
    const bool restored =
        switched->previous
            ? providers::activate_provider_config(v, switched->previous->id).has_value()
            : providers::deactivate_provider_type(v, "chat").has_value();
    if (restored) return std::unexpected(std::move(saved.error()));
    return std::unexpected(command_error(
        "SETTINGS_ROLLBACK_FAILED", i18n::keys::backend::error::settings_rollback_failed_f132bbfa2a,
        i18n::keys::backend::next::settings_rollback_failed_7347c98d74, true));
  }
  disconnect_account_if_server_changed(state);
  return apply_saved_settings(state, config);
}

constexpr std::string_view kSettingsWorkerKey =
    i18n::keys::backend::error::ipc_worker_failed_04c688f057;

}  // namespace

const CommandHandler i18n_get_handler = command_handler<i18n_get>(kSettingsWorkerKey);
const CommandHandler i18n_set_handler = command_handler<i18n_set>(kSettingsWorkerKey);
const CommandHandler theme_set_handler = command_handler<theme_set>(kSettingsWorkerKey);
const CommandHandler settings_get_handler = command_handler<settings_get>(kSettingsWorkerKey);
const CommandHandler settings_patch_handler = command_handler<settings_patch>(kSettingsWorkerKey);
const CommandHandler settings_save_handler = command_handler<settings_save>(kSettingsWorkerKey);
const CommandHandler settings_reveal_server_app_key_handler =
    command_handler<settings_reveal_server_app_key>(kSettingsWorkerKey);

}  // namespace lorvex::gui
