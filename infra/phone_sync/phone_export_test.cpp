// The phone settings export: its exact JSON for a fixed context, what an empty selection still
// sends, the selection rules for keys and skills, and the share candidates.
#include "infra/phone_sync/phone_export.h"

#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>

namespace lorvex::phone_sync {
namespace {

// Checks the phone settings export by running it on a small in-memory desktop setup. The
// PhoneExport fixture fills one context with settings, providers, a skill and a thinking stub, and
// points it at PhoneSecrets, a map that takes the place of the secret store. The fixture's tests
// change that context, then call build_sync_payload for what is sent or share_candidates for what
// is offered, and compare the JSON or the list. GoogleTest makes a new fixture object for each
// test, so changes do not leak between tests, but inside one test later calls see earlier edits.
// The last test calls model_thinking_controls directly and needs no fixture.
struct PhoneSecrets final : common::SecretReader {
  std::map<std::string, std::string> values;
  std::expected<std::optional<std::string>, common::SecretReadError> read_secret(
      std::string_view service, std::string_view account) const override {
    // Runs on each lookup, so a read under another service name fails the test even when the
    // account exists.
    EXPECT_EQ(service, "com.corvane.lorvex.provider");
    auto it = values.find(std::string(account));
    // An unknown account is a successful read that found nothing, not an error, which is how s1
    // and web:exa end up without a key.
    if (it == values.end()) return std::optional<std::string>();
    return std::optional<std::string>(it->second);
  }
};

// The fixed name and the model name built from the id make labels predictable: id "p1" gives "Work
// · m-p1" in the expected JSON and in the candidates. Tests that need a real model name overwrite
// model_name afterwards.
providers::ProviderRecord phone_provider(std::string id, std::string type, std::string endpoint,
                                         std::string provider_type = "openai_compatible") {
  providers::ProviderRecord p;
  p.id = id;
  p.name = "Work";
  p.model_name = "m-" + id;
  p.model_type = std::move(type);
  p.provider_type = std::move(provider_type);
  p.endpoint = std::move(endpoint);
  return p;
}

class PhoneExport : public ::testing::Test {
 protected:
  void SetUp() override {
    ctx_.device_name = "Desk";
    ctx_.app_version = "1.2.3";
    // The context keeps only a pointer, so a key added to secrets_ later in a test is seen by the
    // next export.
    ctx_.credentials = &secrets_;
    config::GlobalConfig& c = ctx_.config;
    c.server.origin = "https://sync.example.com/";
    c.web_search.enabled = true;
    c.web_search.provider = "bocha";
    c.chat.disabled_tools = {"calculator"};
    // Names the speech provider by its id; this is what the expected activeSpeechModelId "s1"
    // corresponds to.
    c.speech.model = "s1";
    config::McpServerProfile kb;
    kb.id = "kb";
    kb.name = "Knowledge";
    kb.endpoint = "/mcp/v2";
    kb.is_default = true;
    c.mcp_rag.profiles = {kb};
    c.mcp_rag.timeout_secs = 12;
    auto chat = phone_provider("p1", "chat", " https://llm.example.org/v1 ");
    chat.is_active = true;
    chat.supports_vision = true;
    // p2 differs from p1 by its plain http endpoint and p3 by its provider type. Neither may be
    // exported or offered, even when its key is selected, so p1 is the only chat model the tests
    // expect.
    ctx_.providers = {chat, phone_provider("p2", "chat", "http://llm.example.org/v1"),
                      phone_provider("p3", "chat", "https://llm.example.org/v1", "remote_corvane"),
                      phone_provider("s1", "speech", "https://asr.example.org/v1")};
    ctx_.skills = {PhoneSkill{"sk1",
                              "law",
                              "Contracts",
                              "Reads contracts",
                              std::nullopt,
                              "Be careful",
                              "Not advice",
                              {"Check this"},
                              "2026-01-02T03:04:05Z"}};
    // The stub gives a fixed answer, so the payload tests depend only on how the result is written
    // out. Its default "low" differs from the wanted Off, which shows that the exported default
    // comes from the resolver and not from the setting.
    ctx_.thinking = [](const providers::ProviderRecord&,
                       config::ThinkingEffort wanted) -> std::optional<PhoneThinking> {
      EXPECT_EQ(wanted, config::ThinkingEffort::Off);  // the configured default
      return PhoneThinking{"openai", {"off", "low", "high"}, "low"};
    };
    // The padded values pin down different treatments: the web key " bk " is exported with its
    // spaces, the knowledge key " kb-key " is exported trimmed, and the blank serper value counts
    // as no key. s1 has no entry, so its model is exported without apiKey.
    secrets_.values = {{"p1", "sk-p1"},
                       {"p2", "sk-p2"},
                       {"websearch-bocha", " bk "},
                       {"websearch-serper", "   "},
                       {"mcp-rag-kb", " kb-key "}};
  }

