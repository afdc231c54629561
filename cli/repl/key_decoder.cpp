// Key decoding: see key_decoder.h.
#include "cli/repl/key_decoder.h"

#include "core/base/utf8.h"

namespace lorvex::cli::repl {
namespace {

using T = Key::Type;

// The number matters only before '~', where ESC [ 3 ~ is Delete. The letter forms ignore it, so
// ESC [ 1 ; 5 C is a plain Right.
std::optional<Key> final_key(char final, unsigned number) {
  switch (final) {
    case 'A':
      return Key{T::Up};
    case 'B':
      return Key{T::Down};
    case 'C':
      return Key{T::Right};
    case 'D':
      return Key{T::Left};
    case 'H':
      return Key{T::Home};
    case 'F':
      return Key{T::End};
    case '~':
      switch (number) {
        case 1:
        case 7:
          return Key{T::Home};
        case 4:
        case 8:
          return Key{T::End};
        case 3:
          return Key{T::Delete};
        case 5:
          return Key{T::PageUp};
        case 6:
          return Key{T::PageDown};
        default:
          return std::nullopt;
      }
    default:
      return std::nullopt;
  }
}

}  // namespace

DecodedKey decode_key(std::string_view bytes, bool complete) {
  // A consumed count of 0 tells the caller to keep the bytes and read more. A sequence that names
  // no key still reports its length, so that the caller can drop it.
  if (bytes.empty()) return {};
  const auto b = static_cast<unsigned char>(bytes[0]);
  if (b == 0x1B) {
    if (bytes.size() == 1) return complete ? DecodedKey{Key{T::Esc}, 1} : DecodedKey{};
    if (bytes[1] == '[' || bytes[1] == 'O') {
      // Parameters (digits and ';') up to a final byte in 0x40..0x7E.
      unsigned first_number = 0;
      bool in_first = true;
      for (std::size_t i = 2; i < bytes.size(); ++i) {
        const char c = bytes[i];
        if (c >= '0' && c <= '9') {
          // Only the number before the first ';' is kept; the modifier parameters after it are
          // read past.
          if (in_first) first_number = first_number * 10 + static_cast<unsigned>(c - '0');
          continue;
        }
        if (c == ';') {
          in_first = false;
          continue;
        }
        if (c >= 0x40 && c <= 0x7E) return {final_key(c, first_number), i + 1};
        return {std::nullopt, i + 1};  // not a sequence we know: drop what was read
      }
      return complete ? DecodedKey{std::nullopt, bytes.size()} : DecodedKey{};
    }
    // ESC before any other byte is a key of its own, and that byte is decoded by the next call.
    return {Key{T::Esc}, 1};
  }
  if (b == 0x0D || b == 0x0A) return {Key{T::Enter}, 1};
  if (b == 0x09) return {Key{T::Tab}, 1};
  if (b == 0x7F || b == 0x08) return {Key{T::Backspace}, 1};
  if (b == 0x00) return {Key{T::Ctrl, U' '}, 1};
  // Must come after the Enter, Tab and Backspace tests, whose bytes lie in this range. Byte 0x03
  // gives 'a' + 3 - 1, which is 'c'.
  if (b >= 0x01 && b <= 0x1A) return {Key{T::Ctrl, static_cast<char32_t>(U'a' + b - 1)}, 1};
  // Here 0x1C becomes 0x5C, the backslash.
  if (b >= 0x1C && b <= 0x1F) return {Key{T::Ctrl, static_cast<char32_t>(b + 0x40)}, 1};
  // A UTF-8 character; wait for the rest of a cut-off sequence.
  const std::size_t need = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
  // The first byte tells the length: 0xE2 needs three bytes, so with two of them the call waits
  // unless no more can come.
  if (bytes.size() < need && !complete) return {};
  std::size_t pos = 0;
  const auto cp = base::utf8_next(bytes, pos);
  // Malformed bytes and the control characters up to U+009F are consumed without producing a key.
  if (!cp || (*cp >= 0x7F && *cp <= 0x9F)) return {std::nullopt, pos};
  return {Key{T::Char, *cp}, pos};
}

std::optional<std::pair<unsigned, std::size_t>> decode_cursor_report(std::string_view bytes) {
  // The shortest report, ESC [ 1 ; 1 R, has six bytes. A report that is cut off gives nothing,
  // just like other input, so the caller can try again once more bytes are in.
  if (bytes.size() < 6 || bytes[0] != 0x1B || bytes[1] != '[') return std::nullopt;
  unsigned row = 0;
  std::size_t i = 2;
  bool digits = false;
  while (i < bytes.size() && bytes[i] >= '0' && bytes[i] <= '9') {
    row = row * 10 + static_cast<unsigned>(bytes[i++] - '0');
    digits = true;
  }
  if (!digits || i >= bytes.size() || bytes[i] != ';') return std::nullopt;
  ++i;
  digits = false;
  // The column is checked for digits but not kept. ESC [ 12 ; 40 R gives row 12 and 8 consumed
  // bytes; the row counts from 1, as sent.
  while (i < bytes.size() && bytes[i] >= '0' && bytes[i] <= '9') {
    ++i;
    digits = true;
  }
  if (!digits || i >= bytes.size() || bytes[i] != 'R') return std::nullopt;
  return std::make_pair(row, i + 1);
}

}  // namespace lorvex::cli::repl
