// Terminal event decoding: see terminal_events.h.
#include "cli/tui/terminal_events.h"

#include <vector>

#include "core/base/utf8.h"

namespace lorvex::cli::tui {
namespace {

// Turns raw terminal bytes into key, mouse, focus and paste events, one per call. The first byte
// picks the path: ESC leads to a CSI or SS3 sequence, whose parameters and final byte are mapped
// to a key or mouse report, or to Alt plus a key decoded by recursion; other bytes are control
// keys or a UTF-8 character. Nothing is remembered between calls, so the caller must drop the
// consumed bytes and, when none were consumed, pass the same ones again with more added.
void apply_modifiers(KeyEvent& key, unsigned modifier_param) {
  // Zero stands for a missing parameter and one for no modifiers. Returning here keeps the shift
  // flag already set for BackTab.
  if (modifier_param < 2) return;
  // The parameter is one more than a bit mask: 6 gives 5, which is shift (1) plus ctrl (4).
  const unsigned bits = modifier_param - 1;
  key.shift = (bits & 1) != 0;
  key.alt = (bits & 2) != 0;
  key.ctrl = (bits & 4) != 0;
}

std::optional<TerminalEvent> csi_key(char final, const std::vector<unsigned>& params) {
  const unsigned first = params.empty() ? 0 : params[0];
  // The modifier is the second parameter: in ESC [ 3 ; 5 ~ the 3 selects Delete and the 5 means
  // ctrl.
  const unsigned modifier = params.size() >= 2 ? params[1] : 0;
  TerminalEvent ev;
  KeyEvent& k = ev.key;
  switch (final) {
    case 'A':
      k.code = KeyCode::Up;
      break;
    case 'B':
      k.code = KeyCode::Down;
      break;
    case 'C':
      k.code = KeyCode::Right;
      break;
    case 'D':
      k.code = KeyCode::Left;
      break;
    case 'H':
      k.code = KeyCode::Home;
      break;
    case 'F':
      k.code = KeyCode::End;
      break;
    case 'Z':
      k.code = KeyCode::BackTab;
      k.shift = true;
      break;
    // P to S are F1 to F4, whether they arrive after ESC [ or ESC O.
    case 'P':
      k.code = KeyCode::F;
      k.f_number = 1;
      break;
    case 'Q':
      k.code = KeyCode::F;
      k.f_number = 2;
      break;
    case 'R':
      k.code = KeyCode::F;
      k.f_number = 3;
      break;
    case 'S':
      k.code = KeyCode::F;
      k.f_number = 4;
      break;
    case 'I':
    // Gaining and losing focus give the same event, so a receiver cannot tell them apart.
    case 'O':
      ev.type = TerminalEvent::Type::Focus;
      return ev;
    case '~':
      switch (first) {
        case 1:
        case 7:
          k.code = KeyCode::Home;
          break;
        case 4:
        case 8:
          k.code = KeyCode::End;
          break;
        case 2:
          k.code = KeyCode::Insert;
          break;
        case 3:
          k.code = KeyCode::Delete;
          break;
        case 5:
          k.code = KeyCode::PageUp;
          break;
        case 6:
          k.code = KeyCode::PageDown;
          break;
        case 11:
        case 12:
        case 13:
        case 14:
        case 15:
          k.code = KeyCode::F;
          // The codes have gaps at 16 and 22, so the offset grows by one after each: 15 is F5, 17
          // is F6, 21 is F10 and 23 is F11.
          k.f_number = first - 10;
          break;
        case 17:
        case 18:
        case 19:
        case 20:
        case 21:
          k.code = KeyCode::F;
          k.f_number = first - 11;
          break;
        case 23:
        case 24:
          k.code = KeyCode::F;
          k.f_number = first - 12;
          break;
        case 200:
        case 201:
          // Only the start or end marker of a paste becomes this event; the pasted text between
          // them is decoded as ordinary keys.
          ev.type = TerminalEvent::Type::Paste;
          return ev;
        default:
          return std::nullopt;
      }
      break;
    default:
      return std::nullopt;
  }
  apply_modifiers(k, modifier);
  return ev;
}

std::optional<TerminalEvent> sgr_mouse(const std::vector<unsigned>& params, char final) {
  if (params.size() < 3) return std::nullopt;
  const unsigned b = params[0];
  TerminalEvent ev;
  ev.type = TerminalEvent::Type::Mouse;
  MouseEvent& m = ev.mouse;
  // Reports count from 1 and events from 0; a reported 0 stays 0 instead of wrapping around.
  m.column = static_cast<std::uint16_t>(params[1] > 0 ? params[1] - 1 : 0);
  m.row = static_cast<std::uint16_t>(params[2] > 0 ? params[2] - 1 : 0);
  // The order matters because the low bits are reused: 65 is the wheel turning down, and 35 is
  // movement with no button, not a press.
  if (b & 64) {
    m.action = (b & 1) ? MouseAction::WheelDown : MouseAction::WheelUp;
  } else if (b & 32) {
    m.action = MouseAction::Move;
  } else if (final == 'm') {
    m.action = MouseAction::Release;
  } else {
    // Only the two low bits name the button, so a left click with a modifier bit, such as 16, is
    // still a left press.
    m.action = (b & 3) == 0 ? MouseAction::LeftPress : MouseAction::OtherPress;
  }
  return ev;
}

}  // namespace

TerminalEvent key_event(KeyCode code, bool ctrl) {
  TerminalEvent ev;
  ev.key.code = code;
  ev.key.ctrl = ctrl;
  return ev;
}

TerminalEvent char_event(char32_t ch, bool ctrl) {
  TerminalEvent ev;
  ev.key.code = KeyCode::Char;
  ev.key.ch = ch;
  ev.key.ctrl = ctrl;
  return ev;
}

TerminalEvent mouse_event(MouseAction action, std::uint16_t column, std::uint16_t row) {
  TerminalEvent ev;
  ev.type = TerminalEvent::Type::Mouse;
  ev.mouse = {action, column, row};
  return ev;
}

DecodedEvent decode_event(std::string_view bytes, bool complete) {
  if (bytes.empty()) return {};
  const auto b = static_cast<unsigned char>(bytes[0]);
  if (b == 0x1B) {
    // A lone ESC may be the key or the start of a sequence; only the caller's complete flag
    // settles it.
    if (bytes.size() == 1)
      return complete ? DecodedEvent{key_event(KeyCode::Esc), 1} : DecodedEvent{};
    if (bytes[1] == '[' || bytes[1] == 'O') {
      const bool ss3 = bytes[1] == 'O';
      std::size_t i = 2;
      const bool mouse = !ss3 && i < bytes.size() && bytes[i] == '<';
      if (mouse) ++i;
      std::vector<unsigned> params;
      unsigned current = 0;
      bool have = false;
      for (; i < bytes.size(); ++i) {
        const char c = bytes[i];
        if (c >= '0' && c <= '9') {
          current = current * 10 + static_cast<unsigned>(c - '0');
          have = true;
          continue;
        }
        if (c == ';') {
          // An empty parameter counts as 0 to keep later ones in place: ESC [ ; 5 A gives 0 and 5,
          // which is Ctrl+Up.
          params.push_back(have ? current : 0);
          current = 0;
          have = false;
          continue;
        }
        if (c >= 0x40 && c <= 0x7E) {
          if (have) params.push_back(current);
          if (mouse) {
            if (c != 'M' && c != 'm') return {std::nullopt, i + 1};
            return {sgr_mouse(params, c), i + 1};
          }
          return {csi_key(c, params), i + 1};
        }
        if (c >= 0x20 && c <= 0x3F) continue;  // other parameter or intermediate bytes
        // The offending byte is left for the next call, since it may start a new event. At least
        // the two introducer bytes are consumed, so the caller moves on.
        return {std::nullopt, i};              // not a sequence: drop what was read
      }
      return complete ? DecodedEvent{std::nullopt, bytes.size()} : DecodedEvent{};
    }
    // Alt + key: the key with alt set.
    auto inner = decode_event(bytes.substr(1), complete);
    if (inner.consumed == 0) return complete ? DecodedEvent{key_event(KeyCode::Esc), 1} : inner;
    // Alt is set on keys alone; another kind of event passes through unchanged.
    if (inner.event && inner.event->type == TerminalEvent::Type::Key) inner.event->key.alt = true;
    return {inner.event, inner.consumed + 1};
  }
  if (b == 0x0D || b == 0x0A) return {key_event(KeyCode::Enter), 1};
  if (b == 0x09) return {key_event(KeyCode::Tab), 1};
  if (b == 0x7F || b == 0x08) return {key_event(KeyCode::Backspace), 1};
  if (b == 0x00) return {key_event(KeyCode::Null), 1};
  // Must come after the checks for Enter, Tab and Backspace, whose bytes lie in this range. Byte
  // 0x03 becomes c with ctrl.
  if (b >= 0x01 && b <= 0x1A) return {char_event(U'a' + (b - 1), true), 1};
  if (b >= 0x1C && b <= 0x1F) return {char_event(static_cast<char32_t>(b + 0x40), true), 1};
  // The lead byte tells how long the character is, so a character split between two reads waits
  // for its remaining bytes.
  const std::size_t need = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
  if (bytes.size() < need && !complete) return {};
  std::size_t pos = 0;
  const auto cp = base::utf8_next(bytes, pos);
  // DEL and the C1 control characters are consumed without an event, as is a malformed sequence.
  if (!cp || (*cp >= 0x7F && *cp <= 0x9F)) return {std::nullopt, pos};
  return {char_event(*cp), pos};
}

}  // namespace lorvex::cli::tui
