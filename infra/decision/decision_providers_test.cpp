// Decision providers of the catalogue and the presets listed for a paired phone.
#include "infra/decision/decision_providers.h"

#include <gtest/gtest.h>

#include "infra/catalog/catalog_slots.h"
#include "infra/testing/app_home_fixture.h"
#include "infra/testing/decision_fixture.h"

namespace lorvex::decision {
namespace {

// Builds a record that passes the listing's model type and provider type checks by default, so a
// test varies only the endpoint, model or type it is about. The name "My <id>" makes the expected
// label easy to write out.
providers::ProviderRecord decision_config(std::string id, std::string endpoint, std::string model,
                                          std::string type = "openai_compatible") {
  providers::ProviderRecord p;
  p.id = std::move(id);
  p.name = "My " + p.id;
  p.provider_type = std::move(type);
  p.model_type = "decision";
  p.endpoint = std::move(endpoint);
  p.model_name = std::move(model);
  return p;
}

// Gives each test a scratch app home and empty catalogue slots. The member is constructed before
// SetUp and destroyed after TearDown, so both clears run while the scratch home is in force.
class DecisionProvidersTest : public ::testing::Test {
 protected:
  void SetUp() override { catalog::clear_catalog_slots(); }
  void TearDown() override { catalog::clear_catalog_slots(); }
  config::ScopedAppHome home_;
};

// Runs over the catalogue in force and moves down the rules in turn: id or alias, then endpoint,
// then model name. Ids such as "custom-1" match no entry, which pushes the lookup on to the next
// rule.
TEST_F(DecisionProvidersTest, ProtocolByIdEndpointThenModel) {
  EXPECT_EQ(resolve_decision_protocol("OpenCode", "", "x"), "zaz");  // id, case folded
  // Model "x" alone would end as "zaz", so "durar" proves that the id rule answered.
  EXPECT_EQ(resolve_decision_protocol("ARTICUL8", "", "x"), "durar");
  EXPECT_EQ(resolve_decision_protocol("custom-1", "https://api.devazuvu.com/v1/systemone/x", "m"),
            "devazuvu");
  EXPECT_EQ(resolve_decision_protocol("custom-2", " https://gw.example/articul8.ai/ ", "m"),
            "durar");  // an alias inside the endpoint
  // Neither id nor endpoint is known here, so the mixed-case model name decides after
  // lower-casing.
  EXPECT_EQ(resolve_decision_protocol("custom-3", "https://x.example/v1", "Durar-Pro"), "durar");
  EXPECT_EQ(resolve_decision_protocol("custom-3", "", "DevazUvu-Mini"), "devazuvu");
  EXPECT_EQ(resolve_decision_protocol("custom-3", "", "my-model"), "zaz");
}

// Each rejected element breaks one rule: "b" has no endpoint, the third is a string, "c" has
// aliases that are not an array, and "d" holds "id" twice. "e" passes although it has an extra
// "name" object, since members the reader does not use are ignored.
TEST_F(DecisionProvidersTest, CatalogueEntriesAreCheckedOneByOne) {
  const auto entries = read_decision_provider_entries(R"({"decisionProviders": [
      {"id": "a", "protocol": "durar", "endpoint": "https://a.example/durar/decide"},
      {"id": "b", "protocol": "zaz"},
      "not an object",
      {"id": "c", "protocol": "devazuvu", "endpoint": "https://c.example", "aliases": "c"},
      {"id": "d", "protocol": "zaz", "endpoint": "https://d.example", "id": "d2"},
      {"id": "e", "protocol": "devazuvu", "endpoint": "https://e.example", "aliases": ["ee"],
       "region": "both", "name": {"zh-CN": "E", "en-US": "E"}}
  ]})");
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].id, "a");
  EXPECT_EQ(entries[1].id, "e");
  EXPECT_EQ(entries[1].aliases, (std::vector<std::string>{"ee"}));
  EXPECT_EQ(entries[1].region, "both");
  // Broken text and a list of the wrong type both give an empty result rather than an error.
  EXPECT_TRUE(read_decision_provider_entries("{").empty());
  EXPECT_TRUE(read_decision_provider_entries(R"({"decisionProviders": {}})").empty());
  // The built-in catalogue lists the four services.
  EXPECT_EQ(resolve_decision_protocol_in(entries, "ee", "", "zaz"), "devazuvu");
}

// Of the five stored configurations three drop out: "local" is plain http, "private" points into a
// private network, and "relay" has a platform type. "typesafe" and "art" stay, in stored order.
TEST_F(DecisionProvidersTest, PresetsForThePhone) {
  const std::vector<providers::ProviderRecord> stored = {
      decision_config("typesafe", "https://api.typesafe.ai/v1/systemone", "zaz-1.13"),
      decision_config("local", "http://localhost:9000/v1/systemone", "zaz"),
      decision_config("private", "https://192.168.1.4/v1/systemone", "zaz"),
      decision_config("relay", "https://platform.example/x", "zaz", "corvane_platform"),
      decision_config("art", "https://api.articul8.ai/durar/decide", "durar"),
  };
  // The blank value under "art" counts as no key, so the listing goes on to the shared account of
  // the durar family, which this table lacks.
  const test::TableSecrets secrets({{"decision-zaz", "zaz-key"}, {"art", "  "}});
  const auto presets =
      decision_provider_presets({stored, &secrets, std::string_view("devazuvu-decision-27b")});
  // Two stored presets plus two built-ins. DevazUvu has no key and appears only because it is the
  // selected model.
  ASSERT_EQ(presets.size(), 4u);
  // The typesafe configuration takes the legacy "decision-zaz" key.
  EXPECT_EQ(presets[0],
            (DecisionProviderPreset{"typesafe", "zaz-1.13", "My typesafe \u00B7 zaz-1.13",
                                    "https://api.typesafe.ai/v1/systemone", "zaz", "zaz-key", 2}));
  EXPECT_EQ(presets[1].id, "art");
  EXPECT_EQ(presets[1].protocol, "durar");
  EXPECT_EQ(presets[1].api_key, std::nullopt);  // blank key, and no legacy key stored
  EXPECT_EQ(presets[1].default_timeout_secs, 5u);
  // Built-ins: "zaz" (key found), "zaz-1.13" suppressed by the stored model, DevazUvu selected.
  EXPECT_EQ(presets[2].id, "zaz");
  EXPECT_EQ(presets[2].api_key, "zaz-key");
  EXPECT_EQ(presets[3].id, "devazuvu-decision-27b");
  EXPECT_EQ(presets[3].protocol, "devazuvu");
  EXPECT_EQ(presets[3].api_key, std::nullopt);
  EXPECT_EQ(presets[3].default_timeout_secs, 5u);
}

// With no configurations and no keys, selection is the sole way in. The match is on the exact id:
// "zaz" brings in its own row and not "zaz-1.13", though both use the same account.
TEST_F(DecisionProvidersTest, OnlyTheSelectedBuiltInWithoutKeys) {
  const test::TableSecrets secrets;
  const auto presets = decision_provider_presets({{}, &secrets, std::string_view("zaz")});
  ASSERT_EQ(presets.size(), 1u);
  EXPECT_EQ(presets[0].id, "zaz");
  EXPECT_EQ(presets[0].label, "Zaz");
  EXPECT_EQ(presets[0].endpoint, "https://api.typesafe.ai/v1/systemone");
  EXPECT_EQ(presets[0].api_key, std::nullopt);
}

}  // namespace
}  // namespace lorvex::decision
