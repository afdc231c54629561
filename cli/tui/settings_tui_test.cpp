// The settings screen: the catalogue and its list, the frame at several sizes, search, help,
// group jumps, clicks and the dialogs, with every change saved to a real config.toml in a home of
// the test's own.
#include "cli/tui/settings_tui.h"

#include <gtest/gtest.h>

#include "cli/output/terminal.h"
#include "cli/tui/screen_text.h"
#include "infra/config/config_enums.h"
#include "infra/config/config_load.h"
#include "infra/config/config_lookups.h"
#include "infra/i18n/language.h"
#include "infra/testing/language_guard_fixture.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace lorvex::cli::tui {
namespace {

// Drives the settings screen without a terminal: each test feeds events to the handler and checks
// the state, the rendered rows and the configuration read back from disk. Saving is the real
// service, pointed at a temporary home through LORVEX_HOME, while the provider names come from a
// list the test controls. Events go through one helper that refreshes the visible list around the
// handler, as a turn of the loop does. The state is shared by all steps of a test, so later steps
// rely on the cursor, filter and saved values left by earlier ones.
class Settings : public ::testing::Test {
 protected:
  // The language is set before the catalogue is built because the labels are stored as text in the
  // language current at that moment. The provider callback reads providers_ on every call, so a
  // test may change the list between two openings of the dialog.
  void SetUp() override {
    i18n::set_current_language(i18n::Language::English);
    services_ = config_settings_services();
    services_.provider_names = [this] { return providers_; };
    state_.items = build_setting_items();
    settings_refresh(state_);
  }
  // Refreshes before the handler because a test may have just replaced the items or set the cursor
  // by hand, and again afterwards so that the assertions see the list that belongs to the new
  // query.
  SettingsAction key(const TerminalEvent& e) {
    settings_refresh(state_);
    const auto a = settings_handle_event(state_, e, services_);
    settings_refresh(state_);
    return a;
  }
  // Sends one event per character, so a live filter is recomputed after every letter and not just
  // for the whole word.
  void type(std::u32string_view text) {
    for (char32_t c : text) key(char_event(c));
  }
  // Needs a non-empty visible list and a cursor inside it; there is no bounds check, so do not
  // call it while a filter matches nothing.
  std::string cursor_key() const { return state_.items[state_.visible[state_.cursor]].key; }
  // Reads the file again instead of looking at state_.config, which proves that a change was
  // written. A failed load is recorded as a test failure and gives a default record, so the
  // remaining checks still run.
  config::GlobalConfig saved() {
    auto loaded = config::load_global_config();
    EXPECT_TRUE(loaded.has_value());
    return loaded ? *loaded : config::GlobalConfig{};
  }

