// The command permission table: see command_permissions.h.
#include "gui/command_permissions.h"

#include <algorithm>

#include "gui/command_table.h"

namespace lorvex::gui {
namespace {

// Glob matching over bytes; `p` and `s` are the rests of pattern and label.
bool glob_match(std::string_view p, std::string_view s) {
  // On each turn, everything before `p` and `s` has already matched. A turn consumes one pattern
  // element and one character, except that a star hands the rest to recursive calls.
  while (!p.empty()) {
    // Has to be tested before the single star, or `**` would be read as two stars that both stop
    // at a slash.
    if (p.starts_with("**")) {
      p.remove_prefix(2);
      // Running up to and including the size lets the star take nothing or the whole rest.
      for (std::size_t i = 0; i <= s.size(); ++i) {
        if (glob_match(p, s.substr(i))) return true;
      }
      return false;
    }
    const char c = p.front();
    if (c == '*') {
      p.remove_prefix(1);
      for (std::size_t i = 0; i <= s.size(); ++i) {
        if (glob_match(p, s.substr(i))) return true;
        // Checked after the attempt, so the rest of the pattern may itself begin at the slash. For
        // `main-*` and `main-a/b`, the rests `a/b` and `/b` are tried, then the slash ends the
        // search.
        if (i < s.size() && s[i] == '/') return false;
      }
      return false;
    }
    // The remaining elements each need a character; stars were handled above, so `*` still matches
    // an empty label.
    if (s.empty()) return false;
    if (c == '?') {
      if (s.front() == '/') return false;
    } else if (c == '[') {
      const auto close = p.find(']', 1);
      if (close == std::string_view::npos) {
        // Without a closing bracket, `[` is an ordinary character.
        if (s.front() != '[') return false;
      } else {
        std::string_view set = p.substr(1, close - 1);
        const bool negate = set.starts_with('!');
        if (negate) set.remove_prefix(1);
        bool hit = false;
        for (std::size_t i = 0; i < set.size(); ++i) {
          // A range needs both ends: in `a-c` it covers three characters, while a trailing dash is
          // a plain member.
          if (i + 2 < set.size() && set[i + 1] == '-') {
            hit = hit || (s.front() >= set[i] && s.front() <= set[i + 2]);
            i += 2;
          } else {
            hit = hit || s.front() == set[i];
          }
        }
        // For `d` against `[!a-c]`, `hit` is false and `negate` true, so matching goes on.
        if (hit == negate) return false;
        // Leaves `p` at the closing bracket, which the shared step below removes.
        p.remove_prefix(close);
      }
    } else if (c != s.front()) {
      return false;
    }
    p.remove_prefix(1);
    s.remove_prefix(1);
  }
  // Leftover label text means no match: `main` against `main2` leaves `2`.
  return s.empty();
}

}  // namespace

bool LabelPattern::matches(std::string_view label) const { return glob_match(pattern_, label); }

bool CommandPermissionTable::check(std::string_view name, std::string_view window_label,
                                   std::string_view webview_label, bool local_page) const {
  const auto it = allowed.find(name);
  if (it == allowed.end()) return false;
  return std::any_of(it->second.begin(), it->second.end(), [&](const CommandPermission& grant) {
    // Remote grants would need the calling address matched; the program has none.
    if (grant.context != ExecutionContext::local || !local_page) return false;
    // An empty pattern list yields false, so a grant without webview patterns is decided by its
    // windows alone.
    const auto hits = [](const std::vector<LabelPattern>& patterns, std::string_view label) {
      return std::any_of(patterns.begin(), patterns.end(),
                         [&](const LabelPattern& p) { return p.matches(label); });
    };
    return hits(grant.windows, window_label) || hits(grant.webviews, webview_label);
  });
}

CommandPermissionTable build_permission_table() {
  std::vector<std::string_view> names;
  names.reserve(kCommandCount + shell_operations().size());
  for (const auto& c : command_table()) names.push_back(c.name);
  for (const auto op : shell_operations()) names.push_back(op);
  // Ascending order makes the end of the map the right insertion hint each time.
  std::sort(names.begin(), names.end());
  CommandPermissionTable table;
  for (const auto name : names) {
    CommandPermission grant;
    grant.windows.emplace_back("main");
    table.allowed.emplace_hint(table.allowed.end(), std::string(name),
                               std::vector<CommandPermission>{std::move(grant)});
  }
  return table;
}

const CommandPermissionTable& permission_table() {
  // Initialised once even when several threads make the first call.
  static const CommandPermissionTable table = build_permission_table();
  return table;
}

bool command_permitted(std::string_view name, std::string_view window_label, bool local_page) {
  // The webview carries the window's label; the table grants by window.
  return permission_table().check(name, window_label, window_label, local_page);
}

}  // namespace lorvex::gui
