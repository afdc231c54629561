// The status bar: see status_bar.h.
#include "cli/repl/status_bar.h"

#include <algorithm>

#include "cli/output/terminal.h"
#include "cli/repl/highlight.h"
#include "cli/repl/input_line.h"
#include "infra/i18n/catalog.h"
#include "infra/i18n/format.h"

namespace lorvex::cli::repl {
namespace {

using i18n::text;

// Draws a two-row footer, the input line above a status line, while output scrolls in the rows
// over it. render_status_bar works on a copy of the state: compose_status_frame updates that copy
// and returns the whole frame as one string, calling build_status_line when the bar has to be
// rebuilt. The frame is then written in one go, and only after a successful write does the copy
// replace the caller's state. Setting dirty requests a new status line; otherwise typing redraws
// just the input row.
std::string painted(bool color, std::string_view code, std::string_view s) {
  return color ? output::paint(code, s) : std::string(s);
}

}  // namespace

std::string build_status_line(const StatusBarState& state, std::size_t width, bool color) {
  // The colour flag selects between two complete layouts, so the plain one holds no escape codes
  // and uses an ASCII separator.
  const std::string separator = color ? output::paint("90", " \u2502 ") : " | ";
  std::string account;
  switch (state.account_state.kind) {
    case AccountState::Kind::Online: {
      const auto& a = state.account_state;
      std::string label = a.user;
      // The tenant is added only when it says more than the user name does.
      if (!a.tenant.empty() && a.tenant != a.user) {
        label = i18n::format_message("cli.repl.statusbar.user_tenant_label",
                                     {{"user", a.user}, {"tenant", a.tenant}});
      }
      account = color ? output::paint("92", text("cli.repl.statusbar.online_status_label")) + " " +
                            output::paint("97;1", label)
                      : i18n::format_message("cli.repl.statusbar.online_status_detail",
                                             {{"label", label}});
      break;
    }
    case AccountState::Kind::Offline:
      account = color ? output::paint("90", text("cli.repl.statusbar.offline_status_label"))
                      : text("cli.repl.statusbar.offline_status");
      break;
    case AccountState::Kind::Expired:
      account = color ? output::paint("93", text("cli.repl.statusbar.session_expired_label")) +
                            " " + output::paint("97", state.account_state.user)
                      : i18n::format_message("cli.repl.statusbar.session_expired_detail",
                                             {{"user", state.account_state.user}});
      break;
  }
  const std::string name = state.vault_name.value_or("");
  const std::string docs = std::to_string(state.document_count);
  const std::string pending = std::to_string(state.pending_count);
  std::string vault;
  if (color) {
    vault = output::paint("36", "\U0001F4DA") + " " + output::paint("97;1", name) + ": " +
            output::paint("36", i18n::format_message("cli.repl.statusbar.document_count",
                                                     {{"status_doc_count", docs}}));
    // A count of zero leaves this part out altogether, here and in the plain layout.
    if (state.pending_count > 0) {
      vault += " " + output::paint("93", i18n::format_message(
                                             "cli.repl.statusbar.pending_count_parenthetical",
                                             {{"status_pending_count", pending}}));
    }
  } else {
    vault = i18n::format_message("cli.repl.statusbar.vault_document_count_compact",
                                 {{"status_vault_name", name}, {"status_doc_count", docs}});
    if (state.pending_count > 0) {
      vault += i18n::format_message("cli.repl.statusbar.pending_count_suffix",
                                    {{"status_pending_count", pending}});
    }
  }
  std::string provider;
  if (color) {
    provider =
        state.provider_label
            ? output::paint("35", "\U0001F916") + " " + output::paint("97", *state.provider_label)
            : output::paint("90", text("cli.repl.statusbar.fully_local_badge"));
  } else {
    provider = state.provider_label.value_or(text("cli.repl.statusbar.fully_local"));
  }
  const std::string left = " " + account + separator + vault + separator + provider + " ";
  std::string right_items;
  // Before a first exit code exists there is neither a badge nor its separator, just the version
  // tag.
  if (state.last_exit_code) {
    right_items =
        *state.last_exit_code == 0
            ? (color ? output::paint("92;1", text("cli.repl.statusbar.bracketed_success_label"))
                     : text("cli.repl.statusbar.bracketed_success_status"))
            : (color ? output::paint("91;1", text("cli.repl.statusbar.bracketed_failure_label"))
                     : text("cli.repl.statusbar.bracketed_failure_status"));
    right_items += separator;
  }
  right_items += painted(color, "90", kStatusVersionTag);
  const std::string right = " " + right_items + " ";
  const std::string background = color ? "\x1b[48;5;236m\x1b[97m" : "";
  const std::string reset = color ? "\x1b[0m" : "";
  // Measured as visible width, because colour codes add bytes but take no columns.
  const std::size_t l = output::visible_width(left);
  const std::size_t r = output::visible_width(right);
  // With width 79, left 50 and right 12, 17 spaces push the right part to the edge. The strict
  // comparison leaves at least one space and keeps the unsigned subtraction from wrapping.
  if (width > l + r) return background + left + std::string(width - l - r, ' ') + right + reset;
  // Without room for both, the right part is dropped whole and the left part is cut to the width.
  return background + output::truncate_ansi(left, width) + reset;
}

// Builds the frame without writing it. The state's size is overwritten even when the cursor query
// then fails, so a caller that needs the old values on error must pass a copy.
std::expected<std::string, std::string> compose_status_frame(
    StatusBarState& state, std::string_view input, std::size_t cursor, bool force,
    std::uint16_t size_columns, std::uint16_t size_rows, const CursorRowReader& cursor_row,
    std::uint16_t* cursor_column) {
  const bool resized = size_columns != state.columns || size_rows != state.rows;
  state.columns = size_columns;
  state.rows = size_rows;
  const int rows = state.rows;
  std::optional<int> clear_row;
  // Old footer rows are looked for only if a bar is already active; without a reader the cursor
  // row counts as 0.
  if ((force || resized) && state.active) {
    auto c = cursor_row ? cursor_row() : std::expected<std::uint16_t, std::string>(0);
    if (!c) return std::unexpected(c.error());
    int y0;
    if (state.drawn_once) {
      // After narrowing, the old input line may have wrapped. With the cursor last at column 100
      // and 40 columns now, it moved down 100 / 40 = 2 rows, so from row 20 the line began at row
      // 18.
      const int n = state.last_cursor_column / std::max<int>(state.columns, 1);
      y0 = std::max(0, static_cast<int>(*c) - n);
    } else {
      y0 = std::min(static_cast<int>(*c) + 1, 65535);
    }
    // Turns the zero-based row into a one-based one and caps it at the new input row: with 24
    // rows, 18 gives 19, and 30 gives 23. Both footer rows are thus always cleared.
    clear_row = std::min(std::max(rows - 2, 0), y0) + 1;
  }
  const bool rebuild = force || resized || state.dirty;
  // Without a vault name the previously built line is kept and drawn again.
  if (rebuild && state.vault_name) {
    // One column stays free, 79 of 80, so that the text does not reach the edge where terminals
    // wrap.
    const std::size_t width = state.columns == 0 ? 0 : state.columns - 1u;
    state.status_line = build_status_line(state, width, output::color_enabled());
  }
  const auto rendered = render_input_line(input, cursor, state.columns);
  // With 24 rows, output scrolls in 1 to 22, input sits on 23 and status on 24. The lower bound of
  // 1 keeps the row numbers valid on tiny terminals, where they coincide.
  const int scroll_end = std::max(rows - 2, 1);
  const int input_row = std::max(rows - 1, 1);
  const int status_row = std::max(rows, 1);
  std::string out = "\x1b[0m";
  // Setting the scroll region also moves the cursor, so every later part addresses its row
  // explicitly.
  if (rebuild) out += "\x1b[1;" + std::to_string(scroll_end) + "r";
  // This erases down to the end of the screen and so must come before both footer rows are drawn.
  if (clear_row) out += "\x1b[" + std::to_string(*clear_row) + ";1H\x1b[J";
  if (rebuild) {
    out += "\x1b[" + std::to_string(status_row) + ";1H\x1b[2K" + state.status_line + "\x1b[0m";
  }
  out += "\x1b[" + std::to_string(input_row) + ";1H\x1b[2K";
  // The test also guarantees that cutting off the prompt's length removes the prompt and no input.
  if (output::color_enabled() && rendered.line.starts_with(kPrompt)) {
    out += "\x1b[96m" + std::string(kPrompt) + "\x1b[0m" +
           highlight_line(std::string_view(rendered.line).substr(kPrompt.size()));
  } else {
    out += rendered.line;
  }
  // The rendered column is zero-based while terminal columns start at 1. The cursor is placed
  // last, after the drawing has moved it.
  out += "\x1b[0m\x1b[" + std::to_string(input_row) + ";" +
         std::to_string(rendered.cursor_column + 1) + "H\x1b[?25h";
  if (cursor_column) *cursor_column = rendered.cursor_column;
  return out;
}

std::expected<void, std::string> render_status_bar(StatusBarState& state, std::string_view input,
                                                   std::size_t cursor, bool force,
                                                   const CursorRowReader& cursor_row) {
  const auto size = output::terminal_size();
  // If composing or writing fails, the caller's state keeps its old size and dirty flag, so the
  // next call detects the resize again.
  StatusBarState draft = state;
  std::uint16_t column = 0;
  auto frame = compose_status_frame(draft, input, cursor, force, size.columns, size.rows,
                                    cursor_row, &column);
  if (!frame) return std::unexpected(frame.error());
  if (auto ec = output::write_and_flush(*frame)) return std::unexpected(ec.message());
  state = std::move(draft);
  // Kept for the next resize, which derives the number of wrapped rows from it; composing this
  // frame still needed the previous value.
  state.last_cursor_column = column;
  state.drawn_once = true;
  state.active = true;
  state.dirty = false;
  return {};
}

}  // namespace lorvex::cli::repl
