// Key handling of the line editor: see line_editor.h.
#include "cli/repl/line_editor.h"

#include <algorithm>

#include "cli/repl/input_line.h"
#include "cli/repl/line_words.h"
#include "core/base/utf8.h"

namespace lorvex::cli::repl {
namespace {

// Applies one key at a time to the line, its cursor and the state around them. handle picks the
// action: plain edits change line_ directly, cuts go through cut and fill kill_, Up and Down walk
// the history, and Tab runs complete. Between calls the object remembers the position in the
// history, the set-aside line, the search text and the Tab cycle, and that cycle holds byte
// positions in line_, so it must not survive another edit. The helpers above the class methods
// find word borders by white space and the shared start of the candidates.
bool white_before(std::string_view text, std::size_t pos) {
  if (pos == 0) return false;
  const std::size_t start = base::utf8_floor_boundary(text, pos - 1);
  std::size_t p = start;
  const auto cp = base::utf8_next(text, p);
  return cp && is_white_space(*cp);
}

// The end of the run of non-white characters that begins at `pos`.
std::size_t word_end(std::string_view text, std::size_t pos) {
  std::size_t p = pos;
  while (p < text.size()) {
    std::size_t next = p;
    const auto cp = base::utf8_next(text, next);
    if (cp && is_white_space(*cp)) break;
    p = next;
  }
  return p;
}

std::string common_prefix(const std::vector<Candidate>& candidates) {
  // Needs at least one candidate; complete returns earlier when there are none. For "doc-10" and
  // "doc-12" the result is "doc-1".
  std::string prefix = candidates.front().replacement;
  for (const auto& c : candidates) {
    std::size_t n = 0;
    while (n < prefix.size() && n < c.replacement.size() && prefix[n] == c.replacement[n]) ++n;
    prefix.resize(n);
  }
  prefix.resize(base::utf8_floor_boundary(prefix, prefix.size()));
  return prefix;
}

}  // namespace

void LineEditor::insert(std::string_view text) {
  line_.insert(cursor_, text);
  cursor_ += text.size();
}

void LineEditor::cut(std::size_t from, std::size_t to) {
  // The text is copied before it is erased, and kill_ holds the latest cut only. The range must
  // satisfy from <= to.
  kill_ = line_.substr(from, to - from);
  line_.erase(from, to - from);
  cursor_ = from;
}

void LineEditor::complete() {
  // A further Tab in a row puts the next candidate in place of the last one, without asking the
  // command table again.
  if (cycle_) {
    Cycle& c = *cycle_;
    c.index = (c.index + 1) % c.candidates.size();
    const std::string& next = c.candidates[c.index].replacement;
    line_.replace(c.start, c.end - c.start, next);
    // Candidates differ in length, so the end is updated for the next replacement.
    c.end = c.start + next.size();
    cursor_ = c.end;
    return;
  }
  auto result = complete_command(lists_, line_, cursor_);
  if (result.candidates.empty()) return;
  // The part of the word behind the cursor is replaced too, so Tab in the middle of a word leaves
  // no old tail.
  const std::size_t end = word_end(line_, cursor_);
  // Keeps start at or before the cursor, since the subtractions below are unsigned.
  const std::size_t start = std::min(result.start, cursor_);
  // A single match starts no cycle, so the next Tab completes afresh.
  if (result.candidates.size() == 1) {
    const std::string& only = result.candidates.front().replacement;
    line_.replace(start, end - start, only);
    cursor_ = start + only.size();
    return;
  }
  const std::string prefix = common_prefix(result.candidates);
  Cycle c;
  c.start = start;
  // The first Tab writes only the shared start when that is longer than what was typed. With "do"
  // typed and candidates "doc-10" and "doc-12", the line gets "doc-1" and index becomes 1, the
  // last, so the next Tab wraps to 0 and shows "doc-10". With "doc-1" already typed nothing can be
  // added, and "doc-10" goes in at once.
  if (prefix.size() > cursor_ - start) {
    line_.replace(start, end - start, prefix);
    c.end = start + prefix.size();
    c.index = result.candidates.size() - 1;
  } else {
    const std::string& first = result.candidates.front().replacement;
    line_.replace(start, end - start, first);
    c.end = start + first.size();
    c.index = 0;
  }
  cursor_ = c.end;
  c.candidates = std::move(result.candidates);
  cycle_ = std::move(c);
}

void LineEditor::history_back() {
  // Leaving the typed line for the history sets it aside with its cursor. Edits to a recalled
  // entry are not kept when moving on.
  if (history_pos_ >= history_.len()) {
    history_pos_ = history_.len();
    saved_ = std::make_pair(line_, cursor_);
  }
  if (history_pos_ == 0) return;
  --history_pos_;
  line_ = history_.entry(history_pos_);
  cursor_ = line_.size();
}

void LineEditor::history_forward() {
  if (history_pos_ >= history_.len()) return;
  ++history_pos_;
  // One step past the newest entry is the line being typed, which comes back with its old cursor.
  if (history_pos_ == history_.len()) {
    if (saved_) {
      line_ = std::move(saved_->first);
      cursor_ = saved_->second;
    }
    saved_.reset();
    return;
  }
  line_ = history_.entry(history_pos_);
  cursor_ = line_.size();
}

void LineEditor::search_with(char32_t c) {
  // Each character lengthens the search text and the search starts again from the newest entry.
  // Without a match the line stays as it is.
  base::append_utf8(search_text_, c);
  // With no entries, len() - 1 would wrap around to a huge index.
  if (history_.len() == 0) return;
  if (auto found = history_.search_back(search_text_, history_.len() - 1)) {
    line_ = history_.entry(*found);
    cursor_ = line_.size();
  }
}

EditResult LineEditor::handle(const Key& key) {
  using T = Key::Type;
  // The cycle must go before any other key acts, because its offsets fit only the line that the
  // last Tab left.
  if (key.type != T::Tab) cycle_.reset();
  switch (key.type) {
    case T::Enter:
      return EditResult::Line;
    case T::Tab:
      complete();
      return EditResult::Continue;
    case T::Backspace:
      if (cursor_ > 0) {
        const std::size_t prev = prev_grapheme_boundary(line_, cursor_);
        line_.erase(prev, cursor_ - prev);
        cursor_ = prev;
      }
      return EditResult::Continue;
    case T::Delete:
      if (cursor_ < line_.size())
        line_.erase(cursor_, next_grapheme_boundary(line_, cursor_) - cursor_);
      return EditResult::Continue;
    case T::Left:
      cursor_ = prev_grapheme_boundary(line_, cursor_);
      return EditResult::Continue;
    case T::Right:
      cursor_ = next_grapheme_boundary(line_, cursor_);
      return EditResult::Continue;
    case T::Home:
      cursor_ = 0;
      return EditResult::Continue;
    case T::End:
      cursor_ = line_.size();
      return EditResult::Continue;
    case T::Up:
      history_back();
      return EditResult::Continue;
    case T::Down:
      history_forward();
      return EditResult::Continue;
    case T::PageUp:
    case T::PageDown:
      return EditResult::Continue;
    case T::Esc:
      search_mode_ = false;
      return EditResult::Continue;
    case T::Char:
      // While searching, typed characters go to the search text and the line shows the match.
      if (search_mode_) {
        search_with(key.ch);
      } else {
        insert(base::to_utf8(key.ch));
      }
      return EditResult::Continue;
    case T::Ctrl:
      break;
  }
  switch (key.ch) {
    case U'c':
      return EditResult::Interrupted;
    case U'd':
      if (line_.empty()) return EditResult::EndOfInput;
      if (search_mode_) {
        search_with(U'd');
      } else if (cursor_ < line_.size()) {
        line_.erase(cursor_, next_grapheme_boundary(line_, cursor_) - cursor_);
      }
      return EditResult::Continue;
    case U'b':
      cursor_ = prev_grapheme_boundary(line_, cursor_);
      return EditResult::Continue;
    case U'f':
      cursor_ = next_grapheme_boundary(line_, cursor_);
      return EditResult::Continue;
    case U'a':
      cursor_ = 0;
      return EditResult::Continue;
    case U'e':
      cursor_ = line_.size();
      return EditResult::Continue;
    case U'p':
      history_back();
      return EditResult::Continue;
    case U'n':
      history_forward();
      return EditResult::Continue;
    case U'k':
      cut(cursor_, line_.size());
      return EditResult::Continue;
    case U'u': {
      const std::size_t end = cursor_;
      cut(0, end);
      return EditResult::Continue;
    }
    case U'w': {
      // First passes the white space before the cursor, then the word before that. In "ask foo  "
      // with the cursor at 9, p goes to 7 and then to 4, and "foo  " is cut.
      std::size_t p = cursor_;
      while (p > 0 && white_before(line_, p)) p = prev_grapheme_boundary(line_, p);
      while (p > 0 && !white_before(line_, p)) p = prev_grapheme_boundary(line_, p);
      cut(p, cursor_);
      return EditResult::Continue;
    }
    case U'y':
      insert(std::string(kill_));
      return EditResult::Continue;
    case U'l':
      return EditResult::ClearScreen;
    case U'r':
      // The line stays as it is until the first search character finds an entry.
      search_mode_ = true;
      search_text_.clear();
      return EditResult::Continue;
    default:
      if (search_mode_) {
        search_with(key.ch);
      }
      return EditResult::Continue;
  }
}

}  // namespace lorvex::cli::repl
