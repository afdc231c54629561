// The page's command client and event names (ui/js/generated/commands.js) against the command
// table and the event list they are made from, and the C++ sources against the event list.
#include "gui/assets/tool/page_contract.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <set>
#include <string>

#include "gui/command_table.h"
#include "gui/events.h"
#include "testing/temp_dir.h"

namespace lorvex::gui {
namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::size_t count(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

TEST(PageContract, TheFileInTheSourceTreeIsAFreshRendering) {
  const fs::path file = lorvex::testing::source_dir() / kPageContractPath;
  ASSERT_TRUE(fs::exists(file)) << file;
  EXPECT_TRUE(read_file(file) == page_contract_js())
      << file << " is stale: cmake --build --preset dev --target page_contract";
}

TEST(PageContract, ListsEveryCommandOnceUnderItsMethodName) {
  const std::string js = page_contract_js();
  std::set<std::string> methods;
  for (const CommandSpec& c : command_table()) {
    const std::string name(c.name);
    EXPECT_EQ(count(js, "invoke('" + name + "',"), 1u) << name;
    const std::string method = command_method_name(name);
    EXPECT_TRUE(methods.insert(method).second) << method;
    EXPECT_EQ(count(js, "    " + method + ": ("), 1u) << method;
    // Every key of the row is sent under its own name.
    for (const ArgSpec& a : c.args()) {
      const std::string key(a.key);
      EXPECT_NE(js.find(key + ": args?." + key + (a.optional ? " ?? null" : "")), std::string::npos)
          << name << " " << key;
    }
  }
  // Nothing else is invoked.
  EXPECT_EQ(count(js, "invoke('"), command_table().size());
  EXPECT_EQ(command_method_name("docs_view"), "docsView");
  EXPECT_EQ(command_method_name("i18n_get"), "i18nGet");
  EXPECT_EQ(command_method_name("mobile_sync_submit_sync_request"), "mobileSyncSubmitSyncRequest");
}

TEST(PageContract, ListsEveryEventOnceUnderItsPageKey) {
  const std::string js = page_contract_js();
  std::set<std::string_view> names;
  for (const AppEventName& e : kAppEvents) {
    EXPECT_TRUE(names.insert(e.name).second) << e.name;
    EXPECT_EQ(event_name(e.event), e.name);
    EXPECT_EQ(count(js, "  " + event_page_key(e.id) + ": '" + std::string(e.name) + "',\n"), 1u)
        << e.name;
    EXPECT_EQ(count(js, "'" + std::string(e.name) + "'"), 1u) << e.name;
  }
  EXPECT_EQ(event_page_key("ChatDone"), "chatDone");
  EXPECT_EQ(event_name(AppEvent::UpdateProgress), "update-progress");
  EXPECT_EQ(event_name(AppEvent::ChatDeckTemplatePrompt), "lorvex://chat-deck-template-prompt");
}

// Emitting takes an AppEvent, so only listed events can be sent; a name spelled out in a source
// would be a way round that (straight to a sink). Tests compare the names they receive, and
// comments mention them: both are left out.
TEST(PageContract, EveryEventNameTheProgramSpellsOutIsTheList) {
  const fs::path root = lorvex::testing::source_dir();
  const std::regex literal(R"re("(lorvex://[a-z][a-z0-9-]*|update-progress)")re");
  const std::regex comment(R"((^|\s)//.*$)");
  std::map<std::string, std::string> stray;
  std::size_t scanned = 0;
  for (const char* top : {"gui", "infra", "cli", "core"}) {
    for (const auto& entry : fs::recursive_directory_iterator(root / top)) {
      const fs::path& p = entry.path();
      const std::string name = p.filename().string();
      if (!entry.is_regular_file() || (p.extension() != ".cpp" && p.extension() != ".h")) continue;
      if (name.ends_with("_test.cpp") || name.find("test_support") != std::string::npos ||
          p.string().find("/gui/testing/") != std::string::npos) {
        continue;
      }
      ++scanned;
      std::ifstream in(p);
      for (std::string line; std::getline(in, line);) {
        line = std::regex_replace(line, comment, "");
        for (std::sregex_iterator it(line.begin(), line.end(), literal), end; it != end; ++it) {
          const std::string found = (*it)[1];
          if (found == "lorvex://localhost") continue;  // the page's origin, not an event
          stray.emplace(fs::relative(p, root).string(), found);
        }
      }
    }
  }
  EXPECT_GT(scanned, 500u);
  // events.h spells none out either: its names come from gui/event_list.def.
  for (const auto& [file, found] : stray) ADD_FAILURE() << file << " spells out " << found;
}

}  // namespace
}  // namespace lorvex::gui
