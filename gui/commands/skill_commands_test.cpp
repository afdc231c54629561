// The skill commands through the real dispatcher, on a fresh app home with the shipped skills:
// the list and the template, custom skills created, updated and deleted as files, the checks a
// draft must pass (tables of drafts), the limit, and the configuration the delete rewrites.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "gui/commands/skill_records.h"
#include "gui/testing/headless_driver.h"
#include "infra/i18n/language.h"
#include "infra/i18n/message_keys.h"
#include "testing/temp_dir.h"

namespace lorvex::gui {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using testing::CallResult;
using testing::HeadlessDriver;

// A shipped skill that several tests rely on. The view covers a string literal, so its data() is
// null-terminated and can stand in the tables of const char* ids.
constexpr std::string_view kOfficial = "education.lesson_planner";

// The smallest draft the create command accepts: the four required fields and none of the optional
// ones. Tests change one field at a time, so a refusal can be traced to that field.
json draft(std::string name = "Reviewer", std::string instruction = "Review the contract.") {
  return json{{"name", std::move(name)},
              {"domain", "legal"},
              {"description", "Reviews contracts"},
              {"instruction", std::move(instruction)}};
}

// The temporary stream is closed at the end of the statement, so the text is on disk when the
// function returns.
void put_file(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

std::string file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A valid skill file whose values differ from those of draft(). The category and the fixed
// creation time let the update test tell what is kept from what is replaced.
std::string custom_file(std::string_view id, std::string_view extra = "") {
  return fmt::format(
      "id = \"{}\"\ndomain = \"finance\"\nname = \"Old\"\ndescription = \"Old one\"\n"
      "instruction = \"Old text\"\nrecommended_categories = [\"Reports\"]\n"
      "created_at = \"2025-03-01T08:30:00Z\"\n{}",
      id, extra);
}

// Each test gets a new fixture object and with it a new driver, so files and configuration written
// by one test are not seen by the next.
class SkillCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    // The language is shared by the whole process, so it is saved here and put back in TearDown.
    // English is set because some tests compare message texts.
    restore_ = i18n::current_language();
    i18n::set_current_language(i18n::Language::English);
  }
  void TearDown() override { i18n::set_current_language(restore_); }

  fs::path folder() const { return d.home() / "skills" / "custom"; }
  CallResult call(std::string_view name, json args = json::object()) {
    return d.call(name, std::move(args));
  }
  // The pointer leads into the given list, so the list must outlive it. An unknown id gives
  // nullptr.
  const json* entry(const json& list, std::string_view id) {
    for (const json& e : list["skills"])
      if (e["id"] == id) return &e;
    return nullptr;
  }

  HeadlessDriver d;
  i18n::Language restore_ = i18n::Language::English;
};

TEST_F(SkillCommands, ListCarriesEveryShippedSkillAndTheTemplateItsInstruction) {
  // One disabled id matches a shipped skill exactly and the other differs only in case, so the
  // list must show the first as disabled and the second as enabled.
  put_file(d.home() / "config.toml", fmt::format("[chat]\ndisabled_skills = [\"{}\", \"{}\"]\n",
                                                 kOfficial, "CREATIVE.story_editor"));
  // Not valid TOML: the file must turn up under invalidFiles without failing the list or adding to
  // the skills.
  put_file(folder() / "custom.broken1.toml", "id = = 1");
  auto list = call("skill_list");
  ASSERT_TRUE(list.ok) << list.value.dump();
  ASSERT_EQ(list.value["skills"].size(), 8u);
  const json* planner = entry(list.value, kOfficial);
  ASSERT_NE(planner, nullptr);
  EXPECT_EQ((*planner)["source"], "official");
  EXPECT_EQ((*planner)["domain"], "education");
  EXPECT_EQ((*planner)["enabled"], false);
  // The list leaves the instruction out; only the template carries it.
  EXPECT_FALSE(planner->contains("instruction"));
  EXPECT_TRUE((*planner)["starterPrompts"].is_array());
  // The disabled list is compared byte for byte.
  EXPECT_EQ((*entry(list.value, "creative.story_editor"))["enabled"], true);
  ASSERT_EQ(list.value["invalidFiles"].size(), 1u);
  EXPECT_NE(list.value["invalidFiles"][0]["file"].get<std::string>().find("custom.broken1.toml"),
            std::string::npos);
  EXPECT_FALSE(list.value["invalidFiles"][0]["reason"].get<std::string>().empty());

  auto tpl = call("skill_get_template", {{"id", kOfficial}});
  ASSERT_TRUE(tpl.ok) << tpl.value.dump();
  EXPECT_FALSE(tpl.value["instruction"].get<std::string>().empty());
  // The template is built without the disabled list, so it has no such field, although this very
  // skill is disabled.
  EXPECT_FALSE(tpl.value.contains("enabled"));
  EXPECT_EQ(tpl.value["name"], (*planner)["name"]);

  // Ids are matched exactly, so a change of case is as unknown as an id that does not exist, and
  // an empty id is simply not found.
  for (const char* id : {"no.such_skill", "EDUCATION.lesson_planner", ""}) {
    auto missing = call("skill_get_template", {{"id", id}});
    EXPECT_TRUE(missing.rejected_with("SKILL_NOT_FOUND")) << id << missing.value.dump();
    EXPECT_EQ(missing.value["retryable"], false);
  }
  EXPECT_NE(call("skill_get_template").shell_text(), "");
}

