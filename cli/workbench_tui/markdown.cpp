// Terminal Markdown and numbered source views: see markdown.h.
//
// The renderer walks md4c's callbacks in one pass. Inline text collects as styled spans until a
// block boundary flushes them into lines with the prefix of the current block context (quote
// bars, list indent and marker). Code blocks and tables collect their text and are drawn when
// they end.
#include "cli/workbench_tui/markdown.h"

#include <md4c.h>

#include <algorithm>
#include <cstdint>

#include "cli/output/terminal.h"
#include "cli/tui/pick_list.h"
#include "cli/tui/screen_text.h"
#include "core/base/utf8.h"
#include "infra/i18n/catalog.h"

namespace lorvex::cli::workbench {
namespace {

using tui::repeat;
using tui::wrap_by_width;

// Turns Markdown or plain source text into lines for the terminal, with colours as escape
// sequences. render_markdown_terminal passes a Renderer to md4c as user data; blocks change the
// context, and spans set flags that later text picks up. Those flags also decide where text goes:
// a code span, a table cell, a code block or the pending spans. finish must come last, as it
// flushes what is left and moves the lines out. render_numbered_source does without the Renderer
// but strips and wraps its text in a similar way.
struct StyledSpan {
  std::string text;
  bool bold = false;
  bool italic = false;
  bool strike = false;
  bool code = false;
  bool link = false;
};

// Each result opens its own style and ends with a full reset, so pieces can be joined or split
// across lines without one style leaking into the next. A bold link gets "1;4;94". Empty text
// gives no escapes at all, which lets flush test a line with empty().
std::string style_span(const StyledSpan& span) {
  if (span.text.empty()) return {};
  std::string params;
  const auto add = [&](std::string_view p) {
    if (!params.empty()) params += ';';
    params += p;
  };
  // Code has fixed colours that replace the other styles instead of adding to them.
  if (span.code) {
    params = "38;5;222;48;5;236";
  } else {
    if (span.bold) add("1");
    if (span.italic) add("3");
    if (span.strike) add("9");
    if (span.link) {
      add("4");
      add("94");
    }
  }
  if (params.empty()) return span.text;
  return "\x1b[" + params + "m" + span.text + "\x1b[0m";
}

// One open list. counter is the number of the current item and has no use in a bullet list.
struct ListLevel {
  bool ordered = false;
  std::uint64_t counter = 0;
};

// Entities it does not know come back as written, so "&copy;" is shown literally.
std::string decode_entity(std::string_view entity) {
  if (entity == "&amp;") return "&";
  if (entity == "&lt;") return "<";
  if (entity == "&gt;") return ">";
  if (entity == "&quot;") return "\"";
  if (entity == "&apos;") return "'";
  if (entity == "&nbsp;") return "\u00a0";
  if (entity.size() > 3 && entity[1] == '#') {
    const bool hex = entity[2] == 'x' || entity[2] == 'X';
    std::uint32_t cp = 0;
    // Stops before the closing semicolon. "&#65;" gives 6 * 10 + 5 = 65 and "&#x41;" gives 4 * 16
    // + 1 = 65, both "A".
    for (std::size_t i = hex ? 3 : 2; i + 1 < entity.size(); ++i) {
      const char c = entity[i];
      const int digit = c >= '0' && c <= '9'          ? c - '0'
                        : hex && c >= 'a' && c <= 'f' ? c - 'a' + 10
                        : hex && c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                      : -1;
      if (digit < 0) return std::string(entity);
      cp = cp * (hex ? 16 : 10) + static_cast<std::uint32_t>(digit);
      // Checking after each digit keeps cp small enough that the next multiplication by 16 still
      // fits 32 bits, however long the number is.
      if (cp > 0x10FFFF) return "\uFFFD";
    }
    if (cp == 0) cp = 0xFFFD;
    std::string out = base::to_utf8(cp);
    // The source text was stripped before parsing, but an entity such as "&#27;" only becomes a
    // control character here, so it is stripped again.
    return tui::strip_control_chars(out);
  }
  return std::string(entity);
}

class Renderer {
 public:
  // A width of 80 gives 78 for text, 48 for rules and 74 for code. The minimum of 20 for w_ also
  // keeps the subtraction for code_width_ from wrapping.
  explicit Renderer(std::size_t width)
      : w_(std::max<std::size_t>(width >= 2 ? width - 2 : 0, 20)),
        rule_(std::min<std::size_t>(w_, 48)),
        code_width_(w_ - 4) {}

