// The content-stream text pass. Each position is tested in a fixed order: a standalone q or Q,
// then BT/ET, then (outside a text object) literal strings to skip, else (inside) strings,
// names with Tf, arrays, numbers, line operators and other operators. Every branch advances the
// position by at least one byte, so the pass ends after at most one step per byte.
#include "infra/parser/pdf/pdf_content_text.h"

#include <charconv>
#include <cmath>
#include <deque>
#include <limits>
#include <optional>
#include <vector>

#include "core/base/utf8.h"
#include "core/helpers/unicode_text.h"

namespace lorvex::parser::pdf {
namespace {

// The list leaves out "/", so the Q in a name such as /Q is not taken for the restore operator.
bool q_prev_ok(unsigned char c) {
  switch (c) {
    case '%':
    case '(':
    case ')':
    case '<':
    case '>':
    case '[':
    case ']':
    case '{':
    case '}':
      return true;
    default:
      return is_pdf_space(c);
  }
}

bool q_next_ok(unsigned char c) { return is_pdf_delimiter(c); }

// End of data counts as a valid follower, so a stream whose last two bytes are ET still closes its
// text object. Any other byte, as in BTx, means the two letters are not the operator.
bool bt_follow_ok(std::string_view d, std::size_t pos) {
  if (pos >= d.size()) return true;
  char c = d[pos];
  return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ';
}

using helpers::is_ascii_digit;
bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

struct LiteralSpan {
  std::size_t end;  // after the matching ")" or the end of the data
  bool closed;      // the string ended on its own ")"
};

// The extent of a literal string starting at `open` (the "("): nesting counted, a backslash
// keeps the byte after it.
LiteralSpan literal_span(std::string_view d, std::size_t open) {
  // The byte at `open` raises depth to 1, so the decrement below cannot wrap as long as the caller
  // passes the position of a "(". For "(a(b)c)" depth runs 1, 2, 1, 0 and the end is 7.
  std::size_t depth = 0;
  std::size_t p = open;
  while (p < d.size()) {
    char c = d[p];
    if (c == '\\') {
      // A trailing backslash can move p past the end; the loop then stops and the unclosed return
      // uses d.size(), not p.
      p += 2;
      continue;
    }
    ++p;
    if (c == '(') ++depth;
    if (c == ')' && --depth == 0) return {p, true};
  }
  return {d.size(), false};
}

// A number run ("1", "-2.5", "3.") as a double; nothing when it does not parse (two dots).
// Very long runs are read by magnitude so that parsing stays linear.
std::optional<double> parse_number(std::string_view run) {
  bool negative = false;
  if (!run.empty() && (run[0] == '+' || run[0] == '-')) {
    negative = run[0] == '-';
    run.remove_prefix(1);
  }
  std::size_t dot = run.find('.');
  if (dot != std::string_view::npos && run.find('.', dot + 1) != std::string_view::npos)
    return std::nullopt;
  if (run.empty() || run == ".") return std::nullopt;
  std::string_view int_part = run.substr(0, dot);
  std::string_view frac_part = dot == std::string_view::npos ? "" : run.substr(dot + 1);
  while (int_part.size() > 1 && int_part[0] == '0') int_part.remove_prefix(1);
  double value;
  // Leading zeros are already gone, so more than 310 digits is beyond the largest double (309
  // digits) and needs no parse.
  if (int_part.size() > 310) {
    value = std::numeric_limits<double>::infinity();
  } else {
    // An empty integer part gets a zero, so ".5" is parsed as "0.5", while "3." is parsed as "3".
    // The fraction is cut to 40 digits to keep the copy short.
    std::string text(int_part.empty() ? "0" : int_part);
    if (!frac_part.empty()) {
      text.push_back('.');
      text.append(frac_part.substr(0, 40));
    }
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars leaves value unset when the result is out of range, so it must be assigned here.
    if (ec == std::errc::result_out_of_range) {
      value = int_part.size() > 1 ? std::numeric_limits<double>::infinity() : 0.0;
    } else if (ec != std::errc() || ptr != text.data() + text.size()) {
      return std::nullopt;
    }
  }
  return negative ? -value : value;
}

// Carries the state that outlives one token: the current font, the fonts saved by q, pending
// operands, array depth and the height of the last Tm. Font pointers lead into the caller's map,
// which must outlive the run.
class Interpreter {
 public:
  Interpreter(std::string_view d, const PdfFontMap* fonts) : d_(d), fonts_(fonts) {}

  ContentText run() {
    std::size_t pos = 0;
    while (pos < d_.size()) pos = step(pos);
    return {std::move(buffer_), unmapped_};
  }

 private:
  // The unmapped flag is only ever raised, so one string in an unmapped font marks the whole
  // stream.
  void append(std::string_view bytes) {
    DecodedPdfText decoded = decode_pdf_text_string(bytes, font_);
    if (decoded.unmapped) unmapped_ = true;
    buffer_.append(decoded.text);
  }

  void push(double v) {
    // The oldest operand is dropped. Tm needs six values and Td reads only the last, so the newest
    // eight suffice.
    if (operands_.size() == 8) operands_.pop_front();
    operands_.push_back(v);
  }

  void end_line() {
    end_pdf_line(buffer_);
    operands_.clear();
    // Without a known height the next Tm only records its own and does not end the line a second
    // time.
    last_y_.reset();
  }

