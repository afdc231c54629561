// Terminal output of the command-line program: the console test, the colour decision, the
// painter, display widths of text that may carry escape sequences, truncation by width, the
// terminal size and the two one-line message printers.
//
// Every colour, width and terminal-size decision of the program goes through here, so that a
// table, a label and a status line agree on what a column is. Nothing is cached: the colour
// decision reads the environment afresh on every call, so a caller that paints many pieces pays
// one decision per piece and never sees a stale answer.
//
// Widths: an escape sequence (ESC up to and including the first ASCII letter, or to the end of
// the text when no letter follows) is 0 columns wide; other text is measured one extended
// grapheme cluster (UAX #29) at a time with the East Asian Width of UAX #11: wide and fullwidth
// characters and emoji presentations count 2, combining, format and control characters 0.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>

namespace lorvex::cli::output {

// Whether a standard stream (0, 1 or 2) is a terminal.
bool is_console(int fd);
// Both standard input and standard output are terminals: the condition for every step that
// needs a person at the keyboard (questions, full-screen screens).
bool interactive_console();

// The colour decision, first rule that applies: LORVEX_COLOR exactly "always" (yes) or "never"
// (no); NO_COLOR set (no); TERM exactly "dumb" (no); standard output not a terminal (no);
// escape processing available (yes); WT_SESSION, ANSICON, TERM or COLORTERM set (yes);
// ConEmuANSI exactly "ON" (yes); otherwise no.
bool color_enabled();
// A terminal on this platform always interprets escape sequences; true when standard output is
// a terminal.
bool enable_virtual_terminal();

// ESC[ code m, text, ESC[0m when colour is enabled; the text unchanged otherwise.
std::string paint(std::string_view code, std::string_view text);

// Display width of one code point (0, 1 or 2).
unsigned codepoint_width(char32_t cp);
// Display width of one extended grapheme cluster.
unsigned cluster_width(std::string_view cluster);

// Calls `f(cluster, width)` for every extended grapheme cluster of `text`, which must hold no
// escape sequence handling (ESC is an ordinary control character here). Invalid UTF-8 bytes are
// single clusters of width 1.
template <typename F>
void for_each_cluster(std::string_view text, F&& f);

std::size_t visible_width(std::string_view text);
// The longest prefix of whole clusters no wider than `max_width`; escape sequences are kept
// whole and cost nothing, clusters holding a control character are dropped, nothing is added.
std::string truncate_ansi(std::string_view text, std::size_t max_width);

struct TerminalSize {
  std::uint16_t columns = 80;
  std::uint16_t rows = 24;
};
// The window size of standard output, else of the controlling terminal, else COLUMNS and LINES
// (both decimal 1 to 65535, an optional leading '+'), else 80 x 24. Never 0.
TerminalSize terminal_size();
// The same without the 80 x 24 fallback: none when no rule gives a size.
std::optional<TerminalSize> measured_terminal_size();
// The environment step alone: the pair when both texts are valid, else nothing (0 x 0).
TerminalSize terminal_size_from_text(std::string_view columns, std::string_view lines);

// Writes the bytes to standard output under its lock and flushes.
std::error_code write_and_flush(std::string_view bytes);
// Writes a line (text and a line break) to standard output / standard error.
void print_line(std::string_view text);
void print_error_line(std::string_view text);
// "⚠ " + text painted 93, to standard output; "✗ " + text painted 91, to standard error.
void print_warning(std::string_view text);
// One line from standard input with the terminal's echo off (a plain read when input is not a
// terminal); a trailing carriage return is dropped. None at end of input.
std::optional<std::string> read_hidden_line();
void print_error(std::string_view text);

namespace detail {
// Splits a run without escape sequences into clusters; see for_each_cluster.
void split_clusters(std::string_view text, void (*cb)(void*, std::string_view, unsigned),
                    void* ctx);
}  // namespace detail

template <typename F>
void for_each_cluster(std::string_view text, F&& f) {
  detail::split_clusters(
      text,
      [](void* ctx, std::string_view cluster, unsigned width) {
        (*static_cast<std::remove_reference_t<F>*>(ctx))(cluster, width);
      },
      &f);
}

}  // namespace lorvex::cli::output
