/*
 * Exercises the catalogue code from the bottom up: routing a key to its part, parsing, the lookup
 * and merge rules, and then the built-in texts through the public functions. The rules are tested
 * on small catalogues parsed from literals, so those cases do not depend on the shipped wording.
 * The later tests read the process-wide catalogues, which are built on first use and shared by the
 * tests that run in one process. Some of them quote shipped texts, so rewording one of those means
 * changing the expectation here.
 */
#include "infra/i18n/catalog.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace lorvex::i18n {
namespace {

// A failed parse is recorded as a test failure and an empty catalogue is returned, so the calling
// test runs on instead of reading the value of a failed result.
Catalog parse_ok(std::string_view text) {
  auto parsed = parse_catalog_text(text);
  EXPECT_TRUE(parsed.has_value()) << text << " -> " << (parsed ? "" : parsed.error());
  return parsed ? *parsed : Catalog{};
}

// The first segment must match as a whole: "guix" and "GUI" do not count as gui, a key without a
// dot is its own first segment, and ".gui" has an empty one. Whatever matches nothing goes to
// common.
TEST(CatalogPartForKey, FirstSegmentChoosesThePartExactly) {
  struct Case {
    std::string_view key;
    CatalogPart part;
  };
  const Case cases[] = {
      {"gui.cancel", CatalogPart::Gui},                           // i18n-not-a-key
      {"gui", CatalogPart::Gui},                                  // i18n-not-a-key
      {"cli.error.io", CatalogPart::Cli},                         // i18n-not-a-key
      {"cli", CatalogPart::Cli},                                  // i18n-not-a-key
      {"backend.vault.busy", CatalogPart::Backend},               // i18n-not-a-key
      {"error.unknown", CatalogPart::Backend},                    // i18n-not-a-key
      {"quality.check.fact_spans.passed", CatalogPart::Backend},  // i18n-not-a-key
      {"common.config.io_failed", CatalogPart::Common},           // i18n-not-a-key
      {"capability.classify.cli_reason", CatalogPart::Common},    // i18n-not-a-key
      {"diagnosis.parser_empty.reason", CatalogPart::Common},     // i18n-not-a-key
      {"GUI.cancel", CatalogPart::Common},      // case-sensitive  // i18n-not-a-key
      {"guix.cancel", CatalogPart::Common},     // i18n-not-a-key
      {"errors.unknown", CatalogPart::Common},  // i18n-not-a-key
      {"", CatalogPart::Common},                // i18n-not-a-key
      {".gui", CatalogPart::Common},            // i18n-not-a-key
  };
  for (const Case& c : cases) EXPECT_EQ(catalog_part_for_key(c.key), c.part) << c.key;
}

TEST(ParseCatalogText, AcceptsFlatObjectsOfStrings) {
  EXPECT_TRUE(parse_ok("{}").empty());
  EXPECT_TRUE(parse_ok(" \t\r\n{ }\n\r\t ").empty());

  const Catalog escapes = parse_ok(R"({"a.b": "x\"y\\z\n\u4e2d\ud83d\ude00", "c": ""})");
  // ASSERT stops the test here on a wrong size, before `at` could throw for a missing key.
  ASSERT_EQ(escapes.size(), 2u);
  EXPECT_EQ(escapes.at("a.b"), "x\"y\\z\n\xE4\xB8\xAD\xF0\x9F\x98\x80");
  EXPECT_EQ(escapes.at("c"), "");

  // A member given twice keeps its later value.
  const Catalog twice =
      parse_ok(R"({"backend.filter.image": "Image", "backend.filter.image": "Images"})");
  ASSERT_EQ(twice.size(), 1u);
  EXPECT_EQ(twice.at("backend.filter.image"), "Images");
}

