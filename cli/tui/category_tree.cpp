// Category tree rows: see category_tree.h.
#include "cli/tui/category_tree.h"

#include <nlohmann/json.hpp>

#include "cli/output/terminal.h"
#include "cli/output/text_fit.h"
#include "infra/i18n/catalog.h"

namespace lorvex::cli::tui {
namespace {

// Draws a node's row before its children's rows. The recursion shares one row list, one children
// map and one visited set; indent is the prefix built up by the ancestors, and the connector is
// added here.
void walk(const nlohmann::json& node, const std::string& indent, bool is_last, std::size_t depth,
          const CategoryChildren& children, std::vector<std::vector<std::string>>& rows, bool color,
          std::size_t label_width, std::set<std::string>& visited) {
  const std::string id = category_node_id(node);
  std::string name(i18n::message_text("cli.collaboration.unnamed_category"));
  bool writable = false;
  if (node.is_object()) {
    if (auto it = node.find("name"); it != node.end() && it->is_string())
      name = it->get<std::string>();
    if (auto it = node.find("write"); it != node.end() && it->is_boolean())
      writable = it->get<bool>();
  }
  std::string label;
  if (depth == 0) {
    label = "\U0001F4C1 " + name;
  } else {
    label = indent + (is_last ? "\u2514\u2500 " : "\u251c\u2500 ") + "\U0001F4C4 " + name;
  }
  std::string status(i18n::message_text(writable ? "cli.collaboration.read_write_status"
                                                 : "cli.collaboration.read_only_status"));
  // Colour needs both the caller's flag and the terminal's own setting.
  if (color && output::color_enabled()) status = output::paint(writable ? "32" : "33", status);
  rows.push_back({id, output::fit_cell(label, label_width), status});
  // A category already drawn is not descended into again: the walk ends even on a cycle.
  if (!visited.insert(id).second) return;
  auto it = children.find(id);
  if (it == children.end() || it->second.empty()) return;
  // Children of the root start with two spaces. Below that, a category with later siblings passes
  // down a vertical bar and the last one passes down blanks, so the line stops where its branch
  // ends.
  const std::string child_indent = depth == 0 ? "  " : indent + (is_last ? "   " : "\u2502  ");
  const auto& kids = it->second;
  for (std::size_t i = 0; i < kids.size(); ++i) {
    walk(kids[i], child_indent, i + 1 == kids.size(), depth + 1, children, rows, color, label_width,
         visited);
  }
}

}  // namespace

// walk uses this text both as the shown id and as the key into the children map, so the map must
// be keyed the same way: a numeric id 7 is looked up as "7".
std::string category_node_id(const nlohmann::json& node) {
  if (!node.is_object()) return "-";
  auto it = node.find("categoryId");
  // The fallback applies when categoryId is absent; one that is present but null gives "-".
  if (it == node.end()) it = node.find("id");
  if (it == node.end()) return "-";
  if (it->is_string()) return it->get<std::string>();
  if (it->is_number_integer()) return std::to_string(it->get<std::int64_t>());
  if (it->is_number_unsigned()) return std::to_string(it->get<std::uint64_t>());
  if (it->is_number()) return it->dump();
  return "-";
}

void category_tree_rows(const nlohmann::json& node, const std::string& indent, bool is_last,
                        std::size_t depth, const CategoryChildren& children,
                        std::vector<std::vector<std::string>>& rows, bool color,
                        std::size_t label_width) {
  // A fresh set for each call, so separate trees do not hide each other's branches.
  std::set<std::string> visited;
  walk(node, indent, is_last, depth, children, rows, color, label_width, visited);
}

}  // namespace lorvex::cli::tui
