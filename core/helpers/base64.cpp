// RFC 4648 base64 codec; see base64.h for the strictness rules.
#include "core/helpers/base64.h"

namespace lorvex::helpers {
namespace {

// The position of a character is its six-bit value. The two alphabets differ only at 62 and 63,
// and decode_char must stay the inverse of this table.
const char* alphabet_chars(Base64Alphabet a) {
  return a == Base64Alphabet::Standard
             ? "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"
             : "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
}

// Returns the six-bit value, or -1 for a character outside the alphabet. The padding sign also
// gives -1, so one left among the data makes decoding fail.
int decode_char(char c, Base64Alphabet a) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (a == Base64Alphabet::Standard) {
    if (c == '+') return 62;
    if (c == '/') return 63;
  } else {
    if (c == '-') return 62;
    if (c == '_') return 63;
  }
  return -1;
}

}  // namespace

std::string base64_encode(std::span<const std::uint8_t> bytes, Base64Alphabet alphabet, bool pad) {
  const char* chars = alphabet_chars(alphabet);
  std::string out;
  // Rounds up to whole groups of four: 4 bytes give (4 + 2) / 3 * 4 = 8. Without padding this is
  // an upper bound.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    out += chars[(v >> 18) & 63];
    out += chars[(v >> 12) & 63];
    out += chars[(v >> 6) & 63];
    out += chars[v & 63];
  }
  std::size_t rest = bytes.size() - i;
  // Eight bits need two characters, the second filled up with four zero bits that the decoder
  // later insists on.
  if (rest == 1) {
    std::uint32_t v = bytes[i] << 16;
    out += chars[(v >> 18) & 63];
    out += chars[(v >> 12) & 63];
    if (pad) out += "==";
  } else if (rest == 2) {
    std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8);
    out += chars[(v >> 18) & 63];
    out += chars[(v >> 12) & 63];
    out += chars[(v >> 6) & 63];
    if (pad) out += '=';
  }
  return out;
}

std::string base64_encode(std::string_view bytes, Base64Alphabet alphabet, bool pad) {
  return base64_encode(std::span<const std::uint8_t>(
                           reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()),
                       alphabet, pad);
}

std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text,
                                                       Base64Alphabet alphabet, bool padded) {
  std::size_t data_len = text.size();
  if (padded) {
    if (text.size() % 4 != 0) return std::nullopt;
    std::size_t pads = 0;
    // Strips at most two signs. In "Z===" the third stays in the data and is refused by
    // decode_char.
    while (pads < 2 && data_len > 0 && text[data_len - 1] == '=') {
      --data_len;
      ++pads;
    }
  }
  // A single leftover character carries six bits, too few for a byte.
  if (data_len % 4 == 1) return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(data_len / 4 * 3 + 2);
  // Old bits may shift out at the top harmlessly, since only the lowest bits are still unread.
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < data_len; ++i) {
    int v = decode_char(text[i], alphabet);
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xFF));
    }
  }
  // Leftover bits of the last character must be zero (canonical encoding).
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  if (padded) {
    // The padding must be exactly what the data length implies.
    std::size_t expected_pads = (4 - data_len % 4) % 4;
    if (text.size() - data_len != expected_pads) return std::nullopt;
  }
  // Empty text yields an empty vector, which differs from the empty optional of a failure.
  return out;
}

}  // namespace lorvex::helpers
