// The interface-settings commands the page starts with: i18n_get and i18n_set (the display
// language and the whole gui catalogue of it), theme_set (the interface theme kept in the
// configuration) and settings_get (the general settings record).
//
// The display language is process-wide: i18n_set applies it for every later command error and
// stores the preference in config.toml; i18n_get answers the preference, the resolved locale and
// the web catalogue (gui, backend and common texts) of that locale, so the page renders every
// text, its error records included, from one catalogue.
#include <nlohmann/json.hpp>

#include "gui/app_state.h"
#include "gui/command_error.h"
#include "gui/command_family.h"
#include "infra/common/json_text.h"
#include "infra/config/config_enums.h"
#include "infra/config/config_save.h"
#include "infra/config/global_config.h"
#include "infra/i18n/catalog.h"
#include "infra/i18n/language.h"
#include "infra/i18n/message_keys.h"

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

CommandResult i18n_get(CommandContext& ctx, const args::i18n_get&) {
  std::string preference = "auto";
  if (auto config = load_config_for_command(ctx.state.config_file_in_use)) {
    preference = std::string(config::ui_language_word(config->ui.language));
  }
  return i18n_answer(preference);
}

CommandResult i18n_set(CommandContext& ctx, const args::i18n_set& args) {
  const auto parsed = config::parse_ui_language(args.language);
  if (!parsed) {
    return std::unexpected(
        invalid_input_error(i18n::keys::backend::error::invalid_input_a1c3e50b27));
  }
  std::unique_lock config_guard(config::config_lock());
  auto config = load_config_for_command(ctx.state.config_file_in_use);
  if (!config) return std::unexpected(std::move(config.error()));
  const std::string word(config::ui_language_word(*parsed));
  if (config->ui.language != *parsed) {
    config->ui.language = *parsed;
    if (auto saved = config::save_global_config(*config); !saved) {
      return std::unexpected(config_save_error(saved.error()));
    }
  }
  config_guard.unlock();
  (void)i18n::apply_ui_language(word);
  return i18n_answer(word);
}

CommandResult theme_set(CommandContext& ctx, const args::theme_set& args) {
  const std::string& theme = args.theme;
  if (theme != "light" && theme != "dark" && theme != "auto") {
    return std::unexpected(
        invalid_input_error(i18n::keys::backend::error::invalid_input_b7d2f9e604));
  }
  std::lock_guard config_guard(config::config_lock());
  auto config = load_config_for_command(ctx.state.config_file_in_use);
  if (!config) return std::unexpected(std::move(config.error()));
  if (config->ui.theme != theme) {
    config->ui.theme = theme;
    if (auto saved = config::save_global_config(*config); !saved) {
      return std::unexpected(config_save_error(saved.error()));
    }
  }
  return json(nullptr);
}

CommandResult settings_get(CommandContext& ctx, const args::settings_get&) {
  auto config = load_config_for_command(ctx.state.config_file_in_use);
  if (!config) return std::unexpected(std::move(config.error()));
  const auto& c = *config;
  return json{
      {"vault_default_path", common::json_text_or_null(c.vault.default_path)},
      {"server_origin", common::json_text_or_null(c.server.origin)},
      {"server_auth_mode", common::json_text_or_null(c.server.auth_mode)},
      {"server_username", common::json_text_or_null(c.server.username)},
      {"server_app_key_set", c.server.app_key.has_value() && !c.server.app_key->empty()},
      {"provider_default", common::json_text_or_null(c.provider.default_)},
      {"provider_default_zh", common::json_text_or_null(c.provider.default_zh)},
      {"provider_default_en", common::json_text_or_null(c.provider.default_en)},
      {"process_jobs", c.process.jobs ? json(*c.process.jobs) : json(nullptr)},
      {"ui_language", std::string(config::ui_language_word(c.ui.language))},
      {"ui_theme", c.ui.theme},
      {"network_proxy", common::json_text_or_null(c.network.proxy)},
      {"chat_default_skill", common::json_text_or_null(c.chat.default_skill)},
      {"chat_last_skill", common::json_text_or_null(c.chat.default_skill)},
      {"vault_keep_originals", c.vault.keep_originals},
      {"ui_onboarding_mode", common::json_text_or_null(c.ui.onboarding_mode)},
      {"chat_show_thinking", c.chat.show_thinking},
  };
}

constexpr std::string_view kSettingsWorkerKey =
    i18n::keys::backend::error::ipc_worker_failed_04c688f057;

}  // namespace

const CommandHandler i18n_get_handler = command_handler<i18n_get>(kSettingsWorkerKey);
const CommandHandler i18n_set_handler = command_handler<i18n_set>(kSettingsWorkerKey);
const CommandHandler theme_set_handler = command_handler<theme_set>(kSettingsWorkerKey);
const CommandHandler settings_get_handler = command_handler<settings_get>(kSettingsWorkerKey);

}  // namespace lorvex::gui
