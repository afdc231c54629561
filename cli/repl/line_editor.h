// The editing state of one REPL line read and what each key does to it: Emacs-style cursor
// moves and cuts by grapheme cluster, history recall with the typed line kept aside, reverse
// history search, and Tab completion with a cycle through the candidates.
//
// The editor holds no terminal: the reader decodes keys, hands them here and draws the line
// afterwards. The cursor is always on a cluster boundary; history entries are copied, so editing
// a recalled line never changes the store.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "cli/repl/completion.h"
#include "cli/repl/line_history.h"

namespace lorvex::cli::repl {

struct Key {
  enum class Type {
    Char,  // a typed character
    Ctrl,  // a character with Ctrl (a lower-case letter for Ctrl+A .. Ctrl+Z)
    Enter,
    Tab,
    Backspace,
    Delete,
    Left,
    Right,
    Home,
    End,
    Up,
    Down,
    PageUp,
    PageDown,
    Esc
  };
  Type type = Type::Char;
  char32_t ch = 0;
};

enum class EditResult {
  Continue,
  Line,         // Enter: the line is done
  Interrupted,  // Ctrl+C
  EndOfInput,   // Ctrl+D on an empty line
  ClearScreen   // Ctrl+L: the reader erases the screen and redraws in full
};

class LineEditor {
 public:
  LineEditor(LineHistory& history, const CompletionLists& lists)
      : history_(history), lists_(lists), history_pos_(history.len()) {}

  EditResult handle(const Key& key);

  const std::string& line() const { return line_; }
  std::size_t cursor() const { return cursor_; }
  bool searching() const { return search_mode_; }
  const std::string& kill_buffer() const { return kill_; }

 private:
  struct Cycle {
    std::vector<Candidate> candidates;
    std::size_t start = 0;
    std::size_t end = 0;
    std::size_t index = 0;
  };

  void insert(std::string_view text);
  void complete();
  void history_back();
  void history_forward();
  void search_with(char32_t c);
  void cut(std::size_t from, std::size_t to);

  LineHistory& history_;
  const CompletionLists& lists_;
  std::string line_;
  std::size_t cursor_ = 0;
  std::size_t history_pos_;
  std::optional<std::pair<std::string, std::size_t>> saved_;
  std::string kill_;
  bool search_mode_ = false;
  std::string search_text_;
  std::optional<Cycle> cycle_;
};

}  // namespace lorvex::cli::repl
