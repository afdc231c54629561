// The settings screen: see settings_tui.h.
#include "cli/tui/settings_tui.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include "cli/commands/command_vault.h"
#include "cli/commands/config_commands.h"
#include "cli/commands/config_values.h"
#include "cli/commands/error_texts.h"
#include "cli/output/terminal.h"
#include "cli/tui/full_screen.h"
#include "cli/tui/pick_list.h"
#include "cli/tui/screen_text.h"
#include "core/base/utf8.h"
#include "infra/config/config_enums.h"
#include "infra/config/config_load.h"
#include "infra/config/config_lookups.h"
#include "infra/config/config_save.h"
#include "infra/config/config_setter.h"
#include "infra/config/vault_paths.h"
#include "infra/i18n/catalog.h"
#include "infra/i18n/format.h"
#include "infra/i18n/language.h"
#include "infra/providers/provider_store.h"

namespace lorvex::cli::tui {
namespace {

using i18n::format_message;

// Wraps the text in an SGR sequence and closes it with a full reset. The reset also ends any outer
// styling, so text appended after the result starts unstyled.
std::string paint_sgr(std::string_view params, std::string_view text) {
  return "\x1b[" + std::string(params) + "m" + std::string(text) + "\x1b[0m";
}

// The stored value of a key as text; none when absent. The history limit reads as absent while
// unset (the general lookup answers its effective default of 1000 there).
std::optional<std::string> value_of(const config::GlobalConfig& config, std::string_view key) {
  // Handled ahead of the general lookup, so an unset limit shows as unset in the list and opens an
  // empty edit field rather than one holding 1000.
  if (key == "repl.max_history") {
    if (!config.repl.max_history) return std::nullopt;
    return std::to_string(*config.repl.max_history);
  }
  auto v = commands::get_config_value(config, key);
  // The lookup result is checked at two levels, a failed lookup and a key without a value. Both
  // collapse to none, so callers can't tell them apart.
  if (!v || !*v) return std::nullopt;
  return **v;
}

std::string language_label(config::UiLanguage language) {
  switch (language) {
    case config::UiLanguage::ZhCn:
      return msg("cli.settings.language.zh_cn");
    case config::UiLanguage::EnUs:
      return msg("cli.settings.language.en_us");
    default:
      return msg("cli.settings.language.auto");
  }
}

// The index matters only for provider choices, where position 0 is the local entry that
// activate_setting puts first. Language options are turned from their stored word into a
// translated label, and a word that doesn't parse is shown as it is.
std::string option_label(const SettingItem& item, const std::string& option, std::size_t index) {
  if (item.kind == SettingKind::LanguageChoice) {
    if (auto lang = config::parse_ui_language(option)) return language_label(*lang);
    return option;
  }
  if (item.kind == SettingKind::ProviderChoice && index == 0)
    return msg("cli.settings.provider.local");
  return option;
}

// The standard library may report 0 when the processor count can't be determined; 8 is then used,
// so the jobs preview never shows zero cores.
std::size_t processor_count() {
  const unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 8 : n;
}

// Resolves the cursor in two steps: it is a position in `visible`, which in turn holds indices
// into `items`. Returns null when a filter hides everything. The pointer is valid only until
// `items` is replaced, as a language change does.
const SettingItem* cursor_item(const SettingsState& s) {
  if (s.visible.empty() || s.cursor >= s.visible.size()) return nullptr;
  return &s.items[s.visible[s.cursor]];
}

// Turns the filtered indices into pointers in the same order, so a position in the result is also
// a cursor position. The pointers refer into s.items and must not outlive a rebuild of it.
std::vector<const SettingItem*> visible_items(const SettingsState& s) {
  std::vector<const SettingItem*> out;
  for (std::size_t p : s.visible) out.push_back(&s.items[p]);
  return out;
}

// Row 0 holds the title; in search mode row 1 holds the search bar and pushes the list down by
// one. Drawing, scrolling and mouse hits share this value so that they agree on where the list
// starts.
std::size_t first_list_row(const SettingsState& s) { return s.search_mode ? 2 : 1; }

// The first list line shown for the current cursor.
std::size_t first_shown_line(const SettingsState& s, const SettingList& list) {
  // Scrolling isn't stored; it is derived from the cursor each time, so drawing and mouse handling
  // get the same offset from the same state. The list starts scrolling only when the cursor's line
  // would fall below the last list row, and then keeps the cursor on that row.
  const std::size_t h = s.height;
  const std::size_t L = first_list_row(s);
  // Six rows at the bottom are reserved for the separator, description, preview, status, footer
  // and one spare row. The comparison comes before the subtraction because the values are
  // unsigned. With h = 24 and L = 1 the list gets 24 - 1 - 6 = 17 rows.
  const std::size_t list_height = std::max<std::size_t>(1, h > L + 6 ? h - L - 6 : 0);
  std::size_t cursor_line = 0;
  // The cursor counts settings, while the list also has heading and blank lines, so the map is
  // searched backwards for the line that carries the cursor's setting.
  for (const auto& [row, pos] : list.row_to_position) {
    if (pos == s.cursor) cursor_line = row;
  }
  return cursor_line + 1 > list_height ? cursor_line + 1 - list_height : 0;
}

// Removes one whole code point, not one byte. The caret is a byte offset: for a two-byte character
// ending at caret 2, the boundary search from byte 1 goes back to 0, both bytes are erased and the
// caret moves to 0.
void erase_char_before(std::string& text, std::size_t& caret) {
  if (caret == 0) return;
  const std::size_t start = base::utf8_floor_boundary(text, caret - 1);
  text.erase(start, caret - start);
  caret = start;
}

// Changes one key as a transaction: the edit is made on a copy, the copy is saved, and only then
// does it replace s.config. If setting or saving fails, the screen keeps showing the previous
// configuration and the caller gets the error text.
std::expected<void, std::string> store(SettingsState& s, SettingsServices& services,
                                       std::string_view key, std::string_view value) {
  config::GlobalConfig changed = s.config;
  if (auto set = config::set_config_value(changed, key, value); !set) {
    return std::unexpected(commands::config_error_text(set.error()));
  }
  if (auto saved = services.save(changed); !saved) return std::unexpected(saved.error());
  s.config = std::move(changed);
  return {};
}

// Accepts decimal digits with at most one leading plus sign; a lone "+", an empty text or any
// other character gives false. Both bounds are inclusive, and leading zeros are allowed, so "007"
// counts as 7.
bool parse_in_range(std::string_view text, std::uint64_t min, std::uint64_t max) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return false;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before multiplying. For 18446744073709551616 the last step has value
    // 1844674407370955161 and digit 6; the limit is then 1844674407370955160, so it is rejected.
    // With a final digit of 5 the limit is one higher and the largest 64-bit value passes.
    if (value > (UINT64_MAX - digit) / 10) return false;
    value = value * 10 + digit;
  }
  return value >= min && value <= max;
}

