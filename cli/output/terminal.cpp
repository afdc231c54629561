// Terminal output: see terminal.h. Grapheme clusters come from ICU's character break iterator
// over the UTF-8 text itself (so its boundaries are byte offsets); runs of plain ASCII skip ICU,
// since every ASCII byte except the CR LF pair is its own cluster and both of those are 0 wide.
#include "cli/output/terminal.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unicode/ubrk.h>
#include <unicode/uchar.h>
#include <unicode/utext.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <optional>

#include "core/base/utf8.h"

namespace lorvex::cli::output {
namespace {

// Measures, cuts, colours and writes text for a terminal. visible_width and truncate_ansi scan
// alike: they look for the next ESC, hand the run before it to for_each_cluster and step over the
// sequence with escape_end. Below them split_clusters takes an ASCII shortcut, the calling
// thread's ICU iterator, or single code points when ICU fails. Functions that write to standard
// output hold the stream's lock for the whole write, so that output from several threads does not
// mix within a line.
constexpr char kEsc = '\x1b';

std::optional<std::string_view> env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string_view(v);
}

bool is_control(char32_t cp) { return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F); }

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// The end of the escape sequence that starts at `pos` (one past its letter), or npos when no
// letter terminates it.
std::size_t escape_end(std::string_view text, std::size_t pos) {
  // For ESC[31m at position 0 the scan passes the bracket and the digits, stops at the m at 4 and
  // returns 5.
  for (std::size_t i = pos + 1; i < text.size(); ++i) {
    if (is_ascii_letter(text[i])) return i + 1;
  }
  return std::string_view::npos;
}

bool all_ascii(std::string_view text) {
  for (unsigned char c : text) {
    if (c >= 0x80) return false;
  }
  return true;
}

// One break iterator per thread, re-pointed at each text: opening one costs far more than a
// short cell.
struct BreakIterator {
  UBreakIterator* bi = nullptr;
  // Null until the first text; afterwards the same UText is handed back to ICU for reuse and
  // closed with the thread.
  UText* ut = nullptr;
  BreakIterator() {
    UErrorCode status = U_ZERO_ERROR;
    bi = ubrk_open(UBRK_CHARACTER, nullptr, nullptr, 0, &status);
    // A null iterator stays null for the life of the thread, and split_clusters then works by code
    // point.
    if (U_FAILURE(status)) bi = nullptr;
  }
  ~BreakIterator() {
    if (bi != nullptr) ubrk_close(bi);
    if (ut != nullptr) utext_close(ut);
  }
  BreakIterator(const BreakIterator&) = delete;
  BreakIterator& operator=(const BreakIterator&) = delete;
};

BreakIterator& thread_break_iterator() {
  thread_local BreakIterator it;
  return it;
}

// Cluster boundaries by code point, used only when ICU cannot give an iterator.
void split_by_code_point(std::string_view text, void (*cb)(void*, std::string_view, unsigned),
                         void* ctx) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    base::utf8_next(text, pos);
    const auto cluster = text.substr(start, pos - start);
    cb(ctx, cluster, cluster_width(cluster));
  }
}

bool parse_dimension(std::string_view text, std::uint16_t& out) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return false;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Checked after every digit, so the value before the next step is at most 65535 and the
    // multiplication cannot overflow 32 bits, however long the text is.
    if (value > 65535) return false;
  }
  if (value < 1) return false;
  out = static_cast<std::uint16_t>(value);
  return true;
}

std::optional<TerminalSize> window_size_of(int fd) {
  struct winsize ws {};
  if (ioctl(fd, TIOCGWINSZ, &ws) != 0) return std::nullopt;
  // A terminal may answer the call without knowing its size; a 0 counts as no answer, so the next
  // source is tried.
  if (ws.ws_col == 0 || ws.ws_row == 0) return std::nullopt;
  return TerminalSize{ws.ws_col, ws.ws_row};
}

void write_all(FILE* stream, std::string_view bytes) {
  if (!bytes.empty()) std::fwrite(bytes.data(), 1, bytes.size(), stream);
}

}  // namespace