  std::size_t step(std::size_t pos) {
    const char c = d_[pos];
    if ((c == 'q' || c == 'Q') &&
        (pos == 0 || q_prev_ok(static_cast<unsigned char>(d_[pos - 1]))) &&
        (pos + 1 >= d_.size() || q_next_ok(static_cast<unsigned char>(d_[pos + 1])))) {
      if (c == 'q') {
        // Only the font is saved, null included. A Q with no matching q leaves the font as it is.
        saved_.push_back(font_);
      } else if (!saved_.empty()) {
        font_ = saved_.back();
        saved_.pop_back();
      }
      return pos + 1;
    }
    if (pos + 1 < d_.size() && bt_follow_ok(d_, pos + 2)) {
      if (c == 'B' && d_[pos + 1] == 'T') {
        in_text_ = true;
        return pos + 2;
      }
      if (c == 'E' && d_[pos + 1] == 'T') {
        // last_y_ is kept across text objects on purpose of the comparison in Tm: a following BT
        // block placed at another height by Tm still starts a new line.
        operands_.clear();
        in_text_ = false;
        return pos + 2;
      }
    }
    // Strings are skipped whole here so that a BT inside one does not open a text object.
    if (!in_text_) return c == '(' ? literal_span(d_, pos).end : pos + 1;

    if (c == '<' && !(pos + 1 < d_.size() && d_[pos + 1] == '<')) {
      std::size_t close = d_.find('>', pos + 1);
      std::size_t end = close == std::string_view::npos ? d_.size() : close;
      // A body that does not decode adds nothing, but the pass still moves beyond its ">".
      if (auto bytes = decode_pdf_hex(d_.substr(pos + 1, end - pos - 1))) append(*bytes);
      return close == std::string_view::npos ? d_.size() : close + 1;
    }
    if (c == '(') {
      LiteralSpan span = literal_span(d_, pos);
      // The closing ")" is left out only when there is one: "(ab)" ends at 4 with inner end 3,
      // while "(ab" ends at 3 and keeps both letters.
      std::size_t inner_end = span.closed ? span.end - 1 : std::min(span.end, d_.size());
      append(unescape_pdf_literal(d_.substr(pos + 1, inner_end - pos - 1)));
      return span.end;
    }
    // A name selects a font only when a number and Tf follow. Otherwise just the name is consumed,
    // and the number is read again as an ordinary operand.
    if (c == '/') {
      auto name = read_pdf_name(d_, pos);
      if (!name) return pos + 1;
      std::size_t p = skip_pdf_space(d_, name->end);
      std::size_t num = p;
      while (p < d_.size() &&
             (is_ascii_digit(d_[p]) || d_[p] == '+' || d_[p] == '-' || d_[p] == '.'))
        ++p;
      if (p > num) {
        p = skip_pdf_space(d_, p);
        if (d_.substr(p).starts_with("Tf")) {
          // Cleared first, so an unknown font name does not keep the previous font's map; its
          // strings are then decoded without one.
          font_ = nullptr;
          if (fonts_ != nullptr && base::is_valid_utf8(name->name)) {
            auto it = fonts_->find(std::string(name->name));
            if (it != fonts_->end()) font_ = &it->second;
          }
          operands_.clear();
          return p + 2;
        }
      }
      return name->end;
    }
    if (c == '[') {
      ++depth_;
      return pos + 1;
    }
    if (c == ']') {
      if (depth_ > 0) --depth_;
      return pos + 1;
    }
    if (is_ascii_digit(c) || ((c == '+' || c == '-' || c == '.') && pos + 1 < d_.size() &&
                              is_ascii_digit(d_[pos + 1]))) {
      std::size_t end = pos + 1;
      while (end < d_.size() && (is_ascii_digit(d_[end]) || d_[end] == '.')) ++end;
      if (auto v = parse_number(d_.substr(pos, end - pos))) {
        // Inside an array a number moves the next glyphs, and a strongly negative one opens a gap
        // wide enough for a word space. [(Hel) -20 (lo) -300 (World)] gives "Hello World". Such
        // numbers are not pushed as operands.
        if (depth_ > 0) {
          if (*v < -200.0 && !buffer_.empty() && buffer_.back() != ' ' && buffer_.back() != '\n')
            buffer_.push_back(' ');
        } else {
          push(*v);
        }
      }
      return end;
    }
    if ((c == 'T' && pos + 1 < d_.size() && d_[pos + 1] == '*')) {
      end_line();
      return pos + 2;
    }
    if (c == '\'' || c == '"') {
      end_line();
      return pos + 1;
    }
    if (is_letter(c)) {
      std::size_t end = pos + 1;
      while (end < d_.size() && is_letter(d_[end])) ++end;
      std::string_view op = d_.substr(pos, end - pos);
      if (op == "Td" || op == "TD") {
        // The last operand is the vertical move: "0 -14 Td" ends the line, while "30 0 Td" stays
        // on it.
        if (!operands_.empty() && std::fabs(operands_.back()) > 0.01) {
          end_pdf_line(buffer_);
          last_y_.reset();
        }
      } else if (op == "Tm" && operands_.size() >= 6) {
        // The sixth operand is the height. After "1 0 0 1 72 700 Tm", a Tm with 686 ends the line
        // and one with 700 does not.
        double y = operands_.back();
        if (last_y_ && std::fabs(*last_y_ - y) > 0.01) end_pdf_line(buffer_);
        last_y_ = y;
      }
      // Every operator read here, known or not, uses up its operands, so none leak into a later Td
      // or Tm.
      operands_.clear();
      return end;
    }
    return pos + 1;
  }

  std::string_view d_;
  const PdfFontMap* fonts_;
  std::string buffer_;
  bool in_text_ = false;
  bool unmapped_ = false;
  std::deque<double> operands_;
  std::size_t depth_ = 0;
  const PdfFontDecoder* font_ = nullptr;
  std::vector<const PdfFontDecoder*> saved_;
  std::optional<double> last_y_;
};

}  // namespace

ContentText extract_content_text(std::string_view content, const PdfFontMap* fonts) {
  return Interpreter(content, fonts).run();
}

}  // namespace lorvex::parser::pdf