// Called on Enter in the edit dialog, which must be the active dialog or std::get throws. On
// failure the dialog stays open with its text and an error, so the input can be corrected; on
// success it is closed.
void save_edit(SettingsState& s, SettingsServices& services) {
  auto& d = std::get<EditDialog>(s.dialog);
  const SettingItem& item = s.items[d.item];
  const std::string trimmed(trim_white(d.buffer));
  // An empty number skips the range check, so a blank field goes on to the setter instead of being
  // refused here as out of range.
  if (item.kind == SettingKind::Number && !trimmed.empty() &&
      !parse_in_range(trimmed, item.min, item.max)) {
    d.error = format_message("cli.settings.number_range", {{"min", std::to_string(item.min)},
                                                           {"max", std::to_string(item.max)}});
    return;
  }
  if (auto stored = store(s, services, item.key, trimmed); !stored) {
    d.error = stored.error();
    return;
  }
  s.status = format_message("cli.settings.saved", {{"label", item.label}});
  // This destroys the EditDialog that `d` refers to, so it comes last. `item` lives in s.items and
  // isn't affected.
  s.dialog = std::monostate{};
}

SettingsAction apply_choice(SettingsState& s, SettingsServices& services) {
  // The dialog is copied because the next line destroys the one in the state, while `option` below
  // still refers to the options list.
  const ChoiceDialog d = std::get<ChoiceDialog>(s.dialog);
  s.dialog = std::monostate{};
  const SettingItem& item = s.items[d.item];
  const std::string& option = d.options[d.selected];
  if (item.kind == SettingKind::LanguageChoice) {
    const auto language = config::parse_ui_language(option);
    if (!language) return SettingsAction::Redraw;
    // Language doesn't go through store: the parsed enum is written directly, and the save must
    // succeed before the running interface switches language.
    config::GlobalConfig changed = s.config;
    changed.ui.language = *language;
    if (auto saved = services.save(changed); !saved) {
      s.status = format_message("cli.settings.save_failed", {{"error", saved.error()}});
      return SettingsAction::Redraw;
    }
    s.config = std::move(changed);
    services.apply_language(*language);
    // Labels, groups and descriptions were translated when the items were built, so they are
    // rebuilt once the new language is active. The old items are gone after this line, and the
    // `item` reference must not be used any more.
    s.items = build_setting_items();
    s.status =
        format_message("cli.settings.language.saved", {{"language", language_label(*language)}});
    // The filter is dropped because the query was typed against the old language's texts. With an
    // empty query each item is visible, so visible positions equal item indices.
    s.query.clear();
    settings_refresh(s);
    // Position of ui.language in build_setting_items, counted from 0. It puts the cursor back on
    // the setting just changed and has to be updated if items are inserted before it or reordered.
    s.cursor = 8;
    return SettingsAction::Redraw;
  }
  // The local entry is a marker in the dialog, not a provider name, so it is stored as an empty
  // value. The list and the dialog both read an empty value as local.
  const bool local = option == kLocalProviderOption;
  if (auto stored = store(s, services, "provider.default", local ? "" : option); !stored) {
    s.status = format_message("cli.settings.save_failed", {{"error", stored.error()}});
  } else {
    s.status = local ? msg("cli.settings.provider.local_reset")
                     : format_message("cli.settings.provider.selected", {{"provider", option}});
  }
  return SettingsAction::Redraw;
}

// Expects `q` in lower case already, as settings_refresh passes it; only the item's fields are
// lowered here. A plain substring match in one field is enough, so a group name finds its whole
// group.
bool matches_query(const SettingItem& item, const std::string& q) {
  for (const std::string* field : {&item.key, &item.label, &item.description, &item.group}) {
    if (lower_case(*field).find(q) != std::string::npos) return true;
  }
  return false;
}

// Needs a non-empty visible list and a valid cursor; the key handler checks this first. Forward
// lands on the first setting of the next group, backward on the last setting of the previous one.
// Unfiltered, from position 3 in the server group (1 to 4), forward gives 5 and backward gives 0.
std::size_t group_jump(const SettingsState& s, bool forward) {
  const std::size_t n = s.visible.size();
  const std::string& group = s.items[s.visible[s.cursor]].group;
  if (forward) {
    for (std::size_t i = s.cursor + 1; i < n; ++i) {
      if (s.items[s.visible[i]].group != group) return i;
    }
    // No other group follows, so the jump wraps to the top. The backward search wraps to the last
    // setting in the same way.
    return 0;
  }
  // The decrement inside the condition lets the unsigned index visit 0 and stop without wrapping
  // below it.
  for (std::size_t i = s.cursor; i-- > 0;) {
    if (s.items[s.visible[i]].group != group) return i;
  }
  return n - 1;
}

}  // namespace