// The cases cover a wrong top-level type, values that are not strings, text around the object,
// broken syntax, and bytes that JSON does not allow.
TEST(ParseCatalogText, RefusesEverythingElse) {
  const std::string_view bad[] = {
      "",
      "   ",
      "[]",
      "\"text\"",
      "null",
      "{\"a\": 1}",
      "{\"a\": true}",
      "{\"a\": null}",
      "{\"a\": [\"x\"]}",
      "{\"a\": {\"b\": \"c\"}}",
      "{\"a\": \"b\"} x",
      "{\"a\": \"b\"}{}",
      "x{\"a\": \"b\"}",
      "{\"a\": \"b\",}",
      "{\"a\" \"b\"}",
      "{\"a\": \"b\"",
      "{'a': 'b'}",
      "{\"a\": \"b\"} // comment",
      "\xEF\xBB\xBF{}",            // byte order mark
      "{\"a\": \"\xFF\"}",         // not UTF-8
      "{\"a\": \"line\nbreak\"}",  // raw control character in a string
      "\v{}",                      // not JSON white space
  };
  for (std::string_view text : bad) {
    const auto parsed = parse_catalog_text(text);
    EXPECT_FALSE(parsed.has_value()) << "accepted: " << text;
    // Reading error() is defined only when there is no value, so a text that was wrongly accepted
    // must not get this far.
    if (!parsed) {
      EXPECT_FALSE(parsed.error().empty());
    }
  }
}

TEST(ParseCatalogTextDeathTest, BrokenBuiltInTextEndsTheProcess) {
  // The threadsafe style runs the statement in a freshly started copy of the test program, so
  // threads in this process cannot disturb it.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The pattern is matched against standard error. The number 1 as a value is what breaks the
  // text, and `.*` leaves room for the parser's own words before the reason.
  EXPECT_DEATH(parse_catalog_text_or_die("{\"a\": 1}"),
               "invalid embedded Lorvex language catalog: .*must be a string");
}

// "k.english_only" is absent from the Chinese catalogue and so takes the English text; "k.neither"
// misses in both and ends at the fixed message.
TEST(LookupMessage, RequestedThenEnglishThenUnavailable) {
  const Catalog english = parse_ok(R"({"k.both": "Both", "k.english_only": "English"})");
  const Catalog chinese = parse_ok(R"({"k.both": "两者"})");
  EXPECT_EQ(lookup_message(chinese, english, "k.both"), "两者");
  EXPECT_EQ(lookup_message(chinese, english, "k.english_only"), "English");
  EXPECT_EQ(lookup_message(chinese, english, "k.neither"), kUnavailableMessage);
  // Passing one catalogue twice is how English itself is looked up.
  EXPECT_EQ(lookup_message(english, english, "k.both"), "Both");
  // Pins the wording, which the comparison with the constant above would not notice changing.
  EXPECT_EQ(kUnavailableMessage, "The requested message is unavailable.");
}

// The key "shared" stands in several catalogues, so its final text shows which one was written
// last.
TEST(MergeWebCatalog, LaterPartWinsAndChineseOverlaysEnglish) {
  const Catalog gui_en = parse_ok(R"({"g.a": "A", "shared": "from gui"})");
  const Catalog backend_en = parse_ok(R"({"b.b": "B", "shared": "from backend"})");
  const Catalog common_en = parse_ok(R"({"c.c": "C"})");
  const Catalog gui_zh = parse_ok(R"({"g.a": "甲", "shared": "界面"})");
  const Catalog backend_zh = parse_ok(R"({"shared": "后端"})");
  const Catalog common_zh = parse_ok(R"({})");
  // These vectors hold pointers only, so the catalogues above must outlive both merges.
  const std::vector<const Catalog*> english = {&gui_en, &backend_en, &common_en};
  const std::vector<const Catalog*> chinese = {&gui_zh, &backend_zh, &common_zh};

  // The empty second list asks for English alone. Five entries go in and four keys come out,
  // because "shared" is replaced and not added.
  const Catalog en = merge_web_catalog(english, {});
  EXPECT_EQ(en.size(), 4u);
  EXPECT_EQ(en.at("shared"), "from backend");
  EXPECT_EQ(en.at("g.a"), "A");

  // "shared" passes through four texts, from gui, from backend, 界面 and 后端, as the Chinese
  // catalogues are applied after all the English ones.
  const Catalog zh = merge_web_catalog(english, chinese);
  EXPECT_EQ(zh.size(), 4u);
  EXPECT_EQ(zh.at("g.a"), "甲");
  EXPECT_EQ(zh.at("shared"), "后端");
  EXPECT_EQ(zh.at("b.b"), "B");  // no Chinese text: the English one stays
  EXPECT_EQ(zh.at("c.c"), "C");
}