bool is_console(int fd) { return isatty(fd) == 1; }

bool interactive_console() { return is_console(STDIN_FILENO) && is_console(STDOUT_FILENO); }

bool enable_virtual_terminal() { return is_console(STDOUT_FILENO); }

bool color_enabled() {
  if (auto v = env("LORVEX_COLOR")) {
    // Any other value, including one in capitals, falls through to the rules below. Since this
    // comes first, "always" gives colour even into a pipe or with NO_COLOR set.
    if (base::is_valid_utf8(*v)) {
      if (*v == "always") return true;
      if (*v == "never") return false;
    }
  }
  // Presence alone counts: an empty NO_COLOR also turns colour off.
  if (env("NO_COLOR")) return false;
  if (auto term = env("TERM"); term && *term == "dumb") return false;
  if (!is_console(STDOUT_FILENO)) return false;
  if (enable_virtual_terminal()) return true;
  for (const char* name : {"WT_SESSION", "ANSICON", "TERM", "COLORTERM"}) {
    if (env(name)) return true;
  }
  if (auto v = env("ConEmuANSI"); v && *v == "ON") return true;
  return false;
}

std::string paint(std::string_view code, std::string_view text) {
  if (!color_enabled()) return std::string(text);
  std::string out;
  // The 7 bytes are ESC and the bracket (2), the m (1) and the closing reset (4).
  out.reserve(text.size() + code.size() + 7);
  out += "\x1b[";
  out += code;
  out += 'm';
  out += text;
  out += "\x1b[0m";
  return out;
}

unsigned codepoint_width(char32_t cp) {
  if (cp == 0 || is_control(cp)) return 0;
  // Control characters are already gone, so this is printable ASCII, answered without asking ICU.
  if (cp < 0x7F) return 1;
  // Must come before the category test: U+00AD is a format character and would count 0 there.
  if (cp == 0x00AD) return 1;  // soft hyphen: shown as a hyphen by terminals
  if ((cp >= 0x1160 && cp <= 0x11FF) || cp == 0x200B) return 0;  // Hangul vowels/finals, ZWSP
  const auto category = static_cast<UCharCategory>(u_charType(static_cast<UChar32>(cp)));
  if (category == U_NON_SPACING_MARK || category == U_ENCLOSING_MARK || category == U_FORMAT_CHAR) {
    return 0;
  }
  const auto eaw = static_cast<UEastAsianWidth>(
      u_getIntPropertyValue(static_cast<UChar32>(cp), UCHAR_EAST_ASIAN_WIDTH));
  if (eaw == U_EA_WIDE || eaw == U_EA_FULLWIDTH) return 2;
  // Catches emoji that are not wide by East Asian Width, such as the regional indicators that make
  // up flags.
  if (u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_EMOJI_PRESENTATION)) return 2;
  return 1;
}

unsigned cluster_width(std::string_view cluster) {
  unsigned width = 0;
  bool emoji_base = false;
  bool emoji_selector = false;
  std::size_t pos = 0;
  bool first = true;
  while (pos < cluster.size()) {
    const auto cp = base::utf8_next(cluster, pos);
    const unsigned w = cp ? codepoint_width(*cp) : 1;
    // The widest code point decides, not the sum: a letter with a combining accent is 1 wide, and
    // several emoji joined into one are 2.
    if (w > width) width = w;
    if (cp) {
      // Needed for symbols such as U+2764, the heart: 1 wide alone, 2 wide when U+FE0F follows.
      // The base is looked for in the first code point only.
      if (first) emoji_base = u_hasBinaryProperty(static_cast<UChar32>(*cp), UCHAR_EMOJI);
      if (*cp == 0xFE0F) emoji_selector = true;
    }
    first = false;
  }
  // A text-default symbol followed by the emoji variation selector is drawn as an emoji.
  if (emoji_base && emoji_selector && width > 0) width = 2;
  return width;
}