// Texts are looked up in the active language here, so the language must be applied before the
// call. The order is the display order, and settings of one group must stay adjacent or the group
// heading appears more than once.
std::vector<SettingItem> build_setting_items() {
  // The bounds matter only for the Number kind; other kinds leave them at 0 and don't read them.
  const auto item = [](std::string_view group, std::string_view key, std::string_view label,
                       std::string_view description, SettingKind kind, std::uint64_t min = 0,
                       std::uint64_t max = 0) {
    return SettingItem{msg(group), std::string(key), msg(label), msg(description), kind, min, max};
  };
  std::vector<SettingItem> items = {
      item("cli.settings.group.vault", "vault.default_path", "cli.settings.vault.path.label",
           "cli.settings.vault.path.description", SettingKind::Text),
      item("cli.settings.group.server", "server.origin", "cli.settings.server.origin.label",
           "cli.settings.server.origin.description", SettingKind::Text),
      item("cli.settings.group.server", "server.auth_mode", "cli.settings.server.auth_mode.label",
           "cli.settings.server.auth_mode.description", SettingKind::Cycle),
      item("cli.settings.group.server", "server.app_key", "cli.settings.server.app_key.label",
           "cli.settings.server.app_key.description", SettingKind::Text),
      item("cli.settings.group.server", "server.secret", "cli.settings.server.secret.label",
           "cli.settings.server.secret.description", SettingKind::Keyring),
      item("cli.settings.group.provider", "provider.default", "cli.settings.provider.default.label",
           "cli.settings.provider.default.description", SettingKind::ProviderChoice),
      item("cli.settings.group.process", "process.jobs", "cli.settings.process.jobs.label",
           "cli.settings.process.jobs.description", SettingKind::Number, 1, 256),
      item("cli.settings.group.repl", "repl.max_history", "cli.settings.repl.history.label",
           "cli.settings.repl.history.description", SettingKind::Number, 1, 100000),
      item("cli.settings.group.ui", "ui.language", "cli.settings.language.label",
           "cli.settings.language.description", SettingKind::LanguageChoice),
  };
  // Index 1 is server.origin. Its description has a placeholder for the built-in origin, which the
  // helper can't fill, so the text is formatted again here. Moving that entry means changing this
  // index.
  items[1].description =
      format_message("cli.settings.server.origin.description",
                     {{"origin", std::string(config::builtin_platform_origin())}});
  return items;
}

std::string setting_value_text(const SettingItem& item, const config::GlobalConfig& config) {
  // Values come from config.toml: control characters never reach the terminal.
  auto value = value_of(config, item.key);
  if (value) value = strip_control_chars(*value);
  // An empty stored value counts as unset, the same as an absent one. The check runs after
  // stripping, so a value made up only of control characters counts as unset too.
  const bool set = value && !value->empty();
  switch (item.kind) {
    case SettingKind::Cycle:
      return set ? paint_sgr("1;93", *value) : paint_sgr("90", msg("cli.settings.state.unset"));
    case SettingKind::ProviderChoice:
      return set ? paint_sgr("1;92", *value) : paint_sgr("90", msg("cli.settings.state.local"));
    case SettingKind::LanguageChoice:
      // Reads the enum rather than the stored text, so automatic selection also gets a translated
      // label.
      return paint_sgr("1;93", language_label(config.ui.language));
    case SettingKind::Keyring:
      // Shows a fixed text whatever the lookup returned, so the secret itself doesn't appear in
      // the list.
      return paint_sgr("33", msg("cli.settings.state.keyring"));
    default:
      if (set) return paint_sgr("97", *value);
      // An unset origin still has an effective value, so the built-in one is shown in grey and
      // marked as the default.
      if (item.key == "server.origin") {
        return paint_sgr("90", std::string(config::builtin_platform_origin()) + " (" +
                                   msg("cli.settings.state.default") + ")");
      }
      return paint_sgr("90", msg("cli.settings.state.unset"));
  }
}

SettingList build_setting_list(const std::vector<const SettingItem*>& visible, std::size_t width,
                               const config::GlobalConfig& config) {
  SettingList list;
  const std::string* previous_group = nullptr;
  for (std::size_t pos = 0; pos < visible.size(); ++pos) {
    const SettingItem& item = *visible[pos];
    if (!previous_group || *previous_group != item.group) {
      if (previous_group) list.rows.emplace_back();
      const std::size_t gw = output::visible_width(item.group);
      // At width 80 a group name of 6 columns gets 66 dashes: 4 columns of lead-in, the name, a
      // space and the dashes make 77, three short of the edge. A narrow screen gets none instead
      // of an underflow.
      const std::size_t dashes = width > gw + 8 ? width - gw - 8 : 0;
      list.rows.push_back(" \x1b[1;94m\u2500\u2500 " + item.group + " " + repeat("\u2500", dashes) +
                          "\x1b[0m");
      previous_group = &item.group;
    }
    // Recorded before the push, when the current size is the index the new line will get.
    list.row_to_position[list.rows.size()] = pos;
    const std::size_t lw = output::visible_width(item.label);
    // Pads labels to 46 columns so values line up: 5 columns of prefix, 46 of label and one space
    // start the value at column 52. Longer labels keep the single space and push their value to
    // the right.
    list.rows.push_back("   > " + item.label + " " + std::string(lw < 46 ? 46 - lw : 0, ' ') +
                        setting_value_text(item, config));
  }
  return list;
}

