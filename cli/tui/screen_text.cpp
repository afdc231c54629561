// Screen text helpers: see screen_text.h.
#include "cli/tui/screen_text.h"

#include "cli/output/terminal.h"
#include "core/base/utf8.h"
#include "infra/i18n/catalog.h"

namespace lorvex::cli::tui {
namespace {

// Strips escape sequences, measures the remaining text in terminal columns, and pads, cuts or
// wraps to a column count. The padding functions measure a stripped copy but return the original
// text with its sequences, so styling costs no columns. Cutting is left to `truncate_ansi`, except
// in `truncate_str`, which first removes control characters and then counts code points itself.
constexpr char kEscape = '\x1b';

bool ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

}  // namespace

std::string strip_sgr_sequences(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool inside = false;
  for (char c : text) {
    if (c == kEscape) {
      inside = true;
    } else if (inside) {
      // The closing 'm' is swallowed along with the sequence.
      if (c == 'm') inside = false;
    } else {
      out += c;
    }
  }
  return out;
}

std::string strip_escape_sequences(std::string_view text) {
  std::string out;
  bool inside = false;
  for (char c : text) {
    if (c == kEscape) {
      inside = true;
    } else if (inside) {
      if (ascii_letter(c)) inside = false;
    } else {
      out += c;
    }
  }
  return out;
}

std::size_t styled_width(std::string_view text) {
  return output::visible_width(strip_sgr_sequences(text));
}

std::string pad_to_width(std::string_view text, std::size_t width) {
  const std::size_t measured = styled_width(text);
  std::string out(text);
  if (measured < width) out.append(width - measured, ' ');
  return out;
}

std::string fit_to_width(std::string_view text, std::size_t width) {
  const std::size_t measured = styled_width(text);
  // A text of exactly `width` columns takes the cutting path below, so it too ends with a reset.
  if (measured < width) {
    std::string out(text);
    out.append(width - measured, ' ');
    return out;
  }
  return output::truncate_ansi(text, width) + "\x1b[0m";
}

std::string cut_to_width(std::string_view text, std::size_t width) {
  // Whole grapheme clusters, measured as the terminal draws them, so a cut line is never wider
  // than `width` even with emoji sequences; escape sequences are kept and take no width.
  return output::truncate_ansi(text, width);
}

std::string pad_or_cut(std::string_view text, std::size_t width) {
  // Ends a sequence at its own letter, so text after ESC "[2K" is counted, whereas `styled_width`
  // would skip on to the next 'm'.
  const std::size_t measured = output::visible_width(strip_escape_sequences(text));
  if (measured < width) {
    std::string out(text);
    out.append(width - measured, ' ');
    return out;
  }
  // A wide character that does not fit leaves a column free: fill it, so columns after the text
  // (a pane separator) stay where they belong.
  std::string out = cut_to_width(text, width);
  // Two 2-column emoji at width 3: one stays, 2 columns are used, and one space fills the third.
  const std::size_t cut = output::visible_width(strip_escape_sequences(out));
  if (cut < width) out.append(width - cut, ' ');
  return out;
}

std::vector<std::string> wrap_by_width(std::string_view text, std::size_t max_width) {
  std::vector<std::string> pieces;
  std::string piece;
  std::size_t used = 0;
  output::for_each_cluster(text, [&](std::string_view cluster, unsigned w) {
    // A cluster that is too wide by itself is accepted into an empty piece, so no empty piece
    // precedes it.
    if (used + w > max_width && !piece.empty()) {
      pieces.push_back(std::move(piece));
      piece.clear();
      used = 0;
    }
    piece += cluster;
    used += w;
  });
  if (!piece.empty() || pieces.empty()) pieces.push_back(std::move(piece));
  return pieces;
}

std::string truncate_str(std::string_view text, std::size_t width) {
  std::string clean = strip_control_chars(text);
  if (output::visible_width(clean) <= width) return clean;
  // Room for the dots: width 10 leaves 7 columns, and a width of 3 or less leaves none, giving
  // "..." alone.
  const std::size_t room = width >= 3 ? width - 3 : 0;
  std::string out;
  std::size_t used = 0;
  std::size_t pos = 0;
  while (pos < clean.size()) {
    std::size_t next = pos;
    const auto cp = base::utf8_next(clean, next);
    // Guarantees progress when decoding does not advance; otherwise the loop would never end.
    if (next == pos) next = pos + 1;
    // Bytes that do not decode count as one column.
    const std::size_t w = cp ? output::codepoint_width(*cp) : 1;
    if (used + w > room) break;
    used += w;
    out.append(clean, pos, next - pos);
    pos = next;
  }
  return out + "...";
}

std::string msg(std::string_view key) { return std::string(i18n::message_text(key)); }

std::string repeat(std::string_view piece, std::size_t count) {
  std::string out;
  out.reserve(piece.size() * count);
  for (std::size_t i = 0; i < count; ++i) out += piece;
  return out;
}

}  // namespace lorvex::cli::tui
