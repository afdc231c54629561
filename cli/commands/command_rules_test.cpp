// The rules inside the document, maintenance and config commands that do not need a vault: the
// version comparison, search excerpts, warning marks, version re-linking, the removal manifest's
// widths and configuration values.
#include <gtest/gtest.h>

#include "cli/commands/config_values.h"
#include "cli/commands/docs_ack.h"
#include "cli/commands/docs_remove.h"
#include "cli/commands/docs_search.h"
#include "cli/commands/vault_backup.h"
#include "cli/commands/version_diff.h"

namespace lorvex::cli::commands {
namespace {

TEST(VersionDiff, PrefixSuffixAndMiddles) {
  struct Case {
    std::string old_text, new_text, printed;
  };
  // Line ends take part in the comparison: x without a line feed differs from x with one and gets
  // the marker line. In a against a a, the prefix uses up the only old line, so the suffix count
  // is 0. A carriage return is not printed.
  const Case cases[] = {
      {"a\nb\nc\n", "a\nX\nc\n",
       "unchanged_prefix_lines: 1\n--- version 1\n-b\n+++ version 2\n+X\n"
       "unchanged_suffix_lines: 1\n"},
      {"x", "x\n",
       "unchanged_prefix_lines: 0\n--- version 1\n-x\n\\ No newline at end of version\n"
       "+++ version 2\n+x\nunchanged_suffix_lines: 0\n"},
      {"", "abc",
       "unchanged_prefix_lines: 0\n--- version 1\n+++ version 2\n+abc\n\\ No newline at end of "
       "version\nunchanged_suffix_lines: 0\n"},
      {"a\n", "a\na\n",
       "unchanged_prefix_lines: 1\n--- version 1\n+++ version 2\n+a\nunchanged_suffix_lines: 0\n"},
      {"x\r\ny\n", "y\n",
       "unchanged_prefix_lines: 0\n--- version 1\n-x\n+++ version 2\nunchanged_suffix_lines: 1\n"},
      {"1\n2\n3\n4\n5\n", "1\nA\n3\nB\n5\n",
       "unchanged_prefix_lines: 1\n--- version 1\n-2\n-3\n-4\n+++ version 2\n+A\n+3\n+B\n"
       "unchanged_suffix_lines: 1\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(version_diff_text(c.old_text, c.new_text, 1, 2), c.printed);
  // Equal texts give one sentence instead of an empty diff, even when both version numbers are the
  // same.
  EXPECT_EQ(version_diff_text("same", "same", 3, 3), "Versions 3 and 3 have the same text.\n");
}

TEST(DocsSearch, Excerpts) {
  const std::string text200 = std::string(10, 'a') + "QUERY" + std::string(185, 'b');
  // The window reaches 32 bytes to each side of the match, cut at the text's ends: a match at 10
  // of 5 bytes ends at 15, and 15 + 32 = 47.
  EXPECT_EQ(search_excerpt(text200, 10, 5), text200.substr(0, 47));
  const std::string text120(120, 'c');
  // Here the end is cut instead: 100 - 32 = 68, while 105 + 32 passes the 120 bytes there are.
  EXPECT_EQ(search_excerpt(text120, 100, 5), text120.substr(68));
  // A 96-byte text and, below, a 64-byte match yield only the byte offset, though the window would
  // have held 36 and 128 bytes.
  EXPECT_EQ(search_excerpt(std::string(96, 'd'), 3, 1),
            "[match at byte 3; open docs view to read content]");
  EXPECT_EQ(search_excerpt(std::string(500, 'e'), 200, 64),
            "[match at byte 200; open docs view to read content]");
  // Line feeds show as blanks; edges inside a character move outward.
  std::string lines = std::string(40, 'l') + "\n" + "hit" + "\n" + std::string(100, 'm');
  EXPECT_EQ(search_excerpt(lines, 41, 3).find('\n'), std::string::npos);
  // Window edges inside a character move outward to its boundaries.
  const std::string wide = "a\u4e2d" + std::string(30, 'w') + "hit" + std::string(31, 'z') +
                           "\u4e2d" + std::string(50, 'y');
  // The match is at 34, so the window starts at 2, inside the character at bytes 1 to 3, and moves
  // back to 1. Its end, 37 + 32 = 69, falls inside bytes 68 to 70 and moves on to 71.
  EXPECT_EQ(search_excerpt(wide, 34, 3),
            "\u4e2d" + std::string(30, 'w') + "hit" + std::string(31, 'z') + "\u4e2d");
}

TEST(DocsAck, WarningMarks) {
  struct Case {
    std::string quality;
    std::size_t marked;
    std::string result;
  };
  // Only strings without the mark are changed and counted, so marking twice adds nothing. Other
  // list entries stay, and JSON without a warnings list comes back as it was with a count of 0.
  const Case cases[] = {
      {R"({"warnings":["HIDDEN_ROWS_SKIPPED:2"]})", 1,
       R"({"warnings":["ACKNOWLEDGED:HIDDEN_ROWS_SKIPPED:2"]})"},
      {R"({"a":1,"warnings":["ACKNOWLEDGED:X","Y",3]})", 1,
       R"({"a":1,"warnings":["ACKNOWLEDGED:X","ACKNOWLEDGED:Y",3]})"},
      {R"({"warnings":[]})", 0, R"({"warnings":[]})"},
      {R"({"other":1})", 0, R"({"other":1})"},
      {"null", 0, "null"},
      {R"({"warnings":"not a list"})", 0, R"({"warnings":"not a list"})"},
  };
  for (const auto& c : cases) {
    auto r = acknowledge_warnings(c.quality);
    ASSERT_TRUE(r.has_value()) << c.quality;
    EXPECT_EQ(r->marked, c.marked) << c.quality;
    EXPECT_EQ(r->quality, c.result);
  }
  // Text that does not parse is an integrity error, not a result with nothing marked.
  auto bad = acknowledge_warnings("{not json");
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().is(vault::VaultError::Kind::Integrity));
}

TEST(DocsRemove, TitleWidthAndWorkers) {
  // An unknown width is treated like a narrow one.
  EXPECT_EQ(removal_title_width(std::nullopt), 30u);
  EXPECT_EQ(removal_title_width(60), 30u);
  EXPECT_EQ(removal_title_width(20), 30u);
  EXPECT_EQ(removal_title_width(85), 40u);
  EXPECT_EQ(removal_title_width(120), 50u);
  EXPECT_EQ(removal_worker_count(std::nullopt), 4u);
  // Zero workers are raised to one, and 99 are cut to 16.
  EXPECT_EQ(removal_worker_count(0), 1u);
  EXPECT_EQ(removal_worker_count(3), 3u);
  EXPECT_EQ(removal_worker_count(99), 16u);
}

TEST(VaultBackup, LastOptionValueWins) {
  using W = std::vector<std::string>;
  EXPECT_EQ(last_option_value(W{"--output", "a", "--output", "b"}, "--output"), "b");
  // An option at the end with no word after it does not undo the earlier value.
  EXPECT_EQ(last_option_value(W{"--output", "a", "--output"}, "--output"), "a");
  EXPECT_EQ(last_option_value(W{"--output"}, "--output"), std::nullopt);
  // The next word is the value even when it looks like an option itself.
  EXPECT_EQ(last_option_value(W{"x", "--target", "--output"}, "--target"), "--output");
}

TEST(ConfigValues, TextForms) {
  config::GlobalConfig c;
  struct Case {
    std::string key;
    std::optional<std::string> value;
  };
  // The configuration is default-constructed, so these are the defaults of GlobalConfig. An empty
  // optional means a known key with no value, which is not an error.
  const Case cases[] = {
      {"vault.keep_originals", "false"}, {"vault.default_path", std::nullopt},
      {"repl.history", "1000"},          {"ui.language", "auto"},
      {"chat.temperature", "0.3"},       {"chat.disabled_tools", "[]"},
      {"process.jobs", std::nullopt},    {"embedding.local.weights", "int8"},
  };
  for (const auto& k : cases) {
    auto v = get_config_value(c, k.key);
    ASSERT_TRUE(v.has_value()) << k.key;
    EXPECT_EQ(*v, k.value) << k.key;
  }
  // Secret names are refused with a reason of their own, not reported as unknown keys.
  for (std::string_view secret : {"secret", "api_key", "password", "server.secret"}) {
    auto v = get_config_value(c, secret);
    ASSERT_FALSE(v.has_value());
    EXPECT_EQ(v.error().kind, config::ConfigErrorKind::InvalidValue);
    EXPECT_EQ(v.error().reason, "common.config.sensitive_value");
  }
  EXPECT_EQ(get_config_value(c, "nope").error().kind, config::ConfigErrorKind::UnknownKey);
}

}  // namespace
}  // namespace lorvex::cli::commands