// Explains the effective setting, including what applies while it is unset. Values are inserted as
// stored; the renderer strips control characters from the result before printing it.
std::string setting_inspection_text(const SettingItem& item, const config::GlobalConfig& config) {
  const auto value = value_of(config, item.key);
  const std::string& key = item.key;
  if (key == "ui.language") {
    return format_message(
        "cli.settings.preview.language",
        {{"language", std::string(config::ui_language_word(config.ui.language))}});
  }
  if (key == "process.jobs") {
    const std::string cores = std::to_string(processor_count());
    // With no job count stored, the preview shows the processor count with a note that it means
    // all cores.
    const std::string current =
        value ? *value : cores + " (" + msg("cli.settings.preview.all_cores") + ")";
    return format_message("cli.settings.preview.jobs", {{"cores", cores}, {"current", current}});
  }
  if (key == "server.origin") {
    const bool set = value && !value->empty();
    return format_message(
        "cli.settings.preview.server.origin",
        {{"origin", set ? *value : std::string(config::builtin_platform_origin())},
         {"note", set ? std::string() : msg("cli.settings.preview.server.default")}});
  }
  if (key == "server.secret") return msg("cli.settings.preview.server.secret");
  if (key == "server.app_key") {
    return format_message("cli.settings.preview.server.app_key",
                          {{"key", value ? *value : msg("cli.settings.not_configured")}});
  }
  if (key == "server.auth_mode") {
    return format_message(
        "cli.settings.preview.server.auth",
        {{"mode", value ? *value : msg("cli.settings.preview.server.auth_default")}});
  }
  if (key == "provider.default") {
    return format_message(
        "cli.settings.preview.provider",
        {{"provider", value ? *value : msg("cli.settings.preview.provider_alternate")}});
  }
  if (key == "repl.max_history") {
    return format_message("cli.settings.preview.history", {{"max", value ? *value : "1000"}});
  }
  if (key == "vault.default_path") {
    const std::string path = config::default_vault_path(config).value_or(std::string());
    std::error_code ec;
    // The error_code overload keeps a missing or unreadable file from throwing. On failure the
    // returned size is meaningless, so `ec` is tested before the size is used.
    const auto size = path.empty() ? 0 : std::filesystem::file_size(path, ec);
    if (path.empty() || ec) {
      return path.empty() ? msg("cli.settings.preview.vault.unconfigured")
                          : format_message("cli.settings.preview.vault.missing", {{"path", path}});
    }
    char mb[32];
    // Bytes are divided by 1024 * 1024: a file of 1572864 bytes reads "1.50".
    std::snprintf(mb, sizeof mb, "%.2f", static_cast<double>(size) / 1048576.0);
    return format_message("cli.settings.preview.vault.exists", {{"size", mb}, {"path", path}});
  }
  return msg("cli.settings.preview.unavailable");
}

// Rebuilds the visible indices from the query and must run after each change to the query or the
// items, since cursor lookups index through them.
void settings_refresh(SettingsState& s) {
  s.visible.clear();
  const std::string q = lower_case(s.query);
  for (std::size_t i = 0; i < s.items.size(); ++i) {
    if (q.empty() || matches_query(s.items[i], q)) s.visible.push_back(i);
  }
  // Keeps the cursor inside a shortened list. With no matches it is left alone, as size() - 1
  // would wrap around; code that reads the setting under the cursor checks for an empty list
  // first.
  if (!s.visible.empty()) s.cursor = std::min(s.cursor, s.visible.size() - 1);
}

std::vector<std::string> build_dialog_box(std::string_view title,
                                          const std::vector<std::string>& rows) {
  // The content is at least 60 columns wide and grows to the widest row. Rows may carry colour
  // codes, so widths come from styled_width and not from the string length.
  std::size_t d = 60;
  for (const auto& r : rows) d = std::max(d, styled_width(r));
  const std::size_t tw = styled_width(title);
  std::vector<std::string> box;
  // The border parts add up to the same width as the rows: 3 + title + 2 + (d - title - 2) + 1
  // gives d + 4. With d = 60, top, rows and bottom are each 64 columns, as long as the title fits
  // in d - 2.
  box.push_back("\x1b[1;97;44m\u250c\u2500 " + std::string(title) + " \u2500" +
                repeat("\u2500", d > tw + 2 ? d - tw - 2 : 0) + "\u2510\x1b[0m");
  for (const auto& r : rows) {
    const std::size_t w = styled_width(r);
    box.push_back("\x1b[1;97;44m\u2502\x1b[0m " + r + std::string(d > w ? d - w : 0, ' ') +
                  " \x1b[1;97;44m\u2502\x1b[0m");
  }
  box.push_back("\x1b[1;97;44m\u2514" + repeat("\u2500", d + 2) + "\u2518\x1b[0m");
  return box;
}

