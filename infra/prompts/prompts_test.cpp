/*
 * Checks the built-in prompt texts, the two prompt files in resources, the TOML reading rules, the
 * prompt cache with its folder search, the attached-document block and the choice of a thinking
 * effort. Texts are compared down to single line feeds because the notes carry their own leading
 * breaks, so a lost one would glue two sentences together. The cache tests write small files whose
 * texts are all one tag, then read a field back to learn which file answered. The working folder
 * and interface language belong to the whole process, so the test that changes them uses a fixture
 * that resets both.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "core/base/utf8.h"
#include "core/rag/budget.h"
#include "core/rag/prompt.h"
#include "infra/i18n/language.h"
#include "infra/prompts/app_prompts.h"
#include "infra/prompts/attached_documents.h"
#include "infra/prompts/prompt_file.h"
#include "infra/prompts/thinking_effort.h"
#include "testing/temp_dir.h"

namespace lorvex::prompts {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Looks straight in the resources folder under the source folder, not through the cache's folder
// search, so a wrong search order cannot hide or cause a failure here.
std::string shipped(std::string_view name) {
  return testing::read_file(testing::source_dir() / "resources" / name);
}

// The fields of a set in file order, for whole-set comparisons with readable failures.
std::vector<std::string> fields(const AppPrompts& p) {
  // A new text in AppPrompts must be added here too. A field left out takes no part in the
  // comparison with the built-in set, nor in the check that no English text is empty.
  return {p.chat.general_system_prompt,
          p.chat.grounding_system_prompt_strict,
          p.chat.tool_system_note,
          p.chat.tool_question_reminder,
          p.chat.skill_instruction_header,
          p.chat.history_compaction_request,
          p.chat.history_milestone_header,
          p.chat.history_compaction_elided,
          p.knowledge.usage_note,
          p.knowledge.table_compute_note,
          p.knowledge.web_search_note,
          p.pipeline.cleaner_prompt,
          p.pipeline.ocr_prompt,
          p.classifier.classify_allow_new,
          p.classifier.classify_fixed_only,
          p.diagnostics.validation_prompt,
          p.diagnostics.bench_text};
}

TEST(BuiltinPrompts, TextsAsPublished) {
  const AppPrompts p = builtin_prompts();
  // Byte lengths published for the non-chat texts catch any slip in the transcription.
  EXPECT_EQ(p.knowledge.usage_note.size(), 460u);
  EXPECT_EQ(p.knowledge.table_compute_note.size(), 279u);
  // size() counts UTF-8 bytes: one leading line feed plus 18 Chinese characters and marks of 3
  // bytes each gives 1 + 54 = 55.
  EXPECT_EQ(p.knowledge.web_search_note.size(), 55u);
  EXPECT_EQ(p.pipeline.cleaner_prompt.size(), 98u);
  EXPECT_EQ(p.pipeline.ocr_prompt.size(), 120u);
  EXPECT_EQ(p.classifier.classify_allow_new.size(), 48u);
  EXPECT_EQ(p.classifier.classify_fixed_only.size(), 90u);
  EXPECT_EQ(p.diagnostics.validation_prompt, "你好，请用一句话介绍你自己。");
  EXPECT_EQ(p.diagnostics.bench_text.size(), 111u);
  EXPECT_EQ(p.knowledge.web_search_note, "\n【联网检索】本轮用户开启了联网搜索。");

  EXPECT_EQ(p.chat.tool_system_note, "\n【工具调用准则】本轮可调用工具。");
  // Two line feeds open the reminder, so that it stands as a paragraph of its own after the text
  // it is added to.
  EXPECT_TRUE(p.chat.tool_question_reminder.starts_with("\n\n（提醒："));
  EXPECT_EQ(p.chat.skill_instruction_header, "【当前技能与专业思维规范】");
  EXPECT_EQ(p.chat.history_milestone_header, "【已达成里程碑事实】");
  EXPECT_EQ(p.chat.history_compaction_elided, "【较早轮次的对话已省略，保留最近内容。】");
  // Seven lines each, no final line feed; the two bases differ in their first line only.
  const auto general = p.chat.general_system_prompt;
  const auto strict = p.chat.grounding_system_prompt_strict;
  EXPECT_EQ(std::count(general.begin(), general.end(), '\n'), 6);
  EXPECT_FALSE(general.ends_with("\n"));
  // Both sides are cut at their first line feed, so a change to the shared rules has to be made in
  // both base prompts or this comparison fails.
  EXPECT_EQ(general.substr(general.find('\n')), strict.substr(strict.find('\n')));
  EXPECT_TRUE(strict.starts_with(
      "你是 Lorvex 知识库文档问答助手。请基于\u201c参考内容\u201d提供的事实回答用户问题，"));
  // The choices marker has to be intact and close its item directly before item 3. The match
  // covers every quote and bracket, so a slip in the JSON inside the marker shows up here.
  EXPECT_NE(general.find("：`<!--lorvex:choices:[{\"id\":\"1\",\"label\":\"选项标题\",\"desc\":"
                         "\"说明（可选）\"}]-->`；\n3. "),
            std::string::npos);
}

// The weights the configuration check rests on: characters, UTF-8 bytes and estimated tokens
// of the texts a system prompt is assembled from.
TEST(BuiltinPrompts, LengthsAndTokenWeights) {
  const AppPrompts p = builtin_prompts();
  struct Case {
    std::string name;
    std::string text;
    std::size_t chars;
    std::size_t bytes;  // 0: not published
    // 0: no token estimate is checked for this text.
    std::uint64_t tokens;
  };
  // Characters and bytes differ because Chinese text takes 3 bytes a character. The tool note has
  // 17 characters: a line feed of 1 byte and 16 characters of 3, so 1 + 48 = 49 bytes.
  const std::vector<Case> cases = {
      {"general", p.chat.general_system_prompt, 287, 659, 194},
      {"strict", p.chat.grounding_system_prompt_strict, 289, 665, 196},
      {"tool note", p.chat.tool_system_note, 17, 49, 14},
      {"web note", p.knowledge.web_search_note, 19, 55, 16},
      {"skill header", p.chat.skill_instruction_header, 13, 39, 12},
      {"tool reminder", p.chat.tool_question_reminder, 66, 0, 54},
      {"compaction request", p.chat.history_compaction_request, 52, 0, 0},
      {"usage note", p.knowledge.usage_note, 176, 0, 0},
  };
  for (const Case& c : cases) {
    // The character count is checked for each row, while the byte and token checks are left out
    // where the table holds 0.
    EXPECT_EQ(base::utf8_char_count(c.text), c.chars) << c.name;
    if (c.bytes != 0) EXPECT_EQ(c.text.size(), c.bytes) << c.name;
    if (c.tokens != 0) EXPECT_EQ(rag::estimate_tokens(c.text), c.tokens) << c.name;
  }
  // The joined prompt weighs as much as its parts in the table: 196 for the strict base, 16 for
  // the web note and 14 for the tool note make 226.
  EXPECT_EQ(rag::estimate_tokens(p.chat.grounding_system_prompt_strict +
                                 p.knowledge.web_search_note + p.chat.tool_system_note),
            226u);
  // Every call is a copy of its own.
  AppPrompts changed = builtin_prompts();
  changed.chat.general_system_prompt.clear();
  // Clearing the text in one copy must not reach the next caller, so a fresh call is compared with
  // the copy taken at the start of the test.
  EXPECT_EQ(builtin_prompts().chat.general_system_prompt, p.chat.general_system_prompt);
}

TEST(ShippedPromptFiles, ChineseFileIsTheBuiltinSetAndEnglishKeepsTheShape) {
  auto zh = parse_prompts_text(shipped("prompts.toml"));
  ASSERT_TRUE(zh) << prompt_parse_error_text(zh.error());
  // Whoever edits a text in prompts.toml has to make the same edit in the built-in set, and the
  // other way round, or this comparison fails.
  EXPECT_EQ(fields(*zh), fields(builtin_prompts()));

  auto en = parse_prompts_text(shipped("prompts.en-US.toml"));
  ASSERT_TRUE(en) << prompt_parse_error_text(en.error());
  // No lengths or wording are pinned for the English texts. They only have to be there, and to
  // keep the breaks and the marker checked below.
  for (const std::string& text : fields(*en)) EXPECT_FALSE(text.empty());
  // The joins are made by the texts themselves, so the English file keeps the same line breaks
  // where the consumers need them, and the same choices marker.
  EXPECT_TRUE(en->chat.tool_system_note.starts_with("\n"));
  EXPECT_TRUE(en->chat.tool_question_reminder.starts_with("\n\n"));
  EXPECT_TRUE(en->knowledge.web_search_note.starts_with("\n"));
  // The search text stops after the first id, which leaves the wording of the label and
  // description free to differ between languages.
  EXPECT_NE(en->chat.general_system_prompt.find("`<!--lorvex:choices:[{\"id\":\"1\""),
            std::string::npos);
}

TEST(ShippedPromptFiles, SystemPromptAndQuestionAreFilledByteForByte) {
  for (const char* name : {"prompts.toml", "prompts.en-US.toml"}) {
    auto p = parse_prompts_text(shipped(name));
    ASSERT_TRUE(p) << name;
    // All options are on here, so the result shows the full order: skill header, skill text, a
    // blank line, the strict base, the web note and last the tool note.
    const std::string system = rag::build_system_prompt(p->chat, p->knowledge, "Be a lawyer.",
                                                        /*strict=*/true, /*has_web_results=*/true,
                                                        /*tools_offered=*/true);
    // Only the breaks around the skill text are added by the builder. The two notes follow the
    // base directly, because each starts with its own line feed.
    EXPECT_EQ(system, p->chat.skill_instruction_header + "\nBe a lawyer.\n\n" +
                          p->chat.grounding_system_prompt_strict + p->knowledge.web_search_note +
                          p->chat.tool_system_note)
        << name;
    // With no skill and all switches off the result is the general prompt alone, with no empty
    // header and no stray separator before or after it.
    const std::string plain =
        rag::build_system_prompt(p->chat, p->knowledge, std::nullopt, false, false, false);
    EXPECT_EQ(plain, p->chat.general_system_prompt) << name;
  }
}

