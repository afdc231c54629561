// Percent-encoding: see percent_encoding.h.
#include "core/base/percent_encoding.h"

namespace lorvex::base {
namespace {

constexpr char kHex[] = "0123456789ABCDEF";

bool is_ascii_alnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// The high nibble comes first: '/' is 0x2F and gives "%2F". The unsigned parameter matters,
// because a negative char would shift to a negative index into kHex.
void append_percent_escape(std::string& out, unsigned char c) {
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 15];
}

// The -1 doubles as the validity test of form_url_decode, which asks for a value of at least 0
// before it combines two digits.
int form_hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string percent_encode_unreserved(std::string_view bytes, bool keep_slash) {
  std::string out;
  out.reserve(bytes.size());
  for (char ch : bytes) {
    const auto c = static_cast<unsigned char>(ch);
    if (is_ascii_alnum(c) || c == '-' || c == '.' || c == '_' || c == '~' ||
        (keep_slash && c == '/')) {
      out += ch;
    } else {
      append_percent_escape(out, c);
    }
  }
  return out;
}

std::string form_url_encode(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (char ch : bytes) {
    const auto c = static_cast<unsigned char>(ch);
    if (is_ascii_alnum(c) || c == '*' || c == '-' || c == '.' || c == '_') {
      out += ch;
    } else if (c == ' ') {
      out += '+';
    } else {
      append_percent_escape(out, c);
    }
  }
  return out;
}

// Output is never scanned again, so "%252F" becomes "%2F" and not "/". Each escape shrinks three
// characters to one, so the reserved size is enough.
std::string form_url_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < text.size() && form_hex_digit(text[i + 1]) >= 0 &&
               form_hex_digit(text[i + 2]) >= 0) {
      // For "%2f" the digits are 2 and 15, so the byte is 2 * 16 + 15 = 47, a '/'.
      out += static_cast<char>(form_hex_digit(text[i + 1]) * 16 + form_hex_digit(text[i + 2]));
      // Skips the two digits; the loop's own ++i steps over the '%'.
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace lorvex::base
