// The command table and the shell's permission rule.
#include "gui/command_table.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "gui/command_permissions.h"
#include "infra/i18n/message_keys.h"

namespace lorvex::gui {
namespace {

// The counts are written as literals here and not taken from kCommandCount, so a changed constant
// alone can't make the test pass.
TEST(CommandTable, HoldsEveryNameOnceAndFindsEachExactly) {
  const auto table = command_table();
  ASSERT_EQ(table.size(), 333u);
  std::set<std::string_view> names;
  int sync = 0;
  for (const auto& c : table) {
    names.insert(c.name);
    sync += c.sync ? 1 : 0;
    // Compares addresses: the lookup must return the table's own row, so two rows sharing a name
    // would fail here for one of them.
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
  // In turn: a trailing space, a wrong capital, one character short, one too many, a missing
  // underscore, then 7 and 33 characters, just outside the allowed 8 to 32, and no characters at
  // all.
  for (const char* name : {"vault_open ", "Vault_open", "vault_ope", "vault_opens", "vaultopen",
                           "abcdefg", "abcdefghijklmnopqrstuvwxyzabcdefg", ""}) {
    EXPECT_EQ(find_command(name), nullptr) << name;
  }
}

TEST(CommandTable, EachRowNamesItsFamilyAndItsHandler) {
  std::set<std::string_view> family_names;
  std::vector<CommandFamily> order;
  for (const auto& c : command_table()) {
    family_names.insert(command_family_name(c.family));
    // Records a family only when it differs from the row before, so a family split into two runs
    // would appear twice and make order longer than 19.
    if (order.empty() || order.back() != c.family) order.push_back(c.family);
    // A built row names the body written for it; the others say so.
    EXPECT_TRUE(c.handler == c.name || c.handler == "not_built") << c.name << " " << c.handler;
    EXPECT_EQ(c.built(), c.handler != "not_built") << c.name;
    // A fresh set for each row: keys must be unique within one command, while different commands
    // may share them.
    std::set<std::string_view> keys;
    for (const ArgSpec& a : c.args()) {
      EXPECT_TRUE(keys.insert(a.key).second) << c.name << " repeats " << a.key;
      EXPECT_FALSE(a.key.empty()) << c.name;
      // A command not built yet declares its keys without types (any JSON value).
      if (!c.built()) {
        EXPECT_EQ(a.type, ArgType::json) << c.name << " " << a.key;
      }
    }
  }
  // Every family has rows, they stand together, and the families have distinct names.
  EXPECT_EQ(order.size(), kCommandFamilyCount);
  // With the size already expected to be 19, finding 19 distinct values shows that no family came
  // twice.
  EXPECT_EQ(std::set<CommandFamily>(order.begin(), order.end()).size(), kCommandFamilyCount);
  EXPECT_EQ(family_names.size(), kCommandFamilyCount);
  EXPECT_EQ(find_command("reveal_path")->family, CommandFamily::Shell);
  EXPECT_EQ(find_command("docs_view")->family, CommandFamily::Documents);
  EXPECT_EQ(find_command("mobile_sync_status")->family, CommandFamily::MobileSync);
  EXPECT_EQ(find_command("speech_status")->handler, "speech_status");
  EXPECT_EQ(find_command("docs_view")->handler, "docs_view");
}

TEST(CommandTable, RowsCarryTheirArgumentTypesAndRules) {
  const auto* versions = find_command("docs_versions");
  ASSERT_NE(versions, nullptr);
  // Stops the test before args()[0] is read from an empty list.
  ASSERT_EQ(versions->args().size(), 1u);
  const ArgSpec& id = versions->args()[0];
  EXPECT_EQ(id.type, ArgType::text);
  EXPECT_TRUE(id.trimmed);
  // The rule is optional, so its presence is asserted before its code and message key are read.
  ASSERT_TRUE(id.blank.has_value());
  EXPECT_EQ(id.blank->code, "INVALID_INPUT");
  EXPECT_EQ(id.blank->message_key, i18n::keys::backend::error::invalid_input_0c45dc1afb);
  const auto* sources = find_command("docs_parse_sources");
  ASSERT_NE(sources, nullptr);
  EXPECT_EQ(sources->args()[0].type, ArgType::text_list);
  EXPECT_FALSE(sources->args()[0].trimmed);  // parsed as given
  ASSERT_TRUE(sources->args()[0].empty.has_value());
  EXPECT_EQ(sources->args()[0].empty->message_key,
            i18n::keys::backend::error::invalid_input_71a0326c26);
  EXPECT_EQ(sources->args()[2].type, ArgType::integer);
  EXPECT_TRUE(sources->args()[2].optional);
  // A key that is a C++ word keeps its name on the wire.
  const auto* image = find_command("model_set_provider_image_options");
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(image->args().back().key, "template");
}

// Each refusal changes one thing in an otherwise accepted call: the window name, its capital
// letter, the last flag, the command's case, or a window operation that is not in the shell's
// list.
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