TEST(MessageText, BuiltInTextsInBothLanguages) {
  // The placeholder comes back as it is stored; filling it is a separate step.
  EXPECT_EQ(message_text(Language::English, "common.config.unknown_key"),
            "Unknown configuration key: {key}");
  EXPECT_EQ(message_text(Language::Chinese, "common.config.unknown_key"), "未知配置项：{key}");
  EXPECT_EQ(message_text(Language::English, "backend.filter.image"), "Images");
  EXPECT_EQ(message_text(Language::Chinese, "backend.filter.image"), "图片");
  EXPECT_EQ(message_text(Language::English, "error.unknown"), "The operation failed.");
  EXPECT_EQ(message_text(Language::Chinese, "cli.error.io"), "输入输出操作失败。");
  // The views point into the kept catalogue: two lookups give the same bytes.
  EXPECT_EQ(message_text(Language::English, "error.unknown").data(),
            message_text(Language::English, "error.unknown").data());
}

TEST(MessageText, UnknownKeysAndForeignParts) {
  for (Language language : {Language::English, Language::Chinese}) {
    // No part of its own: looked up in common only.
    EXPECT_EQ(message_text(language, "nopart.anything"), kUnavailableMessage);
    const std::string_view unknown_reason = "common.config.no_such_reason";  // i18n-not-a-key
    EXPECT_EQ(message_text(language, unknown_reason), kUnavailableMessage);
    EXPECT_EQ(message_text(language, ""), kUnavailableMessage);
    // The bare segment routes to the gui part, but no entry there has that name.
    EXPECT_EQ(message_text(language, "gui"), kUnavailableMessage);
    // A key is never searched outside its own part: the backend text of "error.unknown" is not
    // found under a first segment that routes to common.
    EXPECT_EQ(message_text(language, "errors.unknown"), kUnavailableMessage);
  }
  // These counts show where the text lives: in backend, and not in common.
  EXPECT_EQ(catalog_part(Language::English, CatalogPart::Common).count("error.unknown"), 0u);
  EXPECT_EQ(catalog_part(Language::English, CatalogPart::Backend).count("error.unknown"), 1u);
}

TEST(WebCatalog, HoldsGuiBackendAndCommonButNotCli) {
  const Catalog& en = web_catalog(Language::English);
  EXPECT_EQ(en.at("error.unknown"), "The operation failed.");
  EXPECT_EQ(en.at("common.config.io_failed"),
            "Unable to access the configuration file. Check its directory and permissions.");
  EXPECT_EQ(en.count("cli.error.io"), 0u);
  const Catalog& zh = web_catalog(Language::Chinese);
  EXPECT_EQ(zh.at("error.unknown"), "操作失败。");
  // The Chinese texts are laid over the English ones, so equal sizes mean that they replaced
  // entries and added none.
  EXPECT_EQ(zh.size(), en.size());
  // The merged map has one entry per distinct key, so its size equals this sum only while no key
  // occurs in two parts.
  std::size_t expected = 0;
  for (CatalogPart part : {CatalogPart::Gui, CatalogPart::Backend, CatalogPart::Common}) {
    expected += catalog_part(Language::English, part).size();
  }
  EXPECT_EQ(en.size(), expected);  // the three parts share no key
}

TEST(MessageText, ConcurrentFirstUseBuildsOneCatalogue) {
  // Many threads asking at once must all see the same finished map (the once-guard), never a
  // half-built one; the sanitizer build checks the access pattern.
  std::vector<std::thread> threads;
  // The vector gets its full size first, so each thread writes an element of its own and no lock
  // or reallocation is involved.
  std::vector<const void*> seen(8);
  for (int i = 0; i < 8; ++i) {
    // `i` is captured by value because the loop changes it while the threads run; `seen` can be a
    // reference because the threads are joined before it goes away.
    threads.emplace_back([&seen, i] {
      const Catalog& web = web_catalog(Language::Chinese);
      seen[i] = &web;
      EXPECT_EQ(message_text(Language::Chinese, "backend.task.status.queued"), "排队中");
    });
  }
  // Joining must come before the reads below, and destroying a thread that was not joined would
  // end the process.
  for (std::thread& t : threads) t.join();
  for (const void* p : seen) EXPECT_EQ(p, seen[0]);
}

}  // namespace
}  // namespace lorvex::i18n