namespace detail {

// Calls `cb` in text order with views into `text` itself, so callers may turn a cluster's address
// into a byte offset. The callback must not split another non-ASCII text on the same thread, since
// that would re-point the shared iterator in the middle of this loop.
void split_clusters(std::string_view text, void (*cb)(void*, std::string_view, unsigned),
                    void* ctx) {
  if (text.empty()) return;
  if (all_ascii(text)) {
    for (std::size_t i = 0; i < text.size(); ++i) {
      // CR LF is one cluster; the extra step skips the LF, as the loop itself advances by one byte
      // only.
      if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
        cb(ctx, text.substr(i, 2), 0);
        ++i;
        continue;
      }
      const auto c = static_cast<unsigned char>(text[i]);
      cb(ctx, text.substr(i, 1), is_control(c) ? 0 : 1);
    }
    return;
  }
  auto& it = thread_break_iterator();
  UErrorCode status = U_ZERO_ERROR;
  if (it.bi != nullptr) {
    it.ut = utext_openUTF8(it.ut, text.data(), static_cast<int64_t>(text.size()), &status);
    if (U_SUCCESS(status)) ubrk_setUText(it.bi, it.ut, &status);
  }
  // Covers both an iterator that never opened and a failure to attach this text; no cluster has
  // been reported yet, so starting over repeats nothing.
  if (it.bi == nullptr || U_FAILURE(status)) {
    split_by_code_point(text, cb, ctx);
    return;
  }
  std::int32_t start = ubrk_first(it.bi);
  // Each end becomes the next start, so the clusters adjoin and cover the whole text.
  for (std::int32_t end = ubrk_next(it.bi); end != UBRK_DONE; end = ubrk_next(it.bi)) {
    const auto cluster =
        text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start));
    cb(ctx, cluster, cluster_width(cluster));
    start = end;
  }
  // Detach the iterator from this text before it goes away.
  it.ut = utext_openUTF8(it.ut, "", 0, &status);
  ubrk_setUText(it.bi, it.ut, &status);
}

}  // namespace detail

std::size_t visible_width(std::string_view text) {
  std::size_t width = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const void* hit = std::memchr(text.data() + pos, kEsc, text.size() - pos);
    // Without a further ESC the rest of the text is one run.
    const std::size_t esc =
        hit ? static_cast<std::size_t>(static_cast<const char*>(hit) - text.data()) : text.size();
    if (esc > pos) {
      for_each_cluster(text.substr(pos, esc - pos),
                       [&](std::string_view, unsigned w) { width += w; });
    }
    if (esc >= text.size()) break;
    const std::size_t end = escape_end(text, esc);
    // An unfinished sequence takes the rest of the text with it, at no width.
    if (end == std::string_view::npos) break;
    pos = end;
  }
  return width;
}

std::string truncate_ansi(std::string_view text, std::size_t max_width) {
  std::string out;
  // A first guess of 4 bytes a column; long clusters and escape sequences make the string grow
  // beyond it.
  out.reserve(std::min(max_width * 4, text.size()));
  std::size_t width = 0;
  std::size_t pos = 0;
  bool full = false;
  while (pos < text.size() && !full) {
    const void* hit = std::memchr(text.data() + pos, kEsc, text.size() - pos);
    const std::size_t esc =
        hit ? static_cast<std::size_t>(static_cast<const char*>(hit) - text.data()) : text.size();
    if (esc > pos) {
      for_each_cluster(text.substr(pos, esc - pos), [&](std::string_view cluster, unsigned w) {
        // The cluster walk cannot be ended early, so the rest is passed over. Otherwise a narrow
        // cluster could slip in behind a refused wide one: with a maximum of 3, "ab", a 2-column
        // character and "c" would give "abc".
        if (full) return;
        // At exactly `max_width` the text is not yet full, so combining marks and a closing colour
        // sequence right behind the last cluster are still kept.
        if (width + w > max_width) {
          full = true;
          return;
        }
        std::size_t p = 0;
        while (p < cluster.size()) {
          const auto cp = base::utf8_next(cluster, p);
          if (cp && is_control(*cp)) return;  // dropped, costs nothing
        }
        out += cluster;
        width += w;
      });
    }
    if (full || esc >= text.size()) break;
    const std::size_t end = escape_end(text, esc);
    if (end == std::string_view::npos) break;  // an unfinished sequence is dropped
    out.append(text.substr(esc, end - esc));
    pos = end;
  }
  return out;
}