TEST(PromptFileReading, RulesOfTheFileFormat) {
  const std::string whole = shipped("prompts.toml");
  // Cuts from the section header up to the line feed before the next header and puts the
  // replacement there; for the last section the cut runs to the end. The section must exist, and
  // none of its text lines may begin with an opening bracket, since that would end the cut too
  // early.
  auto replace_section = [&](std::string_view section, std::string_view replacement) {
    const std::string header = "[" + std::string(section) + "]";
    std::size_t at = whole.find(header);
    std::size_t end = whole.find("\n[", at + 1);
    return whole.substr(0, at) + std::string(replacement) +
           (end == std::string::npos ? "" : whole.substr(end));
  };
  // A section written as a single top-level value must stand before the first table header.
  auto as_value = [&](std::string_view section, std::string_view line) {
    // The table is removed first, because a name that is defined both as a value and as a table is
    // an error in TOML and would hide the message under test.
    return std::string(line) + replace_section(section, "");
  };
  // Removes one line, from the line feed before the key to the one that ends it. It suits only a
  // key that exists and has its whole value on that line; the rest of a longer value would stay
  // behind and break the syntax.
  auto drop_key = [&](std::string_view key) {
    std::size_t at = whole.find("\n" + std::string(key) + " = ");
    std::size_t end = whole.find('\n', at + 1);
    return whole.substr(0, at) + whole.substr(end);
  };
  struct Case {
    std::string name;
    std::string text;
    std::string error;  // empty: loads
  };
  // The rows show three rules. A missing key or section is named in the error, unknown keys and
  // tables are ignored, and a section may also be an array whose texts are taken by position, with
  // exactly as many elements as the section has fields.
  const std::vector<Case> cases = {
      {"missing chat key", drop_key("history_compaction_elided"),
       "missing field `history_compaction_elided`"},
      {"missing pipeline key", replace_section("pipeline", "[pipeline]\ncleaner_prompt = \"c\"\n"),
       "missing field `ocr_prompt`"},
      {"missing section", replace_section("diagnostics", ""), "missing field `diagnostics`"},
      {"extra keys",
       "extra = 1\n[unused]\nx = 2\n" + replace_section("classifier",
                                                        "[classifier]\n"
                                                        "classify_allow_new = "
                                                        "\"a\"\ncolor = \"red\"\n"
                                                        "classify_fixed_only = "
                                                        "\"b\"\n"),
       ""},
      {"diagnostics as an array", as_value("diagnostics", "diagnostics = [\"v\", \"b\"]\n"), ""},
      {"short diagnostics array", as_value("diagnostics", "diagnostics = [\"v\"]\n"),
       "invalid length 1, expected struct DiagnosticPrompts with 2 elements"},
      {"seven chat texts",
       as_value("chat", "chat = [\"1\", \"2\", \"3\", \"4\", \"5\", \"6\", \"7\"]\n"),
       "invalid length 7, expected struct ChatPrompts with 8 elements"},
      {"chat as a single value", as_value("chat", "chat = \"x\"\n"),
       "invalid type: string \"x\", expected struct ChatPrompts"},
      {"number instead of text",
       replace_section("knowledge",
                       "[knowledge]\nusage_note = 5\ntable_compute_note = \"t\"\n"
                       "web_search_note = \"w\"\n"),
       "invalid type: integer `5`, expected a string"},
  };
  for (const Case& c : cases) {
    auto p = parse_prompts_text(c.text);
    // An empty error text marks a row that must load. For the others the whole message is
    // compared, so a change of wording in the reader has to be made in the table too.
    if (c.error.empty()) {
      EXPECT_TRUE(p) << c.name << ": " << (p ? "" : p.error().message);
    } else {
      ASSERT_FALSE(p) << c.name;
      EXPECT_EQ(p.error().message, c.error) << c.name;
    }
  }
  auto array_form =
      parse_prompts_text(as_value("diagnostics", "diagnostics = [\"first\", \"second\"]\n"));
  ASSERT_TRUE(array_form);
  // Array elements fill the fields in their declared order, so swapping two fields of the section
  // would silently swap the texts of files written this way.
  EXPECT_EQ(array_form->diagnostics.validation_prompt, "first");
  EXPECT_EQ(array_form->diagnostics.bench_text, "second");
  // A key written twice is refused by the TOML reader itself.
  auto twice = parse_prompts_text(whole + "\n[extra]\na = 1\na = 2\n");
  ASSERT_FALSE(twice);
  // A line above 0 shows that the error carries a position in the file.
  EXPECT_GT(twice.error().line, 0u);
  auto twice_in_chat = parse_prompts_text(replace_section(
      "chat", "[chat]\ngeneral_system_prompt = \"a\"\ngeneral_system_prompt = \"b\"\n"));
  EXPECT_FALSE(twice_in_chat);
}