  // Returns 0 because md4c stops parsing on any other value. The flushes matter in tight lists,
  // where md4c reports no paragraph: the text of an item is still pending when a nested block
  // starts.
  int enter_block(MD_BLOCKTYPE type, void* detail) {
    switch (type) {
      case MD_BLOCK_H:
        bold_ = true;
        flush();
        break;
      case MD_BLOCK_QUOTE:
        // Flushed before the depth changes, so text from before the quote does not get its bar.
        flush();
        ++quote_depth_;
        break;
      case MD_BLOCK_CODE:
        flush();
        code_text_.clear();
        in_code_block_ = true;
        break;
      case MD_BLOCK_UL:
        flush();
        lists_.push_back({false, 0});
        break;
      case MD_BLOCK_OL:
        flush();
        lists_.push_back({true, static_cast<const MD_BLOCK_OL_DETAIL*>(detail)->start});
        break;
      case MD_BLOCK_LI: {
        flush();
        const auto* li = static_cast<const MD_BLOCK_LI_DETAIL*>(detail);
        // The box is an ordinary span and so becomes the first text after the item's marker.
        if (li->is_task) add_span(li->task_mark == ' ' ? "[ ] " : "[\u2714] ");
        break;
      }
      case MD_BLOCK_TABLE:
        flush();
        table_rows_.clear();
        in_table_ = true;
        break;
      case MD_BLOCK_TR:
        row_cells_.clear();
        break;
      case MD_BLOCK_TH:
      case MD_BLOCK_TD:
        cell_.clear();
        break;
      case MD_BLOCK_HR:
        flush();
        out_.push_back("\x1b[90m" + repeat("\u2500", rule_) + "\x1b[0m");
        out_.emplace_back();
        break;
      case MD_BLOCK_HTML:
        in_html_block_ = true;
        break;
      default:
        break;
    }
    return 0;
  }

  int leave_block(MD_BLOCKTYPE type, void* detail) {
    switch (type) {
      case MD_BLOCK_P:
        flush();
        out_.emplace_back();
        break;
      case MD_BLOCK_H:
        // The heading text is still pending here; heading() takes it without a flush, so no list
        // or quote prefix is added.
        heading(static_cast<const MD_BLOCK_H_DETAIL*>(detail)->level);
        break;
      case MD_BLOCK_QUOTE:
        flush();
        out_.emplace_back();
        if (quote_depth_ > 0) --quote_depth_;
        break;
      case MD_BLOCK_CODE:
        code_block();
        in_code_block_ = false;
        break;
      case MD_BLOCK_UL:
      case MD_BLOCK_OL:
        flush();
        // The flush has to come first, as it takes indent and marker from the last list level.
        if (!lists_.empty()) lists_.pop_back();
        out_.emplace_back();
        break;
      case MD_BLOCK_LI:
        flush();
        // Counted after the flush, so a list that starts at 3 shows 3 and then 4.
        if (!lists_.empty() && lists_.back().ordered) ++lists_.back().counter;
        break;
      case MD_BLOCK_TH:
      case MD_BLOCK_TD:
        row_cells_.emplace_back(tui::trim_white(cell_));
        break;
      case MD_BLOCK_TR:
        table_rows_.push_back(row_cells_);
        break;
      case MD_BLOCK_TABLE:
        table();
        in_table_ = false;
        break;
      case MD_BLOCK_HTML:
        in_html_block_ = false;
        break;
      default:
        break;
    }
    return 0;
  }

  // The flags affect only text added from now on; spans already pending keep the style they were
  // given.
  int enter_span(MD_SPANTYPE type) {
    switch (type) {
      case MD_SPAN_EM:
        italic_ = true;
        break;
      case MD_SPAN_STRONG:
        bold_ = true;
        break;
      case MD_SPAN_DEL:
        strike_ = true;
        break;
      case MD_SPAN_A:
        link_ = true;
        break;
      case MD_SPAN_CODE:
        in_code_span_ = true;
        code_span_.clear();
        break;
      // Other spans, such as images, set no flag, so their text appears as normal text.
      default:
        break;
    }
    return 0;
  }

  int leave_span(MD_SPANTYPE type) {
    switch (type) {
      case MD_SPAN_EM:
        italic_ = false;
        break;
      case MD_SPAN_STRONG:
        bold_ = false;
        break;
      case MD_SPAN_DEL:
        strike_ = false;
        break;
      case MD_SPAN_A:
        link_ = false;
        break;
      case MD_SPAN_CODE:
        in_code_span_ = false;
        // Cells are plain strings without styles, so code in a table is marked with backticks
        // instead of colours.
        if (in_table_) {
          cell_ += "`" + code_span_ + "`";
        } else {
          StyledSpan span;
          span.text = " " + code_span_ + " ";
          span.code = true;
          pending_.push_back(std::move(span));
        }
        break;
      default:
        break;
    }
    return 0;
  }