// Runs each draft through the create command and checks either the stored skill or the exact
// reason for the refusal. The accepted drafts stay on disk, and the end of the test looks one of
// them up in the list.
TEST_F(SkillCommands, DraftsAreNormalisedOrRefusedWithTheStoreReason) {
  struct Case {
    const char* label;
    json draft;
    const char* code;    // "" for success
    std::string reason;  // the SKILL_INVALID reason
  };
  // Covers the normalising in one draft: the name is trimmed, the blank disclaimer and the null
  // icon are dropped, and the blank prompts are removed. Four prompts are sent, yet the limit of
  // three is not hit because only two remain when it is checked.
  json padded = draft("  Padded  ");
  padded["disclaimer"] = "   ";
  padded["icon"] = nullptr;
  padded["starterPrompts"] = {"one", "  ", "", "two"};
  json four = draft();
  four["starterPrompts"] = {"a", "b", "c", "d"};
  // The pairs sit on both sides of the limit of 320 tokens. 1280 letters at four to a token make
  // exactly 320 and pass; one more letter rounds up to 321 and is refused.
  const std::vector<Case> cases = {
      {"trimmed and dropped", padded, "", ""},
      {"1280 letters", draft("Long", std::string(1280, 'a')), "", ""},
      {"1281 letters", draft("Long", std::string(1281, 'a')), "SKILL_INVALID",
       "instruction is about 321 tokens; the limit is 320"},
      {"321 ideographs",
       draft("CJK",
             [] {
               // Each ideograph counts as one token although it takes three bytes in UTF-8.
               // Counted like letters, the 963 bytes would come to about 241 tokens and pass.
               std::string s;
               for (int i = 0; i < 321; ++i) s += "字";
               return s;
             }()),
       "SKILL_INVALID", "instruction is about 321 tokens; the limit is 320"},
      {"blank instruction", draft("Blank", " \n\t "), "SKILL_INVALID",
       "`instruction` must not be empty"},
      {"blank name", draft("   "), "SKILL_INVALID", "`name` must not be empty"},
      {"four prompts", four, "SKILL_INVALID", "4 starter prompts exceed the limit of 3"},
  };
  // The form of a drawn id: the prefix and eight lower-case hexadecimal digits.
  const std::regex id_form("custom\\.[0-9a-f]{8}");
  for (const Case& c : cases) {
    auto r = call("skill_custom_create", {{"draft", c.draft}});
    if (*c.code == '\0') {
      ASSERT_TRUE(r.ok) << c.label << r.value.dump();
      const std::string id = r.value["id"];
      EXPECT_TRUE(std::regex_match(id, id_form)) << id;
      EXPECT_EQ(r.value["source"], "custom");
      EXPECT_EQ(r.value["enabled"], true);
      // A draft has no field for categories, so a new skill starts with an empty list.
      EXPECT_EQ(r.value["recommendedCategories"], json::array());
      EXPECT_TRUE(fs::is_regular_file(folder() / (id + ".toml"))) << c.label;
      continue;
    }
    ASSERT_TRUE(r.rejected_with(c.code)) << c.label << r.value.dump();
    EXPECT_EQ(r.value["params"]["reason"], c.reason) << c.label;
    EXPECT_EQ(r.value["message"], "Invalid skill content: " + c.reason) << c.label;
    EXPECT_EQ(r.value["retryable"], false);
  }
  // The padded draft as stored and listed.
  auto list = call("skill_list");
  ASSERT_TRUE(list.ok);
  const json* stored = nullptr;
  // The id was drawn at random, so the skill is found by its name, which is also proof that the
  // spaces around it were trimmed.
  for (const json& e : list.value["skills"])
    if (e["name"] == "Padded") stored = &e;
  ASSERT_NE(stored, nullptr) << "the catalogue sees a new skill at once";
  EXPECT_EQ((*stored)["starterPrompts"], json({"one", "two"}));
  EXPECT_FALSE(stored->contains("disclaimer"));
  EXPECT_FALSE(stored->contains("icon"));
  EXPECT_EQ((*stored)["instruction"], "Review the contract.");
  const std::string text = file_text(folder() / ((*stored)["id"].get<std::string>() + ".toml"));
  // The stored time has whole seconds only, without the milliseconds that the clock text carries.
  EXPECT_TRUE(
      std::regex_search(text, std::regex("created_at = \"\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:"
                                         "\\d\\dZ\"")))
      << text;
}

