// The permission table of the application context: its 345 names (the 333 commands and the
// twelve shell operations) in byte order, one grant each for window "main", and the exact,
// case-sensitive check; the label patterns the grants are made of.
#include "gui/command_permissions.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>

#include "gui/app_context.h"
#include "gui/command_table.h"

namespace lorvex::gui {
namespace {

// Checks the built table entry by entry, then its `check` function together with the
// `command_permitted` wrapper, and last the label patterns on their own. The first two tests read
// the one shared table, which is constant, so their order does not matter. The case tables pair
// each accepted call with near misses that differ in a single respect.
TEST(PermissionTable, Holds345NamesOfWhich333AreCommandsInByteOrder) {
  const CommandPermissionTable& table = permission_table();
  ASSERT_EQ(table.size(), 345u);
  std::size_t commands = 0;
  for (const auto& [name, grants] : table.allowed) {
    // `find_command` returns null for a shell operation, so this counts the program commands and
    // leaves twelve of the 345 names for the shell.
    if (find_command(name) != nullptr) ++commands;
    ASSERT_EQ(grants.size(), 1u) << name;
    EXPECT_EQ(grants[0].context, ExecutionContext::local);
    ASSERT_EQ(grants[0].windows.size(), 1u);
    EXPECT_EQ(grants[0].windows[0].text(), "main");
    EXPECT_TRUE(grants[0].webviews.empty());
    EXPECT_FALSE(grants[0].scope.has_value());
  }
  EXPECT_EQ(commands, 333u);
  // The opposite direction to the count above: no command of the command table may lack a grant.
  for (const auto& c : command_table()) EXPECT_TRUE(table.allowed.contains(c.name)) << c.name;
  EXPECT_TRUE(table.denied.empty());
  EXPECT_TRUE(table.scopes.empty());
  EXPECT_TRUE(table.global_scopes.empty());
  // The map orders by bytes: the twelve shell names stand together after the platform_
  // commands ("pla" < "plu").
  std::vector<std::string> names;
  for (const auto& [name, grants] : table.allowed) names.push_back(name);
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  const auto first = std::find_if(names.begin(), names.end(),
                                  [](const std::string& n) { return n.starts_with("plugin:"); });
  ASSERT_NE(first, names.end());
  // Looking one place back needs a name before the group; the expected neighbour also pins where
  // the group begins.
  EXPECT_EQ(first[-1], "platform_setup_status");
  EXPECT_EQ(first[0], "plugin:event|listen");
  for (int i = 0; i < 12; ++i) EXPECT_TRUE(first[i].starts_with("plugin:")) << first[i];
  // Together with the loop, this shows that the group is exactly twelve names long and that
  // another name follows it.
  EXPECT_FALSE(first[12].starts_with("plugin:"));
  // The context carries the same table.
  EXPECT_EQ(generated_context(nullptr).permissions, &table);
}

TEST(PermissionTable, ChecksNameWindowAndOriginExactly) {
  const CommandPermissionTable& table = permission_table();
  struct Case {
    const char* name;
    const char* window;
    bool local;
    bool allowed;
  };
  // The refused rows each change one thing: the window, its letter case, a trailing space that is
  // not trimmed, the page's origin or the name. `plugin:window|close` has the form of a shell
  // operation but is not in the table.
  const Case cases[] = {
      {"vault_get_status", "main", true, true},
      {"vault_get_status", "second", true, false},
      {"vault_get_status", "Main", true, false},
      {"vault_get_status", "main ", true, false},
      {"vault_get_status", "main", false, false},  // a remote page
      {"Vault_get_status", "main", true, false},
      {"plugin:window|start_dragging", "main", true, true},
      {"plugin:event|listen", "main", true, true},
      {"plugin:window|close", "main", true, false},
      {"plugin:webview|print", "main", true, false},
      {"", "main", true, false},
  };
  for (const auto& c : cases) {
    // The label is passed for both window and webview, just as `command_permitted` does, so the
    // two calls must agree.
    EXPECT_EQ(table.check(c.name, c.window, c.window, c.local), c.allowed)
        << c.name << " from " << c.window;
    EXPECT_EQ(command_permitted(c.name, c.window, c.local), c.allowed) << c.name;
  }
}

TEST(PermissionTable, LabelPatternsFollowGlobRules) {
  struct Case {
    const char* pattern;
    const char* label;
    bool matches;
  };
  // `w?n` fails on `wn` because `?` takes the `n` and the pattern's own `n` then meets an empty
  // rest. `main-*` and `main-**` are tried on the same label to show that only the double star
  // crosses a slash.
  const Case cases[] = {
      {"main", "main", true},       {"main", "main2", false},     {"main", "mai", false},
      {"main-*", "main-2", true},   {"main-*", "main-a/b", false}, {"main-**", "main-a/b", true},
      {"w?n", "win", true},         {"w?n", "wn", false},         {"w[a-c]", "wb", true},
      {"w[a-c]", "wd", false},      {"w[!a-c]", "wd", true},      {"*", "", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LabelPattern(c.pattern).matches(c.label), c.matches) << c.pattern << " ~ " << c.label;
  }
}

}  // namespace
}  // namespace lorvex::gui