// A prompt file whose every text is `tag`, so tests can tell which file was loaded.
std::string tagged_file(std::string_view tag) {
  // The tag goes between single quotes, which TOML reads literally without escapes. It must
  // therefore hold no single quote and no line feed; other bytes reach the file as they are, which
  // the encoding test relies on.
  std::string t(tag);
  return "[chat]\ngeneral_system_prompt='" + t + "'\ngrounding_system_prompt_strict='" + t +
         "'\ntool_system_note='" + t + "'\ntool_question_reminder='" + t +
         "'\nskill_instruction_header='" + t + "'\nhistory_compaction_request='" + t +
         "'\nhistory_milestone_header='" + t + "'\nhistory_compaction_elided='" + t +
         "'\n[knowledge]\nusage_note='" + t + "'\ntable_compute_note='" + t +
         "'\nweb_search_note='" + t + "'\n[pipeline]\ncleaner_prompt='" + t + "'\nocr_prompt='" +
         t + "'\n[classifier]\nclassify_allow_new='" + t + "'\nclassify_fixed_only='" + t +
         "'\n[diagnostics]\nvalidation_prompt='" + t + "'\nbench_text='" + t + "'\n";
}

// The test framework builds a new fixture object for each test, so each one starts with an empty
// cache and a folder of its own, and no entry can leak from one test into the next.
class PromptCacheTest : public ::testing::Test {
 protected:
  // Three candidate folders: a, b and c (b and c only as paths until written into).
  std::vector<fs::path> folders() const { return {dir_ / "a", dir_ / "b", dir_ / "c"}; }
  std::expected<SharedPrompts, PromptLoadError> load(std::string_view language) {
    ++candidate_calls_;
    // The candidate folders are handed over as a function, not as a finished list.
    return cache_.load(language, [this] { return folders(); });
  }
  // Moves the file's time on explicitly, because two writes in quick succession can end up with
  // the same time stamp and would then look like no change.
  void touch(const fs::path& p, int seconds_later) {
    fs::last_write_time(p, fs::last_write_time(p) + std::chrono::seconds(seconds_later));
  }

