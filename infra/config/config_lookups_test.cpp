/*
 * Tests the configuration lookups together with the built-in MCP profiles and the JSON form of
 * their cached tools. Most tests build records or TOML text in memory and call the functions
 * directly. Only the worker count goes through a real config.toml, because worker_thread_count
 * loads the configuration itself and so needs an app home fixture in place first.
 */
#include "infra/config/config_lookups.h"

#include <gtest/gtest.h>

#include "infra/config/mcp_profiles.h"
#include "infra/testing/app_home_fixture.h"

namespace lorvex::config {
namespace {

// Without the last argument the profile has no endpoint, which the address test needs in order to
// reach the section's setting.
McpServerProfile profile(std::string id, bool enabled, bool is_default,
                         std::optional<std::string> endpoint = std::nullopt) {
  McpServerProfile p;
  p.id = std::move(id);
  p.name = p.id;
  p.enabled = enabled;
  p.is_default = is_default;
  p.endpoint = std::move(endpoint);
  return p;
}

TEST(McpLookups, ActiveProfileSkipsTheDatasetBuiltIn) {
  // The first row has the built-in profile both enabled and default, yet "b" wins. In the second
  // the default beats an earlier enabled profile, and in the third a default that is disabled
  // loses to an ordinary enabled one.
  struct Case {
    std::vector<McpServerProfile> profiles;
    std::optional<std::string> active;
  } cases[] = {
      {{profile("default-dataset", true, true), profile("b", true, false)}, "b"},
      {{profile("a", true, false), profile("b", true, true)}, "b"},
      {{profile("a", false, true), profile("b", true, false)}, "b"},
      {{profile("default-dataset", true, true)}, std::nullopt},
      {{profile("a", false, false)}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    const McpServerProfile* p = active_mcp_profile(c.profiles);
    // The null pointer is mapped to nullopt so that "no profile" compares like any other expected
    // value.
    EXPECT_EQ(p ? std::optional<std::string>(p->id) : std::nullopt, c.active);
  }
}

TEST(McpLookups, EndpointResolution) {
  GlobalConfig c;
  // Two trailing slashes, so that removing just one would show up in the joined addresses.
  c.server.origin = "https://origin.example//";
  EXPECT_EQ(resolve_mcp_endpoint(c, " /mcp/x "), "https://origin.example/mcp/x");
  EXPECT_EQ(resolve_mcp_endpoint(c, " https://other/mcp "), "https://other/mcp");
  EXPECT_EQ(resolve_mcp_endpoint(c, "   "), "https://origin.example/mcp/v1");
  EXPECT_EQ(resolve_mcp_endpoint(c, std::nullopt), "https://origin.example/mcp/v1");
  c.server.origin.reset();
  EXPECT_EQ(resolve_mcp_endpoint(c, std::nullopt),
            std::string(builtin_platform_origin()) + "/mcp/v1");

  // The active profile's endpoint, else the section's, else the default address.
  GlobalConfig d;
  d.server.origin = "https://o";
  d.mcp_rag.profiles = {profile("a", true, true)};
  d.mcp_rag.endpoint = "https://section/mcp";
  // Profile "a" is active but has no endpoint of its own, so the section's is used.
  EXPECT_EQ(active_mcp_endpoint(d), "https://section/mcp");
  // Once the profile has an endpoint it takes precedence over the section's, and the leading '/'
  // joins it to the origin.
  d.mcp_rag.profiles[0].endpoint = "/p";
  EXPECT_EQ(active_mcp_endpoint(d), "https://o/p");
  // The built-in dataset profile never becomes active, so its "/dataset" is ignored; with the
  // section's endpoint gone too, the default path remains.
  d.mcp_rag.profiles = {profile("default-dataset", true, false, "/dataset")};
  d.mcp_rag.endpoint.reset();
  EXPECT_EQ(active_mcp_endpoint(d), "https://o/mcp/v1");
}

TEST(McpProfiles, BuiltInProfilesAndTheAddBackRule) {
  auto k = default_knowledge_mcp_profile();
  EXPECT_EQ(k.id, "default");
  EXPECT_EQ(k.name, "Default User Knowledge");
  EXPECT_EQ(k.endpoint, "/mcp/v1");
  EXPECT_TRUE(k.is_default);
  ASSERT_EQ(k.cached_tools.size(), 3u);
  EXPECT_EQ(k.cached_tools[0].name, "knowledge_user_search");
  EXPECT_EQ(k.cached_tools[0].cluster, McpToolCluster::Knowledge);
  // Compared as exact text, so the members' alphabetical order and the absence of spaces are part
  // of what is checked.
  EXPECT_EQ(k.cached_tools[0].input_schema,
            R"({"properties":{"query":{"type":"string"},"topK":{"default":5,"type":"integer"}},)"
            R"("required":["query"],"type":"object"})");
  EXPECT_EQ(k.cached_tools[2].name, "knowledge_article_save");
  EXPECT_EQ(k.cached_tools[2].cluster, McpToolCluster::Compute);
  auto d = default_dataset_mcp_profile();
  EXPECT_EQ(d.id, "default-dataset");
  EXPECT_FALSE(d.is_default);
  ASSERT_EQ(d.cached_tools.size(), 8u);
  EXPECT_EQ(d.cached_tools.back().name, "dynamic_file_upload");
  // The dataset tools carry no description and share the empty schema, unlike the knowledge tools
  // above.
  for (const auto& t : d.cached_tools) {
    EXPECT_FALSE(t.description);
    EXPECT_EQ(t.input_schema, kEmptyToolInputSchemaJson);
  }

  std::vector<McpServerProfile> empty;
  // An empty list must stay empty: the built-in profile is added back only to a list that already
  // has a profile.
  ensure_builtin_mcp_profiles(empty);
  EXPECT_TRUE(empty.empty());
  std::vector<McpServerProfile> user = {profile("u", false, false)};
  // Only the dataset profile is appended, after the user's own. The second call below finds it
  // present and must not add it twice.
  ensure_builtin_mcp_profiles(user);
  ASSERT_EQ(user.size(), 2u);
  EXPECT_EQ(user[1], default_dataset_mcp_profile());
  ensure_builtin_mcp_profiles(user);
  EXPECT_EQ(user.size(), 2u);
}

TEST(McpProfiles, CachedToolJsonRoundTrip) {
  auto tools = default_knowledge_mcp_profile().cached_tools;
  // Only the middle tool is altered, with a null schema and switched off; its neighbours stay as
  // they were and serve as the unchanged part of the round trip.
  tools[1].input_schema = "null";
  tools[1].enabled = false;
  auto json = cached_tools_to_json(tools);
  ASSERT_TRUE(json.has_value());
  // Checks the raw beginning of the text, since parsing it back would not reveal a changed member
  // order.
  EXPECT_TRUE(json->starts_with(R"([{"name":"knowledge_user_search","description":")"));
  // Member order name, description, input_schema, enabled, cluster; a null schema is left out.
  EXPECT_NE(json->find(R"({"name":"knowledge_category_list","description":")"
                       "列出服务器知识库中可写入的分类"
                       R"(","enabled":false,"cluster":"compute"})"),
            std::string::npos)
      << *json;
  auto back = parse_cached_tools_json(*json);
  ASSERT_TRUE(back.has_value());
  ASSERT_EQ(back->size(), 3u);
  // A null schema is not written, so it comes back as the empty object schema.
  EXPECT_EQ((*back)[1].input_schema, kEmptyToolInputSchemaJson);
  EXPECT_FALSE((*back)[1].enabled);
  // Whole records are compared only for the first and last tool; the middle one returns with a
  // different schema than it left with.
  EXPECT_EQ((*back)[0], tools[0]);
  EXPECT_EQ((*back)[2], tools[2]);

  CachedMcpToolStored broken;
  broken.name = "x";
  // The two faults are tried one at a time: the schema is repaired before the name is broken, so
  // each refusal has a single cause. The byte 0xFF cannot occur in UTF-8.
  broken.input_schema = "{not json";
  EXPECT_FALSE(cached_tools_to_json({broken}).has_value());
  broken.input_schema = "{}";
  broken.name = "\xFF";
  EXPECT_FALSE(cached_tools_to_json({broken}).has_value());

  // The 500 brackets are balanced, so the text is well-formed JSON and only its depth can be
  // refused; the search for "deeper" confirms that this was the reason.
  std::string deep = std::string(500, '[') + std::string(500, ']');
  auto r = parse_cached_tools_json(deep);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().find("deeper"), std::string::npos);
}

TEST(LegacyExternalSettings, FindsCompleteSetsOnly) {
  // The embedding section stores dimensions = 0, which counts as not given and yields the
  // candidate's 1024, while the 768 under rerank replaces a default of 0. The padded endpoint and
  // model name test the trimming.
  const std::string text = R"(
[embedding]
use_external = true
[embedding.external]
endpoint = "  http://embed.local/v1  "
model_name = " bge "
dimensions = 0
[rerank]
use_external = true
[rerank.external]
endpoint = "http://rerank"
model_name = "r"
dimensions = 768
)";
  auto found = find_legacy_external_settings(text, kLegacyExternalCandidates);
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].section, "embedding");
  EXPECT_EQ(found[0].endpoint, "http://embed.local/v1");
  EXPECT_EQ(found[0].model_name, "bge");
  EXPECT_EQ(found[0].dimensions, 1024u);
  EXPECT_EQ(found[1].section, "rerank");
  EXPECT_EQ(found[1].dimensions, 768u);

  // Each text fails one condition: use_external as a string, an inline external table, a blank
  // endpoint, use_external = false, the whole section inline, and finally a header that does not
  // parse.
  for (std::string_view skipped : {
           "[embedding]\nuse_external = \"true\"\n[embedding.external]\nendpoint = \"e\"\n"
           "model_name = \"m\"\n",
           "[embedding]\nuse_external = true\nexternal = { endpoint = \"e\", model_name = \"m\" "
           "}\n",
           "[embedding]\nuse_external = true\n[embedding.external]\nendpoint = \"  \"\n"
           "model_name = \"m\"\n",
           "[embedding]\nuse_external = false\n[embedding.external]\nendpoint = \"e\"\n"
           "model_name = \"m\"\n",
           "embedding = { use_external = true, external = { endpoint = \"e\", model_name = \"m\" } "
           "}\n",
           "[embedding\n",
       })
    EXPECT_TRUE(find_legacy_external_settings(skipped, kLegacyExternalCandidates).empty())
        << skipped;
  // A negative size does not discard the set: -5 is passed over and the rerank default of 0 is
  // reported.
  auto negative = find_legacy_external_settings(
      "[rerank]\nuse_external = true\n[rerank.external]\nendpoint = \"e\"\nmodel_name = \"m\"\n"
      "dimensions = -5\n",
      kLegacyExternalCandidates);
  ASSERT_EQ(negative.size(), 1u);
  EXPECT_EQ(negative[0].dimensions, 0u);
}

