// Full-screen mode, its restoration and event reading: see full_screen.h.
#include "cli/tui/full_screen.h"

#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <iostream>

#include "cli/output/terminal.h"
#include "infra/i18n/catalog.h"

namespace lorvex::cli::tui {
namespace {

// Undoes screen_steps: mouse reporting off, cursor shown, then back to the normal screen. It is a
// char array so the signal handler can take its length from sizeof, less the terminating NUL.
constexpr char kLineModeBytes[] = "\x1b[?1006l\x1b[?1002l\x1b[?1000l\x1b[?25h\x1b[?1049l";
constexpr int kRestoreSignals[] = {SIGTERM, SIGHUP, SIGQUIT, SIGINT, SIGSEGV,
                                   SIGBUS,  SIGFPE, SIGILL,  SIGABRT};
constexpr std::size_t kSignalCount = std::size(kRestoreSignals);

// Filled before g_settings_saved turns true, so a handler that sees the flag set can rely on a
// complete struct.
termios g_saved_settings{};
std::atomic<bool> g_settings_saved{false};
std::atomic<bool> g_active{false};
// Parallel to kRestoreSignals: entry i holds the disposition that signal i had before
// installation.
struct sigaction g_previous[kSignalCount];
bool g_handlers_installed = false;

std::error_code last_error() { return {errno, std::generic_category()}; }

// Only async-signal-safe calls: write, tcsetattr, sigaction, raise.
void restore_on_signal(int sig) {
  // The exchange lets the restoration run once, even if a second signal arrives during it.
  if (g_active.exchange(false)) {
    [[maybe_unused]] ssize_t n = ::write(1, kLineModeBytes, sizeof kLineModeBytes - 1);
    if (g_settings_saved.load()) ::tcsetattr(0, TCSANOW, &g_saved_settings);
  }
  // Putting the earlier disposition back first makes the raise below reach it instead of this
  // handler again. The signal is blocked while its handler runs, so it is delivered on return.
  for (std::size_t i = 0; i < kSignalCount; ++i) {
    if (kRestoreSignals[i] == sig) ::sigaction(sig, &g_previous[i], nullptr);
  }
  ::raise(sig);
}

void install_restore_handlers() {
  // A second installation would store restore_on_signal itself as the previous action, and the
  // handler would then keep raising into itself.
  if (g_handlers_installed) return;
  struct sigaction action {};
  action.sa_handler = restore_on_signal;
  sigemptyset(&action.sa_mask);
  for (std::size_t i = 0; i < kSignalCount; ++i) {
    ::sigaction(kRestoreSignals[i], &action, &g_previous[i]);
  }
  g_handlers_installed = true;
}

void remove_restore_handlers() {
  if (!g_handlers_installed) return;
  for (std::size_t i = 0; i < kSignalCount; ++i) {
    ::sigaction(kRestoreSignals[i], &g_previous[i], nullptr);
  }
  g_handlers_installed = false;
}

std::optional<std::error_code> raw_mode_on() {
  termios current{};
  if (::tcgetattr(0, &current) != 0) return last_error();
  // Captured on the first call only, so every later suspend and resume works from the same
  // line-mode settings.
  if (!g_settings_saved.load()) {
    g_saved_settings = current;
    g_settings_saved.store(true);
  }
  termios raw = g_saved_settings;
  // Without ISIG, Ctrl-C arrives as a byte to decode rather than as SIGINT; without ICRNL, Enter
  // arrives as a carriage return.
  raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ISIG | IEXTEN);
  raw.c_iflag &= ~static_cast<tcflag_t>(IXON | ICRNL | INLCR);
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  if (::tcsetattr(0, TCSANOW, &raw) != 0) return last_error();
  return std::nullopt;
}

std::optional<std::error_code> write_bytes(std::string_view bytes) {
  // Text still buffered in std::cout must go out before the control bytes, or it could land on the
  // wrong screen.
  std::cout.flush();
  if (auto ec = output::write_and_flush(bytes)) return ec;
  return std::nullopt;
}

std::optional<std::error_code> screen_steps() {
  if (auto ec = write_bytes("\x1b[?1049h")) return ec;
  if (auto ec = write_bytes("\x1b[?1000h\x1b[?1002h\x1b[?1006h")) return ec;
  if (auto ec = write_bytes("\x1b[?25l")) return ec;
  return std::nullopt;
}

std::optional<std::error_code> enter_steps(bool ignore_raw_failure) {
  install_restore_handlers();
  if (auto ec = raw_mode_on(); ec && !ignore_raw_failure) return ec;
  // Set before the first screen byte, so a signal or the session destructor also undoes a switch
  // that failed halfway.
  g_active.store(true);
  return screen_steps();
}

ssize_t read_some(std::string& into) {
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(0, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n > 0) into.append(buffer, static_cast<std::size_t>(n));
    return n;
  }
}

}  // namespace

std::optional<std::error_code> enter_full_screen() { return enter_steps(false); }

// Unlike the first entry, a raw-mode failure is ignored here and the screen is still switched.
std::optional<std::error_code> resume_full_screen() { return enter_steps(true); }

bool full_screen_active() { return g_active.load(); }