  int text(MD_TEXTTYPE type, std::string_view t) {
    switch (type) {
      case MD_TEXT_HTML:
        return 0;
      case MD_TEXT_BR:
        if (!in_table_ && !in_code_block_) flush();
        return 0;
      // A line break in the source is only a space, so a paragraph is wrapped anew to the terminal
      // width.
      case MD_TEXT_SOFTBR:
        if (in_table_) {
          cell_ += ' ';
        } else {
          add_span(" ");
        }
        return 0;
      case MD_TEXT_ENTITY:
        return plain(decode_entity(t));
      case MD_TEXT_NULLCHAR:
        return plain("\uFFFD");
      case MD_TEXT_CODE:
        // md4c uses this type for code blocks and code spans alike, and may deliver one block in
        // several parts, hence the appending.
        if (in_code_block_) {
          code_text_ += t;
        } else if (in_code_span_) {
          code_span_ += t;
        }
        return 0;
      default:
        if (in_html_block_) return 0;
        return plain(std::string(t));
    }
  }

  std::vector<std::string> finish() {
    flush();
    while (!out_.empty() && tui::trim_white(out_.back()).empty()) out_.pop_back();
    // The result has at least one line, even for an empty document.
    if (out_.empty()) out_.emplace_back();
    return std::move(out_);
  }

 private:
  int plain(std::string t) {
    // Tested before the table flag, because both are set for a code span inside a cell, and its
    // text must wait in code_span_ for the backticks.
    if (in_code_span_) {
      code_span_ += t;
    } else if (in_table_) {
      cell_ += t;
    } else if (in_code_block_) {
      code_text_ += t;
    } else {
      add_span(std::move(t));
    }
    return 0;
  }

  void add_span(std::string t) {
    StyledSpan span;
    span.text = std::move(t);
    span.bold = bold_;
    span.italic = italic_;
    span.strike = strike_;
    span.link = link_;
    pending_.push_back(std::move(span));
  }

  void flush() {
    // Makes a flush at a block boundary harmless when no text is waiting: no prefix and no blank
    // line is drawn.
    if (pending_.empty()) return;
    std::string first, following;
    for (std::size_t i = 0; i < quote_depth_; ++i) {
      first += "\x1b[90m\u2502 \x1b[0m";
      following += "\x1b[90m\u2502 \x1b[0m";
    }
    if (!lists_.empty()) {
      // Two blanks for each outer list. In a second-level bullet list the first line starts with
      // two blanks, the bullet and a blank, and the following lines with four blanks.
      const std::string indent(2 * (lists_.size() - 1), ' ');
      const ListLevel& inner = lists_.back();
      if (inner.ordered) {
        first += indent + "\x1b[96m" + std::to_string(inner.counter) + ".\x1b[0m ";
        following += indent + "   ";
      } else {
        first += indent + "\x1b[96m\u2022\x1b[0m ";
        following += indent + "  ";
      }
    }
    const std::size_t prefix_width = tui::styled_width(first);
    // The prefix uses up part of the width: of 78 columns, one quote bar leaves 76.
    const std::size_t text_width =
        std::max<std::size_t>(w_ > prefix_width ? w_ - prefix_width : 0, 10);
    std::vector<std::string> lines;
    std::string line;
    std::size_t used = 0;
    for (const StyledSpan& span : pending_) {
      StyledSpan piece = span;
      piece.text.clear();
      output::for_each_cluster(span.text, [&](std::string_view cluster, unsigned cw) {
        // Lines break between clusters, not words. With 10 columns and 9 used, a cluster of width
        // 2 starts a new line. The second condition lets a cluster wider than the whole line
        // through, so that no empty line is made for it.
        if (used + cw > text_width && (!line.empty() || !piece.text.empty())) {
          line += style_span(piece);
          lines.push_back(std::move(line));
          // A moved-from string has an unspecified value, so it is cleared before reuse.
          line.clear();
          piece.text.clear();
          used = 0;
        }
        piece.text += cluster;
        used += cw;
      });
      line += style_span(piece);
    }
    // Spans that hold no text still give one line, so the prefix is drawn.
    if (!line.empty() || lines.empty()) lines.push_back(std::move(line));
    for (std::size_t i = 0; i < lines.size(); ++i) {
      out_.push_back((i == 0 ? first : following) + lines[i]);
    }
    pending_.clear();
  }