  i18n::LanguageGuard language_;
  lorvex::testing::TempDir home_;
  // Must stay below home_, whose path it reads: members are built in declaration order and
  // destroyed in reverse, so the directory object outlives this one.
  lorvex::testing::ScopedEnv env_{"LORVEX_HOME", home_.path().string()};
  SettingsServices services_;
  std::vector<std::string> providers_;
  SettingsState state_;
};

TEST_F(Settings, UnsetValuesInTheList) {
  std::vector<const SettingItem*> all;
  // These pointers refer to elements of state_.items and hold only until that vector is rebuilt.
  for (const auto& item : state_.items) all.push_back(&item);
  const auto list = build_setting_list(all, 100, state_.config);
  const std::string origin(config::builtin_platform_origin());
  const std::string expected_ends[] = {"<Not set>",
                                       origin + " (default)",
                                       "<Not set>",
                                       "<Not set>",
                                       "<Managed by system Keyring>",
                                       "<Not set> (local-only)",
                                       "<Not set>",
                                       "<Not set>",
                                       "Automatic (system language)"};
  std::size_t i = 0;
  // The map iterates by ascending row, so i counts the items from top to bottom, and a position
  // equal to i shows that the list keeps the catalogue order.
  for (const auto& [row, pos] : list.row_to_position) {
    EXPECT_TRUE(strip_escape_sequences(list.rows[row]).ends_with(expected_ends[i]))
        << strip_escape_sequences(list.rows[row]);
    EXPECT_EQ(pos, i);
    ++i;
  }
  // Six groups: five empty rows between them.
  EXPECT_EQ(list.rows.size(), 9u + 6u + 5u);
  // A 20-column group text at width 40 ends in 12 dashes; at 28 or less in none.
  SettingItem g{"12345678901234567890", "k", "l", "d", SettingKind::Text};
  // The expected dash count is the width less 28 for this 20-column text: 40 - 28 = 12. At width
  // 28 the same sum reaches zero, which is the limit the next check covers.
  EXPECT_TRUE(strip_escape_sequences(build_setting_list({&g}, 40, state_.config).rows[0])
                  .ends_with(" " + repeat("\u2500", 12)));
  EXPECT_TRUE(
      strip_escape_sequences(build_setting_list({&g}, 28, state_.config).rows[0]).ends_with("0 "));
  // A label of 46 columns or more is followed by exactly one blank.
  SettingItem wide{"G", "vault.default_path", std::string(50, 'L'), "d", SettingKind::Text};
  // Row 0 is the group header, so the item is row 1. Its text takes 5 + 50 + 1 + 9 = 65 columns,
  // which fits into 100, so nothing is cut.
  EXPECT_EQ(strip_escape_sequences(build_setting_list({&wide}, 100, state_.config).rows[1]),
            "   > " + std::string(50, 'L') + " <Not set>");
}

TEST_F(Settings, FrameLayoutAtSeveralSizes) {
  state_.width = 80;
  state_.height = 24;
  auto frame = render_settings_screen(state_);
  ASSERT_EQ(frame.size(), 24u);
  EXPECT_NE(strip_escape_sequences(frame[0]).find("Lorvex Settings"), std::string::npos);
  EXPECT_NE(strip_escape_sequences(frame[2]).find("Default knowledge base path"),
            std::string::npos);
  // The footer is placed from the bottom: the rule is at height - 6, here 24 - 6 = 18, followed by
  // the description, inspection, hint and key rows, and an empty last row.
  EXPECT_EQ(strip_escape_sequences(frame[18]), repeat("\u2500", 80));
  EXPECT_NE(strip_escape_sequences(frame[19]).find("\U0001F4A1 Description:"), std::string::npos);
  EXPECT_NE(strip_escape_sequences(frame[20]).find("Inspection:"), std::string::npos);
  EXPECT_NE(
      strip_escape_sequences(frame[21]).find("(Changes are saved to config.toml immediately)"),
      std::string::npos);
  EXPECT_TRUE(strip_escape_sequences(frame[22]).starts_with("[/] Search"));
  EXPECT_EQ(frame[23], "");
  // Measured in visible columns because the rows carry escape sequences and wide characters, which
  // make the byte length larger than what the terminal shows.
  for (const auto& line : frame) EXPECT_LE(output::visible_width(line), 80u);
  // 40x10 and 120x40 with a Chinese catalogue.
  i18n::set_current_language(i18n::Language::Chinese);
  // Switching the language does not translate items already built, so the catalogue is made again.
  state_.items = build_setting_items();
  for (auto [w, h] : {std::pair<std::size_t, std::size_t>{40, 10}, {120, 40}}) {
    state_.width = w;
    state_.height = h;
    frame = render_settings_screen(state_);
    ASSERT_EQ(frame.size(), h);
    for (const auto& line : frame) EXPECT_LE(output::visible_width(line), w);
  }
  // Height 5: the description overwrites the title row.
  state_.width = 80;
  state_.height = 5;
  frame = render_settings_screen(state_);
  // The description sits at height - 5, which is row 0 at this height, so its bright yellow colour
  // code shows up where the title would be.
  EXPECT_NE(frame[0].find("\x1b[93m"), std::string::npos);
  EXPECT_EQ(frame[4], "");
  state_.width = 0;
  // Zero columns must give empty rows, without even an escape sequence.
  for (const auto& line : render_settings_screen(state_)) EXPECT_EQ(line, "");
}

// The help overlay is a box: in both languages each of its rows starts and ends at the same
// columns as its top border.
TEST_F(Settings, HelpBoxBordersLineUp) {
  state_.width = 100;
  state_.height = 30;
  state_.help_shown = true;
  for (auto language : {i18n::Language::English, i18n::Language::Chinese}) {
    i18n::set_current_language(language);
    const auto frame = render_settings_screen(state_);
    // The box has 11 rows and is centred with integer division: (30 - 11) / 2 = 9, so it covers
    // rows 9 to 19.
    const std::size_t top = (30 - 11) / 2;
    std::size_t left = 0, right = 0;
    for (std::size_t i = top; i < top + 11; ++i) {
      // Trailing blanks are removed so that the row ends at the right border and its visible width
      // gives that border's column.
      std::string row = strip_escape_sequences(frame[i]);
      while (row.ends_with(' ')) row.pop_back();
      // A byte offset can serve as a column here because only one-byte blanks come before the
      // border.
      const std::size_t indent = row.find_first_not_of(' ');
      ASSERT_NE(indent, std::string::npos) << i;
      if (i == top) {
        left = indent;
        right = output::visible_width(row);
      }
      EXPECT_EQ(indent, left) << row;
      EXPECT_EQ(output::visible_width(row), right) << row;
      // The accepted endings are the right-hand pieces of a double-line box: top corner, side,
      // divider joint and bottom corner.
      EXPECT_TRUE(row.ends_with("\u2557") || row.ends_with("\u2551") || row.ends_with("\u2563") ||
                  row.ends_with("\u255D"))
          << row;
    }
  }
}

TEST_F(Settings, SearchFiltersAndGroupJumps) {
  state_.width = 120;
  key(char_event(U'/'));
  type(U"jobs");
  ASSERT_EQ(state_.visible.size(), 1u);
  EXPECT_EQ(cursor_key(), "process.jobs");
  // Enter ends typing but keeps the filter, so the list stays at one row and the title shows the
  // query; the Esc further down is what clears it.
  key(key_event(KeyCode::Enter));
  EXPECT_FALSE(state_.search_mode);
  EXPECT_EQ(state_.visible.size(), 1u);
  EXPECT_NE(strip_escape_sequences(render_settings_screen(state_)[0]).find("Filter: \"jobs\""),
            std::string::npos);
  key(key_event(KeyCode::Esc));
  EXPECT_EQ(state_.visible.size(), 9u);
  key(char_event(U'/'));
  type(U"pro");
  EXPECT_EQ(state_.visible.size(), 3u);
  key(key_event(KeyCode::Esc));
  // Nothing matches: the no-matches row, and the movement keys do nothing.
  key(char_event(U'/'));
  type(U"qqqq");
  // Leaves search mode first, since further keys would otherwise be typed into the query.
  key(key_event(KeyCode::Enter));
  EXPECT_NE(strip_escape_sequences(render_settings_screen(state_)[1]).find("No matching settings"),
            std::string::npos);
  // With no visible row the key is still handled and asks for a redraw; the handler must not use
  // the cursor as an index here.
  EXPECT_EQ(key(key_event(KeyCode::Down)), SettingsAction::Redraw);
  key(key_event(KeyCode::Enter));
  EXPECT_TRUE(std::holds_alternative<std::monostate>(state_.dialog));
  key(key_event(KeyCode::Esc));
  EXPECT_EQ(state_.visible.size(), 9u);
  // Wrap-around and group jumps.
  key(key_event(KeyCode::Up));
  EXPECT_EQ(cursor_key(), "ui.language");
  // The language is in the last group, so Tab wraps to the first item of the first group.
  key(key_event(KeyCode::Tab));
  EXPECT_EQ(cursor_key(), "vault.default_path");
  key(key_event(KeyCode::BackTab));
  EXPECT_EQ(cursor_key(), "ui.language");
  // Without a filter, a position in the visible list equals the catalogue position, so the cursor
  // can be set by number.
  state_.cursor = 3;  // app key
  key(key_event(KeyCode::Tab));
  EXPECT_EQ(cursor_key(), "provider.default");
  // Going back lands on the last item of the group before, the secret at position 4, not on its
  // first item, the origin at position 1.
  key(key_event(KeyCode::BackTab));
  EXPECT_EQ(cursor_key(), "server.secret");
  // Help takes the keys until closed.
  key(char_event(U'?'));
  EXPECT_TRUE(state_.help_shown);
  key(char_event(U'j'));
  EXPECT_TRUE(state_.help_shown);
  // While help is open, q closes it instead of leaving the screen.
  key(char_event(U'q'));
  EXPECT_FALSE(state_.help_shown);
  EXPECT_EQ(key(char_event(U'c', true)), SettingsAction::Quit);
}

TEST_F(Settings, CycleNumberAndTextEditingSaveToConfig) {
  // Enter steps through unset, hmac, jwt and back to unset, saving at each step.
  state_.cursor = 2;  // auth mode
  key(key_event(KeyCode::Enter));
  EXPECT_EQ(saved().server.auth_mode, "hmac");
  key(key_event(KeyCode::Enter));
  EXPECT_EQ(saved().server.auth_mode, "jwt");
  key(key_event(KeyCode::Enter));
  EXPECT_FALSE(saved().server.auth_mode.has_value());
  EXPECT_NE(state_.status.find("[Not set]"), std::string::npos);

  state_.cursor = 6;  // worker count
  // Covers a negative number, a sign without digits, one below and one above the range 1 to 256,
  // and letters. Each leaves the dialog open with an error, and Esc discards the text so the next
  // round starts from an empty buffer.
  for (std::u32string bad : {U"-1", U"+", U"0", U"257", U"abc"}) {
    key(key_event(KeyCode::Enter));
    type(bad);
    key(key_event(KeyCode::Enter));
    auto* d = std::get_if<EditDialog>(&state_.dialog);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->error.value_or(""), "Enter an integer between 1 and 256.");
    key(key_event(KeyCode::Esc));
  }
  key(key_event(KeyCode::Enter));
  type(U"+12");
  key(key_event(KeyCode::Enter));
  EXPECT_TRUE(std::holds_alternative<std::monostate>(state_.dialog));
  EXPECT_EQ(saved().process.jobs, 12u);
  EXPECT_EQ(state_.status, "\u2713 Saved [Parallel parser workers (jobs)] configuration.");
  // Editing starts with the value; the caret moves by whole characters; empty clears.
  key(key_event(KeyCode::Enter));
  // This reference points into the dialog variant, so it is valid only until the Enter below
  // closes the dialog.
  auto& d = std::get<EditDialog>(state_.dialog);
  EXPECT_EQ(d.buffer, "12");
  key(key_event(KeyCode::Left));
  // Left put the caret between 1 and 2. The inserted character takes three bytes in UTF-8, so the
  // next Left must step over all three for Delete to remove it whole.
  key(char_event(U'\u4e2d'));
  EXPECT_EQ(d.buffer, "1\u4e2d2");
  key(key_event(KeyCode::Left));
  key(key_event(KeyCode::Delete));
  EXPECT_EQ(d.buffer, "12");
  key(key_event(KeyCode::Home));
  key(key_event(KeyCode::Delete));
  key(key_event(KeyCode::End));
  key(key_event(KeyCode::Backspace));
  EXPECT_EQ(d.buffer, "");
  // An empty buffer is not treated as a bad number: it clears the setting.
  key(key_event(KeyCode::Enter));
  EXPECT_FALSE(saved().process.jobs.has_value());