TerminalSize terminal_size_from_text(std::string_view columns, std::string_view lines) {
  TerminalSize size{0, 0};
  std::uint16_t c = 0;
  std::uint16_t r = 0;
  // Both must be valid: 120 columns with an unreadable line count give 0 x 0, which
  // measured_terminal_size recognises by the 0 columns.
  if (parse_dimension(columns, c) && parse_dimension(lines, r)) size = {c, r};
  return size;
}

TerminalSize terminal_size() { return measured_terminal_size().value_or(TerminalSize{80, 24}); }

std::optional<TerminalSize> measured_terminal_size() {
  if (auto s = window_size_of(STDOUT_FILENO)) return *s;
  // Standard output may be redirected while the program still has a controlling terminal. O_NOCTTY
  // keeps the open from acquiring one, and O_CLOEXEC keeps the descriptor out of programs started
  // meanwhile.
  const int tty = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (tty >= 0) {
    auto s = window_size_of(tty);
    ::close(tty);
    if (s) return *s;
  }
  auto cols = env("COLUMNS");
  auto lines = env("LINES");
  if (cols && lines) {
    const auto s = terminal_size_from_text(*cols, *lines);
    if (s.columns != 0) return s;
  }
  return std::nullopt;
}

std::error_code write_and_flush(std::string_view bytes) {
  // The lock spans write and flush: the unlocked calls below need it, and no other thread's output
  // can come between them.
  flockfile(stdout);
  std::error_code ec;
  if (!bytes.empty() && fwrite_unlocked(bytes.data(), 1, bytes.size(), stdout) != bytes.size()) {
    ec = std::error_code(errno, std::generic_category());
  }
  // The flush is tried even after a failed write, but the first error is the one returned.
  if (fflush_unlocked(stdout) != 0 && !ec) ec = std::error_code(errno, std::generic_category());
  funlockfile(stdout);
  return ec;
}

void print_line(std::string_view text) {
  // The lock keeps text and line break together. Unlike write_and_flush, this does not flush and
  // reports no failure.
  flockfile(stdout);
  write_all(stdout, text);
  fputc_unlocked('\n', stdout);
  funlockfile(stdout);
}

void print_error_line(std::string_view text) {
  // Standard error is unbuffered: one write keeps the line whole.
  std::string line(text);
  line += '\n';
  // Buffered standard output goes out first, so that on a shared terminal the error appears after
  // the lines printed before it.
  std::fflush(stdout);
  write_all(stderr, line);
}

void print_warning(std::string_view text) {
  print_line(paint("93", std::string("\u26a0 ") + std::string(text)));
}

void print_error(std::string_view text) {
  print_error_line(paint("91", std::string("\u2717 ") + std::string(text)));
}

std::optional<std::string> read_hidden_line() {
  termios saved{};
  // This fails when input is not a terminal; then no setting is changed and none has to be
  // restored.
  const bool terminal = ::tcgetattr(STDIN_FILENO, &saved) == 0;
  if (terminal) {
    termios quiet = saved;
    // Only the echo goes off, so the terminal still delivers edited whole lines. TCSAFLUSH also
    // discards input typed before the switch.
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
  }
  std::string line;
  // The result is held until the settings are restored, so echo returns at end of input too. The
  // Enter key was not echoed either, which is why a line break is written.
  const bool read = static_cast<bool>(std::getline(std::cin, line));
  if (terminal) {
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
    (void)write_and_flush("\n");
  }
  if (!read) return std::nullopt;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

}  // namespace lorvex::cli::output
