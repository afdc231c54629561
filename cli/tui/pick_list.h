// The model behind picking one name out of a list by typing part of it: the sorted unique names,
// the typed filter, and the highlighted position within the matches. Drawing and keys belong to
// the text UI that shows it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace lorvex::cli::tui {

struct PickList {
  std::vector<std::string> items;  // ascending by bytes, each once
  std::string filter;
  std::size_t selected = 0;
  std::size_t scroll = 0;  // view state of the text UI
};

PickList pick_list_build(std::vector<std::string> names);
// The items whose lower-cased text contains the trimmed, lower-cased filter (all of them for an
// empty filter), in item order.
std::vector<std::string_view> pick_list_matches(const PickList& list);
// Clamps `selected` to the matches after the filter changed.
void pick_list_refresh(PickList& list);

// Unicode default lower-casing of the whole text (full mappings), and White_Space trimming.
std::string lower_case(std::string_view text);
std::string_view trim_white(std::string_view text);

}  // namespace lorvex::cli::tui
