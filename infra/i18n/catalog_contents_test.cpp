// Checks of the built-in catalogue texts themselves: they parse, name no key twice, hold the same
// keys and placeholders in both languages, keep every key in its own part, are embedded byte for
// byte from their source files, and carry the families and fixed texts other code relies on.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "infra/i18n/catalog.h"
#include "infra/i18n/embedded_catalogs.h"
#include "infra/testing/message_key_fixture.h"
#include "testing/temp_dir.h"

namespace lorvex::i18n {
namespace {

// A part added to CatalogPart must be added here too, or the loops over this list pass by its
// texts without a failure. FamiliesHaveTheirSizes keeps a list of its own.
constexpr CatalogPart kParts[] = {CatalogPart::Gui, CatalogPart::Cli, CatalogPart::Backend,
                                  CatalogPart::Common};
// The key and wording comparisons below name English and Chinese directly, so a third language
// needs more than an entry here.
constexpr Language kLanguages[] = {Language::English, Language::Chinese};

// Builds the part name, a dot and the locale name. The result tags failures and is also the stem
// of the source file's name, so a change of its shape would send the byte-for-byte check to files
// that do not exist.
std::string label(Language language, CatalogPart part) {
  return std::string(part_name(part)) + "." + std::string(locale_name(language));
}

// Member names that occur more than once, found with the JSON parser's callback.
std::vector<std::string> duplicate_members(std::string_view text) {
  // One set serves the whole text, at whatever depth a name stands. That suits flat objects; in a
  // nested one, a name repeated from the outer object would be reported as well.
  std::set<std::string> seen;
  std::vector<std::string> duplicates;
  // The callback is needed because the finished object has one entry per name, so a duplicate can
  // no longer be seen once parsing is over. At a key event `parsed` holds the member name itself.
  nlohmann::json::parser_callback_t callback = [&](int, nlohmann::json::parse_event_t event,
                                                   nlohmann::json& parsed) {
    if (event == nlohmann::json::parse_event_t::key) {
      const std::string name = parsed.get<std::string>();
      // A name is listed once for each repeat, so one given three times appears twice.
      if (!seen.insert(name).second) duplicates.push_back(name);
    }
    // True keeps the element just read; false would make the parser discard it.
    return true;
  };
  try {
    const nlohmann::json parsed = nlohmann::json::parse(text, callback);
    // Other trouble goes into the same list as a marker in angle brackets, so a caller that
    // expects an empty list fails and prints the cause.
    if (!parsed.is_object()) duplicates.push_back("<not an object>");
  } catch (const nlohmann::json::exception& e) {
    // Catching the exception here lets the calling test report this text under its label and go on
    // to the remaining ones.
    duplicates.push_back(std::string("<parse error> ") + e.what());
  }
  return duplicates;
}

// Drops the texts and sorts the keys, so two catalogues can be compared by key alone, whatever the
// order of their hash maps.
std::set<std::string> keys_of(const Catalog& catalog) {
  std::set<std::string> keys;
  for (const auto& [key, text] : catalog) keys.insert(key);
  return keys;
}

// Fails when a catalogue file was edited but the program still carries the text generated from its
// earlier state.
TEST(CatalogContents, EmbeddedTextsAreTheSourceFilesByteForByte) {
  const std::filesystem::path folder = testing::source_dir() / "infra" / "i18n" / "catalogs";
  for (CatalogPart part : kParts) {
    for (Language language : kLanguages) {
      const std::filesystem::path file = folder / (label(language, part) + ".json");
      const std::string_view embedded = embedded_catalog_text(language, part);
      // The presence of the file decides what is expected. Without one, the embedded text must be
      // exactly the two characters of an empty object, so even a space between them would fail.
      if (std::filesystem::exists(file)) {
        EXPECT_EQ(embedded, testing::read_file(file)) << file;
      } else {
        EXPECT_EQ(embedded, "{}") << file;
      }
    }
  }
}

// Both checks are needed: parse_catalog_text accepts a repeated member and keeps its later value,
// so a successful parse says nothing about duplicates.
TEST(CatalogContents, EveryTextParsesWithoutDuplicateMembers) {
  for (CatalogPart part : kParts) {
    for (Language language : kLanguages) {
      const std::string_view text = embedded_catalog_text(language, part);
      EXPECT_TRUE(parse_catalog_text(text).has_value()) << label(language, part);
      EXPECT_EQ(duplicate_members(text), std::vector<std::string>{}) << label(language, part);
    }
  }
}

// The loop walks the English keys alone. That covers the Chinese ones too, because a key held by
// just one language already fails the set comparison.
TEST(CatalogContents, BothLanguagesHoldTheSameKeysAndPlaceholders) {
  for (CatalogPart part : kParts) {
    const Catalog& english = catalog_part(Language::English, part);
    const Catalog& chinese = catalog_part(Language::Chinese, part);
    EXPECT_EQ(keys_of(english), keys_of(chinese)) << part_name(part);
    for (const auto& [key, text] : english) {
      // Lookup goes by the first segment, so a misfiled key would exist and still not be found:
      // "error.unknown" stored in the common file would be searched for in backend.
      EXPECT_EQ(catalog_part_for_key(key), part) << key << " is filed in " << part_name(part);
      // The parser accepts an empty text, so emptiness has to be refused here.
      EXPECT_FALSE(text.empty()) << key;
      const auto other = chinese.find(key);
      // The set comparison has already reported this key as missing; going on would dereference
      // the end iterator.
      if (other == chinese.end()) continue;
      EXPECT_FALSE(other->second.empty()) << key;
      // Values are filled in by name, so a placeholder spelled differently in one language would
      // stay in the finished message, braces included.
      EXPECT_EQ(placeholder_names(text), placeholder_names(other->second)) << key;
    }
  }
}

// Adding or removing a key in a counted part means changing two numbers in the table below: the
// part's total and the family's size.
TEST(CatalogContents, FamiliesHaveTheirSizes) {
  // Keys per part ("part:" and its name) and per family (first segment; for the cli part "cli:" and
  // the second one).
  std::map<std::string, std::size_t> counts;
  // The gui part is left out, so its keys can come and go without an edit here.
  for (CatalogPart part : {CatalogPart::Backend, CatalogPart::Common, CatalogPart::Cli}) {
    for (const auto& [key, text] : catalog_part(Language::English, part)) {
      // The "part:" prefix keeps a part's total apart from the family of the same name: backend
      // holds 908 keys, and 866 of them start with "backend".
      ++counts["part:" + std::string(part_name(part))];
      const std::size_t first = key.find('.');
      // A key without a dot gives npos here, and substr then takes the whole key as the family.
      std::string family = key.substr(0, first);
      if (part == CatalogPart::Cli) {
        // For "cli.error.io" the dots are at 3 and 9, so 9 - 3 - 1 = 5 characters from position 4
        // give "cli:error". Without a second dot the length is huge and substr stops at the end of
        // the key.
        family = "cli:" + key.substr(first + 1, key.find('.', first + 1) - first - 1);
      }
      ++counts[family];
    }
  }
  // The families of a part add up to its total, as in 866 + 28 + 14 = 908 for backend. A key in a
  // family not named here therefore still shows, as a wrong total.
  const std::map<std::string, std::size_t> expected = {
      {"part:backend", 908}, {"part:common", 103},   {"part:cli", 963},
      {"backend", 866},      {"common", 42},         {"error", 28},
      {"quality", 14},       {"capability", 23},     {"diagnosis", 38},
      {"cli:commands", 193}, {"cli:workbench", 156}, {"cli:collaboration", 154},
      {"cli:ai_cli", 134},   {"cli:settings", 93},   {"cli:repl", 84},
      {"cli:error", 43},     {"cli:table", 38},      {"cli:docs_rm", 34},
      {"cli:update", 16},    {"cli:ort", 8},         {"cli:banner", 5},
      {"cli:i18n", 2},       {"cli:main", 2},        {"cli:help", 1},
  };
  // The index operator yields 0 for a family that has vanished, so it fails as a size mismatch.
  for (const auto& [family, size] : expected) EXPECT_EQ(counts[family], size) << family;
}

// Going through message_text covers routing as well as wording. A lost Chinese text would come
// back in English and fail, since the two wordings of each case differ.
TEST(CatalogContents, FixedTexts) {
  struct Case {
    std::string_view key;
    std::string_view english;
    std::string_view chinese;
  };
  // Placeholders are expected unfilled, because message_text returns the stored template. Their
  // order may differ between languages, as in gui.chat.hero_stats, since filling goes by name and
  // not by position.
  const Case cases[] = {
      {"error.vault_not_initialized", "No Vault has been initialized.", "尚未初始化 本地知识库。"},
      {"error.invalid_language_next_step", "Choose automatic, Simplified Chinese, or English.",
       "请选择自动、简体中文或 English。"},
      {"backend.vault.busy_next", "Wait for the operation to finish, then try again.",
       "等待操作完成后重试。"},
      {"backend.provider.test_embedding_dim_mismatch",
       "Dimension mismatch: the service returned {actual} dimensions, but {expected} are "
       "configured. Change the vector dimensions in the model settings.",
       "向量维度不符：服务返回 {actual} 维，配置为 {expected} 维。请修改模型配置中的向量维度。"},
      {"backend.crawler.conclusion.title.completed", "**Collection finished: {dataset}**",
       "**采集完成：{dataset}**"},
      {"quality.check.markdown_structure.failed", "Markdown structure is invalid",
       "Markdown 结构异常"},
      {"common.config.speech_model_invalid",
       "The speech model must be empty (off), a built-in model id or a provider id, using only "
       "letters, digits and - _ .",
       "语音模型必须为空（关闭）、内置模型标识或服务标识，且只能包含字母、数字与 - _ .。"},
      {"capability.unsupported.unknown_reason",
       "This capability is unknown and neither client provides it; update Lorvex and try again.",
       "该能力未知，两个客户端都不提供；请升级 Lorvex 后重试。"},
      {"diagnosis.protected_source.reason",
       "This file is in a protected location; Lorvex will not read it.",
       "该文件位于受保护路径，Lorvex 不会读取它。"},
      {"cli.error.vault_missing", "The knowledge base file was not found.", "未找到知识库文件。"},
      {"cli.i18n.initialize_failed", "Unable to initialize the UI language settings.",
       "无法初始化界面语言设置。"},
      {"cli.banner.update_available",
       "💡 New version v{version} available. Run 'lorvex update' to upgrade.",
       "💡 发现新版本 v{version}，运行 'lorvex update' 即可一键升级"},
      {"cli.settings.language.en_us", "English", "English（英语）"},
      {"cli.table.index_status_ready", "🟢 Indexed and ready", "🟢 已索引 (Ready)"},
      {"cli.settings.readonly",
       "ℹ️ Managed by the system Keyring; this setting cannot be changed in the config file.",
       "ℹ️ 该项由系统 Keyring 隔离托管，不通过配置文件修改"},
      {"cli.commands.config.unset", "(unset)", "（未设置）"},
      // Worded so that one passage or one category reads right as well.
      {"gui.chat.hero_stats", "Passages indexed: {chunks} · Categories: {categories}",
       "{categories} 个分类中的 {chunks} 个片段"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(message_text(Language::English, c.key), c.english) << c.key;
    EXPECT_EQ(message_text(Language::Chinese, c.key), c.chinese) << c.key;
  }
}

// The list is kept by hand, so a new reason is covered only once its key is added here.
TEST(CatalogContents, ConfigurationReasonsAllHaveTexts) {
  // Every reason the setter can report, and the errors of loading and saving.
  const std::string_view keys[] = {"common.config.bool_value",
                                   "common.config.integer_value",
                                   "common.config.choice_value",
                                   "common.config.number_value",
                                   "common.config.sensitive_value",
                                   "common.config.path_newline",
                                   "common.config.auth_mode",
                                   "common.config.history_range",
                                   "common.config.jobs_range",
                                   "common.config.memory_budget_range",
                                   "common.config.context_tokens_range",
                                   "common.config.agent_token_budget_range",
                                   "common.config.pptx_slides_range",
                                   "common.config.deck_images_range",
                                   "common.config.attachment_images_range",
                                   "common.config.context_compaction_threshold_range",
                                   "common.config.temperature_range",
                                   "common.config.web_search_timeout_range",
                                   "common.config.web_search_results_range",
                                   "common.config.web_search_crawl_window_range",
                                   "common.config.proxy_invalid",
                                   "common.config.web_search_mode_invalid",
                                   "common.config.web_search_provider_invalid",
                                   "common.config.decision_model_invalid",
                                   "common.config.decision_timeout_range",
                                   "common.config.network_connect_timeout_range",
                                   "common.config.decision_score_range",
                                   "common.config.speech_model_invalid",
                                   "common.config.speech_language_invalid",
                                   "common.config.speech_confirmed_invalid",
                                   "common.config.thinking_effort_invalid",
                                   "common.config.invalid_url",
                                   "common.config.mcp_rag_timeout_range",
                                   "common.language.invalid",
                                   "common.config.io_failed",
                                   "common.config.serialize_failed",
                                   "common.config.deserialize_failed",
                                   "common.config.directory_unavailable",
                                   "common.config.unknown_key",
                                   "common.config.invalid_value",
                                   "common.config.managed_by_gui",
                                   "common.config.chat_window_too_small"};
  for (std::string_view key : keys) {
    for (Language language : kLanguages) {
      // Proves that a text is found at all, but English standing in for a missing Chinese text
      // would pass this check.
      EXPECT_NE(message_text(language, key), kUnavailableMessage) << key;
      // Closes that gap by asking the catalogue of the language itself, where no fallback applies.
      EXPECT_EQ(catalog_part(language, CatalogPart::Common).count(key), 1u) << key;
    }
  }
}

}  // namespace
}  // namespace lorvex::i18n