// These drafts fail while being read, which is earlier than the SKILL_INVALID checks. The answer
// is therefore a text naming the argument and the command, not an error record with a reason.
TEST_F(SkillCommands, BadDraftsAreRefusedBeforeAnyWork) {
  json legal = draft();
  // Domains are compared with their case, so "Legal" is as wrong as the unknown "law" below.
  legal["domain"] = "Legal";
  json law = draft();
  law["domain"] = "law";
  json no_name = draft();
  no_name.erase("name");
  json icon_number = draft();
  icon_number["icon"] = 3;
  json prompt_number = draft();
  prompt_number["starterPrompts"] = {"ok", 2};
  for (const json& bad : {legal, law, no_name, icon_number, prompt_number, json("text")}) {
    auto r = call("skill_custom_create", {{"draft", bad}});
    ASSERT_FALSE(r.ok);
    EXPECT_NE(r.shell_text().find("`draft` for command `skill_custom_create`"), std::string::npos)
        << r.value.dump();
  }
  // None of the refused drafts got as far as creating the folder.
  EXPECT_FALSE(fs::exists(folder()));
  // Two identical drafts make two skills.
  auto a = call("skill_custom_create", {{"draft", draft()}});
  auto b = call("skill_custom_create", {{"draft", draft()}});
  ASSERT_TRUE(a.ok && b.ok);
  // The id is drawn and not derived from the content, so equal drafts do not overwrite each other.
  EXPECT_NE(a.value["id"], b.value["id"]);
}

TEST_F(SkillCommands, TheFiftiethSkillIsTheLast) {
  // The count goes by file name and never looks inside, so files that are no skills use up places
  // too.
  for (int i = 0; i < 49; ++i) put_file(folder() / fmt::format("x{:02}.toml", i), "not a skill");
  // Names that must not count: the extension in upper case, an extension with nothing before it,
  // and names that end in something else. If even one counted, the create below would already be
  // refused.
  for (const char* other : {"y.TOML", ".toml", "z.txt", "w.toml.bak"})
    put_file(folder() / other, "");
  auto last = call("skill_custom_create", {{"draft", draft()}});
  ASSERT_TRUE(last.ok) << last.value.dump();
  auto over = call("skill_custom_create", {{"draft", draft()}});
  ASSERT_TRUE(over.rejected_with("SKILL_LIMIT_REACHED")) << over.value.dump();
  // Error parameters are texts, so the limit arrives as a string.
  EXPECT_EQ(over.value["params"]["max"], "50");
  EXPECT_EQ(over.value["message"], "The custom skill limit (50) has been reached");
  // An update neither counts nor checks the limit.
  auto updated = call("skill_custom_update", {{"id", last.value["id"]}, {"draft", draft("New")}});
  EXPECT_TRUE(updated.ok) << updated.value.dump();
}

