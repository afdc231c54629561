#include "infra/catalog/catalog_upgrade.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "infra/catalog/builtin_catalogs.h"

namespace lorvex::catalog {
namespace {

using nlohmann::json;

TEST(CatalogUpgrade, EntryIdentity) {
  const std::array<std::string_view, 2> keys{"id", "platform"};
  EXPECT_EQ(entry_identity(json::parse(R"({"id":"a","platform":"p","x":1})"), keys),
            (std::vector<std::string>{"a", "p"}));
  EXPECT_FALSE(entry_identity(json::parse(R"({"id":"a"})"), keys));
  EXPECT_FALSE(entry_identity(json::parse(R"({"id":"a","platform":1})"), keys));
  EXPECT_FALSE(entry_identity(json::parse(R"(["a","p"])"), keys));
  EXPECT_FALSE(entry_identity(json::parse("{}"), keys));
  EXPECT_EQ(entry_identity(json::parse("5"), {}), std::vector<std::string>{});
}

TEST(CatalogUpgrade, BuiltInCatalogueAgainstItselfChangesNothing) {
  for (std::string_view text : {builtin_models_json(), builtin_engines_json()}) {
    json target = json::parse(text);
    const json source = target;
    EXPECT_FALSE(upgrade_catalog(target, source));
    EXPECT_EQ(target, source);
  }
}

TEST(CatalogUpgrade, KeyedSectionAppendsAndReplacesByVersion) {
  const json source = json::parse(R"({"modelLimits": [
      {"model": "a", "context": 2, "version": 2},
      {"model": "new1", "version": 1},
      {"nomodel": true},
      {"model": "new2"}]})");
  struct Case {
    const char* target;
    const char* expected;
    bool changed;
  };
  const std::vector<Case> cases = {
      // A lower version is replaced as a whole (members only the target had are gone); new
      // entries are appended in source order; the entry without identity is skipped.
      {R"({"modelLimits": [{"model": "a", "version": 1, "mine": true}]})",
       R"({"modelLimits": [{"model": "a", "context": 2, "version": 2},
           {"model": "new1", "version": 1}, {"model": "new2"}]})",
       true},
      // A higher version stays; only the missing entries come in.
      {R"({"modelLimits": [{"model": "a", "version": 3}, {"model": "new1", "version": 1},
           {"model": "new2"}, {"model": "only-mine"}]})",
       R"({"modelLimits": [{"model": "a", "version": 3}, {"model": "new1", "version": 1},
           {"model": "new2"}, {"model": "only-mine"}]})",
       false},
      // A version written as a text or a floating-point number counts as 0.
      {R"({"modelLimits": [{"model": "a", "version": "2"}, {"model": "new1", "version": 2.0},
           {"model": "new2"}]})",
       R"({"modelLimits": [{"model": "a", "context": 2, "version": 2},
           {"model": "new1", "version": 1}, {"model": "new2"}]})",
       true},
      // A missing section is created and filled.
      {R"({"other": 1})",
       R"({"other": 1, "modelLimits": [{"model": "a", "context": 2, "version": 2},
           {"model": "new1", "version": 1}, {"model": "new2"}]})",
       true},
      // A section that is not an array is left alone.
      {R"({"modelLimits": {"a": 1}})", R"({"modelLimits": {"a": 1}})", false},
  };
  for (const auto& c : cases) {
    json target = json::parse(c.target);
    EXPECT_EQ(merge_keyed_section(target, source, "modelLimits", "model"), c.changed) << c.target;
    EXPECT_EQ(target, json::parse(c.expected)) << c.target;
  }
  // A target that is not an object is never changed.
  json array_target = json::array();
  EXPECT_FALSE(merge_keyed_section(array_target, source, "modelLimits", "model"));
  // An empty source section still creates the member, and that counts as a change.
  json target = json::parse(R"({"schema": 1})");
  EXPECT_TRUE(merge_keyed_section(target, json::parse(R"({"unverifiedModels": []})"),
                                  "unverifiedModels", "model"));
  EXPECT_EQ(target, json::parse(R"({"schema": 1, "unverifiedModels": []})"));
}

TEST(CatalogUpgrade, DecisionCalibrationFirstRerankersOnTheNextLoad) {
  const json source = json::parse(R"({"calibration": {
      "decisionCalibration": [{"modelId": "m", "version": 2, "webMinScore": 0.5}],
      "rerankers": [{"modelId": "r", "minScore": 0.8}, {"modelId": "s", "minScore": 0.4}]}})");
  json target = json::parse(R"({"calibration": {
      "decisionCalibration": [{"modelId": "m", "version": 1, "webMinScore": 0.9}],
      "rerankers": [{"modelId": "r", "minScore": 0.5}, {"modelId": "s", "minScore": 0.9}],
      "spaces": [{"prefix": "mine"}]}})");
  EXPECT_TRUE(upgrade_catalog(target, source));
  EXPECT_EQ(target["calibration"]["decisionCalibration"][0]["version"], 2);
  EXPECT_EQ(target["calibration"]["rerankers"][0]["minScore"], 0.5);  // not yet
  EXPECT_TRUE(upgrade_catalog(target, source));
  EXPECT_EQ(target["calibration"]["rerankers"][0]["minScore"], 0.8);
  // A user's higher minScore stays; the spaces are the user's own.
  EXPECT_EQ(target["calibration"]["rerankers"][1]["minScore"], 0.9);
  EXPECT_EQ(target["calibration"]["spaces"], json::parse(R"([{"prefix": "mine"}])"));
  EXPECT_FALSE(upgrade_catalog(target, source));

  // Without a calibration member nothing is merged.
  json bare = json::parse(R"({"schema": 1})");
  EXPECT_FALSE(upgrade_catalog(bare, source));
  EXPECT_FALSE(bare.contains("calibration"));

  // A missing list is created and filled; an integer minScore reads as a number too.
  json empty_cal =
      json::parse(R"({"calibration": {"rerankers": [{"modelId": "r", "minScore": 1}]}})");
  EXPECT_TRUE(upgrade_catalog(empty_cal, source));
  EXPECT_EQ(empty_cal["calibration"]["decisionCalibration"].size(), 1u);
  EXPECT_TRUE(upgrade_catalog(empty_cal, source));  // the reranker "s" is appended now
  EXPECT_EQ(empty_cal["calibration"]["rerankers"][0]["minScore"], 1);
  EXPECT_EQ(empty_cal["calibration"]["rerankers"].size(), 2u);
}

