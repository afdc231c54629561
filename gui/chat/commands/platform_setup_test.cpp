// The guided platform setup through the desktop dispatcher against a fake platform on 127.0.0.1:
// its status for the eight purposes, and its apply with the refusals that come before anything is
// written, the rows and settings it writes, and the rollback when config.toml cannot be saved.
#include <gtest/gtest.h>

#include "gui/chat/commands/platform_models.h"
#include "gui/perf/runner_pause.h"
#include "gui/testing/chat_commands_fixture.h"
#include "infra/config/config_save.h"
#include "infra/providers/provider_store.h"
#include "infra/rag/index_state.h"
#include "infra/rag/retrieval_state.h"
#include "infra/rag/sidecar.h"
#include "infra/testing/fake_platform_fixture.h"
#include "infra/testing/rag_fixture.h"

namespace lorvex::gui {
namespace {

using chat_test::ChatCommandTest;
using chat_test::json;
using platform_client::test::FakePlatform;
using testing::CallResult;

// The order is relied on in several places: the status test compares the reported purposes with
// this list by position, and the tests edit choices by index, so index 2 is video_generate, 3 is
// asr and 7 is web_search.
const std::vector<std::string> kOperations = {"chat",      "image_generate", "video_generate",
                                              "asr",       "decision",       "rerank",
                                              "embedding", "web_search"};

// Entries are picked for the edges they reach. Two chat models leave no single candidate, while
// one asr model does. emb-1 and emb-2 share a model name and differ in dimensions, emb-0 has none,
// vid-1 allows 3 seconds at most, and tr-1 belongs to no setup purpose. The alias entry leads from
// chat-old to chat-a.
json setup_catalog() {
  return json{
      {"items", json::array({
                    {{"catalogId", "chat-a"},
                     {"operation", "chat"},
                     {"label", "Alpha"},
                     {"capabilities", {{"vision", true}}}},
                    {{"catalogId", "chat-b"}, {"operation", "chat"}, {"label", "Beta"}},
                    {{"catalogId", "img-1"}, {"operation", "image_generate"}, {"label", "Pics"}},
                    {{"catalogId", "vid-1"},
                     {"operation", "video_generate"},
                     {"label", "Film"},
                     {"videoMaxDurationSeconds", 3}},
                    {{"catalogId", "asr-1"}, {"operation", "asr"}, {"label", "Ears"}},
                    {{"catalogId", "dec-1"}, {"operation", "decision"}, {"label", "Judge"}},
                    {{"catalogId", "rr-1"}, {"operation", "rerank"}, {"label", "Ranker"}},
                    {{"catalogId", "emb-1"},
                     {"operation", "embedding"},
                     {"label", "Embed"},
                     {"modelName", "embed-m"},
                     {"dimensions", 768}},
                    {{"catalogId", "emb-2"},
                     {"operation", "embedding"},
                     {"label", "Embed wide"},
                     {"modelName", "embed-m"},
                     {"dimensions", 1024}},
                    {{"catalogId", "emb-0"}, {"operation", "embedding"}, {"label", "No dims"}},
                    {{"catalogId", "ws-1"}, {"operation", "web_search"}, {"label", "Search"}},
                    {{"catalogId", "tr-1"}, {"operation", "translate"}, {"label", "Other"}},
                })},
      {"aliases", json::array({json::array({"chat", "chat-old", "chat-a"})})},
  };
}

// One choice per purpose: the listed ones in platform mode with their id, the rest custom.
json choices(const std::map<std::string, json>& platform) {
  // Entries follow kOperations rather than the map's sorted keys, so an index means the same
  // purpose in every list built here.
  json out = json::array();
  for (const std::string& op : kOperations) {
    auto it = platform.find(op);
    if (it == platform.end()) {
      out.push_back({{"purpose", op}, {"mode", "custom"}, {"catalogId", nullptr}});
    } else {
      // A null value in the map still counts as listed: {"asr", nullptr} gives platform mode with
      // a null id, which asks apply to pick the model. Leaving the purpose out gives custom mode
      // instead.
      out.push_back({{"purpose", op}, {"mode", "platform"}, {"catalogId", it->second}});
    }
  }
  return out;
}

// asr carries no id on purpose. The catalog has exactly one speech model, so apply can settle it
// alone, and EveryPurposeOnThePlatform checks that it chose asr-1.
const std::map<std::string, json> kEveryPurpose = {
    {"chat", "chat-a"},     {"image_generate", "img-1"}, {"video_generate", "vid-1"},
    {"asr", nullptr},       {"decision", "dec-1"},       {"rerank", "rr-1"},
    {"embedding", "emb-1"}, {"web_search", "ws-1"},
};

// The fixture gives the fake platform its catalog but leaves it unconnected. A test that needs an
// account calls platform.connect() itself, which lets the same fixture cover the case without one.
class PlatformSetup : public ChatCommandTest {
 protected:
  // The base setup runs first, and the catalog is in place before a test body can connect or ask
  // for the status.
  void SetUp() override {
    ChatCommandTest::SetUp();
    platform.set_catalog(setup_catalog());
  }
  // Both arguments are sent on each call, since the command refuses a call without
  // embeddingReindexConfirmed. The default of false means that a test has to opt in to leaving
  // embeddings behind.
  CallResult apply(json choice_list, bool confirmed = false) {
    return call("platform_setup_apply",
                {{"choices", std::move(choice_list)}, {"embeddingReindexConfirmed", confirmed}});
  }
  // EXPECT is used because ASSERT cannot return from a function with a result. A failed read marks
  // the test as failed and yields an empty list, so the caller can go on without touching a
  // missing value.
  std::vector<providers::ProviderRecord> all_rows() {
    auto r = providers::list_provider_configs(*vault);
    EXPECT_TRUE(r.has_value());
    return r ? *r : std::vector<providers::ProviderRecord>{};
  }
  // No active row and a failed read both come back as nullopt, but the failed read also records a
  // test failure, so EXPECT_FALSE(active(...)) cannot pass unnoticed on a broken vault.
  std::optional<providers::ProviderRecord> active(std::string_view type) {
    auto r = providers::get_active_provider_config(*vault, type);
    EXPECT_TRUE(r.has_value());
    return r ? *r : std::nullopt;
  }
  json status() {
    CallResult r = call("platform_setup_status");
    EXPECT_TRUE(r.ok) << r.value.dump();
    return r.value;
  }
  // The result refers into the status passed in, so the caller must keep that JSON in a variable
  // for as long as the reference is used. Passing the temporary from status() directly would leave
  // it dangling.
  static const json& purpose(const json& status, std::string_view op) {
    for (const json& p : status["purposes"]) {
      if (p["operation"] == op) return p;
    }
    // A static null gives the failure path something that outlives the call to refer to.
    static const json none;
    ADD_FAILURE() << op;
    return none;
  }

