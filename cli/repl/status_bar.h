// The REPL's bottom two rows: the input line on row R-1 and a one-line status of the session on
// row R, below a scroll region of rows 1 to R-2 in which command output scrolls.
//
// One state record holds what the status line shows and the geometry of the last draw. A draw is
// one write: the status line is rebuilt only when forced, after a size change or when a shown
// value changed; ordinary keystrokes redraw only the input row. A failed draw leaves the flags as
// they were, so the next call draws again in full.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace lorvex::cli::repl {

struct AccountState {
  enum class Kind { Offline, Online, Expired };
  Kind kind = Kind::Offline;
  std::string user;
  std::string tenant;
};

struct StatusBarState {
  std::string status_line;
  std::optional<std::string> vault_name;
  std::optional<std::string> provider_label;
  AccountState account_state;
  std::optional<std::uint32_t> last_exit_code;
  std::uint64_t document_count = 0;
  std::uint64_t pending_count = 0;
  std::uint16_t columns = 80;
  std::uint16_t rows = 24;
  std::uint16_t last_cursor_column = 0;
  bool drawn_once = false;
  bool active = false;
  bool dirty = false;
};

inline constexpr std::string_view kStatusVersionTag = "Lorvex v" LORVEX_VERSION;

// The status line for a width of `width` columns, coloured when `color` is set.
std::string build_status_line(const StatusBarState& state, std::size_t width, bool color);

// Reads the terminal cursor's current row (0-based).
using CursorRowReader = std::function<std::expected<std::uint16_t, std::string>()>;

// The text of one draw (geometry and flags of `state` are read, `status_line` may be rebuilt);
// `size_columns`/`size_rows` is the terminal's current size. Nothing is written.
std::expected<std::string, std::string> compose_status_frame(
    StatusBarState& state, std::string_view input, std::size_t cursor, bool force,
    std::uint16_t size_columns, std::uint16_t size_rows, const CursorRowReader& cursor_row,
    std::uint16_t* cursor_column);

// Composes and writes one draw; on success updates the flags.
std::expected<void, std::string> render_status_bar(StatusBarState& state, std::string_view input,
                                                   std::size_t cursor, bool force,
                                                   const CursorRowReader& cursor_row);

}  // namespace lorvex::cli::repl
