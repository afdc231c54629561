// The command table and the shell's permission rule.
#include "gui/command_table.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace lorvex::gui {
namespace {

TEST(CommandTable, HoldsEveryNameOnceAndFindsEachExactly) {
  const auto table = command_table();
  ASSERT_EQ(table.size(), 333u);
  std::set<std::string_view> names;
  int sync = 0;
  for (const auto& c : table) {
    names.insert(c.name);
    sync += c.sync ? 1 : 0;
    EXPECT_EQ(find_command(c.name), &c) << c.name;
  }
  EXPECT_EQ(names.size(), 333u);
  EXPECT_EQ(sync, 27);
  const auto* open = find_command("vault_open");
  ASSERT_NE(open, nullptr);
  EXPECT_FALSE(open->sync);
  ASSERT_EQ(open->args().size(), 1u);
  EXPECT_EQ(open->args()[0].key, "path");
  EXPECT_FALSE(open->args()[0].optional);
  const auto* import = find_command("docs_import");
  ASSERT_NE(import, nullptr);
  EXPECT_EQ(import->args().size(), 7u);
  EXPECT_TRUE(import->args()[3].optional);  // jobs
  EXPECT_TRUE(find_command("pick_path")->sync);
}

TEST(CommandTable, NearMissesAreUnknown) {
  for (const char* name : {"vault_open ", "Vault_open", "vault_ope", "vault_opens", "vaultopen",
                           "abcdefg", "abcdefghijklmnopqrstuvwxyzabcdefg", ""}) {
    EXPECT_EQ(find_command(name), nullptr) << name;
  }
}

TEST(CommandPermissions, OnlyTheMainWindowsOwnPageMayCall) {
  EXPECT_TRUE(command_permitted("vault_get_status", "main", true));
  EXPECT_TRUE(command_permitted("plugin:window|minimize", "main", true));
  EXPECT_FALSE(command_permitted("vault_get_status", "second", true));
  EXPECT_FALSE(command_permitted("vault_get_status", "Main", true));
  EXPECT_FALSE(command_permitted("vault_get_status", "main", false));
  EXPECT_FALSE(command_permitted("VAULT_GET_STATUS", "main", true));
  EXPECT_FALSE(command_permitted("plugin:window|close", "main", true));
  EXPECT_EQ(shell_operations().size(), 12u);
}

}  // namespace
}  // namespace lorvex::gui