// Builds one string per terminal row without writing anything. Drawing runs from back to front:
// title, list, information rows, help, dialog. A later step replaces the whole row an earlier one
// filled, so the order decides what is on top.
std::vector<std::string> render_settings_screen(const SettingsState& s) {
  const std::size_t h = s.height, w = s.width;
  std::vector<std::string> frame(h);
  if (w == 0 || h == 0) return frame;
  // Counts rows from the bottom and stops at 0 on a short screen. With h = 24, row_at(6) is 18,
  // the separator, and row_at(2) is 22, the footer; row 23 stays empty.
  const auto row_at = [&](std::size_t back) { return h > back ? h - back : 0; };
  // Drops rows past the end, so the code below can draw on very short screens without checking
  // bounds itself.
  const auto put = [&](std::size_t row, std::string line) {
    if (row < h) frame[row] = std::move(line);
  };
  std::string title = msg("cli.settings.title");
  if (!s.query.empty()) {
    title +=
        " " + format_message("cli.settings.filter_tag", {{"query", strip_control_chars(s.query)}});
  }
  put(0, paint_sgr("1;97;44", fit_to_width(title, w)));
  if (s.search_mode && h > 1) {
    put(1, paint_sgr("1;93;48;5;236",
                     fit_to_width(" " + format_message("cli.settings.search_bar",
                                                       {{"query", strip_control_chars(s.query)}}),
                                  w)));
  }
  const std::size_t L = first_list_row(s);
  const auto list = build_setting_list(visible_items(s), w, s.config);
  // The separator's row is the exclusive end of the list. The mouse handler computes the same
  // limit, so both have to change together.
  const std::size_t list_end = row_at(6);
  if (s.visible.empty()) {
    if (L < list_end) put(L, fit_to_width("  " + msg("cli.settings.no_matches"), w));
  } else {
    const std::size_t first = first_shown_line(s, list);
    // Starts at a value no line can have, so nothing is highlighted unless the cursor's line is
    // found.
    std::size_t cursor_row = SIZE_MAX;
    for (const auto& [row, pos] : list.row_to_position) {
      if (pos == s.cursor) cursor_row = row;
    }
    for (std::size_t i = 0; L + i < list_end && first + i < list.rows.size(); ++i) {
      const std::size_t line = first + i;
      put(L + i, line == cursor_row ? paint_sgr("1;96;48;5;236", fit_to_width(list.rows[line], w))
                                    : fit_to_width(list.rows[line], w));
    }
  }
  put(row_at(6), paint_sgr("90", repeat("\u2500", w)));
  // With no matching setting the description and preview rows stay blank.
  if (const SettingItem* item = cursor_item(s)) {
    put(row_at(5),
        paint_sgr("93", fit_to_width(
                            msg("cli.settings.description_prefix") + " " + item->description, w)));
    put(row_at(4),
        paint_sgr("92",
                  fit_to_width(msg("cli.settings.preview_prefix") + " " +
                                   strip_control_chars(setting_inspection_text(*item, s.config)),
                               w)));
  }
  // The status stays until another action sets a new one; before the first one, the autosave note
  // fills the row.
  put(row_at(3),
      s.status.empty()
          ? fit_to_width(msg("cli.settings.autosaved"), w)
          : paint_sgr("1;96", fit_to_width(" \u25b6 " + strip_control_chars(s.status), w)));
  put(row_at(2), paint_sgr("90", fit_to_width(msg("cli.settings.footer"), w)));
  if (s.help_shown) {
    static constexpr std::string_view kHelp[] = {"cli.settings.help.top",
                                                 "cli.settings.help.title",
                                                 "cli.settings.help.separator",
                                                 "cli.settings.help.search",
                                                 "cli.settings.help.edit",
                                                 "cli.settings.help.next_group",
                                                 "cli.settings.help.previous_group",
                                                 "cli.settings.help.move",
                                                 "cli.settings.help.clear",
                                                 "cli.settings.help.exit",
                                                 "cli.settings.help.bottom"};
    // The box is as wide as the longest translated help line, so its size follows the language.
    std::size_t bw = 0;
    for (auto key : kHelp) bw = std::max(bw, styled_width(msg(key)));
    const std::size_t left = w > bw ? (w - bw) / 2 : 0;
    // The right side is padded as well so that the help row spans the screen: at w = 80 and a box
    // of 50, it is 15 + 50 + 15.
    const std::size_t right = w > bw + left ? w - bw - left : 0;
    // 11 is the number of entries in kHelp. Adding or removing a help line means changing it both
    // here and in the loop below.
    const std::size_t top = h > 11 ? (h - 11) / 2 : 0;
    for (std::size_t i = 0; i < 11; ++i) {
      put(top + i, std::string(left, ' ') + paint_sgr("1;97;44", fit_to_width(msg(kHelp[i]), bw)) +
                       std::string(right, ' '));
    }
  }
  std::vector<std::string> box;
  if (const auto* d = std::get_if<EditDialog>(&s.dialog)) {
    const SettingItem& item = s.items[d->item];
    std::string hint;
    // A validation error takes the hint's place until the next edit of the text clears it.
    if (d->error) {
      hint = " " + paint_sgr("1;91", "\u2716 " + msg("cli.settings.dialog.validation_error") +
                                         ": " + strip_control_chars(*d->error));
    } else if (item.kind == SettingKind::Number) {
      hint = " " + paint_sgr("90", format_message("cli.settings.dialog.number_hint",
                                                  {{"min", std::to_string(item.min)},
                                                   {"max", std::to_string(item.max)}}));
    } else if (item.key == "server.origin") {
      hint =
          " " + paint_sgr("90", format_message(
                                    "cli.settings.dialog.origin_hint",
                                    {{"origin", std::string(config::builtin_platform_origin())}}));
    } else {
      hint = " " + paint_sgr("90", msg("cli.settings.dialog.text_hint"));
    }
    const std::string buffer = strip_control_chars(d->buffer);
    // Limits the caret to the text's length, because substr throws when its start is past the end.
    const std::size_t caret = std::min(d->caret, d->buffer.size());
    // The raw text is split at the caret first and each half is stripped on its own. Stripping
    // first would shift the offset whenever a removed character sits before the caret.
    const std::string before = strip_control_chars(std::string_view(d->buffer).substr(0, caret));
    const std::string after = strip_control_chars(std::string_view(d->buffer).substr(caret));
    box =
        build_dialog_box(" " + msg("cli.settings.dialog.edit") + ": " + item.label + " ",
                         {" " + msg("cli.settings.dialog.item") + " " + paint_sgr("1;96", item.key),
                          " " + msg("cli.settings.dialog.meaning") + " " + item.description, "",
                          " " + msg("cli.settings.dialog.input") + " \x1b[47;30m" + before +
                              "\x1b[46;30m \x1b[47;30m" + after + "\x1b[0m",
                          "", hint, "", " " + msg("cli.settings.dialog.confirm_cancel")});
  } else if (const auto* c = std::get_if<ChoiceDialog>(&s.dialog)) {
    const SettingItem& item = s.items[c->item];
    const std::string current = value_of(s.config, item.key).value_or(std::string());
    std::vector<std::string> rows = {
        " " + msg("cli.settings.dialog.item") + " " + paint_sgr("1;96", item.key),
        " " + msg("cli.settings.dialog.select_hint"), ""};
    for (std::size_t i = 0; i < c->options.size(); ++i) {
      const std::string& option = c->options[i];
      // The local entry counts as current when nothing is stored, because its marker text is never
      // the stored value; other entries are compared by text.
      const bool is_current =
          item.kind == SettingKind::ProviderChoice && i == 0 ? current.empty() : option == current;
      const std::string label = strip_control_chars(option_label(item, option, i)) +
                                (is_current ? " " + msg("cli.settings.dialog.current") : "");
      // Both prefixes take three columns before a double-width symbol, so labels don't shift as
      // the selection moves.
      rows.push_back(i == c->selected ? " \x1b[1;96m> \U0001F518 " + label + "\x1b[0m"
                                      : "   \u26aa " + label);
    }
    // Fewer than two options means that only the local entry exists, so a note explains the short
    // list.
    if (item.kind == SettingKind::ProviderChoice && c->options.size() < 2) {
      rows.emplace_back();
      rows.push_back(" " + paint_sgr("90", msg("cli.settings.provider.empty")));
    }
    rows.emplace_back();
    rows.push_back(" " + msg("cli.settings.dialog.select_controls"));
    box = build_dialog_box(
        " \U0001F916 " + msg("cli.settings.dialog.select") + ": " + item.label + " ", rows);
  }
  if (!box.empty()) {
    // Centres the box in both directions: a box of 64 columns on a screen of 80 is indented by 8.
    // A box taller than the screen starts at row 0 and its lower rows are dropped by `put`.
    const std::size_t top = h > box.size() ? (h - box.size()) / 2 : 0;
    for (std::size_t i = 0; i < box.size(); ++i) {
      const std::size_t bw = styled_width(box[i]);
      put(top + i, std::string(w > bw ? (w - bw) / 2 : 0, ' ') + box[i]);
    }
  }
  return frame;
}