TEST_F(SkillCommands, UpdateKeepsTheCreationTimeAndRefusesWhatIsNotACustomFile) {
  put_file(folder() / "custom.abcd1234.toml", custom_file("custom.abcd1234"));
  json moved = draft("Renamed");
  moved["domain"] = "medical";
  moved["icon"] = "scale";
  auto r = call("skill_custom_update", {{"id", "custom.abcd1234"}, {"draft", moved}});
  ASSERT_TRUE(r.ok) << r.value.dump();
  EXPECT_EQ(r.value["name"], "Renamed");
  EXPECT_EQ(r.value["domain"], "medical");
  EXPECT_EQ(r.value["icon"], "scale");
  // The old file listed "Reports"; the draft brings no categories, so the update empties the list.
  EXPECT_EQ(r.value["recommendedCategories"], json::array());
  const std::string text = file_text(folder() / "custom.abcd1234.toml");
  // The creation time comes from the old file and not from the moment of the update.
  EXPECT_NE(text.find("created_at = \"2025-03-01T08:30:00Z\""), std::string::npos) << text;
  EXPECT_NE(text.find("recommended_categories = []"), std::string::npos) << text;
  auto tpl = call("skill_get_template", {{"id", "custom.abcd1234"}});
  ASSERT_TRUE(tpl.ok);
  EXPECT_EQ(tpl.value["source"], "custom");
  EXPECT_EQ(tpl.value["name"], "Renamed");

  put_file(folder() / "custom.ABCD1234.toml", custom_file("custom.ABCD1234"));
  put_file(folder() / "custom.badtoml1.toml", "id = = 2");
  // A folder with a fitting name is not a skill file and is treated as not found.
  fs::create_directories(folder() / "custom.folder01.toml");
  // The target of the link is a valid skill with the matching id, so the refusal below can only be
  // due to the link itself.
  put_file(d.home() / "outside.toml", custom_file("custom.linked01"));
  fs::create_symlink(d.home() / "outside.toml", folder() / "custom.linked01.toml");
  struct Case {
    const char* id;
    const char* code;
  };
  // The first four ids fail on their form before the folder is searched. The next three have a
  // good form but no regular file behind them, and the last has a file that cannot be parsed.
  const Case cases[] = {
      {kOfficial.data(), "SKILL_INVALID"},
      {"custom.", "SKILL_INVALID"},
      {"", "SKILL_INVALID"},
      {"custom./../outside", "SKILL_INVALID"},
      {"custom.none0000", "SKILL_NOT_FOUND"},
      {"custom.folder01", "SKILL_NOT_FOUND"},
      {"custom.linked01", "SKILL_NOT_FOUND"},
      {"custom.ABCD1234", "SKILL_INVALID"},  // the file exists, but the id fails the form
      {"custom.badtoml1", "SKILL_CONFIG_ERROR"},
  };
  for (const Case& c : cases) {
    auto u = call("skill_custom_update", {{"id", c.id}, {"draft", draft()}});
    EXPECT_TRUE(u.rejected_with(c.code)) << c.id << " " << u.value.dump();
  }
  EXPECT_EQ(call("skill_custom_update", {{"id", ""}, {"draft", draft()}}).value["params"]["reason"],
            "id `` is not a valid skill id");
  // The refused update did not write through the link.
  EXPECT_EQ(file_text(d.home() / "outside.toml"), custom_file("custom.linked01"));
}

TEST_F(SkillCommands, DeleteRemovesTheFileAndItsDisabledEntries) {
  put_file(folder() / "custom.abcd1234.toml", custom_file("custom.abcd1234"));
  put_file(folder() / "custom.ABCD1234.toml", custom_file("custom.ABCD1234"));
  // The id appears twice around another one, so the test shows that every copy goes and the
  // neighbour stays.
  const std::string config =
      "[chat]\ndisabled_skills = [\"custom.abcd1234\", \"keep.me\", \"custom.abcd1234\"]\n";
  put_file(d.home() / "config.toml", config);

  auto gone = call("skill_custom_delete", {{"id", "custom.abcd1234"}});
  ASSERT_TRUE(gone.ok) << gone.value.dump();
  EXPECT_TRUE(gone.value.is_null());
  EXPECT_FALSE(fs::exists(folder() / "custom.abcd1234.toml"));
  const std::string saved = file_text(d.home() / "config.toml");
  EXPECT_EQ(saved.find("custom.abcd1234"), std::string::npos) << saved;
  EXPECT_NE(saved.find("keep.me"), std::string::npos) << saved;
  // The second delete stops at the missing file, before the configuration is loaded.
  EXPECT_EQ(call("skill_custom_delete", {{"id", "custom.abcd1234"}}).error_code(),
            "SKILL_NOT_FOUND");

  // A hand-made id with upper-case letters can be deleted; a delete that finds nothing to drop
  // leaves config.toml as it was.
  const auto before = fs::last_write_time(d.home() / "config.toml");
  // Both the text and the modification time are compared, because rewriting the same text would
  // change only the time.
  const std::string before_text = file_text(d.home() / "config.toml");
  // Update refuses this id because it also checks the whole definition. Delete checks only the
  // looser form of a file id, so it accepts the upper-case letters.
  ASSERT_TRUE(call("skill_custom_delete", {{"id", "custom.ABCD1234"}}).ok);
  EXPECT_EQ(file_text(d.home() / "config.toml"), before_text);
  EXPECT_EQ(fs::last_write_time(d.home() / "config.toml"), before);
  for (const char* id : {kOfficial.data(), "custom", "custom./../x"}) {
    EXPECT_TRUE(call("skill_custom_delete", {{"id", id}}).rejected_with("SKILL_INVALID")) << id;
  }
  EXPECT_TRUE(call("skill_get_template", {{"id", std::string(kOfficial)}}).ok)
      << "official skills stay";
}