  TempDir dir_;
  PromptCache cache_;
  int candidate_calls_ = 0;
};

// Two names in three folders make six paths. The language file is tried in all folders before the
// general file is tried in the first, so the name counts for more than the folder.
TEST_F(PromptCacheTest, NotFoundListsEveryProbedPathInOrder) {
  auto r = load("en-US");
  ASSERT_FALSE(r);
  ASSERT_EQ(r.error().kind, PromptLoadErrorKind::NotFound);
  const std::vector<fs::path> expected = {
      dir_ / "a/prompts.en-US.toml", dir_ / "b/prompts.en-US.toml", dir_ / "c/prompts.en-US.toml",
      dir_ / "a/prompts.toml",       dir_ / "b/prompts.toml",       dir_ / "c/prompts.toml"};
  EXPECT_EQ(r.error().probed, expected);
  const std::string a = (dir_ / "a").string();
  EXPECT_EQ(prompt_load_error_text(r.error()).substr(0, 100),
            ("未找到 prompts 提示词文件，请将其放置于运行程序同目录下（探测候选路径：[\"" + a +
             "/prompts.en-US.toml\", \"")
                .substr(0, 100));
  EXPECT_TRUE(prompt_load_error_text(r.error()).ends_with("/c/prompts.toml\"]）"));

  // An error filled in by hand, to test the quoting of paths that the temporary folder would not
  // produce: a backslash is printed as two, and a quote inside a path gets a backslash before it.
  PromptLoadError windows;
  windows.kind = PromptLoadErrorKind::NotFound;
  windows.probed = {"C:\\Apps\\X\\prompts.toml", "say\"hi\""};
  EXPECT_EQ(prompt_load_error_text(windows),
            "未找到 prompts 提示词文件，请将其放置于运行程序同目录下（探测候选路径：["
            "\"C:\\\\Apps\\\\X\\\\prompts.toml\", \"say\\\"hi\\\"\"]）");
}