  // The origin starts from the built-in one while unset; saving it unchanged stores it.
  state_.cursor = 1;
  key(key_event(KeyCode::Enter));
  EXPECT_EQ(std::get<EditDialog>(state_.dialog).buffer,
            std::string(config::builtin_platform_origin()));
  key(key_event(KeyCode::Enter));
  EXPECT_EQ(saved().server.origin.value_or(""), std::string(config::builtin_platform_origin()));
  // The secret is read-only.
  state_.cursor = 4;
  key(key_event(KeyCode::Enter));
  EXPECT_NE(state_.status.find("Keyring"), std::string::npos);
  EXPECT_TRUE(std::holds_alternative<std::monostate>(state_.dialog));
}

TEST_F(Settings, ProviderAndLanguageDialogs) {
  state_.cursor = 5;
  key(key_event(KeyCode::Enter));
  auto* c = std::get_if<ChoiceDialog>(&state_.dialog);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->options, std::vector<std::string>{std::string(kLocalProviderOption)});
  state_.width = 100;
  state_.height = 30;
  std::string all;
  // All rows are joined so that the check does not depend on where the dialog is drawn.
  for (const auto& l : render_settings_screen(state_)) all += strip_escape_sequences(l);
  EXPECT_NE(all.find("no remote models are registered"), std::string::npos);
  key(key_event(KeyCode::Esc));
  providers_ = {"zeta", "alpha", "zeta", ""};
  key(key_event(KeyCode::Enter));
  // Fetched again because Esc destroyed the earlier dialog and the old pointer with it.
  c = std::get_if<ChoiceDialog>(&state_.dialog);
  ASSERT_TRUE(c);
  // The local option comes first, then the names sorted, with the duplicate and the empty name
  // dropped.
  EXPECT_EQ(c->options, (std::vector<std::string>{"__local__", "alpha", "zeta"}));
  key(char_event(U'j'));
  key(key_event(KeyCode::Enter));
  EXPECT_EQ(saved().provider.default_.value_or(""), "alpha");
  EXPECT_EQ(state_.status, "\u2713 Default model provider set to [alpha].");
  key(key_event(KeyCode::Enter));
  // On reopening, the stored provider is preselected: alpha has index 1, after the local option.
  EXPECT_EQ(std::get<ChoiceDialog>(state_.dialog).selected, 1u);
  key(key_event(KeyCode::Up));
  key(char_event(U' '));
  // Choosing the local option clears the stored provider instead of saving the marker text.
  EXPECT_FALSE(saved().provider.default_.has_value());

  // Chinese screen, English chosen: everything switches and the cursor rests on the language.
  i18n::set_current_language(i18n::Language::Chinese);
  state_.items = build_setting_items();
  key(char_event(U'/'));
  type(U"language");
  // The first Enter ends the search and the second opens the dialog on the match.
  key(key_event(KeyCode::Enter));
  key(key_event(KeyCode::Enter));
  key(key_event(KeyCode::Down));
  key(key_event(KeyCode::Down));
  key(key_event(KeyCode::Enter));
  EXPECT_EQ(saved().ui.language, config::UiLanguage::EnUs);
  EXPECT_EQ(i18n::current_language(), i18n::Language::English);
  EXPECT_EQ(state_.status, "Interface language set to English");
  // Clearing the query brings back the full list, so a cursor that counted filtered rows has to be
  // moved to the language item again.
  EXPECT_TRUE(state_.query.empty());
  EXPECT_EQ(cursor_key(), "ui.language");
  // The test did not rebuild the items after choosing English, so this label shows that the
  // handler did.
  EXPECT_EQ(state_.items[0].label, "Default knowledge base path (default_path)");
}

TEST_F(Settings, ClicksSelectThenOpen) {
  state_.width = 100;
  state_.height = 30;
  // Row 1 is the first group header, row 2 the first item, row 4 the second group's header.
  key(mouse_event(MouseAction::LeftPress, 10, 1));
  EXPECT_EQ(state_.cursor, 0u);
  key(mouse_event(MouseAction::LeftPress, 10, 4));  // the server group's header
  EXPECT_EQ(state_.cursor, 0u);
  // A click on an unselected item only moves the cursor; the same click repeated on the selected
  // row opens its dialog.
  key(mouse_event(MouseAction::LeftPress, 10, 5));  // server.origin
  EXPECT_EQ(cursor_key(), "server.origin");
  EXPECT_TRUE(std::holds_alternative<std::monostate>(state_.dialog));
  key(mouse_event(MouseAction::LeftPress, 10, 5));
  EXPECT_TRUE(std::holds_alternative<EditDialog>(state_.dialog));
  // While a dialog is open clicks do nothing.
  key(mouse_event(MouseAction::LeftPress, 10, 2));
  EXPECT_EQ(cursor_key(), "server.origin");
}

}  // namespace
}  // namespace lorvex::cli::tui