// Takes an index into `items`, not a cursor position, so callers translate through `visible`
// first. Depending on the kind it stores a new value at once, opens a dialog or only sets a
// status.
void activate_setting(SettingsState& s, std::size_t index, SettingsServices& services) {
  const SettingItem& item = s.items[index];
  switch (item.kind) {
    case SettingKind::Cycle: {
      const auto current = value_of(s.config, item.key).value_or(std::string());
      // The cycle is unset, hmac, jwt and back to unset. Any other stored value also goes to
      // unset, from where the cycle starts again.
      const std::string next = current == "hmac" ? "jwt" : current.empty() ? "hmac" : "";
      if (auto stored = store(s, services, item.key, next); !stored) {
        s.status = format_message("cli.settings.save_failed", {{"error", stored.error()}});
      } else {
        s.status =
            format_message("cli.settings.value.toggled",
                           {{"label", item.label},
                            {"value", next.empty() ? msg("cli.settings.value.unset") : next}});
      }
      break;
    }
    case SettingKind::ProviderChoice: {
      ChoiceDialog d;
      d.item = index;
      // The local entry has to be at index 0: labels, the current mark and the search for the
      // stored provider depend on it.
      d.options.emplace_back(kLocalProviderOption);
      std::vector<std::string> names =
          services.provider_names ? services.provider_names() : std::vector<std::string>{};
      // Empty names are removed because an empty stored value already means local.
      std::erase_if(names, [](const std::string& n) { return n.empty(); });
      // std::unique removes only adjacent duplicates, so the names have to be sorted first.
      std::sort(names.begin(), names.end());
      names.erase(std::unique(names.begin(), names.end()), names.end());
      d.options.insert(d.options.end(), names.begin(), names.end());
      const auto current = value_of(s.config, item.key);
      if (current && !current->empty()) {
        // Starts at 1 to skip the local entry. If the stored provider is no longer among the
        // names, the selection keeps its initial value.
        for (std::size_t i = 1; i < d.options.size(); ++i) {
          if (d.options[i] == *current) d.selected = i;
        }
      }
      s.dialog = std::move(d);
      break;
    }
    case SettingKind::LanguageChoice: {
      ChoiceDialog d;
      d.item = index;
      d.options = {"auto", "zh-CN", "en-US"};
      // Uses the enum's number as the row, so the options above must stay in the order of
      // UiLanguage. Saving parses the option's text, so a mismatch would only preselect the wrong
      // row.
      d.selected = static_cast<std::size_t>(s.config.ui.language);
      s.dialog = std::move(d);
      break;
    }
    case SettingKind::Keyring:
      s.status = msg("cli.settings.readonly");
      break;
    default: {
      EditDialog d;
      d.item = index;
      d.buffer = value_of(s.config, item.key).value_or(std::string());
      // An unset origin starts with the built-in one as editable text, so the user can adapt it
      // instead of typing it from nothing.
      if (item.key == "server.origin" && d.buffer.empty()) {
        d.buffer = std::string(config::builtin_platform_origin());
      }
      d.caret = d.buffer.size();
      s.dialog = std::move(d);
      break;
    }
  }
}

