/*
 * Checks the reading of provider entries, first one element at a time and then as a list, and the
 * matching of URLs against that list. Most inputs are small JSON texts written in the test, so the
 * expected region can be traced by hand; the built-in catalogue is read as well, to show that its
 * own entries meet the rules. One test needs a `CatalogHome`, because `catalog_provider_index`
 * reads the catalogue in force. The last part covers the preset of the decision settings, with a
 * secret store that always gives the same answers.
 */
#include "infra/catalog/provider_endpoints.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "infra/catalog/builtin_catalogs.h"
#include "infra/catalog/decision_settings.h"
#include "infra/testing/catalog_fixture.h"

namespace lorvex::catalog {
namespace {

using nlohmann::json;

TEST(ProviderEndpoints, ElementRules) {
  struct Case {
    const char* element;
    std::optional<ProviderEndpoint> expected;
  };
  const std::vector<Case> cases = {
      {R"({"region": "both", "endpoint": "https://a.example/v1"})",
       ProviderEndpoint{"https://a.example/v1", {}, "cn"}},
      {R"({"region": "cn", "endpoint": "https://a.example"})",
       ProviderEndpoint{"https://a.example", {}, "cn"}},
      {R"({"region": "global", "endpoint": " HTTPS://API.Example.COM/V1// "})",
       ProviderEndpoint{"https://api.example.com/v1", {}, "global"}},
      {R"({"region": "global", "endpoint": "/"})", ProviderEndpoint{"", {}, "global"}},
      {R"({"region": "global", "endpoint": "https://Ä.example/"})",
       ProviderEndpoint{"https://ä.example", {}, "global"}},
      {R"({"region": "Global", "endpoint": "https://a.example"})", std::nullopt},
      {R"({"region": "overseas", "endpoint": "https://a.example"})", std::nullopt},
      {R"({"endpoint": "https://a.example"})", std::nullopt},
      {R"({"region": 1, "endpoint": "https://a.example"})", std::nullopt},
      {R"({"region": "cn"})", std::nullopt},
      {R"({"region": "cn", "endpoint": null})", std::nullopt},
      {R"({"region": "cn", "endpoint": "e", "aliases": ["Mixed.Example", 5, " spaced "]})",
       ProviderEndpoint{"e", {"mixed.example", " spaced "}, "cn"}},
      {R"({"region": "cn", "endpoint": "e", "aliases": "a.example"})",
       ProviderEndpoint{"e", {}, "cn"}},
      {R"(["region", "cn"])", std::nullopt},
      {"{}", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = provider_endpoint_entry(json::parse(c.element));
    // Stops on a mismatch, so that past the next line both sides are known to hold a value. The
    // fields are compared one by one because `ProviderEndpoint` defines no equality.
    ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.element;
    if (!got) continue;
    EXPECT_EQ(got->endpoint, c.expected->endpoint) << c.element;
    EXPECT_EQ(got->aliases, c.expected->aliases) << c.element;
    EXPECT_EQ(got->region, c.expected->region) << c.element;
  }
}

TEST(ProviderEndpoints, ListFromTheCatalogue) {
  const auto list = provider_endpoint_list(
      R"({"providers": [{"region": "cn", "endpoint": "a"}, {"region": "x", "endpoint": "b"},
                        7, {"region": "global", "endpoint": "c"}]})");
  // The unknown region and the bare 7 are skipped, so "c" moves up to index 1.
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].endpoint, "a");
  EXPECT_EQ(list[1].endpoint, "c");
  // A section of the wrong type, a top level that is no object and text that does not parse all
  // give the same empty list.
  EXPECT_TRUE(provider_endpoint_list(R"({"providers": {}})").empty());
  EXPECT_TRUE(provider_endpoint_list("[1]").empty());
  EXPECT_TRUE(provider_endpoint_list("{").empty());

  // Every built-in provider is listed, with a normalised endpoint.
  const auto builtin = provider_endpoint_list(builtin_models_json());
  // Counts the raw array separately, so a built-in provider dropped for a bad region or endpoint
  // shows up as a difference.
  EXPECT_EQ(builtin.size(), json::parse(builtin_models_json())["providers"].size());
  for (const auto& p : builtin) {
    EXPECT_TRUE(p.endpoint.starts_with("https://")) << p.endpoint;
    EXPECT_FALSE(p.endpoint.ends_with("/")) << p.endpoint;
  }
}

TEST(ProviderEndpoints, FindTheRegionOfAnEndpoint) {
  // Four entries remain: the one with region "elsewhere" and the one without an endpoint are
  // dropped. The last one has an empty alias, which is found at position 0 of any URL.
  const auto providers = provider_endpoint_list(
      R"({"providers": [
           {"region": "cn", "endpoint": "https://api.one.example/v1", "aliases": ["one.example"]},
           {"region": "both", "endpoint": "https://two.example", "aliases": ["two"]},
           {"region": "global", "endpoint": "https://three.example", "aliases": ["three"]},
           {"region": "elsewhere", "endpoint": "https://four.example"},
           {"region": "global"},
           {"region": "global", "endpoint": "https://five.example", "aliases": [""]}]})");
  struct Case {
    const char* url;
    std::optional<std::string> region;
  };
  for (const Case& c : std::vector<Case>{
           {" HTTPS://API.ONE.EXAMPLE/V1// ", "cn"},
           {"https://eu.one.example/other/path", "cn"},
           {"https://three.example", "global"},
           // Both alias lists match: the earlier provider wins; the empty alias matches anything.
           {"https://two.three.example", "cn"},
           {"https://four.example", "global"},
           {"", std::nullopt},
           {" // ", std::nullopt},
       }) {
    EXPECT_EQ(find_provider_by_endpoint(providers, c.url), c.region) << c.url;
  }
  // Leaves out the entry with the empty alias; the same URL then matches nothing.
  const std::vector<ProviderEndpoint> first_three(providers.begin(), providers.begin() + 3);
  EXPECT_FALSE(find_provider_by_endpoint(first_three, "https://four.example"));
}

TEST(ProviderEndpoints, ProvidersOfTheModelCatalogue) {
  CatalogHome home;
  const auto providers = catalog_provider_index();
  EXPECT_EQ(providers.size(), provider_endpoint_list(builtin_models_json()).size());
  EXPECT_EQ(find_provider_by_endpoint(providers, "https://api.deepseek.com/chat/completions/"),
            "cn");
  // A catalogue that cannot be loaded gives the built-in providers.
  home.set_models([](nlohmann::json& doc) { doc["schema"] = 2; });
  // Drops what was loaded before, so the next call has to read the changed catalogue.
  clear_catalog_slots();
  // Makes sure that loading really fails; otherwise the count below would not show the fallback at
  // work.
  ASSERT_FALSE(models_catalog());
  EXPECT_EQ(catalog_provider_index().size(), provider_endpoint_list(builtin_models_json()).size());
}

TEST(ProviderEndpoints, RegionOfAConfiguredEndpoint) {
  const auto index = provider_endpoint_list(
      R"({"providers": [
           {"region": "both", "endpoint": "https://API.Deep.example/chat/", "aliases": ["deep"]},
           {"region": "global", "endpoint": "https://open.example/v1", "aliases": ["Open.Example"]}]})");
  EXPECT_EQ(find_provider_by_endpoint(index, "  https://api.deep.example/chat// "), "cn");
  EXPECT_EQ(find_provider_by_endpoint(index, "https://proxy.example/deep/v1"), "cn");  // alias
  EXPECT_EQ(find_provider_by_endpoint(index, "https://OPEN.example/v2"), "global");
  EXPECT_EQ(find_provider_by_endpoint(index, "https://other.example/v1"), std::nullopt);
  EXPECT_EQ(find_provider_by_endpoint(index, "  / "), std::nullopt);
}