// The English file in the last folder beats the general one in the first. For Chinese the only
// match by name is a folder, so the search goes on and ends at the general file in a.
TEST_F(PromptCacheTest, LanguageFileWinsAndFoldersAreSkipped) {
  dir_.write("a/prompts.toml", tagged_file("generic-a"));
  dir_.write("c/prompts.en-US.toml", tagged_file("english-c"));
  fs::create_directories(dir_ / "b/prompts.zh-CN.toml");  // a folder of that name is skipped
  auto en = load("en-US");
  ASSERT_TRUE(en);
  EXPECT_EQ((*en)->chat.general_system_prompt, "english-c");
  auto zh = load("zh-CN");
  ASSERT_TRUE(zh);
  EXPECT_EQ((*zh)->chat.general_system_prompt, "generic-a");
}

TEST_F(PromptCacheTest, ByteOrderMarkAndInvalidUtf8) {
  // The three bytes EF BB BF are the UTF-8 byte order mark some editors write. They stand before
  // the first table header and must not reach the TOML reader as text.
  dir_.write("a/prompts.toml", "\xEF\xBB\xBF" + tagged_file("bom"));
  auto ok = load("zh-CN");
  ASSERT_TRUE(ok) << prompt_load_error_text(ok.error());
  EXPECT_EQ((*ok)->pipeline.ocr_prompt, "bom");

  // The first byte, B2, can only continue a character in UTF-8, never start one. Such a file
  // counts as unreadable, so the error kind is Io and not Parse.
  dir_.write("b/prompts.en-US.toml", tagged_file("\xB2\xE2\xCA\xD4"));  // GBK bytes
  auto bad = load("en-US");
  // A usable general file still lies in folder a, yet the load fails: once a language file is
  // found, its errors are reported and not covered up by falling back.
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, PromptLoadErrorKind::Io);
  EXPECT_TRUE(prompt_load_error_text(bad.error()).starts_with("读取提示词文件失败: "));

  // The same path now holds valid UTF-8 with a key that lacks its value. The new error kind shows
  // that the earlier failure was not remembered and the file was read again.
  dir_.write("b/prompts.en-US.toml", "[chat]\nx = \n");
  auto syntax = load("en-US");
  ASSERT_FALSE(syntax);
  EXPECT_EQ(syntax.error().kind, PromptLoadErrorKind::Parse);
  EXPECT_TRUE(prompt_load_error_text(syntax.error()).starts_with("解析提示词文件失败: "));
}

