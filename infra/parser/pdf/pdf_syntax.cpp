// Scanners over raw PDF bytes. All loops move forward only and look at each byte a bounded number
// of times; keyword tests are literal searches followed by a short check, which is how the
// patterns they stand for would match (leftmost, no backtracking needed).
#include "infra/parser/pdf/pdf_syntax.h"

#include <unicode/uchar.h>

#include "core/base/utf8.h"

namespace lorvex::parser::pdf {

// NUL counts as white space here and vertical tab does not, the reverse of is_ascii_space, so the
// two are not interchangeable: this one separates raw PDF tokens, the other is the base of the
// Unicode test used after keywords.
bool is_pdf_space(unsigned char c) {
  return c == 0 || c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ';
}

// White space is included, so one test finds the end of a name or of the R of a reference.
bool is_pdf_delimiter(unsigned char c) {
  switch (c) {
    case '%':
    case '(':
    case ')':
    case '/':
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

// From a position at or before the end, the result is at most text.size(), so callers can take
// substr() there without an exception but must check it before indexing.
std::size_t skip_pdf_space(std::string_view text, std::size_t pos) {
  while (pos < text.size() && is_pdf_space(static_cast<unsigned char>(text[pos]))) ++pos;
  return pos;
}

bool is_ascii_space(unsigned char c) {
  return c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r' || c == ' ';
}

// Returns the length in bytes of the white space character at `pos`, or 0 when there is none or
// the text has ended. The 0 is what stops skip_unicode_space.
std::size_t unicode_space_len(std::string_view text, std::size_t pos) {
  if (pos >= text.size()) return 0;
  auto b = [&](std::size_t i) -> unsigned {
    // An index past the end reads as 0x100, which equals no byte, so a sequence cut off by the end
    // of the text matches none of the cases below.
    return pos + i < text.size() ? static_cast<unsigned char>(text[pos + i]) : 0x100u;
  };
  unsigned c0 = b(0);
  if (is_ascii_space(static_cast<unsigned char>(c0))) return 1;
  if (c0 == 0xC2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;  // U+0085, U+00A0
  if (c0 == 0xE1 && b(1) == 0x9A && b(2) == 0x80) return 3;    // U+1680
  if (c0 == 0xE2 && b(1) == 0x80) {
    unsigned c2 = b(2);
    // These are U+2000 to U+200A, U+2028, U+2029 and U+202F; the last byte of each is 0x80 plus
    // the low six bits, so U+2028 ends in 0xA8.
    if ((c2 >= 0x80 && c2 <= 0x8A) || c2 == 0xA8 || c2 == 0xA9 || c2 == 0xAF) return 3;
  }
  if (c0 == 0xE2 && b(1) == 0x81 && b(2) == 0x9F) return 3;  // U+205F
  if (c0 == 0xE3 && b(1) == 0x80 && b(2) == 0x80) return 3;  // U+3000
  return 0;
}

std::size_t skip_unicode_space(std::string_view text, std::size_t pos) {
  while (std::size_t n = unicode_space_len(text, pos)) pos += n;
  return pos;
}

// Tells whether a keyword that stops at `pos` is complete, because the text ends there or a
// character follows that cannot continue a word. After "/Page" a space or "/" passes, while the
// "s" of "/Pages" or an underscore does not.
bool unicode_word_ends_at(std::string_view text, std::size_t pos) {
  if (pos >= text.size()) return true;
  unsigned char c = static_cast<unsigned char>(text[pos]);
  if (c < 0x80) {
    return !((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
             c == '_');
  }
  std::size_t p = pos;
  std::optional<char32_t> cp = base::utf8_next(text, p);
  // Bytes that are not valid UTF-8 cannot continue a word, so the keyword before them stands.
  if (!cp) return true;
  UChar32 u = static_cast<UChar32>(*cp);
  // The zero-width joiner and non-joiner are not alphabetic but do occur inside words, hence the
  // separate property.
  if (u_hasBinaryProperty(u, UCHAR_ALPHABETIC) || u_hasBinaryProperty(u, UCHAR_JOIN_CONTROL))
    return false;
  switch (u_charType(u)) {
    case U_NON_SPACING_MARK:
    case U_ENCLOSING_MARK:
    case U_COMBINING_SPACING_MARK:
    case U_DECIMAL_DIGIT_NUMBER:
    case U_CONNECTOR_PUNCTUATION:
      return false;
    default:
      return true;
  }
}

namespace {

// Calls `check(after)` for every occurrence of `key` followed by Unicode white space and `value`,
// `after` being the position after `value`; true as soon as one check passes.
template <typename Check>
bool key_space_value(std::string_view text, std::string_view key, std::string_view value,
                     Check check) {
  std::size_t pos = 0;
  // A failed occurrence does not end the search: in "/Type /Font /Type /Page" the second "/Type"
  // still matches. The end of the key needs no check of its own, since only white space, possibly
  // none, may stand before the value; "/Type0 /Page" fails at the 0.
  while ((pos = text.find(key, pos)) != std::string_view::npos) {
    std::size_t v = skip_unicode_space(text, pos + key.size());
    if (text.substr(v).starts_with(value) && check(v + value.size())) return true;
    pos += key.size();
  }
  return false;
}

}  // namespace

// The word check is what keeps "/Type /Pages", a node of the page tree, from being taken for a
// page.
bool has_page_type(std::string_view text) {
  return key_space_value(text, "/Type", "/Page",
                         [&](std::size_t after) { return unicode_word_ends_at(text, after); });
}

bool has_pages_type(std::string_view text) {
  return key_space_value(text, "/Type", "/Pages",
                         [&](std::size_t after) { return unicode_word_ends_at(text, after); });
}

bool has_image_subtype(std::string_view text) {
  return key_space_value(text, "/Subtype", "/Image", [](std::size_t) { return true; });
}

bool has_type0_subtype(std::string_view text) {
  // Stricter than a word check: white space, another name or the closing ">>" must follow, so a
  // text that ends right after "/Type0" does not match.
  return key_space_value(text, "/Subtype", "/Type0", [&](std::size_t after) {
    return unicode_space_len(text, after) > 0 || text.substr(after).starts_with("/") ||
           text.substr(after).starts_with(">>");
  });
}

bool has_identity_h(std::string_view text) {
  return key_space_value(text, "/Encoding", "/Identity-H",
                         [&](std::size_t after) { return unicode_word_ends_at(text, after); });
}

bool has_flate_filter(std::string_view text) {
  std::size_t pos = 0;
  while ((pos = text.find("/Filter", pos)) != std::string_view::npos) {
    std::size_t v = skip_unicode_space(text, pos + 7);
    std::string_view rest = text.substr(v);
    if (rest.starts_with("/FlateDecode")) return true;
    if (rest.starts_with("[")) {
      std::size_t p = skip_unicode_space(text, v + 1);
      if (text.substr(p).starts_with("/FlateDecode")) {
        p = skip_unicode_space(text, p + 12);
        // In an array FlateDecode must be the only filter: "[ /FlateDecode ]" passes, while
        // "[/FlateDecode /DCTDecode]" meets a slash here and the search goes on to the next
        // "/Filter".
        if (p < text.size() && text[p] == ']') return true;
      }
    }
    pos += 7;
  }
  return false;
}

std::optional<std::string_view> find_title_literal(std::string_view text) {
  // Where the last candidate met a line feed or invalid UTF-8. A later candidate that starts
  // before that point runs into it too (UTF-8 decoding from a character boundary resynchronises
  // the same way, and no ")" lies between), so it is refused without a second scan; this keeps
  // the search linear however many "/Title (" a body holds.
  std::size_t blocked_at = 0;
  bool blocked = false;
  std::size_t pos = 0;
  while ((pos = text.find("/Title", pos)) != std::string_view::npos) {
    std::size_t p = skip_unicode_space(text, pos + 6);
    // Moving on before any of the tests below lets each `continue` resume behind this "/Title"
    // instead of finding it again.
    pos += 6;
    if (p >= text.size() || text[p] != '(') continue;
    std::size_t start = p + 1;
    if (blocked && start <= blocked_at) continue;
    std::size_t close = text.find(')', start);
    if (close == std::string_view::npos) return std::nullopt;  // no later match can close either
    std::size_t q = start;
    bool ok = true;
    while (q < close) {
      // utf8_next moves `q`, so the start of the character is kept to record where the scan was
      // blocked.
      std::size_t at = q;
      // Decoding sees the text only up to `close`, so a multi-byte character cut short by the ")"
      // fails instead of reading beyond it.
      if (text[q] == '\n' || !base::utf8_next(text.substr(0, close), q)) {
        blocked = true;
        blocked_at = at;
        ok = false;
        break;
      }
    }
    if (ok) return text.substr(start, close - start);
  }
  return std::nullopt;
}

// The name is returned as a view of the raw bytes without its slash, and `end` is the position
// just after it: "/F1 3 0 R" read at 0 gives "F1" and 3. A slash with no name behind it is
// refused.
std::optional<PdfName> read_pdf_name(std::string_view text, std::size_t pos) {
  if (pos >= text.size() || text[pos] != '/') return std::nullopt;
  std::size_t end = pos + 1;
  while (end < text.size() && !is_pdf_delimiter(static_cast<unsigned char>(text[end]))) ++end;
  if (end == pos + 1) return std::nullopt;
  return PdfName{text.substr(pos + 1, end - pos - 1), end};
}

std::optional<std::uint32_t> parse_u32(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
    // Checked after each digit, so `value` is at most 0xFFFFFFFF before the next multiplication
    // and the 64-bit sum cannot overflow, however long the run of digits is.
    if (value > 0xFFFFFFFFull) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

namespace {
std::size_t digit_run_end(std::string_view text, std::size_t pos) {
  while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') ++pos;
  return pos;
}
}  // namespace

// Reads "12 0 R" as object 12. The generation must be present but its value is dropped, and the
// returned position is the one just after the R.
std::optional<PdfReference> parse_pdf_reference(std::string_view text, std::size_t pos) {
  pos = skip_pdf_space(text, pos);
  if (pos >= text.size()) return std::nullopt;
  std::size_t num_end = digit_run_end(text, pos);
  auto number = parse_u32(text.substr(pos, num_end - pos));
  if (!number) return std::nullopt;
  pos = skip_pdf_space(text, num_end);
  if (pos >= text.size()) return std::nullopt;
  std::size_t gen_end = digit_run_end(text, pos);
  // The first run takes all adjacent digits, so "120 R" has none left for a generation and is
  // refused here.
  if (gen_end == pos) return std::nullopt;
  pos = skip_pdf_space(text, gen_end);
  if (pos >= text.size() || text[pos] != 'R') return std::nullopt;
  ++pos;
  // The R must stand alone; in "1 0 RG" it is the start of another word.
  if (pos < text.size() && !is_pdf_delimiter(static_cast<unsigned char>(text[pos])))
    return std::nullopt;
  return PdfReference{*number, pos};
}

// Compares whole names, so a search for "Parent" passes over "/ParentTree". The first equal name
// wins at whatever depth it stands, and the result is the position after it.
std::optional<std::size_t> after_first_pdf_name(std::string_view text, std::string_view key) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (text[pos] == '/') {
      if (auto name = read_pdf_name(text, pos)) {
        if (name->name == key) return name->end;
        pos = name->end;
        continue;
      }
    }
    ++pos;
  }
  return std::nullopt;
}

// Only the first occurrence of the key is tried; if no reference follows it, the result is empty
// even when a later one has a reference.
std::optional<std::uint32_t> pdf_ref_after_key(std::string_view text, std::string_view key) {
  auto after = after_first_pdf_name(text, key);
  if (!after) return std::nullopt;
  auto ref = parse_pdf_reference(text, skip_pdf_space(text, *after));
  if (!ref) return std::nullopt;
  return ref->number;
}

// An inline dictionary is returned as a view into `text` with its outer brackets; a reference is
// looked up in `map` by object number. Other kinds of value, and a dictionary that is never
// closed, give nothing.
std::optional<std::string_view> pdf_dict_value(std::string_view text, std::string_view key,
                                               const PdfObjectMap& map) {
  auto after = after_first_pdf_name(text, key);
  if (!after) return std::nullopt;
  std::size_t start = skip_pdf_space(text, *after);
  if (text.substr(start).starts_with("<<")) {
    // The opening "<<" is already counted. In "<< /A << >> >>" the depth goes 1, 2, 1, 0, and the
    // view ends after the last bracket pair.
    std::size_t depth = 1;
    std::size_t p = start + 2;
    while (p < text.size()) {
      char c = text[p];
      if (c == '(') {
        // A literal string is skipped whole; its brackets do not count.
        std::size_t nest = 1;
        ++p;
        while (p < text.size() && nest > 0) {
          if (text[p] == '\\') {
            // Skips the escaped byte too, so "\)" does not close the string. After a final
            // backslash `p` lands one past the end, which the loop conditions allow for.
            p += 2;
            continue;
          }
          if (text[p] == '(') ++nest;
          if (text[p] == ')') --nest;
          ++p;
        }
        continue;
      }
      if (c == '<' && p + 1 < text.size() && text[p + 1] == '<') {
        ++depth;
        p += 2;
        continue;
      }
      if (c == '>' && p + 1 < text.size() && text[p + 1] == '>') {
        --depth;
        p += 2;
        if (depth == 0) return text.substr(start, p - start);
        continue;
      }
      ++p;
    }
    return std::nullopt;
  }
  auto ref = parse_pdf_reference(text, start);
  if (!ref) return std::nullopt;
  return map.find(ref->number);
}

std::string unescape_pdf_literal(std::string_view body) {
  std::string out;
  out.reserve(body.size());
  for (std::size_t i = 0; i < body.size(); ++i) {
    char c = body[i];
    if (c != '\\') {
      out.push_back(c);
      continue;
    }
    // A backslash with nothing after it is kept as it is.
    if (i + 1 >= body.size()) {
      out.push_back('\\');
      break;
    }
    char e = body[++i];
    switch (e) {
      case 'n':
        out.push_back('\n');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case 't':
        out.push_back('\t');
        break;
      case 'b':
        out.push_back('\b');
        break;
      case 'f':
        out.push_back('\f');
        break;
      case '(':
      case ')':
      case '\\':
        out.push_back(e);
        break;
      default:
        if (e >= '0' && e <= '7') {
          unsigned value = static_cast<unsigned>(e - '0');
          // At most two more octal digits are taken: "\053" is 5 * 8 + 3 = 43, a plus sign, and
          // "\0053" is the byte 5 followed by the character 3.
          for (int k = 0; k < 2 && i + 1 < body.size() && body[i + 1] >= '0' && body[i + 1] <= '7';
               ++k) {
            value = value * 8 + static_cast<unsigned>(body[++i] - '0');
          }
          // Three digits can exceed a byte; the high bits are dropped, so "\777" (511) becomes
          // 255.
          out.push_back(static_cast<char>(value & 0xFF));
        } else {
          out.push_back(e);
        }
    }
  }
  return out;
}

namespace {
int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

// White space may stand anywhere, even between the two digits of a byte, but one other character
// that is not a hex digit refuses the whole string.
std::optional<std::string> decode_pdf_hex(std::string_view body) {
  std::string out;
  out.reserve(body.size() / 2 + 1);
  // Holds the first digit of a pair until the second arrives; -1 means none is waiting, since 0 is
  // a digit itself.
  int high = -1;
  for (unsigned char c : body) {
    if (is_pdf_space(c)) continue;
    int v = hex_value(c);
    if (v < 0) return std::nullopt;
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<char>((high << 4) | v));
      high = -1;
    }
  }
  // An odd last digit counts as if a 0 followed: "48656" gives the bytes 0x48, 0x65 and 0x60.
  if (high >= 0) out.push_back(static_cast<char>(high << 4));
  return out;
}

}  // namespace lorvex::parser::pdf