TEST(WorkerThreadCount, JobsSettingElseTheProcessors) {
  // The last row has a value of the wrong type, so the load fails and the count comes from the
  // processors as if nothing were set.
  struct Case {
    std::string_view file;
    std::optional<std::size_t> expected;  // nothing: the processor count
  } cases[] = {
      {"[process]\njobs = 0\n", 1},
      {"[process]\njobs = 12\n", 12},
      {"", std::nullopt},
      {"[process]\njobs = \"broken\"\n", std::nullopt},
  };
  for (const auto& c : cases) {
    ScopedAppHome home;
    // The row without text writes no file at all, which loads as the default record.
    if (!c.file.empty()) home.write("config.toml", c.file);
    std::size_t n = worker_thread_count();
    if (c.expected) {
      EXPECT_EQ(n, *c.expected) << c.file;
    } else {
      // The exact number depends on the machine, so only the bounds can be checked.
      EXPECT_GE(n, 1u);
      EXPECT_LE(n, 256u);
    }
  }
}

}  // namespace
TEST(DefaultProviderForLanguage, LanguageSlotThenGeneralDefault) {
  ProviderConfig p;
  // The spaces must survive, because the name is returned as stored and not in its trimmed form.
  p.default_zh = " 中文服务 ";
  p.default_ = "General";
  EXPECT_EQ(default_provider_for_language(p, true), " 中文服务 ");
  EXPECT_EQ(default_provider_for_language(p, false), "General");  // default_zh never for English
  // A blank slot counts as unset. With the general default gone as well there is no answer for
  // English, although default_zh is still set.
  p.default_en = "   ";
  p.default_.reset();
  EXPECT_FALSE(default_provider_for_language(p, false));
  EXPECT_FALSE(default_provider_for_language(ProviderConfig{}, true));
}

}  // namespace lorvex::config