// g_active stays set until the bytes are written, so a signal during the write still triggers
// restoration. Removing the handlers lets the next entry record the dispositions in force then.
void suspend_full_screen() {
  std::cout.flush();
  if (g_settings_saved.load()) {
    // Mouse off, cursor shown, normal screen, in one write; a failure skips the rest.
    (void)output::write_and_flush(kLineModeBytes);
  }
  g_active.store(false);
  if (g_settings_saved.load()) ::tcsetattr(0, TCSANOW, &g_saved_settings);
  remove_restore_handlers();
}

// Consumes one whole key, so its trailing bytes do not reach the next reader. It changes and
// restores the settings in force at the call, and leaves ISIG alone.
void wait_for_return_key() {
  std::cout << i18n::message_text("cli.workbench.mod.press_key_to_return_to_workbench") << '\n';
  std::cout.flush();
  termios saved{};
  const bool have = ::tcgetattr(0, &saved) == 0;
  if (have) {
    termios raw = saved;
    raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    ::tcsetattr(0, TCSANOW, &raw);
  }
  char first = 0;
  ssize_t n;
  do {
    n = ::read(0, &first, 1);
  } while (n < 0 && errno == EINTR);
  if (n == 1 && first == '\x1b') {
    // The rest of one escape sequence arrives with its first byte; take what is there.
    std::string rest;
    pollfd fd{0, POLLIN, 0};
    while (::poll(&fd, 1, 30) > 0) {
      char c = 0;
      if (::read(0, &c, 1) != 1) break;
      rest += c;
      // The size test is needed because '[' (0x5B) is itself in the final-byte range: for an up
      // arrow, "[" continues and "[A" stops. The cap of 16 bounds a sequence without a final byte.
      if (rest.size() >= 2 && ((c >= 0x40 && c <= 0x7E) || rest.size() > 16)) break;
    }
  } else if (n == 1 && static_cast<unsigned char>(first) >= 0xC0) {
    // The UTF-8 lead byte tells how many bytes follow: 0xE4 falls in the middle case, so 2 more
    // are read.
    const std::size_t more = static_cast<unsigned char>(first) >= 0xF0   ? 3
                             : static_cast<unsigned char>(first) >= 0xE0 ? 2
                                                                         : 1;
    char buf[3];
    [[maybe_unused]] ssize_t m = ::read(0, buf, more);
  }
  if (have) ::tcsetattr(0, TCSANOW, &saved);
}

FullScreenSession::~FullScreenSession() {
  if (g_active.load()) suspend_full_screen();
}

// Returns at most one event; undecoded bytes stay in pending_ and are tried first on the next
// call, before any read.
std::optional<TerminalEvent> EventReader::poll(std::chrono::milliseconds timeout) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    while (!pending_.empty()) {
      auto decoded = decode_event(pending_, false);
      // Nothing consumed means the sequence is incomplete and needs more input. Bytes consumed
      // without an event are dropped and decoding goes on.
      if (decoded.consumed == 0) break;
      pending_.erase(0, decoded.consumed);
      if (decoded.event) return decoded.event;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    const bool partial = !pending_.empty();
    if (!partial && left <= 0) return std::nullopt;
    if (closed_) {
      // Input has ended: wait out the turn so the loop does not spin.
      ::poll(nullptr, 0, static_cast<int>(std::max<long long>(left, 0)));
      return std::nullopt;
    }
    pollfd fd{0, POLLIN, 0};
    // An incomplete sequence gets 25 ms for its next bytes, even past the deadline.
    const int ready = ::poll(&fd, 1, partial ? 25 : static_cast<int>(left));
    if (ready > 0) {
      if (read_some(pending_) <= 0) closed_ = true;
      continue;
    }
    if (ready < 0 && errno != EINTR) return std::nullopt;
    if (partial) {
      // A cut-off sequence that stayed incomplete: take it as it is (a lone ESC is Esc).
      auto decoded = decode_event(pending_, true);
      // If even the final decode consumes nothing, the whole buffer is dropped, since keeping it
      // would repeat this branch forever.
      pending_.erase(0, decoded.consumed > 0 ? decoded.consumed : pending_.size());
      if (decoded.event) return decoded.event;
      continue;
    }
    if (ready == 0) return std::nullopt;
  }
}

// Builds the bytes that turn the previous frame into the next, rewriting only rows that differ. An
// empty previous frame therefore draws every row.
std::string frame_update(const std::vector<std::string>& previous,
                         const std::vector<std::string>& next, std::size_t width,
                         bool always_first) {
  std::string out;
  // The last column stays unwritten so a full row cannot wrap: width 80 keeps 79 columns.
  const std::size_t cut = width > 0 ? width - 1 : 0;
  for (std::size_t i = 0; i < next.size(); ++i) {
    const bool changed = i >= previous.size() || previous[i] != next[i];
    if (!changed && !(always_first && i == 0)) continue;
    out += "\x1b[" + std::to_string(i + 1) + ";1H\x1b[2K";
    out += output::truncate_ansi(next[i], cut);
    // Cutting a row may drop its closing style sequence, so the reset stops colour from leaking
    // into later rows.
    out += "\x1b[0m";
  }
  // Clears rows the shorter new frame no longer covers: going from 24 rows to 20 erases terminal
  // rows 21 to 24.
  for (std::size_t i = next.size(); i < previous.size(); ++i) {
    out += "\x1b[" + std::to_string(i + 1) + ";1H\x1b[2K";
  }
  return out;
}

}  // namespace lorvex::cli::tui