// Routes input to the topmost layer: edit dialog, choice dialog, search bar, help, then the list.
// Each layer returns before the next one, so a letter that is a command in the list is plain text
// in a dialog or search. The terminal size and visible list in the state must match what was last
// drawn.
SettingsAction settings_handle_event(SettingsState& s, const TerminalEvent& event,
                                     SettingsServices& services) {
  if (event.type == TerminalEvent::Type::Resize) return SettingsAction::Redraw;
  if (event.type == TerminalEvent::Type::Mouse) {
    // Clicks count only on the bare list. An open dialog or the help covers the rows, so a click
    // there must not reach the setting behind it.
    if (event.mouse.action != MouseAction::LeftPress ||
        !std::holds_alternative<std::monostate>(s.dialog) || s.help_shown || s.visible.empty()) {
      return SettingsAction::None;
    }
    const std::size_t L = first_list_row(s);
    const std::size_t r = event.mouse.row;
    const std::size_t end = s.height > 6 ? s.height - 6 : 0;
    if (r < L || r >= end) return SettingsAction::None;
    const auto list = build_setting_list(visible_items(s), s.width, s.config);
    const std::size_t line = r - L + first_shown_line(s, list);
    const auto it = list.row_to_position.find(line);
    if (it == list.row_to_position.end()) return SettingsAction::None;
    // The first click selects a setting and a click on the selected one activates it, so a stray
    // click doesn't change a value.
    if (it->second == s.cursor) {
      activate_setting(s, s.visible[s.cursor], services);
    } else {
      s.cursor = it->second;
    }
    return SettingsAction::Redraw;
  }
  // Releases are dropped, or one keystroke would act twice on terminals that report them. Repeats
  // are handled like presses.
  if (event.type != TerminalEvent::Type::Key || event.key.kind == KeyKind::Release) {
    return SettingsAction::None;
  }
  const KeyEvent& k = event.key;
  if (auto* d = std::get_if<EditDialog>(&s.dialog)) {
    switch (k.code) {
      case KeyCode::Char: {
        // The caret counts bytes and must stay on a character boundary, so it advances by the
        // encoded length: 1 for an ASCII letter, 3 for a typical Chinese character.
        const std::string ch = base::to_utf8(k.ch);
        d->buffer.insert(d->caret, ch);
        d->caret += ch.size();
        d->error.reset();
        break;
      }
      case KeyCode::Backspace:
        if (d->caret > 0) {
          erase_char_before(d->buffer, d->caret);
          d->error.reset();
        }
        break;
      case KeyCode::Delete:
        if (d->caret < d->buffer.size()) {
          // A copy of the caret is moved past the next character to find its length; the caret
          // itself stays where it is.
          std::size_t next = d->caret;
          base::utf8_next(d->buffer, next);
          d->buffer.erase(d->caret, next - d->caret);
          d->error.reset();
        }
        break;
      case KeyCode::Left:
        if (d->caret > 0) d->caret = base::utf8_floor_boundary(d->buffer, d->caret - 1);
        break;
      case KeyCode::Right:
        if (d->caret < d->buffer.size()) base::utf8_next(d->buffer, d->caret);
        break;
      case KeyCode::Home:
        d->caret = 0;
        break;
      case KeyCode::End:
        d->caret = d->buffer.size();
        break;
      case KeyCode::Enter:
        // May close the dialog and so destroy what `d` points to; `d` must not be used after this
        // call.
        save_edit(s, services);
        break;
      case KeyCode::Esc:
        s.dialog = std::monostate{};
        break;
      default:
        break;
    }
    return SettingsAction::Redraw;
  }
  if (auto* c = std::get_if<ChoiceDialog>(&s.dialog)) {
    const std::size_t n = c->options.size();
    if (k.code == KeyCode::Up || k.is_char(U'k')) {
      c->selected = c->selected == 0 ? n - 1 : c->selected - 1;
    } else if (k.code == KeyCode::Down || k.is_char(U'j')) {
      // The modulo needs at least one option. Both places that open a choice dialog add entries
      // unconditionally, so n is never 0.
      c->selected = (c->selected + 1) % n;
    } else if (k.code == KeyCode::Enter || k.is_char(U' ')) {
      // Returns at once because the call destroys the dialog `c` points to.
      return apply_choice(s, services);
    } else if (k.code == KeyCode::Esc || k.is_char(U'q')) {
      s.dialog = std::monostate{};
    }
    return SettingsAction::Redraw;
  }
  if (s.search_mode) {
    switch (k.code) {
      case KeyCode::Char:
        s.query += base::to_utf8(k.ch);
        // Cursor positions refer to the filtered list, so after a query change the old one could
        // point at a different setting; the cursor goes to the first match instead.
        s.cursor = 0;
        break;
      case KeyCode::Backspace:
        // Cuts the query at the start of its last character, so a multi-byte character goes in one
        // step. On an empty query the subtraction would wrap around.
        if (!s.query.empty())
          s.query.resize(base::utf8_floor_boundary(s.query, s.query.size() - 1));
        s.cursor = 0;
        break;
      case KeyCode::Enter:
        // Enter leaves the search bar but keeps the filter, so the matches can be browsed with the
        // list keys. Esc also clears the filter.
        s.search_mode = false;
        break;
      case KeyCode::Esc:
        s.query.clear();
        s.search_mode = false;
        break;
      default:
        break;
    }
    settings_refresh(s);
    return SettingsAction::Redraw;
  }
  if (s.help_shown) {
    if (k.code == KeyCode::Enter || k.code == KeyCode::Esc || k.is_char(U'?') || k.is_char(U'q')) {
      s.help_shown = false;
    }
    return SettingsAction::Redraw;
  }
  const std::size_t n = s.visible.size();
  if (k.code == KeyCode::Char && k.ctrl && k.ch == U'c') return SettingsAction::Quit;
  if (k.code == KeyCode::Up || k.is_char(U'k')) {
    // Moves in the filtered list and wraps at both ends; the check on n keeps an empty result from
    // giving an invalid position.
    if (n > 0) s.cursor = s.cursor == 0 ? n - 1 : s.cursor - 1;
  } else if (k.code == KeyCode::Down || k.is_char(U'j')) {
    if (n > 0) s.cursor = (s.cursor + 1) % n;
  } else if (k.code == KeyCode::Tab) {
    if (n > 0) s.cursor = group_jump(s, true);
  } else if (k.code == KeyCode::BackTab) {
    if (n > 0) s.cursor = group_jump(s, false);
  } else if (k.code == KeyCode::Enter || k.is_char(U' ')) {
    if (n > 0) activate_setting(s, s.visible[s.cursor], services);
  } else if (k.is_char(U'/')) {
    // A new search starts from an empty query and doesn't extend the filter left by the previous
    // one.
    s.query.clear();
    s.search_mode = true;
    s.cursor = 0;
    settings_refresh(s);
  } else if (k.is_char(U'?')) {
    s.help_shown = true;
  } else if (k.code == KeyCode::Esc) {
    // Esc works in two stages: with a filter active it restores the full list, and only without
    // one does it leave the screen.
    if (s.query.empty()) return SettingsAction::Quit;
    s.query.clear();
    s.cursor = 0;
    settings_refresh(s);
  } else if (k.is_char(U'q')) {
    return SettingsAction::Quit;
  }
  return SettingsAction::Redraw;
}