// A secret store with a single entry. For other accounts it returns an empty optional inside a
// successful result, which means "no such secret" and not a failed read.
class FixedSecrets : public SecretReader {
 public:
  std::expected<std::optional<std::string>, common::SecretReadError> read_secret(
      std::string_view service, std::string_view account) const override {
    if (service == kDecisionSecretService && account == kDevazuvuSecretAccount) {
      return std::optional<std::string>("k");
    }
    return std::optional<std::string>();
  }
};

TEST(DevazuvuDecisionSettings, Preset) {
  auto store = std::make_shared<const FixedSecrets>();
  struct Case {
    std::uint64_t timeout;
    std::chrono::seconds expected;
  };
  // A timeout of 0 selects 5 seconds and 12 is taken as it is. The largest 64-bit value does not
  // fit the signed count of `std::chrono::seconds`, so it is capped at the maximum instead of
  // turning negative.
  for (const Case& c : {Case{0, std::chrono::seconds(5)}, Case{12, std::chrono::seconds(12)},
                        Case{~0ull, std::chrono::seconds::max()}}) {
    const auto s = devazuvu_decision_preset(store, 0.4f, c.timeout);
    EXPECT_EQ(s.timeout, c.expected) << c.timeout;
    EXPECT_EQ(s.endpoint, "https://api.devazuvu.com/v1/systemone");
    EXPECT_FLOAT_EQ(s.min_score, 0.4f);
    EXPECT_FLOAT_EQ(s.second_threshold, 0.85f);
    EXPECT_EQ(s.secret_store->read_secret(kDecisionSecretService, kDevazuvuSecretAccount).value(),
              "k");
  }
  // Given a bare host, the preset adds the scheme and the path itself.
  const auto other = devazuvu_decision_preset(store, 0.1f, 3, "decide.example.org");
  EXPECT_EQ(other.endpoint, "https://decide.example.org/v1/systemone");
  // The record shares the caller's store.
  EXPECT_EQ(other.secret_store.get(), store.get());
  // The built-in decision catalogue names the same service.
  bool found = false;
  const json builtin = json::parse(builtin_models_json());
  for (const json& p : builtin["decisionProviders"]) {
    if (p["id"] == "devazuvu") {
      EXPECT_EQ(p["endpoint"], devazuvu_decision_preset(store, 0, 0).endpoint);
      found = true;
    }
  }
  // Without this check the loop would pass without comparing anything if the catalogue had no such
  // provider.
  EXPECT_TRUE(found);
}

}  // namespace
}  // namespace lorvex::catalog