TEST_F(PromptCacheTest, CachedUntilTheFileChanges) {
  const fs::path first = dir_.write("a/prompts.toml", tagged_file("one"));
  auto r1 = load("zh-CN");
  auto r2 = load("zh-CN");
  ASSERT_TRUE(r1 && r2);
  EXPECT_EQ(r1->get(), r2->get());  // the same shared record, nothing read again

  // A better-placed language file is not noticed while the cached file is unchanged.
  dir_.write("b/prompts.zh-CN.toml", tagged_file("language"));
  EXPECT_EQ(load("zh-CN").value().get(), r1->get());

  // The two tags have the same length, so the file size does not give the change away; the later
  // time set on the next line does.
  dir_.write("a/prompts.toml", tagged_file("two"));
  touch(first, 5);
  // A change to the cached file starts the whole search again instead of reloading that one path,
  // so the language file in b now wins over the changed file in a.
  auto r3 = load("zh-CN");
  ASSERT_TRUE(r3);
  EXPECT_EQ((*r3)->chat.general_system_prompt, "language");  // searched again
  EXPECT_EQ((*r1)->chat.general_system_prompt, "one");       // old holders keep their texts

  // The cached file disappears: the next load finds the other file, and with none at all the
  // load fails without touching the entry.
  fs::remove(dir_ / "b/prompts.zh-CN.toml");
  auto r4 = load("zh-CN");
  ASSERT_TRUE(r4);
  EXPECT_EQ((*r4)->chat.general_system_prompt, "two");
  // Time and content are kept before the removal so that the very same file can be put back
  // further down.
  const auto written = fs::last_write_time(first);
  const std::string saved = testing::read_file(first);
  fs::remove(first);
  auto gone = load("zh-CN");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().kind, PromptLoadErrorKind::NotFound);
  // The file returns with its old time: the old entry answers again.
  dir_.write("a/prompts.toml", saved);
  // Writing gave the file a new time, so the old one has to be set again. Without this the cache
  // would load a new record and the pointers below would differ.
  fs::last_write_time(first, written);
  EXPECT_EQ(load("zh-CN").value().get(), r4->get());
}

// The executable's folder comes first, then three entries for the working folder and for each
// folder above it: the folder, its bin and its client-lorvex. From /w/x that makes 1 + 3 * 3 = 10
// entries. At least 4 are certain, since even the root gives three.
TEST(ResourceFolders, ExecutableThenWorkingFolderAndAncestors) {
  const auto list = locate_resource_dir();
  ASSERT_GE(list.size(), 4u);
  EXPECT_EQ(list[0], fs::read_symlink("/proc/self/exe").parent_path());
  const fs::path cwd = fs::current_path();
  EXPECT_EQ(list[1], cwd);
  EXPECT_EQ(list[2], cwd / "bin");
  EXPECT_EQ(list[3], cwd / "client-lorvex");
  // The last group of three belongs to the root, so the walk upwards really reaches it.
  EXPECT_EQ(list[list.size() - 3], fs::path("/"));
  EXPECT_EQ(list.back(), fs::path("/client-lorvex"));
  EXPECT_EQ((list.size() - 1) % 3, 0u);
}

// Runs in a working folder of its own so that the search of the real cache sees test files.
class InterfaceLanguageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    old_cwd_ = fs::current_path();
    fs::current_path(dir_.path());
  }
  // Runs before the members are destroyed, so the process has left the temporary folder by the
  // time dir_ goes away. The language is set to English, not to a saved earlier value.
  void TearDown() override {
    fs::current_path(old_cwd_);
    i18n::set_current_language(i18n::Language::English);
  }
  TempDir dir_;
  fs::path old_cwd_;
};

TEST_F(InterfaceLanguageTest, SwitchingTheLanguageSelectsTheOtherSet) {
  // There is no file named for Chinese, so that language ends at the general file, while English
  // finds its own file in the bin folder below the working folder.
  dir_.write("prompts.toml", tagged_file("chinese"));
  dir_.write("bin/prompts.en-US.toml", tagged_file("english"));
  i18n::set_current_language(i18n::Language::Chinese);
  auto zh = prompts_for_ui_language();
  ASSERT_TRUE(zh) << prompt_load_error_text(zh.error());
  EXPECT_EQ((*zh)->chat.history_milestone_header, "chinese");
  i18n::set_current_language(i18n::Language::English);
  auto en = prompts_for_ui_language();
  ASSERT_TRUE(en);
  EXPECT_EQ((*en)->chat.history_milestone_header, "english");
  // The set taken before the switch still holds its Chinese texts, so a caller may go on using it
  // while others already get the new language.
  EXPECT_EQ((*zh)->chat.history_milestone_header, "chinese");
}

