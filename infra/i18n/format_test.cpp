/*
 * Checks the filling of placeholders, the choice of singular forms and the texts of configuration
 * errors against literal expected strings. The scan tests bring their own templates, while the
 * tests of format_message and config_error_message read the built-in catalogues, so a change of
 * wording there has to be made here too. Functions that take no language read the process-wide
 * one, so their tests hold a LanguageGuard and set the language before they check a text. The case
 * tables use non-fatal EXPECT checks, so one failing row does not hide the next.
 */
#include "infra/i18n/format.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "infra/i18n/catalog.h"
#include "infra/testing/language_guard_fixture.h"

namespace lorvex::i18n {
namespace {

TEST(FillPlaceholders, ScanRules) {
  struct Case {
    std::string_view tmpl;
    std::string_view expected;
  };
  // Arguments for every case: key=K, count=3, empty name="E", "{key"="X", value with braces.
  const MessageArg args[] = {{"key", "K"},  {"count", "3"}, {"", "E"},
                             {"{key", "X"}, {"v", "{key}"}, {"key", "second"}};
  // The two double-brace rows differ only in their arguments. "{{key}}" reads the name "{key",
  // which has the value "X", and the second '}' follows as text: "X}". "{{count}}" reads "{count",
  // which has no value, and the scan goes on after that whole placeholder. Retrying from the inner
  // '{' would find "count" and give "a {3} b". The rows with {key} also show that "K" wins over
  // the later "second".
  const Case cases[] = {
      {"", ""},
      {"plain text", "plain text"},
      {"Unknown: {key}", "Unknown: K"},
      {"{key}{count}{key}", "K3K"},
      {"{missing} stays", "{missing} stays"},
      {"{} is a name too", "E is a name too"},
      {"open { without close", "open { without close"},
      {"{key} then {", "K then {"},
      {"close } alone", "close } alone"},
      // The name read starts after the first '{' and ends at the first '}': "{key" here.
      {"{{key}}", "X}"},
      {"a {{count}} b", "a {{count}} b"},
      // A value is inserted as it is and never filled again.
      {"value {v}", "value {key}"},
      {"中文{count}个", "中文3个"},
  };
  for (const Case& c : cases) EXPECT_EQ(fill_placeholders(c.tmpl, args), c.expected) << c.tmpl;
  // With no arguments every placeholder stays.
  EXPECT_EQ(fill_placeholders("{a} and {b}", {}), "{a} and {b}");
}

// Unlike the table above, no argument is called "{key" here. The unfilled "{{key}" is copied and
// the last '}' follows as plain text, so the value given for "key" must not show up.
TEST(FillPlaceholders, DoubleBracesWithTheNameGivenStayUnchanged) {
  // The name read between "{" and the first "}" is "{key", which has no value.
  EXPECT_EQ(fill_placeholders("{{key}}", {{"key", "K"}}), "{{key}}");
}

TEST(WriteMessageWithArgs, PassesOnTheSinkFailure) {
  // Each fragment is copied into a string, so the comparison below does not depend on how long the
  // views passed to the sink stay valid.
  std::vector<std::string> fragments;
  const bool ok = write_message_with_args("a {x} b {y} c", std::vector<MessageArg>{{"x", "1"}},
                                          [&](std::string_view fragment) {
                                            fragments.emplace_back(fragment);
                                            return true;
                                          });
  EXPECT_TRUE(ok);
  // Pins the fragment boundaries, not only the joined text: a literal run, a value and an unfilled
  // placeholder each arrive on their own. Merging "{y}" with its neighbours would give the same
  // message but fail here.
  EXPECT_EQ(fragments, (std::vector<std::string>{"a ", "1", " b ", "{y}", " c"}));

  int calls = 0;
  // The sink takes "a " (1 < 2) and refuses the value "1" (2 < 2 is false). Had the writer gone on
  // to " b", calls would reach 3.
  const bool failed = write_message_with_args("a {x} b", std::vector<MessageArg>{{"x", "1"}},
                                              [&](std::string_view) { return ++calls < 2; });
  EXPECT_FALSE(failed);
  EXPECT_EQ(calls, 2);  // nothing written after the refused fragment
}

TEST(FormatMessage, BuiltInTemplatesInBothLanguages) {
  EXPECT_EQ(format_message(Language::English, "common.config.unknown_key", {{"key", "ui.colour"}}),
            "Unknown configuration key: ui.colour");
  // A missing argument is no error: the placeholder stays visible in the finished text.
  EXPECT_EQ(format_message(Language::English, "common.config.unknown_key", {}),
            "Unknown configuration key: {key}");
  EXPECT_EQ(format_message(Language::Chinese, "common.config.unknown_key", {{"key", "ui.colour"}}),
            "未知配置项：ui.colour");
  EXPECT_EQ(format_message(Language::English, "cli.repl.mod.unknown_command",
                           {{"area", "vault"}, {"sub", "explode"}}),
            "Unknown command: vault explode; enter help to view available commands");
  // Arguments are matched by name, not by position: count is passed first, yet the Chinese text
  // puts the sheet name before it. The argument that no placeholder names changes nothing.
  EXPECT_EQ(format_message(Language::Chinese, "backend.warning.parser.hidden_rows_skipped",
                           {{"count", "4"}, {"name", "Sheet2"}, {"unused", "x"}}),
            "已跳过工作表 Sheet2 中的 4 个隐藏行");
  // The leading spaces belong to the text.
  EXPECT_EQ(format_message(Language::English, "cli.banner.version", {{"version", "1.2.3"}}),
            "  Lorvex v1.2.3  Local knowledge base client");
  EXPECT_EQ(format_message(Language::Chinese, "cli.banner.version", {{"version", "1.2.3"}}),
            "  Lorvex v1.2.3  本地知识库客户端");
  // A value that holds a placeholder is not filled again.
  EXPECT_EQ(format_message(Language::English, "common.config.unknown_key", {{"key", "{key}"}}),
            "Unknown configuration key: {key}");
}

// A counted message reads in the singular for exactly one, when it has a singular form; the
// first counting placeholder decides; other texts are left alone.
TEST(FormatMessage, CountedMessagesUseTheirSingularFormForOne) {
  struct Case {
    Language language;
    std::string_view key;
    // A vector, because the rows carry different numbers of arguments.
    std::vector<MessageArg> args;
    std::string_view text;
  };
  // The value is compared as a whole with "1", so "11" and "0" keep the plural. In the "assigned"
  // row the name argument comes first and is passed over, since only "count" or a name ending in
  // "_count" decides; versions_count covers the second form.
  const Case cases[] = {
      {Language::English, "cli.commands.category.summary", {{"count", "1"}}, "1 category in total"},
      {Language::English,
       "cli.commands.category.summary",
       {{"count", "2"}},
       "2 categories in total"},
      {Language::English,
       "cli.commands.category.summary",
       {{"count", "0"}},
       "0 categories in total"},
      {Language::English,
       "cli.commands.category.summary",
       {{"count", "11"}},
       "11 categories in total"},
      {Language::English,
       "cli.commands.category.assigned",
       {{"name", "A"}, {"count", "1"}},
       "Moved 1 document into \"A\"."},
      {Language::English,
       "cli.commands.docs.document_historical_versions_count",
       {{"doc_id", "d"}, {"versions_count", "1"}},
       "Document 'd' has 1 historical version"},
      {Language::English,
       "cli.commands.docs.document_historical_versions_count",
       {{"doc_id", "d"}, {"versions_count", "3"}},
       "Document 'd' has 3 historical versions"},
      // A text without a singular form keeps its own wording.
      {Language::English,
       "cli.commands.category.uncategorized_count",
       {{"count", "1"}},
       "Uncategorized documents: 1"},
      // Chinese has one form for every number.
      {Language::Chinese, "cli.commands.category.summary", {{"count", "1"}}, "共 1 个分类"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(format_message(c.language, c.key, c.args), c.text) << c.key;
  }
  // Checks the choice of text apart from the filling: the result must equal the catalogue entry
  // under the key with kSingularSuffix added.
  EXPECT_EQ(counted_message_text(Language::English, "cli.commands.category.summary",
                                 std::vector<MessageArg>{{"count", "1"}}),
            message_text(Language::English, "cli.commands.category.summary_one"));
}

TEST(FormatMessage, UsesTheCurrentLanguageWhenNoneIsGiven) {
  LanguageGuard guard;
  // Both languages are set explicitly, so the result does not depend on the default or on what an
  // earlier test left behind.
  set_current_language(Language::Chinese);
  EXPECT_EQ(format_message("backend.delete.remote_failed", {{"title", "周报"}, {"reason", "超时"}}),
            "「周报」远端文章删除失败：超时");
  set_current_language(Language::English);
  EXPECT_EQ(
      format_message("backend.delete.remote_failed", {{"title", "Weekly"}, {"reason", "timeout"}}),
      "Remote article deletion failed for “Weekly”: timeout");
}

TEST(ConfigErrorMessage, EveryVariantInBothLanguages) {
  LanguageGuard guard;
  struct Case {
    std::string_view message_key;
    std::string_view key;
    std::string_view reason_key;
    std::string_view english;
    std::string_view chinese;
  };
  // The last two keys of a row may be empty: only a text with {key} needs the second, and only
  // invalid_value needs the third. The reason's text goes in with its own ending, so the English
  // jobs_range row closes with a full stop and the language row does not.
  const Case cases[] = {
      {"common.config.io_failed", "", "",
       "Unable to access the configuration file. Check its directory and permissions.",
       "无法访问配置文件，请检查目录和权限。"},
      {"common.config.serialize_failed", "", "",
       "Unable to save the configuration. Check the configuration values.",
       "无法保存配置，请检查配置值。"},
      {"common.config.deserialize_failed", "", "",
       "Unable to read the configuration. Check the TOML syntax and configuration values.",
       "无法读取配置，请检查 TOML 格式和配置值。"},
      {"common.config.directory_unavailable", "", "",
       "The configuration directory could not be determined.", "无法确定配置目录。"},
      {"common.config.unknown_key", "ui.colour", "", "Unknown configuration key: ui.colour",
       "未知配置项：ui.colour"},
      {"common.config.invalid_value", "process.jobs", "common.config.jobs_range",
       "Invalid value for configuration key process.jobs: Concurrency must be an integer "
       "between 1 and 256.",
       "配置项 process.jobs 的值无效：并行任务数必须是 1 到 256 之间的整数。"},
      {"common.config.invalid_value", "ui.language", "common.language.invalid",
       "Invalid value for configuration key ui.language: Language must be auto, zh-CN or en-US",
       "配置项 ui.language 的值无效：语言必须是 auto、zh-CN 或 en-US"},
      {"common.config.managed_by_gui", "chat.temperature", "",
       "Configuration key chat.temperature is managed by the desktop client. Change it in the "
       "graphical interface; the terminal will not apply it.",
       "配置项 chat.temperature 由桌面客户端管理，请在图形界面中修改；终端不会应用该变更。"},
  };
  for (const Case& c : cases) {
    // config_error_message has no language parameter, so the process-wide language is switched
    // before each call. The reason has to follow the same switch, or the message would mix two
    // languages.
    set_current_language(Language::English);
    EXPECT_EQ(config_error_message(c.message_key, c.key, c.reason_key), c.english);
    set_current_language(Language::Chinese);
    EXPECT_EQ(config_error_message(c.message_key, c.key, c.reason_key), c.chinese);
  }
}

TEST(ConfigErrorMessage, NumberReasonHasItsOwnText) {
  LanguageGuard guard;
  set_current_language(Language::English);
  const std::string text = config_error_message("common.config.invalid_value", "rerank.min_score",
                                                "common.config.number_value");
  // Only the lead-in and the absence of kUnavailableMessage are checked, so the wording of the
  // reason can change without touching this test.
  EXPECT_EQ(text.find(kUnavailableMessage), std::string::npos) << text;
  EXPECT_TRUE(text.starts_with("Invalid value for configuration key rerank.min_score: ")) << text;
}

}  // namespace
}  // namespace lorvex::i18n