// Create, list and update use the configuration only to tell whether a skill is enabled, so they
// fall back to an empty disabled list. Delete has to rewrite the file, so for it a failed load is
// an error.
TEST_F(SkillCommands, AnUnreadableConfigurationDisablesNothingButStopsTheDelete) {
  put_file(d.home() / "config.toml", "not = = toml");
  auto created = call("skill_custom_create", {{"draft", draft()}});
  ASSERT_TRUE(created.ok) << created.value.dump();
  EXPECT_EQ(created.value["enabled"], true);
  auto list = call("skill_list");
  ASSERT_TRUE(list.ok);
  for (const json& e : list.value["skills"]) EXPECT_EQ(e["enabled"], true) << e["id"];
  const std::string id = created.value["id"];
  EXPECT_TRUE(call("skill_custom_update", {{"id", id}, {"draft", draft("B")}}).ok);
  auto deleted = call("skill_custom_delete", {{"id", id}});
  // The error concerns the configuration only; the next check shows that the skill file was
  // removed all the same.
  EXPECT_TRUE(deleted.rejected_with("CONFIG_LOAD_FAILED")) << deleted.value.dump();
  EXPECT_FALSE(fs::exists(folder() / (id + ".toml"))) << "the file went before the load";
}

TEST_F(SkillCommands, FolderFailuresAreConfigurationErrorsUnlessAccessIsDenied) {
  // A regular file takes the name of the folder, so creating the folder fails, even for root.
  put_file(d.home() / "skills" / "custom", "a file where the folder belongs");
  auto r = call("skill_custom_create", {{"draft", draft()}});
  ASSERT_TRUE(r.rejected_with("SKILL_CONFIG_ERROR")) << r.value.dump();
  EXPECT_TRUE(r.value["params"]["reason"].get<std::string>().starts_with("技能文件读写失败: "))
      << r.value.dump();
  EXPECT_EQ(r.value["retryable"], false);

  // Permission refusals cannot be staged for a test run as root; the mapping is checked alone.
  skills::SkillStoreError denied{.kind = skills::SkillStoreErrorKind::Io, .message = "x"};
  denied.access_denied = true;
  const CommandError io = map_skill_store_error(denied);
  EXPECT_EQ(io.code, "IO_ERROR");
  // Unlike the configuration error above, a refused access may be retried, and the store's message
  // is not passed on as a parameter.
  EXPECT_TRUE(io.retryable);
  EXPECT_TRUE(io.params.empty());
}

TEST_F(SkillCommands, CatalogueFollowsTheInterfaceLanguage) {
  auto en = call("skill_get_template", {{"id", std::string(kOfficial)}});
  ASSERT_TRUE(en.ok);
  // The language changes in the middle of the test without the cache being emptied by hand, so the
  // next call must pick the catalogue of the new language by itself. TearDown puts the earlier
  // language back.
  i18n::set_current_language(i18n::Language::Chinese);
  auto zh = call("skill_get_template", {{"id", std::string(kOfficial)}});
  ASSERT_TRUE(zh.ok) << zh.value.dump();
  EXPECT_NE(zh.value["name"], en.value["name"]);
  // Error messages follow the language as well, not just the skill texts.
  auto missing = call("skill_get_template", {{"id", "no.such"}});
  EXPECT_EQ(missing.value["message"], "找不到该技能，可能已被删除") << missing.value.dump();
}

}  // namespace
}  // namespace lorvex::gui