  FakePlatform platform;
};

// ---- status ----

TEST_F(PlatformSetup, StatusWithoutVaultOrAccount) {
  ASSERT_TRUE(call("vault_close").ok);
  auto config = saved_config();
  // Web search is configured in the settings and has no provider row, so its mode and id can still
  // be reported after the vault is closed, while the other seven purposes fall back to custom.
  config.web_search.provider = "platform";
  config.web_search.platform_catalog_id = "ws-9";
  save_config(config);
  const json s = status();
  EXPECT_EQ(s["vaultReady"], false);
  EXPECT_EQ(s["connected"], false);
  EXPECT_EQ(s["setupConsent"], nullptr);
  ASSERT_EQ(s["purposes"].size(), 8u);
  for (std::size_t i = 0; i < kOperations.size(); ++i) {
    const json& p = s["purposes"][i];
    EXPECT_EQ(p["operation"], kOperations[i]);
    EXPECT_EQ(p["items"], json::array());
    if (kOperations[i] == "web_search") {
      EXPECT_EQ(p["currentMode"], "platform");
      EXPECT_EQ(p["currentCatalogId"], "ws-9");
    } else {
      EXPECT_EQ(p["currentMode"], "custom") << kOperations[i];
      EXPECT_EQ(p["currentCatalogId"], nullptr) << kOperations[i];
    }
  }
  // Index 3 is asr in kOperations. The operation and the provider row use different words for it:
  // the operation is asr, the row's model type is speech.
  EXPECT_EQ(s["purposes"][3]["modelType"], "speech");
  // With no account connected, the status must be answered without a request to the platform.
  EXPECT_EQ(platform.catalog_requests(), 0);
}

TEST_F(PlatformSetup, StatusReportsThePlatformRowsInUse) {
  platform.connect();
  // The ASSERT inside the lambda leaves only the lambda, so a failed save is recorded but does not
  // stop the test body.
  auto save = [&](const char* id, const char* name, const char* type, const char* model,
                  std::optional<std::int64_t> dims) {
    providers::ProviderConfigInput input;
    input.id = id;
    input.name = name;
    input.provider_type = "corvane_platform";
    input.endpoint = platform.endpoint();
    input.model_name = model;
    input.model_type = type;
    input.dimensions = dims;
    input.is_active = true;
    ASSERT_TRUE(providers::save_provider_config(*vault, input).has_value());
  };
  // This model is absent from the catalog, as if it had been withdrawn after setup. The status
  // must still report platform mode with the stored model name as the current id, rather than fall
  // back to custom.
  save("10000000-0000-4000-8000-000000000001", "Corvane · Withdrawn", "chat", "not-listed",
       std::nullopt);
  save("10000000-0000-4000-8000-000000000002", "Embed", "embedding", "embed-m", 1024);
  auto config = saved_config();
  config.web_search.provider = "Platform";  // edited by hand: not the platform
  config.web_search.platform_catalog_id = "ws-1";
  config.ui.platform_setup_consent = "declined";
  save_config(config);
  const json s = status();
  EXPECT_EQ(s["vaultReady"], true);
  EXPECT_EQ(s["connected"], true);
  EXPECT_EQ(s["setupConsent"], "declined");
  EXPECT_EQ(purpose(s, "chat")["currentMode"], "platform");
  EXPECT_EQ(purpose(s, "chat")["currentCatalogId"], "not-listed");
  std::vector<std::string> chat_ids;
  for (const json& i : purpose(s, "chat")["items"]) chat_ids.push_back(i["catalogId"]);
  // The items keep the catalog's order, and asr, image and other entries are filtered out of the
  // chat purpose.
  EXPECT_EQ(chat_ids, (std::vector<std::string>{"chat-a", "chat-b"}));
  // Two items of one model name: the one whose dimensions match the row.
  EXPECT_EQ(purpose(s, "embedding")["currentMode"], "platform");
  EXPECT_EQ(purpose(s, "embedding")["currentCatalogId"], "emb-2");
  // emb-0 is counted too: an embedding without dimensions is listed in the status, although apply
  // refuses it as a choice.
  EXPECT_EQ(purpose(s, "embedding")["items"].size(), 3u);
  EXPECT_EQ(purpose(s, "web_search")["currentMode"], "custom");
  // Mode and id are reported independently, so the stored catalog id stays visible although the
  // provider value does not match "platform" exactly.
  EXPECT_EQ(purpose(s, "web_search")["currentCatalogId"], "ws-1");
  EXPECT_EQ(purpose(s, "rerank")["currentMode"], "custom");
  // An operation outside the eight purposes is reported under none.
  for (const json& p : s["purposes"]) {
    for (const json& i : p["items"]) EXPECT_NE(i["operation"], "translate");
  }
  // The status call before this one succeeded, so the refusal also shows that a later status asks
  // the platform again instead of answering from the earlier catalog. The platform's own code
  // reaches the caller unchanged.
  platform.refuse(500, "relay.down");
  CallResult failed = call("platform_setup_status");
  EXPECT_TRUE(failed.rejected_with("relay.down")) << failed.value.dump();
}

TEST(PlatformSetupStatus, WithoutTheSettingsFileTheDefaultsAnswer) {
  // With config_file_in_use off, the command must not read the settings file. The file is saved
  // with "accepted" below, so a null setupConsent proves that the defaults were used.
  testing::HeadlessDriver driver(testing::HeadlessDriver::Options{.config_file_in_use = false});
  config::GlobalConfig config;
  config.ui.platform_setup_consent = "accepted";
  ASSERT_TRUE(config::save_global_config(config).has_value());
  CallResult r = driver.call("platform_setup_status");
  ASSERT_TRUE(r.ok) << r.value.dump();
  EXPECT_EQ(r.value["setupConsent"], nullptr);
}

// ---- apply: refusals ----

TEST_F(PlatformSetup, ApplyRefusesBeforeWritingAnything) {
  json seven = choices({});
  // Drops web_search, the last entry, leaving seven purposes that are each valid.
  seven.erase(seven.size() - 1);
  json repeated = choices({});
  // Overwrites web_search, so the list still has eight entries but names chat twice. A check of
  // the length alone would let it through.
  repeated[7]["purpose"] = "chat";
  json capital = choices({});
  // Purposes are matched by case, unlike modes, whose letters are lower-cased before the
  // comparison.
  capital[0]["purpose"] = "Chat";
  json odd_mode = choices({});
  odd_mode[2]["mode"] = "maybe";
  json blank_mode = choices({});
  blank_mode[2]["mode"] = " ";
  const struct {
    const char* name;
    json choices;
    const char* code;
    const char* message_key;
  } cases[] = {
      {"seven purposes", seven, "PLATFORM_SETUP_INCOMPLETE",
       "backend.error.platform_setup_incomplete"},
      {"a purpose twice", repeated, "PLATFORM_SETUP_INCOMPLETE",
       "backend.error.platform_setup_incomplete"},
      {"a capital letter", capital, "PLATFORM_SETUP_INCOMPLETE",
       "backend.error.platform_setup_incomplete"},
      {"an unknown mode", odd_mode, "PLATFORM_SETUP_INCOMPLETE",
       "backend.error.platform_setup_incomplete"},
      {"a blank mode", blank_mode, "PLATFORM_SETUP_INCOMPLETE",
       "backend.error.platform_setup_incomplete"},
      {"no choices", json::array(), "PLATFORM_SETUP_INCOMPLETE",
       "backend.error.platform_setup_incomplete"},
      {"two chat models and no choice", choices({{"chat", nullptr}}), "PLATFORM_SELECTION_REQUIRED",
       "backend.error.platform_search_selection_required"},
      {"a blank id and two chat models", choices({{"chat", "  "}}), "PLATFORM_SELECTION_REQUIRED",
       "backend.error.platform_search_selection_required"},
      {"an unknown id", choices({{"asr", "asr-9"}}), "PLATFORM_SELECTION_REQUIRED",
       "backend.error.platform_search_selection_required"},
      {"an embedding without dimensions", choices({{"embedding", "emb-0"}}),
       "PLATFORM_SELECTION_REQUIRED", "backend.error.platform_search_selection_required"},
      {"an id of another purpose", choices({{"decision", "chat-a"}}), "PLATFORM_SELECTION_REQUIRED",
       "backend.error.platform_search_selection_required"},
  };
  platform.connect();
  // The cases share one vault and one settings file. Since each must be refused before writing,
  // the checks for no rows and no consent at the end of the test cover the whole table.
  for (const auto& c : cases) {
    CallResult r = apply(c.choices);
    ASSERT_TRUE(r.rejected_with(c.code)) << c.name << r.value.dump();
    EXPECT_EQ(r.value["message_key"], c.message_key) << c.name;
    EXPECT_EQ(r.value["retryable"], false) << c.name;
  }
  // Without an account the answer is the missing account, whatever the choices.
  platform_client::set_platform_session(nullptr);
  // This list would itself be refused as incomplete, so getting PLATFORM_NOT_CONNECTED shows that
  // the account is checked before the choices.
  EXPECT_TRUE(apply(seven).rejected_with("PLATFORM_NOT_CONNECTED"));
  // Without a vault nothing else is looked at.
  ASSERT_TRUE(call("vault_close").ok);
  // The session is still cleared and the list still incomplete, so this answer places the vault
  // check ahead of both others. Unlike the refusals in the table, it is marked as retryable.
  CallResult no_vault = apply(seven);
  ASSERT_TRUE(no_vault.rejected_with("PLATFORM_SETUP_VAULT_REQUIRED")) << no_vault.value.dump();
  EXPECT_EQ(no_vault.value["retryable"], true);
  ASSERT_TRUE(call("vault_open", {{"path", (driver.home() / "chat.vault").string()}}).ok);
  // Closing and reopening gives the driver a new vault, so the fixture's handle has to be taken
  // again before all_rows() reads through it.
  vault = driver.state().vault_slot->vault();
  EXPECT_TRUE(all_rows().empty());
  EXPECT_EQ(saved_config().ui.platform_setup_consent, std::nullopt);
}

TEST_F(PlatformSetup, MalformedChoicesAreRefusedByTheArgumentCheck) {
  platform.connect();
  json extra = choices({});
  extra[0]["note"] = "x";
  json wrong_type = choices({});
  wrong_type[0]["catalogId"] = 5;
  json short_array = choices({});
  // An array with the purpose alone is too short. The form accepted at the end of this test has
  // two elements, purpose and mode, with the catalog id left out.
  short_array[0] = json::array({"chat"});
  json no_mode = choices({});
  no_mode[0].erase("mode");
  for (const json& c : {extra, wrong_type, short_array, no_mode, json("chat")}) {
    CallResult r = apply(c);
    // These inputs fail while the arguments are being read, before the command's own checks, so
    // the test looks for the argument message instead of a code such as PLATFORM_SETUP_INCOMPLETE.
    EXPECT_NE(r.shell_text().find("invalid args `choices` for command `platform_setup_apply`"),
              std::string::npos)
        << c.dump() << r.value.dump();
  }
  CallResult missing = call("platform_setup_apply", {{"choices", choices({})}});
  EXPECT_NE(missing.shell_text().find("embeddingReindexConfirmed"), std::string::npos)
      << missing.value.dump();
  // The connected platform has seen no request up to this point, which proves that the argument
  // check runs before the catalog is fetched.
  EXPECT_EQ(platform.catalog_requests(), 0);
  // The array form of a choice is accepted.
  json arrays = json::array();
  for (const std::string& op : kOperations) arrays.push_back(json::array({op, "custom"}));
  EXPECT_TRUE(apply(arrays).ok);
}

// ---- apply: what it writes ----

TEST_F(PlatformSetup, EveryPurposeCustomRecordsTheAcceptanceOnly) {
  platform.connect();
  CallResult r = apply(choices({}));
  ASSERT_TRUE(r.ok) << r.value.dump();
  EXPECT_EQ(r.value, (json{{"applied", json::array()}}));
  EXPECT_TRUE(all_rows().empty());
  EXPECT_EQ(saved_config().ui.platform_setup_consent, "accepted");
  // The catalog is fetched once even when no purpose needs an item from it.
  EXPECT_EQ(platform.catalog_requests(), 1);
}

TEST_F(PlatformSetup, EveryPurposeOnThePlatform) {
  platform.connect();
  json list = choices(kEveryPurpose);
  list[0]["purpose"] = " chat ";      // surrounding spaces are trimmed
  list[0]["mode"] = " PLATFORM ";     // and the mode's letters lower-cased
  list[0]["catalogId"] = "chat-old";  // an alias of chat-a
  CallResult r = apply(list);
  ASSERT_TRUE(r.ok) << r.value.dump();
  // The applied list is in alphabetical order of the operations, not in the order of the choices.
  EXPECT_EQ(r.value["applied"], (json{"asr", "chat", "decision", "embedding", "image_generate",
                                      "rerank", "video_generate", "web_search"}));
  const auto chat = active("chat");
  ASSERT_TRUE(chat);
  // The row's name is built from the catalog label. Chat and embedding rows get the "Corvane · "
  // prefix, while the rerank row below carries the bare label "Ranker".
  EXPECT_EQ(chat->name, "Corvane · Alpha");
  EXPECT_EQ(chat->model_name, "chat-a");
  EXPECT_TRUE(chat->supports_vision);
  EXPECT_EQ(chat->endpoint, platform.endpoint());
  EXPECT_EQ(active("rerank")->name, "Ranker");
  EXPECT_EQ(active("embedding")->model_name, "embed-m");
  // Both emb-1 and emb-2 have the model name embed-m, so the dimensions are what shows that emb-1
  // was written.
  EXPECT_EQ(active("embedding")->dimensions, 768);
  EXPECT_EQ(active("embedding")->name, "Corvane · Embed");
  const auto video = active("video");
  EXPECT_EQ(video->video_aspect_ratio, "16:9");
  EXPECT_EQ(video->video_resolution, "720p");
  EXPECT_EQ(video->video_duration, 3u);  // the model's own maximum below five seconds
  EXPECT_EQ(active("image")->image_size, std::nullopt);
  EXPECT_EQ(active("speech")->model_name, "asr-1");  // the only speech model, chosen for the user
  EXPECT_EQ(all_rows().size(), 7u);                  // web search writes no row
  const auto config = saved_config();
  // The settings refer to rows in two ways: the default provider is stored by name, the speech and
  // decision models by row id.
  EXPECT_EQ(config.provider.default_, "Corvane · Alpha");
  EXPECT_EQ(config.speech.model, active("speech")->id);
  EXPECT_EQ(config.decision.model, active("decision")->id);
  EXPECT_TRUE(config.rerank.enabled);
  EXPECT_EQ(config.web_search.provider, "platform");
  EXPECT_EQ(config.web_search.platform_catalog_id, "ws-1");
  EXPECT_EQ(config.web_search.platform_consent, "accepted");
  EXPECT_EQ(config.ui.platform_setup_consent, "accepted");
  // The catalog entry for chat-a states no context window, and the settings end up with a window
  // of 32,768 tokens.
  EXPECT_EQ(config.chat.context_tokens, 32768u);
  // The status now reports every purpose on the platform.
  const json s = status();
  for (const json& p : s["purposes"]) EXPECT_EQ(p["currentMode"], "platform") << p.dump();
  EXPECT_EQ(purpose(s, "embedding")["currentCatalogId"], "emb-1");
  EXPECT_EQ(purpose(s, "chat")["currentCatalogId"], "chat-a");
}

TEST_F(PlatformSetup, ApplyingAgainReusesTheRowsAndKeepsTheirOptions) {
  platform.connect();
  ASSERT_TRUE(apply(choices(kEveryPurpose)).ok);
  const auto before = all_rows();
  const auto video = active("video");
  // The options are changed directly in the table, as a user's later edits would be. A duration of
  // 2 is within vid-1's limit of 3, so the second apply has to keep it.
  exec("UPDATE provider_config SET video_duration = 2, thinking_effort = 'high' WHERE id = ?1",
       video->id);
  const auto chat = active("chat");
  exec("UPDATE provider_config SET thinking_effort = 'low' WHERE id = ?1", chat->id);
  ASSERT_TRUE(apply(choices(kEveryPurpose)).ok);
  const auto after = all_rows();
  ASSERT_EQ(after.size(), before.size());
  for (std::size_t i = 0; i < after.size(); ++i) {
    // Equal ids and creation times show that the rows were updated in place rather than deleted
    // and written again, so settings that store a row id stay valid.
    EXPECT_EQ(after[i].id, before[i].id);
    EXPECT_EQ(after[i].created_at, before[i].created_at);
    EXPECT_TRUE(after[i].is_active);
  }
  EXPECT_EQ(active("video")->video_duration, 2u);
  EXPECT_EQ(active("chat")->thinking_effort, config::ThinkingEffort::Low);
  // A stored duration above the model's current limit breaks the video rule: nothing written.
  exec("UPDATE provider_config SET video_duration = 9 WHERE id = ?1", video->id);
  // The chat row is switched off first so that a partial apply would show: had chat been written
  // before the video row was refused, it would be active again.
  exec("UPDATE provider_config SET is_active = 0 WHERE id = ?1", chat->id);
  CallResult refused = apply(choices(kEveryPurpose));
  ASSERT_TRUE(refused.rejected_with("INVALID_INPUT")) << refused.value.dump();
  EXPECT_FALSE(active("chat"));
}

TEST_F(PlatformSetup, AFailedSaveOfTheSettingsPutsTheRowsBack) {
  platform.connect();
  providers::ProviderConfigInput own;
  own.id = "20000000-0000-4000-8000-000000000002";
  own.name = "My chat";
  own.provider_type = "openai_compatible";
  own.endpoint = "http://127.0.0.1:9/v1";
  own.model_name = "mine";
  own.is_active = true;
  ASSERT_TRUE(providers::save_provider_config(*vault, own).has_value());
  const auto before = all_rows();
  // The hook lets the other save steps pass and stops the save just before the rename, so the new
  // settings never replace config.toml. By then the provider rows have been written, which is the
  // state the rollback must undo.
  config::set_save_fault_hook(
      [](config::SaveStep step) { return step != config::SaveStep::BeforeRename; });
  CallResult r = apply(choices({{"chat", "chat-b"}, {"rerank", "rr-1"}}));
  // The hook is global to the process. It is cleared before the first ASSERT, which could
  // otherwise leave the test early and break the saves of later tests.
  config::set_save_fault_hook(nullptr);
  ASSERT_TRUE(r.rejected_with("CONFIG_SAVE_FAILED")) << r.value.dump();
  EXPECT_EQ(r.value["message_key"], "error.config_save_failed");
  // Whole records are compared, so the two new rows must be gone and the user's own row must be
  // active again with its fields unchanged.
  EXPECT_EQ(all_rows(), before);
  EXPECT_EQ(saved_config().ui.platform_setup_consent, std::nullopt);
}

TEST_F(PlatformSetup, ANameTakenByAnotherTypeStopsTheWholeBatch) {
  platform.connect();
  providers::ProviderConfigInput own;
  own.id = "20000000-0000-4000-8000-000000000003";
  own.name = "Corvane · Judge";  // the decision row's name, held by an image row
  own.provider_type = "openai_compatible";
  own.endpoint = "http://127.0.0.1:9/v1";
  own.model_name = "mine";
  own.model_type = "image";
  ASSERT_TRUE(providers::save_provider_config(*vault, own).has_value());
  CallResult r = apply(choices({{"chat", "chat-a"}, {"decision", "dec-1"}}));
  EXPECT_FALSE(r.ok) << r.value.dump();
  // The chat choice is valid on its own, so a count of one, the user's image row, shows that it
  // was not kept when the decision row failed.
  EXPECT_EQ(all_rows().size(), 1u);
  EXPECT_EQ(saved_config().ui.platform_setup_consent, std::nullopt);
}

TEST_F(PlatformSetup, AnEmbeddingSwitchThatLeavesEmbeddingsBehindMustBeConfirmed) {
  platform.connect();
  // The index runner is held for the whole case: it would otherwise re-chunk the version below
  // and drop the chunk written by hand before the apply counts what the switch leaves behind.
  RunnerPause hold(rag::retrieval_state_for(vault), driver.state().runtime->indexing, {});
  // The chunk may be inserted only once the runner has really stopped; a pass still under way
  // could remove it.
  ASSERT_TRUE(hold.settled());
  // The vault's active space holds one embedded chunk.
  ASSERT_TRUE(rag::activate_index_space(
      *vault, rag::IndexState{"local:bge|d512", rag::SpaceSourceKind::local, "bge", 512}));
  const std::string doc = rag::test::add_document(*vault, "Notes");
  const std::string ver = rag::test::add_version(*vault, doc, "# Notes\n\nSome text.");
  {
    auto db = rag::attach_rag_sidecar(*vault);
    ASSERT_TRUE(db.has_value());
    // The blob matches the space's 512 dimensions at four bytes each: 512 x 4 = 2048. The row
    // names the same space id that was activated above, so the chunk counts as embedded in the
    // active space.
    ASSERT_TRUE(db->conn()
                    .exec("INSERT INTO rag.rag_chunk VALUES ('c1', '" + doc + "', '" + ver +
                          "', 'x', 0, 0, 1, x'00', NULL, NULL, x'0000000000000000', 't', 't');"
                          "INSERT INTO rag.rag_chunk_embedding VALUES ('c1', 'local:bge|d512', "
                          "512, randomblob(2048), 't');")
                    .has_value());
  }
  const json s = status();
  for (const json& item : purpose(s, "embedding")["items"]) {
    // Switching from the 512-dimension local space to emb-1 or emb-2 would leave the chunk's
    // embedding behind. emb-0 has no dimensions and cannot be chosen, so it raises no reindex
    // question.
    EXPECT_EQ(item["requiresReindex"], item["catalogId"] != "emb-0") << item.dump();
  }
  // The same choice is sent twice and only the confirmation differs, which ties the refusal to the
  // missing consent and not to the item.
  CallResult refused = apply(choices({{"embedding", "emb-1"}}));
  ASSERT_TRUE(refused.rejected_with("PLATFORM_EMBEDDING_REINDEX_REQUIRED")) << refused.value.dump();
  EXPECT_TRUE(all_rows().empty());
  CallResult confirmed = apply(choices({{"embedding", "emb-1"}}), true);
  ASSERT_TRUE(confirmed.ok) << confirmed.value.dump();
  EXPECT_EQ(active("embedding")->model_name, "embed-m");
}

}  // namespace
}  // namespace lorvex::gui
