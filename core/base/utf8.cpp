/*
 * Decodes, checks, counts, cuts and repairs UTF-8 text held as plain bytes. The strict path is
 * utf8_next, which validation runs over every non-ASCII byte it meets. Counting and offset lookup
 * only tell continuation bytes from others, so they expect text that is already well formed. The
 * lossy decoder has its own scan, because it must know how many bytes of a broken sequence belong
 * together, and it writes its replacements through append_utf8.
 */
#include "core/base/utf8.h"

#include <cstring>

namespace lorvex::base {

// Requires pos < s.size(), since the first byte is read without a check. The lead byte gives the
// length and the top bits, and each continuation byte adds six more: E4 B8 AD goes 0x4, 0x138,
// 0x4E2D.
std::optional<char32_t> utf8_next(std::string_view s, std::size_t& pos) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  std::size_t n = s.size();
  unsigned char c = p[pos];
  if (c < 0x80) {
    ++pos;
    return c;
  }
  int len;
  char32_t cp;
  // Smallest value that needs this length; a smaller result is an overlong form, such as C0 AF,
  // which decodes to 0x2F.
  char32_t min;
  if ((c & 0xE0) == 0xC0) {
    len = 2, cp = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3, cp = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4, cp = c & 0x07, min = 0x10000;
  } else {
    ++pos;
    return std::nullopt;
  }
  if (pos + len > n) {
    ++pos;
    return std::nullopt;
  }
  for (int i = 1; i < len; ++i) {
    unsigned char cc = p[pos + i];
    if (!is_utf8_continuation(cc)) {
      ++pos;
      return std::nullopt;
    }
    cp = (cp << 6) | (cc & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++pos;
    return std::nullopt;
  }
  pos += len;
  return cp;
}

bool is_valid_utf8(std::string_view s) {
  std::size_t pos = 0;
  while (pos < s.size()) {
    // Fast path over ASCII runs.
    if (static_cast<unsigned char>(s[pos]) < 0x80) {
      ++pos;
      continue;
    }
    if (!utf8_next(s, pos)) return false;
  }
  return true;
}

std::size_t utf8_char_count(std::string_view s) {
  std::size_t count = 0;
  // Each character has exactly one byte that is not a continuation byte, so counting those counts
  // characters without decoding.
  for (unsigned char c : s) count += !is_utf8_continuation(c);
  return count;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    // U+4E2D splits into 4, 0x38 and 0x2D, written as E4 B8 AD.
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::string to_utf8(char32_t cp) {
  std::string s;
  append_utf8(s, cp);
  return s;
}

std::size_t utf8_floor_boundary(std::string_view s, std::size_t pos) {
  if (pos >= s.size()) return s.size();
  while (pos > 0 && is_utf8_continuation(static_cast<unsigned char>(s[pos]))) --pos;
  return pos;
}

std::size_t utf8_byte_offset_of_char(std::string_view s, std::size_t n) {
  std::size_t pos = 0;
  std::size_t seen = 0;
  while (pos < s.size()) {
    if (!is_utf8_continuation(static_cast<unsigned char>(s[pos]))) {
      // Tested before counting, so n = 0 returns the first character's offset and n = 2 that of
      // the third.
      if (seen == n) return pos;
      ++seen;
    }
    ++pos;
  }
  return s.size();
}

std::string_view utf8_prefix_chars(std::string_view s, std::size_t n) {
  return s.substr(0, utf8_byte_offset_of_char(s, n));
}

// Well-formed bytes are not copied one by one: run marks where the pending stretch starts, and it
// is flushed only before a replacement and at the end.
std::string utf8_lossy(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::string out;
  out.reserve(n);
  std::size_t i = 0;
  std::size_t run = 0;  // start of the well-formed bytes not yet copied
  while (i < n) {
    // Eight ASCII bytes at a time.
    while (i + 8 <= n) {
      std::uint64_t word;
      std::memcpy(&word, p + i, 8);
      // The mask picks the top bit of each byte, so any non-ASCII byte ends the fast loop whatever
      // the byte order of the machine.
      if ((word & 0x8080808080808080ULL) != 0) break;
      i += 8;
    }
    if (i >= n) break;
    const unsigned char c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    // The length a lead byte announces and the range its second byte must fall in; the tighter
    // second-byte ranges exclude overlong forms, surrogates and values above U+10FFFF.
    std::size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    }
    // Counts the bytes one replacement stands for. It starts at 1 so that the scan moves on even
    // for a byte that cannot lead. In ED A0 80 the A0 is above 0x9F, so k stays 1 and the other
    // two bytes get their own replacements.
    std::size_t k = 1;
    if (len != 0) {
      while (k < len && i + k < n) {
        const unsigned char cc = p[i + k];
        if (k == 1 ? (cc < lo || cc > hi) : !is_utf8_continuation(cc)) break;
        ++k;
      }
      if (k == len) {
        i += len;
        continue;
      }
    }
    // A continuation byte, a byte that never starts a character, or a cut sequence: one
    // replacement for the whole maximal subpart.
    out.append(s.substr(run, i - run));
    append_utf8(out, 0xFFFD);
    i += k;
    run = i;
  }
  out.append(s.substr(run));
  return out;
}

}  // namespace lorvex::base
