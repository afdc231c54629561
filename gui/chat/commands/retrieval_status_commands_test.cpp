// The model, decision, retrieval and chat model status commands through the desktop dispatcher:
// the headless driver opens a real vault, providers are real rows, secrets go to the driver's
// encrypted secret file, settings to its config.toml.
#include "gui/chat/commands/retrieval_status_commands.h"

#include <gtest/gtest.h>

#include "gui/rag_status.h"
#include "gui/testing/chat_commands_fixture.h"
#include "infra/catalog/chat_models.h"
#include "infra/config/config_save.h"
#include "infra/platform/secret_store.h"
#include "infra/providers/provider_store.h"

namespace lorvex::gui {
namespace {

// The keys of the retrieval status record.
constexpr std::size_t kRagStatusFields = 29;

using chat_test::ChatCommandTest;
using chat_test::json;

// The keys one provider record must carry, in reading order; the test sorts a copy before
// comparing. The comparison is exact, so a key added to the record or dropped from it fails until
// this list follows. Spellings are mixed on purpose of the comparison: `model_name` and
// `modelType` are both literal keys.
const std::vector<std::string> kProviderRecordKeys = {"id",
                                                      "name",
                                                      "provider_type",
                                                      "endpoint",
                                                      "model_name",
                                                      "is_active",
                                                      "supportsVision",
                                                      "thinkingEffort",
                                                      "thinkingProtocol",
                                                      "modelType",
                                                      "dimensions",
                                                      "imageAspectRatio",
                                                      "imageSize",
                                                      "imageProvider",
                                                      "imageWorkflow",
                                                      "videoProvider",
                                                      "videoAspectRatio",
                                                      "videoResolution",
                                                      "videoDuration",
                                                      "videoAudio",
                                                      "videoTemplate",
                                                      "created_at",
                                                      "updated_at"};

// nlohmann's object keeps its keys sorted, so the record's keys are compared as a sorted set.
std::vector<std::string> sorted_record_keys(const json& object) {
  std::vector<std::string> out;
  for (const auto& [k, v] : object.items()) out.push_back(k);
  return out;
}

// Adds provider helpers to the chat command fixture, whose `call`, `driver` and `vault` the tests
// use. Rows are written straight to the provider store, so a test of a command does not depend on
// another command to set up its providers.
class StatusCommands : public ChatCommandTest {
 protected:
  // Saves one `openai_compatible` row and derives its model name from the provider name: "alpha"
  // gets "alpha-model". No key is stored, and the endpoint stays null unless one is passed. The
  // function returns void because ASSERT_TRUE requires it; a failed assertion returns from this
  // helper only, not from the calling test.
  void add_provider(const std::string& id, const std::string& name, const std::string& type,
                    bool active, bool vision = false,
                    std::optional<std::string> endpoint = std::nullopt) {
    providers::ProviderConfigInput input;
    input.id = id;
    input.name = name;
    input.provider_type = "openai_compatible";
    input.endpoint = std::move(endpoint);
    input.model_name = name + "-model";
    input.model_type = type;
    input.is_active = active;
    input.supports_vision = vision;
    auto saved = providers::save_provider_config(*vault, input);
    ASSERT_TRUE(saved.has_value());
  }
  // Keeps the order of the list, so comparing the result also checks the order in which the
  // command returns its rows.
  std::vector<std::string> names(const json& list) {
    std::vector<std::string> out;
    for (const auto& p : list) out.push_back(p["name"]);
    return out;
  }
};

TEST_F(StatusCommands, ListProvidersByModelType) {
  add_provider("11111111-1111-4111-8111-111111111111", "alpha", "chat", true);
  add_provider("22222222-2222-4222-8222-222222222222", "beta", "embedding", false);
  struct Case {
    json args;
    std::vector<std::string> names;
  };
  // A missing, null, empty or blank `modelType` means no filter and lists both rows. Anything else
  // is compared as it stands: "chat" finds alpha, while " chat" is not trimmed to it and finds
  // nothing. A type without rows gives an empty list, not an error.
  const std::vector<Case> cases = {
      {json::object(), {"alpha", "beta"}},      {{{"modelType", nullptr}}, {"alpha", "beta"}},
      {{{"modelType", ""}}, {"alpha", "beta"}}, {{{"modelType", "  "}}, {"alpha", "beta"}},
      {{{"modelType", "chat"}}, {"alpha"}},     {{{"modelType", " chat"}}, {}},
      {{{"modelType", "video"}}, {}},
  };
  for (const auto& c : cases) {
    auto r = call("model_list_providers", c.args);
    ASSERT_TRUE(r.ok) << c.args.dump() << r.value.dump();
    EXPECT_EQ(names(r.value), c.names) << c.args.dump();
  }
  // The record: 23 keys, no key material, nulls for what the row does not carry.
  auto r = call("model_list_providers", {{"modelType", "chat"}});
  // Must stop the test on failure, because the next line takes the first element of the list.
  ASSERT_TRUE(r.ok);
  const json& p = r.value[0];
  auto expected = kProviderRecordKeys;
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(sorted_record_keys(p), expected);
  // The null checks match what `add_provider` left unset: no endpoint was passed, and no effort,
  // dimensions or video duration was assigned to the input.
  EXPECT_TRUE(p["endpoint"].is_null());
  EXPECT_TRUE(p["thinkingEffort"].is_null());
  EXPECT_TRUE(p["dimensions"].is_null());
  EXPECT_TRUE(p["videoDuration"].is_null());
  EXPECT_EQ(p["thinkingProtocol"], "auto");
  EXPECT_EQ(p["is_active"], true);
  EXPECT_TRUE(p["created_at"].get<std::string>().ends_with("Z"));
  // Searching the serialized record finds the word at any depth, as a key or inside a value, which
  // a lookup of one key would not.
  EXPECT_EQ(p.dump().find("apiKey"), std::string::npos);
}

// A second driver on which no vault is opened. The provider id "x" names no row, yet the answer is
// VAULT_NOT_OPEN, so the check for a vault has to come before the lookup of the provider.
TEST_F(StatusCommands, ListProvidersNeedsAnOpenVault) {
  testing::HeadlessDriver bare;
  EXPECT_TRUE(bare.call("model_list_providers").rejected_with("VAULT_NOT_OPEN"));
  EXPECT_TRUE(bare.call("chat_vision_route").rejected_with("VAULT_NOT_OPEN"));
  EXPECT_TRUE(
      bare.call("model_activate_provider", {{"providerId", "x"}}).rejected_with("VAULT_NOT_OPEN"));
}

// Activation moves two things together: the active flag among the chat rows and the default
// provider in the saved configuration. The test switches from alpha to beta by name, then back to
// alpha by id.
TEST_F(StatusCommands, ActivateSwitchesTheActiveChatProviderAndTheDefault) {
  add_provider("11111111-1111-4111-8111-111111111111", "alpha", "chat", true);
  add_provider("22222222-2222-4222-8222-222222222222", "beta", "chat", false);
  // By name, with blanks around it.
  auto r = call("model_activate_provider", {{"providerId", "  beta "}});
  ASSERT_TRUE(r.ok) << r.value.dump();
  EXPECT_EQ(r.value["name"], "beta");
  EXPECT_EQ(r.value["is_active"], true);
  auto list = call("model_list_providers", {{"modelType", "chat"}});
  ASSERT_TRUE(list.ok);
  // Alpha was saved as active, so a count of one proves that activating beta also cleared alpha's
  // flag. Two active rows would give 2 here.
  int active = 0;
  for (const auto& p : list.value) active += p["is_active"].get<bool>() ? 1 : 0;
  EXPECT_EQ(active, 1);
  EXPECT_EQ(saved_config().provider.default_, std::optional<std::string>("beta"));
  // The chat gate reads the newly active row.
  auto back =
      call("model_activate_provider", {{"providerId", "11111111-1111-4111-8111-111111111111"}});
  ASSERT_TRUE(back.ok);
  // The default is stored as the provider's name even though this call addressed the row by its
  // id.
  EXPECT_EQ(saved_config().provider.default_, std::optional<std::string>("alpha"));

  struct Refusal {
    std::string key;
    std::string code;
  };
  // Three refusals with codes of their own: a key that is blank after trimming is invalid input,
  // "local" answers that the model is unavailable, and a key that matches no row is not found.
  for (const auto& c : std::vector<Refusal>{{"   ", "INVALID_INPUT"},
                                            {"local", "MODEL_UNAVAILABLE"},
                                            {"nobody", "PROVIDER_NOT_FOUND"}}) {
    auto refused = call("model_activate_provider", {{"providerId", c.key}});
    EXPECT_TRUE(refused.rejected_with(c.code)) << c.key << ": " << refused.value.dump();
  }
  // Leaving the argument out must fail too; the code of that failure is left open here.
  EXPECT_FALSE(call("model_activate_provider").ok);
}

// Walks through the three routes by adding providers step by step: "none" when no chat provider
// reads images, "ocr" when one other than the active provider does, and "direct" when the active
// one does. The steps build on each other, so their order matters.
TEST_F(StatusCommands, VisionRouteFollowsTheChatProviders) {
  auto none = call("chat_vision_route");
  ASSERT_TRUE(none.ok) << none.value.dump();
  EXPECT_EQ(none.value, (json{{"mode", "none"}, {"provider", nullptr}}));

  add_provider("11111111-1111-4111-8111-111111111111", "plain", "chat", true, false,
               "https://plain.example/v1/chat/completions");
  // The only chat provider is active but was saved without vision, so the route is the same as
  // with no providers at all.
  EXPECT_EQ(call("chat_vision_route").value, (json{{"mode", "none"}, {"provider", nullptr}}));
  // A later chat provider that reads images on this machine needs no key: the images go there.
  add_provider("22222222-2222-4222-8222-222222222222", "eyes", "chat", false, true,
               "http://127.0.0.1:9/v1/chat/completions");
  // "plain" is still the active provider, since "eyes" was saved inactive. The route therefore
  // names "eyes" as the reader of the images and not as the provider that answers directly.
  EXPECT_EQ(call("chat_vision_route").value, (json{{"mode", "ocr"}, {"provider", "eyes"}}));
  // The active provider reads images itself (no key stored): direct.
  ASSERT_TRUE(call("model_activate_provider", {{"providerId", "eyes"}}).ok);
  EXPECT_EQ(call("chat_vision_route").value, (json{{"mode", "direct"}, {"provider", "eyes"}}));
}

// Checks the defaults first, then runs a table of model and key combinations through the
// configuration and the secret store, and reads the status back after each one.
TEST_F(StatusCommands, DecisionStatusReportsSettingsKeysAndAgentRouting) {
  auto plain = call("decision_get_status");
  ASSERT_TRUE(plain.ok) << plain.value.dump();
  EXPECT_EQ(plain.value["model"], "");
  EXPECT_NEAR(plain.value["minScore"].get<double>(), 0.6, 1e-6);
  EXPECT_EQ(plain.value["llmAvailable"], false);
  EXPECT_EQ(plain.value["gteAvailable"], false);
  EXPECT_EQ(plain.value["rerankAvailable"], plain.value["gteAvailable"]);
  EXPECT_EQ(plain.value["devazuvuLocalAvailable"], false);
  EXPECT_EQ(plain.value["agentRoutingAvailable"], false);
  // The nine fields are the seven read above plus `hasZazKey` and `hasDevazuvuKey`, which the
  // table below checks. A new field has to be counted here.
  EXPECT_EQ(plain.value.size(), 9u);

  auto& secrets = *driver.state().secrets;
  struct Case {
    std::string model;
    std::string zaz_key;
    std::string devazuvu_key;
    bool has_zaz;
    bool has_devazuvu;
    bool routing;
  };
  // Routing needs both a model that supports it and the key of that model's own service. "zaz" and
  // "zaz-1.13" route with a zaz key, but "zaz-2" does not with the same key. "durar" has both keys
  // and still does not route. A key of blanks counts as no key.
  const std::vector<Case> cases = {
      {"zaz", "  ", "", false, false, false},
      {"zaz", "zk-1", "", true, false, true},
      {"zaz-1.13", "zk-1", "", true, false, true},
      {"zaz-2", "zk-1", "", true, false, false},
      {"devazuvu-decision-27b", "", "dk-1", false, true, true},
      {"durar", "zk-1", "dk-1", true, true, false},
  };
  // Each pass sets the model and both accounts again, so no key or model from the case before can
  // decide the result.
  for (const auto& c : cases) {
    auto config = saved_config();
    config.decision.model = c.model;
    save_config(config);
    for (const auto& [account, key] :
         {std::pair<std::string, std::string>{"decision-zaz", c.zaz_key},
          {"decision-devazuvu", c.devazuvu_key}}) {
      // An empty key in the table stands for an account without a secret, so the entry is removed;
      // the result is ignored because there may be nothing to remove. The blank key is not empty
      // and is really stored, which tests how the status reads it.
      if (key.empty()) {
        (void)secrets.remove(platform::kProviderSecretService, account);
      } else {
        ASSERT_TRUE(secrets.set(platform::kProviderSecretService, account, key).has_value());
      }
    }
    auto r = call("decision_get_status");
    ASSERT_TRUE(r.ok) << r.value.dump();
    EXPECT_EQ(r.value["model"], c.model);
    EXPECT_EQ(r.value["hasZazKey"], c.has_zaz) << c.model;
    EXPECT_EQ(r.value["hasDevazuvuKey"], c.has_devazuvu) << c.model;
    EXPECT_EQ(r.value["agentRoutingAvailable"], c.routing) << c.model;
  }
  // The "rerank" alias reads as the judge model's name.
  auto config = saved_config();
  config.decision.model = "rerank";
  save_config(config);
  EXPECT_EQ(call("decision_get_status").value["model"], "gte-multilingual-reranker-base");
}

TEST_F(StatusCommands, RagStatusWithAndWithoutAVault) {
  auto open = call("rag_status");
  ASSERT_TRUE(open.ok) << open.value.dump();
  // Pins the size of the whole record. `kRagStatusFields` has to change with the record, and the
  // publishing test below uses the same count to recognise its event.
  EXPECT_EQ(open.value.size(), kRagStatusFields);
  EXPECT_EQ(open.value["source"], "local");
  EXPECT_EQ(open.value["gpuSupported"], true);
  EXPECT_EQ(open.value["weights"], "int8");
  EXPECT_TRUE(open.value["modelError"].is_string());
  EXPECT_FALSE(open.value["modelId"].get<std::string>().empty());

  // Documents chunk into the vault: the counts follow (indexed or not, they are counted).
  ASSERT_TRUE(call("docs_create_from_text",
                   {{"title", "Tides"}, {"markdown", "# Tides\n\nThe tide rises twice a day.\n"}})
                  .ok);
  // Without an embedding model the chunks are searchable by keyword only, and the record says why.
  auto chunked = driver.wait_for_event("lorvex://rag-status", std::chrono::seconds(30),
                                       [](const json& p) { return p.value("totalChunks", 0) > 0; });
  // The document command can return before its text is chunked, so the test waits up to 30 seconds
  // for a status event with a positive chunk count. Events that lack the field read as 0 and are
  // passed over.
  ASSERT_TRUE(chunked.has_value()) << "the runner never reported the chunked document";
  EXPECT_EQ(chunked->payload["indexedChunks"], 0);
  EXPECT_EQ(chunked->payload["modelState"], "absent");
  EXPECT_EQ(chunked->payload["embeddingsMissing"], kVectorsNoModel);
  auto counted = call("rag_status");
  ASSERT_TRUE(counted.ok) << counted.value.dump();
  // A status read on request must agree with the one the event carried, since no document was
  // added in between.
  EXPECT_EQ(counted.value["totalChunks"], chunked->payload["totalChunks"]);
  EXPECT_EQ(counted.value["embeddingsMissing"], kVectorsNoModel);

  // Unlike the provider commands, this one answers without a vault. The space is empty and the
  // counts are zero, while the memory budget and the dimensions stay positive, so those two must
  // not depend on an open vault.
  testing::HeadlessDriver bare;
  auto closed = bare.call("rag_status");
  ASSERT_TRUE(closed.ok) << closed.value.dump();
  EXPECT_EQ(closed.value["spaceId"], "");
  EXPECT_EQ(closed.value["tier"], "none");
  EXPECT_EQ(closed.value["memoryMb"], 0);
  EXPECT_EQ(closed.value["totalChunks"], 0);
  EXPECT_EQ(closed.value["memLocked"], false);
  EXPECT_EQ(closed.value["loading"], false);
  EXPECT_GT(closed.value["budgetMb"].get<std::uint64_t>(), 0u);
  EXPECT_GT(closed.value["dimensions"].get<std::uint64_t>(), 0u);
  EXPECT_EQ(closed.value["modelState"], "absent");

  // Weight words other than exactly fp32 / fp16 read as int8.
  for (const auto& [stored, shown] : std::vector<std::pair<std::string, std::string>>{
           {"fp16", "fp16"}, {"fp32", "fp32"}, {"FP16", "int8"}, {"int4", "int8"}}) {
    // Changes one field of the configuration as saved, so the other settings stay as they are. The
    // next status call must already show the new weights. Matching is case-sensitive: "fp16" stays
    // "fp16", but "FP16" falls back to "int8".
    auto c = saved_config();
    c.embedding.local.weights = stored;
    save_config(c);
    EXPECT_EQ(call("rag_status").value["weights"], shown) << stored;
  }
}

TEST_F(StatusCommands, PublishedRagStatusIsTheRecordItReturns) {
  auto published = publish_rag_status(driver.state(), vault);
  // The record is returned as well as emitted, and the returned copy is what the event is compared
  // with.
  ASSERT_TRUE(published.has_value());
  auto event = driver.wait_for_event("lorvex://rag-status", std::chrono::seconds(10),
                                     [&](const json& p) { return p.size() == kRagStatusFields; });
  ASSERT_TRUE(event.has_value());
  // Compares the whole payload, so a field that differs between the returned record and the
  // emitted one fails the test.
  EXPECT_EQ(event->payload, *published);
  EXPECT_TRUE(event->payload["indexing"].is_boolean());
}

TEST_F(StatusCommands, RagPerfConfigDefaultsAndStoredValues) {
  auto r = call("rag_perf_get_config");
  ASSERT_TRUE(r.ok) << r.value.dump();
  EXPECT_EQ(r.value["performance"]["accelerator"], "auto");
  EXPECT_EQ(r.value["performance"]["vectorPrecision"], "auto");
  EXPECT_EQ(r.value["chat"]["contextTokens"], 8192);
  EXPECT_EQ(r.value["chat"]["maxAttachmentImages"], 4);
  EXPECT_EQ(r.value["chat"]["deckVideoAvailable"], false);
  // Compares the serialized text, not the number. The setting is a float, and 0.3f widened to
  // double would print as 0.30000001192092896; the page must receive the short form. The stored
  // 0.7f below has the same risk and would print as 0.699999988079071.
  EXPECT_EQ(r.value["chat"]["temperature"].dump(), "0.3");
  EXPECT_EQ(r.value["chat"]["disabledTools"], json::array());
  EXPECT_EQ(r.value["network"]["connectTimeoutSecs"], 0);
  // The sizes of the two groups catch a field that is added or lost without an assertion of its
  // own.
  EXPECT_EQ(r.value["performance"].size(), 7u);
  EXPECT_EQ(r.value["chat"].size(), 18u);

  auto c = saved_config();
  c.chat.temperature = 0.7f;
  c.chat.max_attachment_images = 2;
  c.chat.disabled_tools = {"web_search"};
  save_config(c);
  auto stored = call("rag_perf_get_config");
  ASSERT_TRUE(stored.ok);
  EXPECT_EQ(stored.value["chat"]["temperature"].dump(), "0.7");
  EXPECT_EQ(stored.value["chat"]["maxAttachmentImages"], 2);
  EXPECT_EQ(stored.value["chat"]["disabledTools"], json::array({"web_search"}));
  // This setting was not touched before the save, so it must still show its default next to the
  // three changed values.
  EXPECT_EQ(stored.value["chat"]["historyTurns"], 6);
}

TEST_F(StatusCommands, ChatModelStatusEngineAndModelArguments) {
  auto current = call("chat_model_status");
  ASSERT_TRUE(current.ok) << current.value.dump();
  EXPECT_EQ(current.value["engineKind"], "llama");
  EXPECT_EQ(current.value["state"], "absent");
  EXPECT_EQ(current.value["error"], "");
  EXPECT_EQ(current.value["downloadedBytes"], 0);
  EXPECT_TRUE(current.value["engine"].contains("reason"));
  EXPECT_EQ(current.value["engine"]["loaded"], false);
  // The model reported when no argument is given; later answers are compared with it, so the test
  // does not depend on which model is the default.
  const std::string id = current.value["modelId"];

  // An empty model id is read as no model id and gives the current model. An empty engine is not
  // treated this way: it is refused in the table below.
  auto empty_id = call("chat_model_status", {{"modelId", ""}});
  ASSERT_TRUE(empty_id.ok);
  EXPECT_EQ(empty_id.value["modelId"], id);
  auto ort = call("chat_model_status", {{"engine", "ort"}});
  ASSERT_TRUE(ort.ok);
  // Naming the engine changes the engine in the answer but not the model id.
  EXPECT_EQ(ort.value["engineKind"], "ort");
  EXPECT_EQ(ort.value["modelId"], id);

  struct Refusal {
    json args;
    std::string code;
  };
  // Engine words are matched exactly, so "LLAMA" is refused. The third case passes an id that is
  // valid without the engine, which shows that "ort" together with an explicit model id is refused
  // as a combination.
  for (const auto& c :
       std::vector<Refusal>{{{{"engine", "LLAMA"}}, "CHAT_ENGINE_INVALID"},
                            {{{"engine", ""}}, "CHAT_ENGINE_INVALID"},
                            {{{"engine", "ort"}, {"modelId", id}}, "CHAT_MODEL_INVALID"},
                            {{{"modelId", "no-such-model"}}, "CHAT_MODEL_INVALID"}}) {
    auto r = call("chat_model_status", c.args);
    EXPECT_TRUE(r.rejected_with(c.code)) << c.args.dump() << r.value.dump();
  }
  // Every gguf chat model of the catalogue is addressed by its id; other formats are not.
  auto registry = catalog::load_chat_model_registry();
  ASSERT_TRUE(registry.has_value());
  int gguf = 0;
  // Goes through the whole catalogue, so a newly added model is covered without changing the test.
  for (const auto& entry : (*registry)->chat_models) {
    auto r = call("chat_model_status", {{"engine", "llama"}, {"modelId", entry->model_id}});
    if (entry->format == "gguf") {
      ++gguf;
      ASSERT_TRUE(r.ok) << entry->model_id << r.value.dump();
      EXPECT_EQ(r.value["modelId"], entry->model_id);
      EXPECT_EQ(r.value["format"], "gguf");
    } else {
      EXPECT_TRUE(r.rejected_with("CHAT_MODEL_INVALID")) << entry->model_id;
    }
  }
  // Without this check the loop would also pass on a catalogue that has no gguf model, having
  // tested no accepted id.
  EXPECT_GT(gguf, 0);
  // Works with no vault open.
  testing::HeadlessDriver bare;
  EXPECT_TRUE(bare.call("chat_model_status").ok);
}

}  // namespace
}  // namespace lorvex::gui
