// Taking the terminal into the full-screen mode the text UIs draw in, and giving it back.
//
// Full screen: raw mode (no line input, no echo, no signal keys), the alternate screen, mouse
// reports (button presses and the wheel, SGR form) and a hidden cursor. Line mode: the terminal
// settings saved by the first `enter_full_screen` of the process, the normal screen, no mouse
// reports, the cursor shown.
//
// Invariants: the terminal settings are saved once per process, before the first change, and
// never replaced, so a second entry (after a command ran on the normal screen) cannot save a
// raw state as the one to return to. While the full screen is active, the fatal and terminating
// signals (TERM, HUP, QUIT, INT, SEGV, BUS, FPE, ILL, ABRT) first write the line-mode sequences
// and restore the saved settings, then go on to the handler that was there before; a
// `FullScreenSession` restores line mode when its scope is left by an exception. So the user
// gets a usable shell back after quitting, a kill, a crash or a failed command.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "cli/tui/terminal_events.h"

namespace lorvex::cli::tui {

// How long a loop turn waits for input before it draws again.
inline constexpr std::chrono::milliseconds kEventPollInterval{50};

// Raw mode, alternate screen, flush, mouse reports, hidden cursor, flush; the first failing step
// ends the call with its error (the steps already done stay done).
std::optional<std::error_code> enter_full_screen();
// Flush, mouse reports off, cursor shown, normal screen, flush (the first failure skips the
// rest of these, and all of them are skipped when no settings were saved), then the saved
// settings back. Never fails.
void suspend_full_screen();
// The steps of `enter_full_screen` again after a command ran in line mode; a raw-mode failure
// is ignored, the first later failure is returned.
std::optional<std::error_code> resume_full_screen();
// Whether the full screen is active (between an enter or resume and a suspend).
bool full_screen_active();

// Prints the return prompt of the workbench and waits for one key press, consuming that key and
// nothing more; a failed read ends the wait.
void wait_for_return_key();

// Restores line mode when destroyed while the full screen is still active (a normal return has
// suspended it already; an exception unwinding through the screen has not).
class FullScreenSession {
 public:
  FullScreenSession() = default;
  FullScreenSession(const FullScreenSession&) = delete;
  FullScreenSession& operator=(const FullScreenSession&) = delete;
  ~FullScreenSession();
};

// Reads terminal events from standard input. Bytes typed ahead stay buffered between calls.
class EventReader {
 public:
  // Waits at most `timeout` for an event; nothing when none came or the wait failed.
  std::optional<TerminalEvent> poll(std::chrono::milliseconds timeout);

 private:
  std::string pending_;
  bool closed_ = false;
};

// The bytes that bring the terminal from `previous` to `next`: every row whose line differs
// (and row 0 as well when `always_first` is set) is written as cursor to the row, erase line,
// the line cut to `width` - 1 columns, SGR 0; rows of `previous` beyond `next` are erased.
std::string frame_update(const std::vector<std::string>& previous,
                         const std::vector<std::string>& next, std::size_t width,
                         bool always_first);

}  // namespace lorvex::cli::tui