  MobileSyncContext ctx_;
  PhoneSecrets secrets_;
};

TEST_F(PhoneExport, ExactJsonOfASelection) {
  // Selecting an item is not enough to export it: p2, p3 and web:serper are chosen here and still
  // missing from the expected text. web:exa is switched off explicitly.
  const ShareSelection selection{{{"chat:p1", true},
                                  {"chat:p2", true},
                                  {"chat:p3", true},
                                  {"speech:s1", true},
                                  {"web:bocha", true},
                                  {"web:serper", true},
                                  {"web:exa", false},
                                  {"knowledge:kb", true}}};
  const std::string json = build_sync_payload(ctx_, selection, 7, "2026-12-17T09:00:00Z").dump();
  // The comparison is on the dumped text, not on parsed objects, so field order counts too.
  // Adding, renaming or moving a field in the payload breaks this test even if a JSON reader would
  // see no difference.
  EXPECT_EQ(
      json,
      R"({"schema":"lxm-config-v1","revision":7,"exportedAt":"2026-12-17T09:00:00Z",)"
      R"("desktop":{"name":"Desk","appVersion":"1.2.3"},)"
      R"("chatModels":[{"id":"p1","label":"Work · m-p1","endpoint":"https://llm.example.org/v1",)"
      R"("model":"m-p1","auth":"bearer","apiKey":"sk-p1","supportsVision":true,)"
      R"("thinking":{"protocol":"openai","efforts":["off","low","high"],"default":"low"}}],)"
      R"("activeChatModelId":"p1","imageModels":[],)"
      R"("speechModels":[{"id":"s1","label":"Work · m-s1","endpoint":"https://asr.example.org/v1",)"
      R"("model":"m-s1","auth":"bearer"}],"activeSpeechModelId":"s1",)"
      R"("webSearch":{"enabled":true,"provider":"bocha","maxResults":4,"timeoutSecs":4,)"
      R"("keys":{"bocha":" bk "}},)"
      R"("server":{"origin":"https://sync.example.com"},)"
      R"("knowledge":{"mcp":{"enabled":true,"endpoint":"https://sync.example.com/mcp/v2",)"
      R"("apiKey":"kb-key","endpointPath":"/mcp/v2","timeoutSecs":12}},)"
      R"("chatDefaults":{"contextTokens":8192,"maxOutputTokens":4096,"historyTurns":6,)"
      R"("temperature":0.3,"groundedOnlyDefault":true,"webSearchDefaultMode":"auto",)"
      R"("showThinking":false,"disabledTools":["calculator"],"agentTokenBudget":1000000,)"
      R"("customSkills":[{"id":"sk1","domain":"law","name":"Contracts",)"
      R"("description":"Reads contracts","instruction":"Be careful","disclaimer":"Not advice",)"
      R"("starterPrompts":["Check this"],"createdAt":"2026-01-02T03:04:05Z"}]}})");
}

TEST_F(PhoneExport, EmptySelectionSendsNoKeyButTheSettings) {
  const auto out = build_sync_payload(ctx_, ShareSelection{}, 1, "t");
  EXPECT_TRUE(out["chatModels"].empty());
  EXPECT_TRUE(out["activeChatModelId"].is_null());
  // Chat models stay as an empty array with a null active id, whereas the speech section
  // disappears completely when nothing in it is selected.
  EXPECT_FALSE(out.contains("speechModels"));
  EXPECT_TRUE(out["webSearch"]["keys"].empty());
  EXPECT_FALSE(out["knowledge"]["mcp"].contains("apiKey"));
  EXPECT_EQ(out["knowledge"]["mcp"]["endpoint"], "https://sync.example.com/mcp/v2");
  EXPECT_FALSE(out.contains("decision"));
  // Skills work the other way round from keys: with no "skills" entry in the selection they are
  // sent, and only an explicit false, as in the next test, leaves them out.
  EXPECT_EQ(out["chatDefaults"]["customSkills"].size(), 1u);
  // No key at all appears anywhere in the text.
  const std::string text = out.dump();
  for (const auto& [account, key] : secrets_.values) {
    // The blank serper value is skipped because it is no key, and a run of spaces would say
    // nothing about a leak.
    if (key.find_first_not_of(' ') != std::string::npos)
      EXPECT_EQ(text.find(key), std::string::npos);
  }
}

TEST_F(PhoneExport, SelectionRulesAndSettingsEdges) {
  ctx_.config.web_search.enabled = false;
  // This limit and the toolbar flag below are absent from the exact JSON above, where they are
  // left at their defaults; once set, they must appear.
  ctx_.config.chat.max_attachment_images = 5;
  ctx_.config.chat.web_search_toolbar_visible = true;
  ctx_.config.server.origin = "https://sync.example.com/app";
  // In a URL reference a leading "//" introduces a host, so this value would point away from the
  // configured server. No endpointPath may be exported for it.
  ctx_.config.mcp_rag.profiles[0].endpoint = "//evil/path";
  const ShareSelection selection{{{"web:bocha", true}, {"skills", false}}};
  auto out = build_sync_payload(ctx_, selection, 1, "t");
  EXPECT_TRUE(out["webSearch"]["keys"].empty());  // web search off: no keys
  EXPECT_FALSE(out["chatDefaults"].contains("customSkills"));
  EXPECT_EQ(out["chatDefaults"]["maxAttachmentImages"], 5);
  EXPECT_EQ(out["chatDefaults"]["webSearchToolbarVisible"], true);
  EXPECT_FALSE(out.contains("server"));  // a path other than "/"
  EXPECT_FALSE(out["knowledge"]["mcp"].contains("endpointPath"));

  // Web search is still switched off from above, so this also shows that the platform flag is sent
  // regardless of the enabled setting. The catalog id holds only spaces and must be treated as
  // unset.
  ctx_.config.web_search.provider = "platform";
  ctx_.config.web_search.platform_catalog_id = "  ";
  out = build_sync_payload(ctx_, selection, 1, "t");
  EXPECT_EQ(out["webSearch"]["platform"], true);
  EXPECT_FALSE(out["webSearch"].contains("platformCatalogId"));

  // A platform-relayed decision configuration named by the setting leaves decision out.
  auto relay = phone_provider("d1", "decision", "https://x.example.org", "corvane_platform");
  ctx_.providers.push_back(relay);
  ctx_.config.decision.model = "d1";
  // Selects the configuration both by its id and by its model name "m-d1", so that neither form of
  // the key can bring the decision section back.
  const ShareSelection everything{{{"decision:d1", true}, {"decision:m-d1", true}}};
  EXPECT_FALSE(build_sync_payload(ctx_, everything, 1, "t").contains("decision"));
}

TEST_F(PhoneExport, ImageEntries) {
  auto gemini = phone_provider("i1", "image",
                               "https://generativelanguage.googleapis.com/v1beta/interactions");
  gemini.model_name = "gemini-nano-banana-2.1";
  gemini.image_provider = "gemini";
  auto openai = phone_provider("i2", "image", "https://api.openai.com/v1/images/generations");
  openai.model_name = "gpt-image-2.5-sunburst";
  openai.image_provider = "openai";
  openai.image_size = "2K";
  // Replaces the fixture's providers, so the image entries are the only models and come first in
  // the candidate list below.
  ctx_.providers = {gemini, openai};
  // Only i1 gets a key. i2 is exported all the same, without an apiKey field.
  secrets_.values["i1"] = "g-key";
  const ShareSelection both{{{"image:i1", true}, {"image:i2", true}}};

  // Without the size resolver only the model whose sizes stay labels is exported.
  auto out = build_sync_payload(ctx_, both, 1, "t");
  // i1 goes out with the labels "1:1" and "1K", though the test sets neither. i2 asks for "2K" and
  // needs a resolver to turn that into pixels, so it is dropped while none is set. The assertion
  // guards the index below.
  ASSERT_EQ(out["imageModels"].size(), 1u);
  EXPECT_EQ(
      out["imageModels"][0].dump(),
      R"({"id":"i1","label":"Work · gemini-nano-banana-2.1","model":"gemini-nano-banana-2.1",)"
      R"("protocol":"interactions","dialect":"gemini",)"
      R"("endpoint":"https://generativelanguage.googleapis.com/v1beta/interactions",)"
      R"("auth":"google_api_key","apiKey":"g-key","region":"global",)"
      R"("wire":{"aspectRatio":"1:1","resolution":"1K"}})");

  // The checks inside accept only i2's request: "2K" as stored, with the ratio "1:1" filled in
  // because the provider sets none. A call for i1 with its own size would fail here, so the label
  // model must bypass the resolver.
  ctx_.image_size = [](const media::ImageModel&, std::string_view ratio,
                       std::string_view size) -> std::optional<PhoneImageWire> {
    EXPECT_EQ(ratio, "1:1");
    EXPECT_EQ(size, "2K");
    return PhoneImageWire{"2048x2048", std::nullopt, std::nullopt};
  };
  out = build_sync_payload(ctx_, both, 1, "t");
  ASSERT_EQ(out["imageModels"].size(), 2u);
  EXPECT_EQ(out["imageModels"][1]["protocol"], "images_api");
  EXPECT_EQ(out["imageModels"][1]["auth"], "bearer");
  EXPECT_EQ(out["imageModels"][1]["wire"].dump(), R"({"size":"2048x2048"})");
  EXPECT_FALSE(out["imageModels"][1].contains("apiKey"));
  // Not selected: not exported, but offered.
  EXPECT_TRUE(build_sync_payload(ctx_, ShareSelection{}, 1, "t")["imageModels"].empty());
  // Candidates are built from the context alone, without a selection, so the user can be offered
  // what is not yet chosen. The last field is true for i1, which has a stored key.
  const auto offered = share_candidates(ctx_, "Skills");
  // A lower bound is enough because the fixture's web, knowledge and skill entries follow the two
  // image models.
  ASSERT_GE(offered.size(), 2u);
  EXPECT_EQ(offered[0],
            (ShareCandidate{"image:i1", "image", "Work · gemini-nano-banana-2.1", true}));
  EXPECT_EQ(offered[1].key, "image:i2");
}

TEST_F(PhoneExport, ImageSizesFromTheMediaRules) {
  struct Case {
    const char* provider;
    const char* endpoint;
    const char* model;
    const char* ratio;
    const char* size;
    const char* wire;  // empty: the model is left out
  };
  // The four rows cover the possible outcomes. "16:9" at "4K" becomes the pixel size 3840x2160,
  // while the second row keeps ratio and resolution as labels but lowers "2K" to "2k". The third
  // maps "4:3" at "1K" to 1472x1140, and "8K" has no valid size, so that model is left out.
  const Case cases[] = {
      {"openai", "https://api.openai.com/v1/images/generations", "gpt-image-2.5-sunburst", "16:9",
       "4K", R"({"size":"3840x2160"})"},
      {"xai", "https://api.x.ai/v1/images/generations", "grok-imagine-image-2.0", "21:9", "2K",
       R"({"aspectRatio":"21:9","resolution":"2k"})"},
      {"siliconflow", "https://api.siliconflow.cn/v1/images/generations", "Qwen/Qwen-Image", "4:3",
       "1K", R"({"size":"1472x1140"})"},
      {"openai", "https://api.openai.com/v1/images/generations", "gpt-image-2.5-sunburst", "16:9",
       "8K", ""},
  };
  // Uses the real size rules here, unlike the stub in the test above, so a change to those rules
  // shows up in this table.
  ctx_.image_size = media_image_size;
  for (const auto& c : cases) {
    auto p = phone_provider("img", "image", c.endpoint);
    p.model_name = c.model;
    p.image_provider = c.provider;
    p.image_aspect_ratio = c.ratio;
    p.image_size = c.size;
    // Replacing the list in each round leaves one provider, so index 0 is the model of the current
    // row.
    ctx_.providers = {p};
    const auto out = build_sync_payload(ctx_, ShareSelection{{{"image:img", true}}}, 1, "t");
    if (std::string_view(c.wire).empty()) {
      EXPECT_TRUE(out["imageModels"].empty()) << c.model << " " << c.size;
      continue;
    }
    // Stops the test on a wrong count, because index 0 of an empty array must not be read below.
    ASSERT_EQ(out["imageModels"].size(), 1u) << c.model;
    EXPECT_EQ(out["imageModels"][0]["wire"].dump(), c.wire) << c.model;
  }
}

TEST_F(PhoneExport, ShareCandidates) {
  const auto list = share_candidates(ctx_, "Skills");
  std::vector<std::string> keys;
  for (const auto& c : list) keys.push_back(c.key);
  // Guards the fixed indexes 0 to 5 and the call to back() that follow.
  ASSERT_GE(keys.size(), 7u);
  EXPECT_EQ(list[0], (ShareCandidate{"chat:p1", "chat", "Work · m-p1", true}));
  // Speech comes directly after p1, which proves that the http provider p2 and the remote p3 are
  // not offered. Its last field is false because no key is stored for s1.
  EXPECT_EQ(list[1], (ShareCandidate{"speech:s1", "speech", "Work · m-s1", false}));
  EXPECT_EQ(list[2], (ShareCandidate{"web:bocha", "web", "Bocha", true}));
  EXPECT_EQ(list[3], (ShareCandidate{"web:serper", "web", "Serper", false}));  // blank key
  // A search provider without any stored key is still offered, marked false, just like one with a
  // blank key.
  EXPECT_EQ(list[4], (ShareCandidate{"web:exa", "web", "Exa", false}));
  EXPECT_EQ(list[5], (ShareCandidate{"knowledge:kb", "knowledge", "Knowledge", true}));
  // Looks from the end because only the first six positions are pinned; skills must come last
  // whatever stands between.
  EXPECT_EQ(list.back(), (ShareCandidate{"skills", "skills", "Skills", false}));
  // Turning web search off and removing the skills must drop those two kinds entirely, not merely
  // mark their entries false.
  ctx_.config.web_search.enabled = false;
  ctx_.skills.clear();
  for (const auto& c : share_candidates(ctx_, "Skills")) {
    EXPECT_NE(c.kind, "web");
    EXPECT_NE(c.kind, "skills");
  }
}

TEST(PhoneExportThinking, ControlsFollowTheDialectTheLevelsAndTheWantedLevel) {
  using E = config::ThinkingEffort;
  constexpr std::string_view kGemini =
      "https://generativelanguage.googleapis.com/v1beta/openai/chat/completions";
  struct Case {
    std::string model;
    std::string protocol;
    E wanted;
    std::optional<PhoneThinking> expected;
  };
  const Case cases[] = {
      {"gemini-2.5-flash-lite", "auto", E::High,
       PhoneThinking{"gemini", {"off", "low", "medium", "high"}, "high"}},
      // A model that cannot think off runs at its first level for a wanted "off".
      {"gemini-2.5-pro", "auto", E::Off, PhoneThinking{"gemini", {"low", "medium", "high"}, "low"}},
      // The stored protocol override switches the controls off.
      {"gemini-2.5-pro", "off", E::High, std::nullopt},
  };
  for (const Case& c : cases) {
    // The added spaces check that the endpoint is trimmed before its dialect is recognised;
    // otherwise "auto" could not settle on "gemini" for these rows.
    auto p = phone_provider("g", "chat", "  " + std::string(kGemini) + " ");
    p.model_name = c.model;
    p.thinking_protocol = c.protocol;
    const auto got = model_thinking_controls(p, c.wanted);
    // Whether controls exist at all is settled first, so the dereferences below are reached only
    // when both sides hold a value.
    ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.model << " " << c.protocol;
    if (!got) continue;
    EXPECT_EQ(got->protocol, c.expected->protocol) << c.model;
    EXPECT_EQ(got->efforts, c.expected->efforts) << c.model;
    EXPECT_EQ(got->default_effort, c.expected->default_effort) << c.model;
  }
  // A model without known levels gives no controls.
  auto plain = phone_provider("o", "chat", "https://api.openai.com/v1/chat/completions");
  plain.model_name = "gpt-4o";
  EXPECT_FALSE(model_thinking_controls(plain, E::High));
}

}  // namespace
}  // namespace lorvex::phone_sync
