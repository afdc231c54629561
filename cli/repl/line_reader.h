// Reading one REPL line from a terminal in raw mode: keys are decoded from the bytes the
// terminal sends, handed to the line editor, and the input line with the status bar is redrawn
// after the last key of a burst (a paste or a held key draws once). A size change is noticed
// from SIGWINCH or within 40 ms of idle time and redrawn in full once the size has been stable
// for 60 ms.
//
// Raw mode is on only while a line is read, so commands and their questions see the terminal in
// its normal mode. Bytes typed ahead (the rest of a pasted text) stay buffered for the next read.
#pragma once

#include <string>

#include "cli/repl/completion.h"
#include "cli/repl/line_history.h"
#include "cli/repl/status_bar.h"

namespace lorvex::cli::repl {

struct ReadOutcome {
  enum class Kind { Line, Interrupted, EndOfInput, Error };
  Kind kind = Kind::Line;
  std::string text;  // the line, or the error text
};

class LineReader {
 public:
  // Fails when standard input or output is not open.
  static std::expected<LineReader, std::string> create();

  ReadOutcome read(StatusBarState& status, LineHistory& history, const CompletionLists& lists);

 private:
  LineReader() = default;
  std::expected<std::uint16_t, std::string> query_cursor_row(const StatusBarState& status);
  std::string pending_;
};

// Installs the SIGWINCH handler that marks a size change for the reader.
void install_resize_handler();

}  // namespace lorvex::cli::repl
