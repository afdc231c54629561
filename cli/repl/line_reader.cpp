// The terminal line reader: see line_reader.h.
#include "cli/repl/line_reader.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>

#include "cli/output/terminal.h"
#include "cli/repl/key_decoder.h"
#include "cli/repl/line_editor.h"
#include "infra/i18n/catalog.h"

namespace lorvex::cli::repl {
namespace {

using Clock = std::chrono::steady_clock;

// Set in the signal handler and cleared by the read loop; the handler does nothing else, as little
// may be called there.
std::atomic<bool> g_resized{false};

void on_resize(int) { g_resized.store(true); }

std::string errno_text() { return std::strerror(errno); }

// Raw mode for the life of the guard: no line buffering, no echo, no signal keys, no flow
// control and no CR translation, so every key arrives as the bytes the terminal sends.
class RawMode {
 public:
  std::optional<std::string> enable() {
    if (::tcgetattr(0, &saved_) != 0) return errno_text();
    termios raw = saved_;
    // With ISIG off, Ctrl+C arrives as byte 0x03 and reaches the editor as a key instead of
    // raising a signal.
    raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ISIG | IEXTEN);
    raw.c_iflag &= ~static_cast<tcflag_t>(IXON | ICRNL | INLCR);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    if (::tcsetattr(0, TCSANOW, &raw) != 0) return errno_text();
    // Set only once the change has worked, so the destructor never writes back settings that were
    // not replaced.
    active_ = true;
    return std::nullopt;
  }
  ~RawMode() {
    if (active_) ::tcsetattr(0, TCSANOW, &saved_);
  }

 private:
  termios saved_{};
  bool active_ = false;
};

// Appends what standard input has (up to 4 KiB); 0 at end of input, -1 on error.
ssize_t read_some(std::string& into) {
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(0, buffer, sizeof buffer);
    // A signal such as a window resize may interrupt the read; that is no error, so it is tried
    // again.
    if (n < 0 && errno == EINTR) continue;
    if (n > 0) into.append(buffer, static_cast<std::size_t>(n));
    return n;
  }
}

}  // namespace

void install_resize_handler() {
  // The flags stay zero, so SA_RESTART is not set.
  struct sigaction action {};
  action.sa_handler = on_resize;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGWINCH, &action, nullptr);
}

std::expected<LineReader, std::string> LineReader::create() {
  // Fails early when standard input or output is closed, since reading keys and drawing need both.
  if (::fcntl(0, F_GETFD) < 0 || ::fcntl(1, F_GETFD) < 0) {
    return std::unexpected(std::string("no stdio handle available for this process"));
  }
  return LineReader();
}

