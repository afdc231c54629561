// Unicode predicates of the tokenizer, answered by ICU (uchar.h) with ASCII fast paths.
#include "infra/tokenizer/unicode_props.h"

#include <unicode/uchar.h>

#include "core/base/utf8.h"

namespace lorvex::tokenizer::uni {
namespace {

// Answers class questions about single code points, lower-cases them and steps through UTF-8 text
// one scalar at a time. The general-category tests turn ICU's category into a one-bit mask and
// compare it with a union of categories, so a single lookup covers a whole family such as L or N.
// next_scalar takes its step size from scalar_length. No state is kept between calls, so they may
// come in any order.
inline std::int32_t mask_of(char32_t c) { return U_GET_GC_MASK(static_cast<UChar32>(c)); }

}  // namespace

bool is_whitespace(char32_t c) {
  // The range takes tab, line feed, vertical tab, form feed and carriage return; 0x1C to 0x1F stay
  // out because White_Space does not hold them.
  if (c < 0x80) return c == ' ' || (c >= 0x09 && c <= 0x0D);
  return u_isUWhiteSpace(static_cast<UChar32>(c));
}

bool is_letter(char32_t c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  return (mask_of(c) & U_GC_L_MASK) != 0;
}

bool is_numeric(char32_t c) {
  if (c < 0x80) return c >= '0' && c <= '9';
  return (mask_of(c) & U_GC_N_MASK) != 0;
}

bool is_mark(char32_t c) {
  if (c < 0x80) return false;
  return (mask_of(c) & U_GC_M_MASK) != 0;
}

bool is_nonspacing_mark(char32_t c) {
  if (c < 0x80) return false;
  return (mask_of(c) & U_GC_MN_MASK) != 0;
}

bool is_punctuation(char32_t c) { return (mask_of(c) & U_GC_P_MASK) != 0; }

bool is_bert_punctuation(char32_t c) {
  if (c < 0x80) {
    // These ranges are the printable ASCII characters other than space, letters and digits, so '$'
    // and '+' count here although is_punctuation rejects them as symbols.
    return (c >= 33 && c <= 47) || (c >= 58 && c <= 64) || (c >= 91 && c <= 96) ||
           (c >= 123 && c <= 126);
  }
  return is_punctuation(c);
}

bool is_other(char32_t c) {
  // Tab and line feed count as other too; a caller that wants to keep them must test for them
  // first.
  if (c < 0x80) return c < 0x20 || c == 0x7F;
  return (mask_of(c) &
          (U_GC_CC_MASK | U_GC_CF_MASK | U_GC_CN_MASK | U_GC_CO_MASK | U_GC_CS_MASK)) != 0;
}

bool is_alphanumeric(char32_t c) {
  if (c < 0x80) return is_letter(c) || is_numeric(c);
  // The numeric test adds digits that are not alphabetic, such as U+00B2, which is_word_char
  // leaves out because it takes only decimal digits.
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC) || is_numeric(c);
}

bool is_word_char(char32_t c) {
  if (c < 0x80) return is_letter(c) || is_numeric(c) || c == '_';
  // Unicode's word class: alphabetic, marks, decimal digits, connector punctuation and the
  // joiners U+200C / U+200D (which keep emoji sequences together).
  return c == 0x200C || c == 0x200D ||
         u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC) ||
         (mask_of(c) & (U_GC_M_MASK | U_GC_ND_MASK | U_GC_PC_MASK)) != 0;
}

bool is_chinese_char(char32_t c) {
  return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) ||
         (c >= 0x20000 && c <= 0x2A6DF) || (c >= 0x2A700 && c <= 0x2B73F) ||
         (c >= 0x2B740 && c <= 0x2B81F) || (c >= 0x2B920 && c <= 0x2CEAF) ||
         (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x2F800 && c <= 0x2FA1F);
}

void append_lowercase(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c));
    return;
  }
  // The one unconditional multi-scalar lower-case mapping of SpecialCasing.txt.
  if (c == 0x130) {
    // u_tolower returns one code point and would lose the dot; the bytes CC 87 are U+0307, the
    // combining dot above.
    out.append("i\xCC\x87");
    return;
  }
  base::append_utf8(out, static_cast<char32_t>(u_tolower(static_cast<UChar32>(c))));
}

std::size_t scalar_length(unsigned char lead) {
  // The count of leading one bits gives the length. Nothing is validated: a continuation byte
  // falls through to 4, so the argument must be a real lead byte.
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  return 4;
}

char32_t next_scalar(std::string_view s, std::size_t& pos) {
  auto lead = static_cast<unsigned char>(s[pos]);
  if (lead < 0x80) {
    ++pos;
    return lead;
  }
  std::size_t len = scalar_length(lead);
  // Strips the length bits from the lead byte; each later byte adds six bits. E2 82 AC starts as
  // 0x2, becomes 0x82, then 0x20AC.
  char32_t cp = len == 2 ? (lead & 0x1F) : len == 3 ? (lead & 0x0F) : (lead & 0x07);
  for (std::size_t i = 1; i < len && pos + i < s.size(); ++i) {
    cp = (cp << 6) | (static_cast<unsigned char>(s[pos + i]) & 0x3F);
  }
  pos += len;
  return cp;
}

}  // namespace lorvex::tokenizer::uni