  // Only the text of the pending spans is kept, since one colour covers the whole line. Level 2
  // gives "## " in "1;94".
  void heading(unsigned level) {
    std::string heading_text;
    for (const auto& span : pending_) heading_text += span.text;
    pending_.clear();
    static constexpr std::string_view kPrefix[] = {"# ",    "## ",    "### ",
                                                   "#### ", "##### ", "###### "};
    static constexpr std::string_view kColour[] = {"1;96", "1;94", "1;93", "1;90", "1;90", "1;90"};
    const std::size_t index = std::clamp<unsigned>(level, 1, 6) - 1;
    const std::string shown = std::string(kPrefix[index]) + heading_text;
    out_.emplace_back();
    out_.push_back("\x1b[" + std::string(kColour[index]) + "m" + shown + "\x1b[0m");
    if (index == 0) {
      // The rule under a first-level heading is as wide as the heading, between 4 and w_ columns;
      // "# Title" gets 7.
      const std::size_t n = std::max<std::size_t>(std::min(output::visible_width(shown), w_), 4);
      out_.push_back("\x1b[90m" + repeat("\u2500", n) + "\x1b[0m");
    }
    out_.emplace_back();
    // Undoes the flag that enter_block set for the heading.
    bold_ = false;
  }

  void code_block() {
    out_.emplace_back(i18n::message_text("cli.workbench.markdown.markdown_code_block_header"));
    std::vector<std::string_view> lines;
    std::string_view rest = code_text_;
    // A final newline leaves rest empty and adds no extra line: "a\nb\n" gives two. The views
    // point into code_text_, which must not change until they are drawn.
    while (!rest.empty()) {
      const auto lf = rest.find('\n');
      lines.push_back(rest.substr(0, lf));
      if (lf == std::string_view::npos) break;
      rest.remove_prefix(lf + 1);
    }
    for (std::string_view line : lines) {
      for (const std::string& piece : wrap_by_width(line, code_width_)) {
        out_.push_back("\x1b[90m\u2502\x1b[0m  \x1b[38;5;223m" + piece + "\x1b[0m");
      }
    }
    out_.push_back("\x1b[90m\u2514\u2500\u2500\x1b[0m");
    out_.emplace_back();
  }

  void table() {
    std::size_t n = 0;
    for (const auto& row : table_rows_) n = std::max(n, row.size());
    if (n == 0) {
      out_.emplace_back();
      return;
    }
    // A column is its widest cell plus a blank on each side, and at least 4. Cells of width 5 and
    // 10 give 7 and 12, and with three borders a total of 22.
    std::vector<std::size_t> col(n, 4);
    for (const auto& row : table_rows_) {
      for (std::size_t i = 0; i < row.size(); ++i) {
        col[i] = std::max(col[i], output::visible_width(row[i]) + 2);
      }
    }
    std::size_t total = n + 1;
    for (std::size_t c : col) total += c;
    if (total > w_) {
      // The excess is shared evenly. With a total of 100, 78 columns and 3 cells, k is 7: a column
      // of 20 shrinks to 13, one of 11 becomes 4.
      const std::size_t k = std::max<std::size_t>((total - w_) / n, 1);
      for (std::size_t& c : col) c = c >= k + 5 ? c - k : 4;
    }
    const auto border = [&](std::string_view left, std::string_view join, std::string_view right) {
      std::string line = "\x1b[90m" + std::string(left);
      for (std::size_t i = 0; i < n; ++i) {
        if (i > 0) line += join;
        line += repeat("\u2500", col[i]);
      }
      return line + std::string(right) + "\x1b[0m";
    };
    out_.push_back(border("\u250c", "\u252c", "\u2510"));
    for (std::size_t r = 0; r < table_rows_.size(); ++r) {
      std::string line = "\x1b[90m\u2502\x1b[0m";
      for (std::size_t i = 0; i < n; ++i) {
        // A row with fewer cells is filled with empty ones, so that it has the same borders as the
        // others.
        const std::string cell = i < table_rows_[r].size() ? table_rows_[r][i] : std::string();
        const std::size_t cw = output::visible_width(cell);
        line += " ";
        line += r == 0 ? "\x1b[1;97m" + cell + "\x1b[0m" : cell;
        // One blank is already written before the cell, so column 7 with text 5 gets one more. The
        // test keeps the unsigned subtraction from wrapping when a column was shrunk below its
        // text.
        if (col[i] > cw + 1) line.append(col[i] - cw - 1, ' ');
        line += "\x1b[90m\u2502\x1b[0m";
      }
      out_.push_back(std::move(line));
      if (r == 0) out_.push_back(border("\u251c", "\u253c", "\u2524"));
    }
    out_.push_back(border("\u2514", "\u2534", "\u2518"));
    out_.emplace_back();
  }