std::expected<std::uint16_t, std::string> LineReader::query_cursor_row(
    const StatusBarState& status) {
  // The fallback when the terminal does not answer: the last row of the output area, or the
  // input row once the input line has been drawn.
  const int fallback = status.drawn_once ? status.rows - 2 : status.rows - 3;
  // Rows count from 0 here. With 24 rows the fallback is 22 once the line has been drawn and 21
  // before that; the max keeps a tiny screen from going negative.
  const auto fallback_row = static_cast<std::uint16_t>(std::max(fallback, 0));
  // Asks the terminal for the cursor position. The answer comes in on standard input, mixed with
  // whatever the user types.
  if (auto ec = output::write_and_flush("\x1b[6n")) return std::unexpected(ec.message());
  const auto deadline = Clock::now() + std::chrono::milliseconds(200);
  for (;;) {
    // Tries each ESC in turn, because key sequences may stand before the report. Only the report
    // is removed; the other bytes stay in pending_ for the key decoder.
    for (std::size_t at = pending_.find('\x1b'); at != std::string::npos;
         at = pending_.find('\x1b', at + 1)) {
      if (auto report = decode_cursor_report(std::string_view(pending_).substr(at))) {
        pending_.erase(at, report->second);
        // The terminal counts rows from 1, so a reported 5 becomes 4.
        return static_cast<std::uint16_t>(report->first > 0 ? report->first - 1 : 0);
      }
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return fallback_row;
    pollfd fd{0, POLLIN, 0};
    const int ready = ::poll(&fd, 1, static_cast<int>(left));
    // An interrupted poll only goes round again, with the time that is left until the deadline.
    if (ready < 0 && errno != EINTR) return std::unexpected(errno_text());
    if (ready > 0 && read_some(pending_) <= 0) return fallback_row;
  }
}

ReadOutcome LineReader::read(StatusBarState& status, LineHistory& history,
                             const CompletionLists& lists) {
  // Raw mode comes before the first draw, because that may ask for the cursor row and the reply
  // has no line end to release it from line buffering. The guard restores the terminal on every
  // return below.
  RawMode raw;
  if (auto error = raw.enable()) return {ReadOutcome::Kind::Error, *error};
  auto known_size = output::terminal_size();
  bool full_redraw = true;
  std::optional<Clock::time_point> resize_deadline;
  LineEditor editor(history, lists);
  const CursorRowReader cursor_row = [&] { return query_cursor_row(status); };
  const auto draw = [&]() -> std::optional<std::string> {
    auto drawn = render_status_bar(status, editor.line(), editor.cursor(), full_redraw, cursor_row);
    if (!drawn) return drawn.error();
    // Cleared only after a successful draw. That draw also shows the current size, so a waiting
    // resize is settled with it.
    full_redraw = false;
    resize_deadline.reset();
    return std::nullopt;
  };
  const auto finish = [&](ReadOutcome::Kind kind) -> ReadOutcome {
    // Keys that were already buffered can end the read before anything was drawn, so an
    // outstanding full redraw is done first.
    if (full_redraw) {
      if (auto error = draw()) return {ReadOutcome::Kind::Error, *error};
    }
    return {kind, kind == ReadOutcome::Kind::Line ? editor.line() : std::string()};
  };
  bool input_closed = false;
  bool needs_draw = true;
  for (;;) {
    // Every complete key already buffered is handled before the next draw.
    for (;;) {
      // Once input has closed, a cut-off sequence is decoded as complete, so the buffer drains
      // instead of waiting for bytes that cannot come.
      const auto decoded = decode_key(pending_, input_closed);
      if (decoded.consumed == 0) break;
      // Removed before the key acts, because Enter returns from here and the bytes behind it must
      // remain for the next read.
      pending_.erase(0, decoded.consumed);
      if (!decoded.key) continue;
      needs_draw = true;
      switch (editor.handle(*decoded.key)) {
        case EditResult::Continue:
          break;
        case EditResult::Line:
          return finish(ReadOutcome::Kind::Line);
        case EditResult::Interrupted:
          return finish(ReadOutcome::Kind::Interrupted);
        case EditResult::EndOfInput:
          return finish(ReadOutcome::Kind::EndOfInput);
        case EditResult::ClearScreen:
          if (auto ec = output::write_and_flush("\x1b[2J\x1b[1G")) {
            return {ReadOutcome::Kind::Error, ec.message()};
          }
          full_redraw = true;
          break;
      }
    }
    // Reached only when the buffer has been decoded; text typed without Enter is not returned.
    if (input_closed) return finish(ReadOutcome::Kind::EndOfInput);
    // While a resize is settling, drawing waits for the deadline, so dragging a window edge does
    // not redraw at every step.
    if (needs_draw && (!resize_deadline || Clock::now() >= *resize_deadline)) {
      if (auto error = draw()) return {ReadOutcome::Kind::Error, *error};
      needs_draw = false;
    }
    pollfd fd{0, POLLIN, 0};
    // The 40 ms limit is also how long a lone ESC waits for the rest of a sequence before it
    // counts as the Esc key.
    const int ready = ::poll(&fd, 1, 40);
    // An interrupted poll falls through to the size check below, so a resize signal is noticed at
    // once.
    if (ready < 0 && errno != EINTR) {
      return {
          ReadOutcome::Kind::Error,
          std::string(i18n::message_text("cli.repl.terminal.windows.console_input_wait_failed"))};
    }
    if (ready > 0) {
      const ssize_t n = read_some(pending_);
      if (n < 0) return {ReadOutcome::Kind::Error, errno_text()};
      if (n == 0) input_closed = true;
      continue;
    }
    // Idle: a cut-off escape sequence is complete by now, and a size change shows.
    if (!pending_.empty()) {
      const auto decoded = decode_key(pending_, true);
      if (decoded.consumed > 0) {
        pending_.erase(0, decoded.consumed);
        if (decoded.key) {
          needs_draw = true;
          const auto result = editor.handle(*decoded.key);
          if (result == EditResult::Line) return finish(ReadOutcome::Kind::Line);
        }
      }
    }
    const auto size = output::terminal_size();
    // The exchange stands first so that the flag is cleared each time. Comparing sizes as well
    // catches a change for which no signal was seen.
    if (g_resized.exchange(false) || size.columns != known_size.columns ||
        size.rows != known_size.rows) {
      known_size = size;
      // Each further change moves the deadline, so the redraw comes 60 ms after the last one.
      resize_deadline = Clock::now() + std::chrono::milliseconds(60);
      full_redraw = true;
      needs_draw = true;
    }
  }
}

}  // namespace lorvex::cli::repl
