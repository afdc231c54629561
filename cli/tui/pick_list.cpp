// The pick list: see pick_list.h.
#include "cli/tui/pick_list.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>

#include "core/base/utf8.h"

namespace lorvex::cli::tui {

// Keeps a sorted name list and derives the visible part from the typed filter. `pick_list_build`
// makes the items, `pick_list_matches` computes the matches afresh on every call, and
// `pick_list_refresh` must follow a filter change so that `selected` stays within them. Filter and
// item are both lower-cased, so case does not matter.
std::string lower_case(std::string_view text) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

std::string_view trim_white(std::string_view text) {
  const auto white = [](char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
  };
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t next = begin;
    const auto cp = base::utf8_next(text, next);
    if (!cp || !white(*cp)) break;
    begin = next;
  }
  std::size_t end = text.size();
  // All-white text has already moved `begin` to the end, so this loop is skipped and the result is
  // empty.
  while (end > begin) {
    // Steps back a whole code point: a trailing U+3000 removes three bytes.
    const std::size_t start = base::utf8_floor_boundary(text, end - 1);
    std::size_t p = start;
    const auto cp = base::utf8_next(text, p);
    if (!cp || !white(*cp)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

PickList pick_list_build(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  // `unique` drops only adjacent duplicates, hence the sort first.
  names.erase(std::unique(names.begin(), names.end()), names.end());
  PickList list;
  list.items = std::move(names);
  return list;
}

// The views point into `list.items` and end with it.
std::vector<std::string_view> pick_list_matches(const PickList& list) {
  const std::string query = lower_case(trim_white(list.filter));
  std::vector<std::string_view> out;
  for (const auto& item : list.items) {
    if (query.empty() || lower_case(item).find(query) != std::string::npos) out.push_back(item);
  }
  return out;
}

void pick_list_refresh(PickList& list) {
  const std::size_t n = pick_list_matches(list).size();
  // Handled apart because `n - 1` would wrap around.
  if (n == 0) {
    list.selected = 0;
  } else if (list.selected >= n) {
    list.selected = n - 1;
  }
}

}  // namespace lorvex::cli::tui
