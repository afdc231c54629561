// Turning the bytes a terminal sends into editor keys: UTF-8 characters, control bytes
// (Ctrl+letter), and the escape sequences of cursor and editing keys (CSI and SS3 forms, with or
// without modifier parameters). A terminal cannot tell Tab from Ctrl+I, Enter from Ctrl+M or
// Ctrl+J, or Backspace from Ctrl+H, so those bytes are the named keys.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "cli/repl/line_editor.h"

namespace lorvex::cli::repl {

struct DecodedKey {
  std::optional<Key> key;  // nothing for a sequence that names no key the editor knows
  std::size_t consumed = 0;
};

// Decodes the first key of `bytes`. `complete` tells whether more bytes could still belong to
// it: with `complete` false, a lone ESC or a cut-off sequence gives consumed 0 (wait for more);
// with it true, a lone ESC is the Esc key.
DecodedKey decode_key(std::string_view bytes, bool complete);

// A cursor position report ESC [ row ; column R at the start of `bytes`: (row, consumed).
std::optional<std::pair<unsigned, std::size_t>> decode_cursor_report(std::string_view bytes);

}  // namespace lorvex::cli::repl