TEST(CatalogUpgrade, StaleProviderDefaultsAreReplacedOnlyWhenUntouched) {
  const json source = json::parse(R"({"providers": [
      {"id": "opencode", "region": "global", "models": ["new"], "aliases": ["now.example"]},
      {"id": "gemini", "models": ["gemini-9"]}]})");
  json target = json::parse(R"({"providers": [
      {"id": "opencode", "region": "both",
       "models": ["deepseek-v4-pro", "deepseek-v4.1-flash", "deepseek-v4-flash"],
       "aliases": ["mine.example"]},
      {"id": "opencode", "region": "cn"},
      {"id": "gemini",
       "models": ["gemini-3.8-flash", "gemini-3.5-flash", "gemini-3.1-pro", "gemini-2.5-flash"]},
      {"id": "other", "region": "both"}]})");
  EXPECT_TRUE(upgrade_catalog(target, source));
  EXPECT_EQ(target["providers"][0]["region"], "global");
  EXPECT_EQ(target["providers"][0]["models"], json::parse(R"(["new"])"));
  EXPECT_EQ(target["providers"][0]["aliases"], json::parse(R"(["mine.example"])"));
  EXPECT_EQ(target["providers"][1]["region"], "cn");
  EXPECT_FALSE(target["providers"][1].contains("models"));  // members are never added
  EXPECT_EQ(target["providers"][2]["models"], json::parse(R"(["gemini-9"])"));
  EXPECT_EQ(target["providers"][3]["region"], "both");
  EXPECT_FALSE(upgrade_catalog(target, source));

  // The other former opencode list is replaced too; a source without the member does nothing.
  json older = json::parse(
      R"({"providers": [{"id": "opencode", "models": ["gpt-5.4-mini", "gpt-5.6-sol", "mistral-large-4"],
                         "namePrefixes": ["opencode"]}]})");
  EXPECT_TRUE(upgrade_catalog(older, source));
  EXPECT_EQ(older["providers"][0]["models"], json::parse(R"(["new"])"));
  EXPECT_EQ(older["providers"][0]["namePrefixes"], json::parse(R"(["opencode"])"));
}

TEST(CatalogUpgrade, PackageArchiveMembersAreFilledWhenMissing) {
  const json source = json::parse(R"({"packages": [
      {"id": "llama", "platform": "p", "archiveUrl": "u", "archiveSha256": "s", "archiveBytes": 5}]})");
  json target = json::parse(R"({"packages": [
      {"id": "llama", "platform": "p", "archiveUrl": "mine"},
      {"id": "llama", "platform": "q"},
      {"id": "llama"}]})");
  EXPECT_TRUE(upgrade_catalog(target, source));
  EXPECT_EQ(target["packages"][0],
            json::parse(R"({"id": "llama", "platform": "p", "archiveUrl": "mine",
                            "archiveSha256": "s", "archiveBytes": 5})"));
  EXPECT_EQ(target["packages"][1], json::parse(R"({"id": "llama", "platform": "q"})"));
  EXPECT_FALSE(upgrade_catalog(target, source));

  // Stale provider defaults take precedence: in a load where they changed something the
  // packages wait for the next load.
  json both = json::parse(R"({"providers": [{"id": "opencode", "region": "both"}],
                              "packages": [{"id": "llama", "platform": "p"}]})");
  const json both_source = json::parse(R"({"providers": [{"id": "opencode", "region": "global"}],
      "packages": [{"id": "llama", "platform": "p", "archiveBytes": 5}]})");
  EXPECT_TRUE(upgrade_catalog(both, both_source));
  EXPECT_FALSE(both["packages"][0].contains("archiveBytes"));
  EXPECT_TRUE(upgrade_catalog(both, both_source));
  EXPECT_EQ(both["packages"][0]["archiveBytes"], 5);
}

TEST(CatalogUpgrade, StaleDefaultsTableParses) {
  ASSERT_EQ(stale_provider_defaults().size(), 8u);
  for (const auto& row : stale_provider_defaults()) {
    EXPECT_TRUE(json::accept(row.old_value_json)) << row.member;
  }
  // The built-in catalogue's current values differ from every former one, so a file that still
  // holds a former value really gets upgraded.
  const json builtin = json::parse(builtin_models_json());
  for (const auto& row : stale_provider_defaults()) {
    bool found = false;
    for (const json& p : builtin["providers"]) {
      if (p["id"] == row.provider_id) {
        ASSERT_TRUE(p.contains(row.member)) << row.provider_id << "." << row.member;
        EXPECT_NE(p[row.member], json::parse(row.old_value_json));
        found = true;
      }
    }
    EXPECT_TRUE(found) << row.provider_id;
  }
}

}  // namespace
}  // namespace lorvex::catalog