SettingsServices config_settings_services() {
  SettingsServices services;
  services.save = [](const config::GlobalConfig& config) -> std::expected<void, std::string> {
    // The lock is held until the lambda returns, so the write and the translation of its error
    // both happen under it.
    std::lock_guard guard(config::config_lock());
    if (auto saved = config::save_global_config(config); !saved) {
      return std::unexpected(commands::config_error_text(saved.error()));
    }
    return {};
  };
  services.provider_names = []() {
    std::vector<std::string> names;
    // Reads the configuration from disk each time the provider dialog opens, so the vault path
    // isn't tied to the state of the screen. Any failure on the way returns an empty list, and the
    // dialog then offers just the local entry.
    auto config = config::load_global_config();
    if (!config) return names;
    auto path = config::default_vault_path(*config);
    if (!path) return names;
    auto opened = commands::open_command_vault(*path);
    if (!opened) return names;
    auto providers = providers::list_provider_configs(**opened);
    if (!providers) return names;
    for (const auto& p : *providers) names.push_back(p.name);
    return names;
  };
  services.apply_language = [](config::UiLanguage language) {
    i18n::apply_ui_language(config::ui_language_word(language));
  };
  return services;
}

// Prepares the terminal and then repeats draw, wait and handle until the handler asks to quit.
// Failures before the loop print a message and return the failure code.
int run_settings_tui() {
  auto loaded = config::load_global_config();
  if (!loaded) {
    output::print_error_line(i18n::message_text("cli.i18n.initialize_failed"));
    return commands::kExitFailure;
  }
  // Applied before the console check and before the items are built, so later messages and the
  // labels come out in the configured language.
  i18n::apply_ui_language(config::ui_language_word(loaded->ui.language));
  if (!output::interactive_console()) {
    output::print_error_line(i18n::message_text("cli.settings.interactive_required"));
    return commands::kExitFailure;
  }
  FullScreenSession session;
  if (auto ec = enter_full_screen()) {
    output::print_error_line(format_message(
        "cli.settings.terminal_failed", {{"error", std::string(commands::io_error_message(*ec))}}));
    return commands::kExitFailure;
  }
  SettingsState state;
  state.items = build_setting_items();
  auto fresh = config::load_global_config();
  state.config = fresh ? std::move(*fresh) : config::GlobalConfig{};
  SettingsServices services = config_settings_services();
  std::vector<std::string> previous;
  EventReader reader;
  for (;;) {
    const auto size = output::terminal_size();
    // After a size change the old frame no longer matches the screen, so it is dropped and the
    // next output has nothing to compare against. Otherwise only the difference from the previous
    // frame is needed.
    if (size.columns != state.width || size.rows != state.height) previous.clear();
    state.width = size.columns;
    state.height = size.rows;
    // Runs before each draw; on the first pass it fills the visible list, which starts without
    // entries.
    settings_refresh(state);
    const auto frame = render_settings_screen(state);
    (void)output::write_and_flush(frame_update(previous, frame, state.width, false));
    previous = frame;
    auto event = reader.poll(kEventPollInterval);
    // A poll without an event goes back to the top, where the terminal size is read again, so a
    // resize is noticed even if no resize event arrives.
    if (!event) continue;
    const auto action = settings_handle_event(state, *event, services);
    if (action == SettingsAction::Quit) break;
    // Forces a full repaint after a handled action or a key press, even when the handler reported
    // no change.
    if (action == SettingsAction::Redraw ||
        (event->type == TerminalEvent::Type::Key && event->key.kind != KeyKind::Release)) {
      previous.clear();
    }
  }
  // Leaves full-screen mode before returning, so whatever the caller prints next goes to the
  // normal screen.
  suspend_full_screen();
  return commands::kExitOk;
}

}  // namespace lorvex::cli::tui