  // Must stay declared before rule_ and code_width_: members are initialized in this order, and
  // both are computed from w_.
  const std::size_t w_;
  const std::size_t rule_;
  const std::size_t code_width_;
  std::vector<std::string> out_;
  std::vector<StyledSpan> pending_;
  bool bold_ = false, italic_ = false, strike_ = false, link_ = false;
  std::size_t quote_depth_ = 0;
  std::vector<ListLevel> lists_;
  bool in_code_block_ = false;
  std::string code_text_;
  bool in_code_span_ = false;
  std::string code_span_;
  bool in_html_block_ = false;
  bool in_table_ = false;
  std::vector<std::vector<std::string>> table_rows_;
  std::vector<std::string> row_cells_;
  std::string cell_;
};

Renderer& self(void* user) { return *static_cast<Renderer*>(user); }

}  // namespace

std::vector<std::string> render_markdown_terminal(std::string_view text, std::size_t width) {
  // Stripped before parsing, so escape sequences in the document do not reach the terminal. The
  // string must live until md_parse returns, as the parser reads from it.
  const std::string clean = tui::strip_control_chars(text);
  Renderer renderer(width);
  MD_PARSER parser{};
  parser.abi_version = 0;
  // Tables, strikethrough and task lists are extensions that md4c recognizes only when asked to.
  parser.flags = MD_FLAG_TABLES | MD_FLAG_STRIKETHROUGH | MD_FLAG_TASKLISTS;
  // md4c takes C function pointers, so the lambdas capture nothing and find the renderer through
  // the user pointer.
  parser.enter_block = [](MD_BLOCKTYPE t, void* d, void* u) { return self(u).enter_block(t, d); };
  parser.leave_block = [](MD_BLOCKTYPE t, void* d, void* u) { return self(u).leave_block(t, d); };
  // The span detail is dropped, so a link shows its text but not its target.
  parser.enter_span = [](MD_SPANTYPE t, void*, void* u) { return self(u).enter_span(t); };
  parser.leave_span = [](MD_SPANTYPE t, void*, void* u) { return self(u).leave_span(t); };
  parser.text = [](MD_TEXTTYPE t, const MD_CHAR* s, MD_SIZE n, void* u) {
    return self(u).text(t, std::string_view(s, n));
  };
  md_parse(clean.data(), static_cast<MD_SIZE>(clean.size()), &parser, &renderer);
  return renderer.finish();
}

std::vector<std::string> render_numbered_source(std::string_view text, std::size_t width) {
  const std::string clean = tui::strip_control_chars(text);
  // The gutter takes 7 columns: four for the label, then a blank, the bar and a blank. Width 80
  // leaves 73 for text.
  const std::size_t text_width = std::max<std::size_t>(width >= 7 ? width - 7 : 0, 10);
  const auto gutter = [](std::string label) {
    const std::size_t chars = base::utf8_char_count(label);
    // Counted in characters, because the dot that labels continuation lines is two bytes long but
    // one character.
    if (chars < 4) label.insert(0, 4 - chars, ' ');
    return "\x1b[90m" + label + " \u2502\x1b[0m ";
  };
  std::vector<std::string> out;
  std::string_view rest = clean;
  std::size_t number = 0;
  while (!rest.empty()) {
    const auto lf = rest.find('\n');
    const std::string_view line = rest.substr(0, lf);
    ++number;
    // An empty source line still gets its number, so the numbering follows the source.
    if (line.empty()) {
      out.push_back(gutter(std::to_string(number)));
    } else {
      const auto pieces = wrap_by_width(line, text_width);
      for (std::size_t i = 0; i < pieces.size(); ++i) {
        out.push_back(gutter(i == 0 ? std::to_string(number) : std::string("\u00b7")) + pieces[i]);
      }
    }
    if (lf == std::string_view::npos) break;
    rest.remove_prefix(lf + 1);
  }
  if (out.empty()) out.push_back("\x1b[90m   1 \u2502\x1b[0m ");
  return out;
}

}  // namespace lorvex::cli::workbench
