// The input events of the full-screen text UIs, decoded from the bytes a terminal in raw mode
// sends: keys (UTF-8 characters, control bytes, the CSI and SS3 sequences of cursor, editing and
// function keys with their modifier parameters) and mouse reports in the SGR form
// (ESC [ < button ; column ; row M|m) that `enter_full_screen` asks for.
//
// A terminal cannot tell Tab from Ctrl+I, Enter from Ctrl+M or Backspace from Ctrl+H, so those
// bytes are the named keys; every other Ctrl+letter arrives as that letter with `ctrl` set, so
// a screen that ignores modifiers sees the letter. Terminals report presses only: `kind` is
// always Press for decoded input; tests and other sources may send Release events, which every
// screen ignores.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace lorvex::cli::tui {

enum class KeyCode {
  Char,
  Backspace,
  Enter,
  Left,
  Right,
  Up,
  Down,
  Home,
  End,
  PageUp,
  PageDown,
  Tab,
  BackTab,
  Delete,
  Insert,
  F,
  Null,
  Esc
};

enum class KeyKind { Press, Repeat, Release };

struct KeyEvent {
  KeyCode code = KeyCode::Char;
  char32_t ch = 0;        // the character of Char
  unsigned f_number = 0;  // n of F(n)
  bool ctrl = false;
  bool alt = false;
  bool shift = false;
  KeyKind kind = KeyKind::Press;

  bool is_char(char32_t c) const { return code == KeyCode::Char && ch == c; }
};

enum class MouseAction { LeftPress, OtherPress, Release, WheelUp, WheelDown, Move };

struct MouseEvent {
  MouseAction action = MouseAction::LeftPress;
  std::uint16_t column = 0;  // 0-based
  std::uint16_t row = 0;     // 0-based
};

struct TerminalEvent {
  enum class Type { Key, Mouse, Resize, Paste, Focus };
  Type type = Type::Key;
  KeyEvent key;
  MouseEvent mouse;
};

struct DecodedEvent {
  std::optional<TerminalEvent> event;  // nothing for a sequence that names nothing we handle
  std::size_t consumed = 0;            // 0: wait for more bytes
};

// Decodes the first event of `bytes`. With `complete` false a lone ESC or a cut-off sequence
// gives consumed 0 (more bytes may follow); with it true a lone ESC is the Esc key.
DecodedEvent decode_event(std::string_view bytes, bool complete);

// Convenience constructors (used by the screens' tests and by the loops).
TerminalEvent key_event(KeyCode code, bool ctrl = false);
TerminalEvent char_event(char32_t ch, bool ctrl = false);
TerminalEvent mouse_event(MouseAction action, std::uint16_t column, std::uint16_t row);

}  // namespace lorvex::cli::tui
