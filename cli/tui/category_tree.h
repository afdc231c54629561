// Rows of a remote wiki's category tree for the table renderer: one row per category in
// depth-first order with its id, its name drawn as an indented tree with box-drawing connectors,
// and whether the user may write to it. The walk visits a category at most once, so a children
// map whose parent links form a cycle still ends.
#pragma once

#include <cstddef>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <set>
#include <string>
#include <vector>

namespace lorvex::cli::tui {

using CategoryChildren = std::map<std::string, std::vector<nlohmann::json>>;

// The id text of a node: `categoryId`, else `id` (a string as is, a number in decimal), else "-".
std::string category_node_id(const nlohmann::json& node);

void category_tree_rows(const nlohmann::json& node, const std::string& indent, bool is_last,
                        std::size_t depth, const CategoryChildren& children,
                        std::vector<std::vector<std::string>>& rows, bool color,
                        std::size_t label_width);

}  // namespace lorvex::cli::tui
