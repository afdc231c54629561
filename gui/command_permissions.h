// The command permission table of the application context: every name the page may call (the
// 333 program commands and the twelve shell operations, 345 names in byte order), each granted
// to the program's own pages in the window labelled "main" and to nothing else.
//
// The check runs before the dispatcher sees a call: a name the table does not hold, a call from
// another window, or a call from a page that is not one of the program's own is refused with
// "Command <name> not allowed by ACL". Names and labels are compared exactly (case-sensitive).
// The table is built once and never changes.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lorvex::gui {

// A window or webview label pattern: `*` matches within one segment (no '/'), `**` matches
// anything, `?` one character, `[a-z]` / `[!a-z]` a character range; every other character
// matches itself. A pattern without wildcards matches only the label equal to it.
class LabelPattern {
 public:
  explicit LabelPattern(std::string pattern) : pattern_(std::move(pattern)) {}
  bool matches(std::string_view label) const;
  const std::string& text() const { return pattern_; }

 private:
  std::string pattern_;
};

enum class ExecutionContext : unsigned char { local, remote };

// One grant.
struct CommandPermission {
  ExecutionContext context = ExecutionContext::local;
  std::string remote_url_pattern;  // only for remote grants (none in this program)
  std::vector<LabelPattern> windows;
  std::vector<LabelPattern> webviews;
  std::optional<std::string> scope;
};

struct CommandPermissionTable {
  std::map<std::string, std::vector<CommandPermission>, std::less<>> allowed;
  // Provided by the model and empty here.
  std::map<std::string, std::vector<CommandPermission>, std::less<>> denied;
  std::map<std::string, std::vector<std::string>, std::less<>> scopes;
  std::map<std::string, std::vector<std::string>, std::less<>> global_scopes;

  // Allowed when the name is held, and one of its grants has a matching execution context and a
  // window pattern matching `window_label` or a webview pattern matching `webview_label`.
  bool check(std::string_view name, std::string_view window_label, std::string_view webview_label,
             bool local_page) const;
  std::size_t size() const { return allowed.size(); }
};

// Builds the table: the names in ascending byte order, one fresh grant each for window "main".
CommandPermissionTable build_permission_table();

// The program's one table (built on first use).
const CommandPermissionTable& permission_table();

// The shell's access check: the name is a command or one of the shell operations, and the call
// comes from the program's own page in the window labelled exactly "main".
bool command_permitted(std::string_view name, std::string_view window_label, bool local_page);

}  // namespace lorvex::gui