// With no documents the question comes back unchanged, without an empty block. Otherwise the
// documents are joined by a blank line; an empty one still keeps its place, which gives the three
// line feeds in the last case, and markup characters are not escaped.
TEST(AttachedDocuments, BlockLayout) {
  EXPECT_EQ(append_attached_documents("abc", {}), "abc");
  EXPECT_EQ(append_attached_documents("abc", {"X", "Y"}),
            "abc\n\n<attached_documents>\nX\n\nY\n</attached_documents>");
  EXPECT_EQ(append_attached_documents("", {"only"}),
            "\n\n<attached_documents>\nonly\n</attached_documents>");
  EXPECT_EQ(append_attached_documents("q", {"", "<b>&"}),
            "q\n\n<attached_documents>\n\n\n<b>&\n</attached_documents>");
}

// A requested level that the model offers is kept. Otherwise the result is another level from its
// list, and Off if the list is empty.
TEST(ThinkingEffortLevels, EffectiveLevelFollowsTheModelsList) {
  using E = ThinkingEffort;
  const std::vector<E> openai = {E::Off, E::Low, E::Medium, E::High};
  const std::vector<E> deepseek = {E::Off, E::Low, E::High, E::Max};
  const std::vector<E> qwen = {E::Off, E::On};
  const std::vector<E> gemini = {E::Low, E::Medium, E::High};
  struct Case {
    const std::vector<E>* levels;
    E requested;
    E expected;
  };
  const std::vector<E> none;
  // On becomes Medium where there is one and High for the list without it. Medium also moves up to
  // High there, Max drops to the strongest level offered, and Off becomes Low if thinking cannot
  // be switched off. In a plain on/off list Low and Max both mean On.
  const Case cases[] = {
      {&openai, E::Max, E::High},      {&openai, E::On, E::Medium}, {&openai, E::Low, E::Low},
      {&qwen, E::Low, E::On},          {&qwen, E::Max, E::On},      {&deepseek, E::On, E::High},
      {&deepseek, E::Medium, E::High}, {&gemini, E::Off, E::Low},   {&gemini, E::Max, E::High},
      {&none, E::High, E::Off},        {&none, E::Off, E::Off},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(effective_thinking_effort(*c.levels, c.requested), c.expected)
        << int(c.requested) << " of " << c.levels->size();
  }
  // Without High or Max the strongest level left is taken, here Medium.
  const std::vector<E> no_high = {E::Low, E::Medium};
  EXPECT_EQ(effective_thinking_effort(no_high, E::Max), E::Medium);
}

TEST(ThinkingEffortLevels, AppliedThroughTheModelsProfile) {
  std::vector<std::string> asked;
  // Stands in for the real profile lookup and writes down each question, so the test sees what was
  // asked as well as what was sent.
  ThinkingProfileLookup lookup = [&](std::optional<std::string_view> protocol,
                                     std::string_view endpoint,
                                     std::string_view model) -> std::optional<ThinkingProfile> {
    EXPECT_FALSE(protocol);
    asked.push_back(std::string(endpoint) + "|" + std::string(model));
    if (model != "reasoner") return std::nullopt;
    return ThinkingProfile{
        {ThinkingEffort::Off, ThinkingEffort::Low, ThinkingEffort::Medium, ThinkingEffort::High},
        [](ThinkingEffort level, nlohmann::json& body) {
          // The level is stored as its number, which shows the value the adapter received: the
          // request was On, but Medium arrives, so the level is fitted to the list first.
          body["effort"] = static_cast<int>(level);
        }};
  };
  nlohmann::json body = {{"model", "reasoner"}};
  apply_thinking_effort("https://x", "reasoner", ThinkingEffort::On, body, lookup);
  EXPECT_EQ(body["effort"], static_cast<int>(ThinkingEffort::Medium));
  nlohmann::json plain = {{"model", "plain"}};
  apply_thinking_effort("https://x", "plain", ThinkingEffort::High, plain, lookup);
  // A model without a profile gets no thinking member at all, and the body stays exactly as it
  // was.
  EXPECT_EQ(plain, (nlohmann::json{{"model", "plain"}}));
  // One lookup for each call, in order, with endpoint and model passed on unchanged.
  EXPECT_EQ(asked, (std::vector<std::string>{"https://x|reasoner", "https://x|plain"}));
}

}  // namespace
}  // namespace lorvex::prompts
