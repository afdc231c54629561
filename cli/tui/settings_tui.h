// The settings screen: a full-screen list of nine settings of config.toml in groups, with a
// live filter, a help overlay, an input dialog for text and numbers and a selection dialog for
// the default provider and the interface language. Every change is validated and saved at once.
//
// The catalogue, the list rows, the inspection texts and the frame are pure functions of the
// state, the configuration record and the terminal size. Events change the state through
// `settings_handle_event`, which saves through `SettingsServices`; `run_settings_tui` owns the
// terminal and gives it back on quit, on a signal and when an exception unwinds through it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "cli/tui/terminal_events.h"
#include "infra/config/global_config.h"

namespace lorvex::cli::tui {

enum class SettingKind { Text, Number, Cycle, ProviderChoice, LanguageChoice, Keyring };

struct SettingItem {
  std::string group;
  std::string key;
  std::string label;
  std::string description;
  SettingKind kind = SettingKind::Text;
  std::uint64_t min = 0;
  std::uint64_t max = 0;
};

// The local-only option of the provider dialog; never stored.
inline constexpr std::string_view kLocalProviderOption = "__local__";

std::vector<SettingItem> build_setting_items();
std::string setting_value_text(const SettingItem& item, const config::GlobalConfig& config);
struct SettingList {
  std::vector<std::string> rows;
  std::map<std::size_t, std::size_t> row_to_position;  // item rows only
};
SettingList build_setting_list(const std::vector<const SettingItem*>& visible, std::size_t width,
                               const config::GlobalConfig& config);
std::string setting_inspection_text(const SettingItem& item, const config::GlobalConfig& config);

struct EditDialog {
  std::string buffer;
  std::optional<std::string> error;
  std::size_t item = 0;
  std::size_t caret = 0;  // byte offset on a character boundary
};
struct ChoiceDialog {
  std::vector<std::string> options;
  std::size_t item = 0;
  std::size_t selected = 0;
};

struct SettingsState {
  std::vector<SettingItem> items;
  config::GlobalConfig config;
  std::vector<std::size_t> visible;  // catalogue positions
  std::size_t cursor = 0;            // position in `visible`
  std::variant<std::monostate, EditDialog, ChoiceDialog> dialog;
  std::string status;
  std::string query;
  bool search_mode = false;
  bool help_shown = false;
  std::size_t width = 80;
  std::size_t height = 24;
};

// Recomputes `visible` from the query and clamps the cursor (a turn of the loop).
void settings_refresh(SettingsState& state);
std::vector<std::string> build_dialog_box(std::string_view title,
                                          const std::vector<std::string>& rows);
// Exactly `state.height` rows.
std::vector<std::string> render_settings_screen(const SettingsState& state);

struct SettingsServices {
  // Saves the whole record (config.toml, keeping config.toml.bak); the error text on failure.
  std::function<std::expected<void, std::string>(const config::GlobalConfig&)> save;
  // The provider names registered in the default vault (any order, duplicates allowed); empty
  // when the vault or its providers cannot be read.
  std::function<std::vector<std::string>()> provider_names;
  // Switches the process's message language.
  std::function<void(config::UiLanguage)> apply_language;
};

enum class SettingsAction { None, Redraw, Quit };

void activate_setting(SettingsState& state, std::size_t item, SettingsServices& services);
SettingsAction settings_handle_event(SettingsState& state, const TerminalEvent& event,
                                     SettingsServices& services);

// Saving to config.toml in the app home, providers from the default vault, the process's
// message language.
SettingsServices config_settings_services();

// The `settings` command, `config edit` and the REPL's settings command; the exit code.
int run_settings_tui();

}  // namespace lorvex::cli::tui
