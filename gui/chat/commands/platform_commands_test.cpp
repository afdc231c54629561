// The platform model commands through the desktop dispatcher against a fake platform on
// 127.0.0.1: the account's catalogue, the single activations of platform models and the refusal
// of the guided setup. The headless driver opens a real vault and writes a real config.toml.
#include <gtest/gtest.h>

#include <fstream>

#include "gui/chat/commands/platform_models.h"
#include "gui/testing/chat_commands_fixture.h"
#include "infra/config/config_save.h"
#include "infra/i18n/message_keys.h"
#include "infra/providers/provider_store.h"
#include "infra/testing/fake_platform_fixture.h"

namespace lorvex::gui {
namespace {

using chat_test::ChatCommandTest;
using chat_test::json;
using platform_client::test::FakePlatform;
using testing::CallResult;

// The catalogue the fake platform serves in these tests.
json test_catalog() {
  // The entries cover the edge cases the tests rely on: blank labels, a blank model name, a
  // missing dimension, items with few keys, and an operation that no activation takes. Their order
  // matters, because tests compare the full id list and read entries by position. The alias maps
  // chat-old to chat-a and exists to show that an activation does not follow it.
  return json{
      {"items", json::array({
                    {{"catalogId", "chat-a"},
                     {"operation", "chat"},
                     {"label", " Alpha Chat "},
                     {"description", "  fast\n"},
                     {"modelName", "alpha"},
                     {"capabilities", {{"vision", true}, {"stream", true}}},
                     {"maxOutputTokens", 8192},
                     {"thinkingLevels", {"low", "high"}},
                     {"thinkingDefault", "high"}},
                    {{"catalogId", "chat-b"}, {"operation", "chat"}, {"label", "Beta Chat"}},
                    {{"catalogId", "emb-1"},
                     {"operation", "embedding"},
                     {"label", "Embed One"},
                     {"modelName", "embed-one"},
                     {"dimensions", 1024}},
                    {{"catalogId", "emb-nodim"},
                     {"operation", "embedding"},
                     {"label", "No Dim"},
                     {"modelName", "nodim"}},
                    {{"catalogId", "emb-noname"},
                     {"operation", "embedding"},
                     {"label", "No Name"},
                     {"modelName", "  "},
                     {"dimensions", 512}},
                    {{"catalogId", "emb-blank"},
                     {"operation", "embedding"},
                     {"label", " "},
                     {"modelName", "blank-embed"},
                     {"dimensions", 256}},
                    {{"catalogId", "rr-1"}, {"operation", "rerank"}, {"label", "Rerank One"}},
                    {{"catalogId", "rr-blank"},
                     {"operation", "rerank"},
                     {"label", "  "},
                     {"modelName", " "}},
                    {{"catalogId", "img-1"},
                     {"operation", "image_generate"},
                     {"label", "Image One"},
                     {"imageMaxCount", 4}},
                    {{"catalogId", "vid-1"},
                     {"operation", "video_generate"},
                     {"label", "Video One"},
                     {"videoMaxDurationSeconds", 8}},
                    {{"catalogId", "asr-1"}, {"operation", "asr"}, {"label", "Ears"}},
                    {{"catalogId", "dec-1"}, {"operation", "decision"}, {"label", ""}},
                    {{"catalogId", "ws-1"}, {"operation", "web_search"}, {"label", "Search"}},
                })},
      {"aliases", json::array({json::array({"chat", "chat-old", "chat-a"})})},
  };
}

// Each test gets a fresh vault and config from the base fixture and a fake platform with the
// catalogue above. No account is connected at the start: a test that needs one calls
// platform.connect(). The helpers read and write the vault directly, so what a command stored is
// checked without going through another command.
class PlatformCommands : public ChatCommandTest {
 protected:
  void SetUp() override {
    ChatCommandTest::SetUp();
    platform.set_catalog(test_catalog());
  }
  // A failed read marks the test as failed and gives an empty list, so the caller can go on
  // without touching a missing value.
  std::vector<providers::ProviderRecord> rows(std::string_view type) {
    auto r = providers::list_provider_configs_by_type(*vault, type);
    EXPECT_TRUE(r.has_value());
    return r ? *r : std::vector<providers::ProviderRecord>{};
  }
  // Finds one row by its key; the tests pass ids. A key without a row gives an empty optional and
  // is not a failure by itself, so callers that dereference the result rely on the row being
  // there.
  std::optional<providers::ProviderRecord> row(const std::string& key) {
    auto r = providers::get_provider_config(*vault, key);
    EXPECT_TRUE(r.has_value());
    return r ? *r : std::nullopt;
  }
  // Puts a row in place as if it had been configured earlier. The assertion inside ends this
  // helper only, not the test that called it.
  void add_row(const std::string& id, const std::string& name, const std::string& type,
               const std::string& model_type, const std::string& model, bool active = false) {
    providers::ProviderConfigInput input;
    input.id = id;
    input.name = name;
    input.provider_type = type;
    // A platform row gets the fake platform's endpoint; rows of other types get a fixed local one,
    // which these tests do not contact.
    input.endpoint = type == "corvane_platform" ? platform.endpoint() : "http://127.0.0.1:9/v1";
    input.model_name = model;
    input.model_type = model_type;
    input.is_active = active;
    ASSERT_TRUE(providers::save_provider_config(*vault, input).has_value());
  }

  FakePlatform platform;
};

// ---- the account's catalogue ----

TEST_F(PlatformCommands, CatalogueWithoutAnAccountIsEmptyAndAsksNothing) {
  // Both a filtered and an unfiltered listing are tried, since the missing account is decided
  // before the filter is looked at.
  for (const char* operation : {"chat", ""}) {
    CallResult r = call("platform_account_catalog", {{"operation", operation}});
    ASSERT_TRUE(r.ok) << r.value.dump();
    EXPECT_EQ(r.value, json::array());
  }
  EXPECT_EQ(platform.catalog_requests(), 0);
}

TEST_F(PlatformCommands, CatalogueFiltersByExactOperationInCatalogueOrder) {
  platform.connect();
  // An empty operation must give all 13 ids in the order of test_catalog. The variants with a
  // capital letter or a leading blank show that the filter is neither folded nor trimmed, and an
  // operation without items is an empty success.
  const struct {
    const char* operation;
    std::vector<std::string> ids;
  } cases[] = {
      {"",
       {"chat-a", "chat-b", "emb-1", "emb-nodim", "emb-noname", "emb-blank", "rr-1", "rr-blank",
        "img-1", "vid-1", "asr-1", "dec-1", "ws-1"}},
      {"chat", {"chat-a", "chat-b"}},
      {"embedding", {"emb-1", "emb-nodim", "emb-noname", "emb-blank"}},
      {"Chat", {}},
      {" chat", {}},
      {"translate", {}},
  };
  // Taken after connecting, so requests made by the connection itself do not count.
  int requests = platform.catalog_requests();
  for (const auto& c : cases) {
    CallResult r = call("platform_account_catalog", {{"operation", c.operation}});
    ASSERT_TRUE(r.ok) << r.value.dump();
    std::vector<std::string> ids;
    for (const json& item : r.value) ids.push_back(item["catalogId"]);
    EXPECT_EQ(ids, c.ids) << c.operation;
    // Asked afresh every time.
    EXPECT_EQ(platform.catalog_requests(), ++requests) << c.operation;
  }
}

TEST_F(PlatformCommands, CatalogueItemsCarryEveryKeyAsThePageReadsThem) {
  platform.connect();
  CallResult r = call("platform_account_catalog", {{"operation", "chat"}});
  ASSERT_TRUE(r.ok) << r.value.dump();
  // Keys that the catalogue entry leaves out appear with a default: numbers as 0, flags as false.
  // The description arrives as "  fast\n" and is expected trimmed, while the label keeps its
  // blanks.
  const json expected_first = {
      {"catalogId", "chat-a"},
      {"operation", "chat"},
      {"label", " Alpha Chat "},  // kept as the platform wrote it
      {"description", "fast"},
      {"modelName", "alpha"},
      {"dimensions", 0},
      {"capabilities", {{"stream", true}, {"thinking", false}, {"vision", true}, {"tools", false}}},
      {"maxOutputTokens", 8192},
      {"videoMaxDurationSeconds", 0},
      {"imageMaxCount", 0},
      {"thinkingLevels", {"low", "high"}},
      {"thinkingDefault", "high"},
      {"requiresReindex", false},
  };
  // The whole object is compared, so an added key fails here as well as a missing or changed one.
  EXPECT_EQ(r.value[0], expected_first);
  // The second chat item names no thinking settings: the default is null, but the levels are an
  // empty array, not null.
  EXPECT_EQ(r.value[1]["thinkingDefault"], nullptr);
  EXPECT_EQ(r.value[1]["thinkingLevels"], json::array());
  // A blank label reads as the catalogue id.
  CallResult rerank = call("platform_account_catalog", {{"operation", "rerank"}});
  ASSERT_TRUE(rerank.ok);
  // rr-blank is the second rerank item, after rr-1, and its label consists of two blanks.
  EXPECT_EQ(rerank.value[1]["label"], "rr-blank");
}

TEST_F(PlatformCommands, ARefusedCatalogueAnswersThePlatformsCode) {
  platform.connect();
  // One refusal that may be retried and one that may not; both the code and the retry flag must
  // reach the page unchanged.
  const struct {
    int status;
    const char* code;
    bool retryable;
  } cases[] = {{503, "relay.busy", true}, {403, "account.suspended", false}};
  for (const auto& c : cases) {
    // Set once per case and expected to hold for the three commands that follow.
    platform.refuse(c.status, c.code);
    for (const char* command :
         {"platform_account_catalog", "platform_embedding_activate", "platform_setup_status"}) {
      // The arguments differ by command: the listing needs an operation, the activation a
      // catalogue id, and the status command takes none.
      json args = json::object();
      if (std::string_view(command) == "platform_account_catalog") args["operation"] = "";
      if (std::string_view(command) == "platform_embedding_activate") args["catalogId"] = "emb-1";
      CallResult r = call(command, args);
      ASSERT_TRUE(r.rejected_with(c.code)) << command << r.value.dump();
      EXPECT_EQ(r.value["message_key"], "backend.error.platform_request_failed");
      EXPECT_EQ(r.value["next_step_key"], "backend.next.platform_request_failed");
      EXPECT_EQ(r.value["retryable"], c.retryable);
    }
  }
  // The refused activations must not have left a row.
  EXPECT_TRUE(rows("embedding").empty());
}

// ---- embedding and rerank ----

TEST_F(PlatformCommands, RetrievalActivationsRefuseWhatTheCatalogueDoesNotOffer) {
  // The first two cases lack an account. The others have one and ask for something not usable: an
  // id in the wrong case, an id with a leading blank, an id of a different operation, an embedding
  // item without a dimension or with a blank model name, and an unknown id. These all answer the
  // same code, so the page cannot tell them apart by it.
  const struct {
    const char* command;
    const char* catalog_id;
    bool connected;
    const char* code;
    const char* message_key;
  } cases[] = {
      {"platform_embedding_activate", "emb-1", false, "PLATFORM_NOT_CONNECTED",
       "backend.error.platform_not_connected"},
      {"platform_rerank_activate", "rr-1", false, "PLATFORM_NOT_CONNECTED",
       "backend.error.platform_not_connected"},
      {"platform_embedding_activate", "EMB-1", true, "PLATFORM_MODEL_UNAVAILABLE",
       "backend.error.platform_request_failed"},
      {"platform_embedding_activate", " emb-1", true, "PLATFORM_MODEL_UNAVAILABLE",
       "backend.error.platform_request_failed"},
      {"platform_embedding_activate", "chat-a", true, "PLATFORM_MODEL_UNAVAILABLE",
       "backend.error.platform_request_failed"},
      {"platform_embedding_activate", "emb-nodim", true, "PLATFORM_MODEL_UNAVAILABLE",
       "backend.error.platform_request_failed"},
      {"platform_embedding_activate", "emb-noname", true, "PLATFORM_MODEL_UNAVAILABLE",
       "backend.error.platform_request_failed"},
      {"platform_rerank_activate", "emb-1", true, "PLATFORM_MODEL_UNAVAILABLE",
       "backend.error.platform_request_failed"},
      {"platform_rerank_activate", "gone", true, "PLATFORM_MODEL_UNAVAILABLE",
       "backend.error.platform_request_failed"},
  };
  for (const auto& c : cases) {
    if (c.connected) {
      platform.connect();
    } else {
      // The session is set for the whole process rather than passed to the command, so it is
      // cleared explicitly and a case does not depend on the one before it.
      platform_client::set_platform_session(nullptr);
    }
    CallResult r = call(c.command, {{"catalogId", c.catalog_id}});
    ASSERT_TRUE(r.rejected_with(c.code)) << c.command << " " << c.catalog_id << r.value.dump();
    EXPECT_EQ(r.value["message_key"], c.message_key);
    EXPECT_EQ(r.value["retryable"], false);
  }
  // Checked once after the loop: none of the refused calls may have written to the vault.
  EXPECT_TRUE(rows("embedding").empty());
  EXPECT_TRUE(rows("rerank").empty());
}

TEST_F(PlatformCommands, WithoutAVaultTheListingRefusesAfterTheCatalogueWasRead) {
  platform.connect();
  // Closing the vault while the account stays connected separates the two preconditions.
  ASSERT_TRUE(call("vault_close").ok);
  for (const char* command : {"platform_embedding_activate", "platform_rerank_activate"}) {
    const int before = platform.catalog_requests();
    CallResult r =
        call(command,
             {{"catalogId",
               std::string(command).find("embedding") != std::string::npos ? "emb-1" : "rr-1"}});
    EXPECT_TRUE(r.rejected_with("VAULT_NOT_OPEN")) << r.value.dump();
    // Exactly one request was made, which fixes the order: the catalogue is read first and the
    // vault is asked for afterwards.
    EXPECT_EQ(platform.catalog_requests(), before + 1);
  }
  // With neither an account nor a vault, the missing account is the one reported.
  platform_client::set_platform_session(nullptr);
  CallResult r = call("platform_embedding_activate", {{"catalogId", "emb-1"}});
  EXPECT_TRUE(r.rejected_with("PLATFORM_NOT_CONNECTED")) << r.value.dump();
}

TEST_F(PlatformCommands, EmbeddingActivationStoresOneRowAndReusesIt) {
  platform.connect();
  // The user's own row starts as the active one, so the activation has something to switch off.
  add_row("11111111-1111-4111-8111-111111111111", "My embedder", "openai_compatible", "embedding",
          "text-embed", true);
  CallResult first = call("platform_embedding_activate", {{"catalogId", "emb-1"}});
  ASSERT_TRUE(first.ok) << first.value.dump();
  // The command answers the id of the row as a plain JSON string, which converts here and would
  // throw for another type.
  const std::string id = first.value;
  auto stored = row(id);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->name, "Embed One");
  EXPECT_EQ(stored->provider_type, "corvane_platform");
  EXPECT_EQ(stored->endpoint, platform.endpoint());
  EXPECT_EQ(stored->model_name, "embed-one");
  // The dimension is taken from the catalogue item, not measured.
  EXPECT_EQ(stored->dimensions, 1024);
  EXPECT_TRUE(stored->is_active);
  // Activating one embedding row switches off the one that was active before.
  EXPECT_FALSE(row("11111111-1111-4111-8111-111111111111")->is_active);
  // No key is stored for a platform row.
  EXPECT_FALSE(driver.state().secrets->get("com.corvane.lorvex.provider", id).has_value());

  // The user switches back, then picks the platform model again: the same row comes back.
  ASSERT_TRUE(providers::activate_provider_config(*vault, "11111111-1111-4111-8111-111111111111"));
  CallResult again = call("platform_embedding_activate", {{"catalogId", "emb-1"}});
  ASSERT_TRUE(again.ok) << again.value.dump();
  // The second activation finds the stored row by model name and dimension, 1024 in both, and
  // writes it again under its id. The count stays at two: the user's row and this one.
  EXPECT_EQ(again.value, id);
  EXPECT_EQ(rows("embedding").size(), 2u);
  EXPECT_TRUE(row(id)->is_active);

  // A blank label: stored under the model name.
  CallResult blank = call("platform_embedding_activate", {{"catalogId", "emb-blank"}});
  ASSERT_TRUE(blank.ok) << blank.value.dump();
  EXPECT_EQ(row(blank.value)->name, "blank-embed");
}

TEST_F(PlatformCommands, RerankActivationNamesTheRowByItsLabelAndTurnsRerankOn) {
  platform.connect();
  CallResult r = call("platform_rerank_activate", {{"catalogId", "rr-1"}});
  ASSERT_TRUE(r.ok) << r.value.dump();
  auto stored = row(r.value);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->name, "Rerank One");
  // The item rr-1 has no model name of its own in the catalogue; rerank rows store the catalogue
  // id.
  EXPECT_EQ(stored->model_name, "rr-1");
  // A rerank row has no dimensions, in contrast to the embedding row.
  EXPECT_EQ(stored->dimensions, std::nullopt);
  EXPECT_TRUE(stored->is_active);
  // The activation changes more than the rows: reranking is switched on in the saved settings.
  EXPECT_TRUE(saved_config().rerank.enabled);
  // A rerank item with a blank model name is accepted, named by its catalogue id.
  CallResult blank = call("platform_rerank_activate", {{"catalogId", "rr-blank"}});
  ASSERT_TRUE(blank.ok) << blank.value.dump();
  EXPECT_EQ(row(blank.value)->name, "rr-blank");
  // Going back to the first model answers its earlier id, so two models leave two rows after three
  // activations.
  EXPECT_EQ(call("platform_rerank_activate", {{"catalogId", "rr-1"}}).value, r.value);
  EXPECT_EQ(rows("rerank").size(), 2u);
}

// ---- the other purposes ----

TEST_F(PlatformCommands, ModelActivationRefusals) {
  // One byte more than the longest ratio that the test expects to be of use; only the ratio is
  // wrong in the case that uses it.
  const std::string too_long(33, 'r');
  // The cases follow the order of the checks. The operation comes first, so embedding and rerank
  // are refused as needing an upgrade even without an account. Then come the account, the item in
  // the catalogue, and last the options. The option cases vary one value at a time against a limit
  // of 8 seconds, except for the first, which passes none at all.
  const struct {
    const char* name;
    bool connected;
    json args;
    const char* code;
    const char* message_key;
  } cases[] = {
      {"embedding operation",
       false,
       {{"operation", "embedding"}, {"catalogId", "emb-1"}},
       "PLATFORM_UPGRADE_REQUIRED",
       "backend.error.platform_upgrade_required"},
      {"rerank operation",
       false,
       {{"operation", "rerank"}, {"catalogId", "rr-1"}},
       "PLATFORM_UPGRADE_REQUIRED",
       "backend.error.platform_upgrade_required"},
      {"web search",
       true,
       {{"operation", "web_search"}, {"catalogId", "ws-1"}},
       "PLATFORM_UPGRADE_REQUIRED",
       "backend.error.platform_upgrade_required"},
      {"capital letter",
       true,
       {{"operation", "Chat"}, {"catalogId", "chat-a"}},
       "PLATFORM_UPGRADE_REQUIRED",
       "backend.error.platform_upgrade_required"},
      {"trailing blank",
       true,
       {{"operation", "asr "}, {"catalogId", "asr-1"}},
       "PLATFORM_UPGRADE_REQUIRED",
       "backend.error.platform_upgrade_required"},
      {"no account",
       false,
       {{"operation", "chat"}, {"catalogId", "chat-a"}},
       "PLATFORM_NOT_CONNECTED",
       "backend.error.platform_request_failed"},
      {"id of another operation",
       true,
       {{"operation", "chat"}, {"catalogId", "img-1"}},
       "PLATFORM_MODEL_UNAVAILABLE",
       "backend.error.platform_request_failed"},
      {"an alias is not followed",
       true,
       {{"operation", "chat"}, {"catalogId", "chat-old"}},
       "PLATFORM_MODEL_UNAVAILABLE",
       "backend.error.platform_request_failed"},
      {"video without duration",
       true,
       {{"operation", "video_generate"}, {"catalogId", "vid-1"}},
       "INVALID_INPUT",
       "error.invalid_input"},
      {"video duration 0",
       true,
       {{"operation", "video_generate"},
        {"catalogId", "vid-1"},
        {"options", {{"ratio", "16:9"}, {"resolution", "720p"}, {"duration", 0}}}},
       "INVALID_INPUT",
       "error.invalid_input"},
      {"video above its limit",
       true,
       {{"operation", "video_generate"},
        {"catalogId", "vid-1"},
        {"options", {{"ratio", "16:9"}, {"resolution", "720p"}, {"duration", 9}}}},
       "INVALID_INPUT",
       "error.invalid_input"},
      {"video ratio of 33 bytes",
       true,
       {{"operation", "video_generate"},
        {"catalogId", "vid-1"},
        {"options", {{"ratio", too_long}, {"resolution", "720p"}, {"duration", 5}}}},
       "INVALID_INPUT",
       "error.invalid_input"},
      {"image size",
       true,
       {{"operation", "image_generate"},
        {"catalogId", "img-1"},
        {"options", {{"size", "1024x1024"}}}},
       "INVALID_INPUT",
       "error.invalid_input"},
  };
  for (const auto& c : cases) {
    if (c.connected) {
      platform.connect();
    } else {
      platform_client::set_platform_session(nullptr);
    }
    CallResult r = call("platform_model_activate", c.args);
    // The assertion ends the test at the first wrong code; the case name is printed to tell which
    // one it was.
    ASSERT_TRUE(r.rejected_with(c.code)) << c.name << r.value.dump();
    EXPECT_EQ(r.value["message_key"], c.message_key) << c.name;
  }
  // Covers the five row types this command can write. An option refusal in particular must come
  // before the save, or an unusable row would remain.
  for (const char* type : {"chat", "image", "video", "speech", "decision"}) {
    EXPECT_TRUE(rows(type).empty()) << type;
  }
}

TEST_F(PlatformCommands, MalformedOptionsAreRefusedBeforeAnyWork) {
  platform.connect();
  // In order: an unknown key beside a valid one, a number sent as text, a negative number, one
  // more than the 32-bit limit, a fraction, a number where text is expected, an array of three
  // instead of four, and a bare string. The item and operation are valid, so only the shape of the
  // options can cause the refusal.
  const json bad[] = {
      json{{"size", "1024*1024"}, {"colour", "red"}},
      json{{"duration", "5"}},
      json{{"duration", -1}},
      json{{"duration", 4294967296LL}},
      json{{"duration", 5.5}},
      json{{"ratio", 16}},
      json::array({nullptr, "16:9", "720p"}),
      json("1024*1024"),
  };
  for (const json& options : bad) {
    const int before = platform.catalog_requests();
    CallResult r =
        call("platform_model_activate",
             {{"operation", "image_generate"}, {"catalogId", "img-1"}, {"options", options}});
    EXPECT_FALSE(r.ok) << options.dump();
    // The refusal is the dispatcher's text about its arguments, so it is read through shell_text
    // and not by a code.
    EXPECT_NE(r.shell_text().find("invalid args `options` for command `platform_model_activate`"),
              std::string::npos)
        << options.dump() << r.value.dump();
    // An unchanged counter shows that the options were read before the catalogue was fetched.
    EXPECT_EQ(platform.catalog_requests(), before) << options.dump();
  }
  // The four values as an array are the record in field order.
  CallResult r =
      call("platform_model_activate", {{"operation", "video_generate"},
                                       {"catalogId", "vid-1"},
                                       {"options", json::array({nullptr, "4:3", "1080p", 6})}});
  ASSERT_TRUE(r.ok) << r.value.dump();
  auto stored = row(r.value);
  // The null in the first position is the size, which a video row does not use; the remaining
  // three land in their columns.
  EXPECT_EQ(stored->video_aspect_ratio, "4:3");
  EXPECT_EQ(stored->video_resolution, "1080p");
  EXPECT_EQ(stored->video_duration, 6u);
}

TEST_F(PlatformCommands, ChatActivationFollowsTheCatalogueAndTheSettings) {
  platform.connect();
  CallResult r = call("platform_model_activate", {{"operation", "chat"}, {"catalogId", "chat-a"}});
  ASSERT_TRUE(r.ok) << r.value.dump();
  auto stored = row(r.value);
  ASSERT_TRUE(stored);
  // The label " Alpha Chat " appears trimmed behind the platform prefix. Embedding and rerank rows
  // carry their label without that prefix.
  EXPECT_EQ(stored->name, "Corvane · Alpha Chat");
  EXPECT_EQ(stored->model_name, "chat-a");
  // Taken from the vision flag in the item's capabilities.
  EXPECT_TRUE(stored->supports_vision);
  EXPECT_TRUE(stored->is_active);
  // For chat, the settings name the active provider by its row name; the decision and speech
  // settings hold the row id instead.
  EXPECT_EQ(saved_config().provider.default_, "Corvane · Alpha Chat");
  // Options of a chat model are accepted and ignored; the second call reuses the row.
  CallResult again =
      call("platform_model_activate", {{"operation", "chat"},
                                       {"catalogId", "chat-a"},
                                       {"options", {{"size", "1024*1024"}, {"duration", 3}}}});
  ASSERT_TRUE(again.ok) << again.value.dump();
  // Ignoring the options includes not refusing them: a chat row is neither checked nor written for
  // size or duration.
  EXPECT_EQ(again.value, r.value);
  CallResult other =
      call("platform_model_activate", {{"operation", "chat"}, {"catalogId", "chat-b"}});
  ASSERT_TRUE(other.ok) << other.value.dump();
  // chat-b lists no capabilities, which counts as no vision.
  EXPECT_FALSE(row(other.value)->supports_vision);
  // The switch to the second model leaves the first row stored but inactive, and the settings
  // follow to the new name.
  EXPECT_FALSE(row(r.value)->is_active);
  EXPECT_EQ(saved_config().provider.default_, "Corvane · Beta Chat");
  EXPECT_EQ(rows("chat").size(), 2u);
}

TEST_F(PlatformCommands, DecisionActivationNamesTheRowByItsIdWhenTheLabelIsBlank) {
  platform.connect();
  CallResult r =
      call("platform_model_activate", {{"operation", "decision"}, {"catalogId", "dec-1"}});
  ASSERT_TRUE(r.ok) << r.value.dump();
  // The blank label falls back to the catalogue id, with the platform prefix kept in front.
  EXPECT_EQ(row(r.value)->name, "Corvane · dec-1");
  // The decision settings point to the row by its id, the same value the command answers.
  EXPECT_EQ(saved_config().decision.model, r.value.get<std::string>());
  EXPECT_FALSE(driver.state()
                   .secrets->get("com.corvane.lorvex.provider", r.value.get<std::string>())
                   .has_value());
}

TEST_F(PlatformCommands, MediaActivationsWriteAndKeepTheirOptions) {
  platform.connect();
  CallResult image =
      call("platform_model_activate", {{"operation", "image_generate"}, {"catalogId", "img-1"}});
  ASSERT_TRUE(image.ok) << image.value.dump();
  // No size was passed and none was stored, which is allowed; the column stays null and does not
  // become an empty string.
  EXPECT_EQ(row(image.value)->image_size, std::nullopt);
  CallResult sized = call("platform_model_activate", {{"operation", "image_generate"},
                                                      {"catalogId", "img-1"},
                                                      {"options", {{"size", " 1024*768 "}}}});
  ASSERT_TRUE(sized.ok) << sized.value.dump();
  // Read through the id of the first call, so this also shows that the second call wrote to the
  // same row. The blanks around the size are gone.
  EXPECT_EQ(row(image.value)->image_size, "1024*768");
  // Without options the stored size stays.
  ASSERT_TRUE(
      call("platform_model_activate", {{"operation", "image_generate"}, {"catalogId", "img-1"}})
          .ok);
  EXPECT_EQ(row(image.value)->image_size, "1024*768");

  // The duration of 8 equals the limit of the catalogue item, so this is the highest value that
  // passes.
  CallResult video =
      call("platform_model_activate",
           {{"operation", "video_generate"},
            {"catalogId", "vid-1"},
            {"options", {{"ratio", " 16:9 "}, {"resolution", "720p"}, {"duration", 8}}}});
  ASSERT_TRUE(video.ok) << video.value.dump();
  auto stored = row(video.value);
  EXPECT_EQ(stored->video_aspect_ratio, "16:9");
  EXPECT_EQ(stored->video_resolution, "720p");
  EXPECT_EQ(stored->video_duration, 8u);
  // The command writes false for the audio column itself; the caller has no option for it.
  EXPECT_EQ(stored->video_audio, false);
  EXPECT_TRUE(stored->is_active);
  // The same call without a stored row is refused in ModelActivationRefusals. It succeeds here
  // because ratio, resolution and duration are filled in from the row and pass the check again.
  CallResult again =
      call("platform_model_activate", {{"operation", "video_generate"}, {"catalogId", "vid-1"}});
  ASSERT_TRUE(again.ok) << again.value.dump();
  EXPECT_EQ(row(video.value)->video_duration, 8u);
  EXPECT_EQ(row(video.value)->video_aspect_ratio, "16:9");
}

TEST_F(PlatformCommands, ARowOfTheUsersOwnIsNeverTakenOver) {
  platform.connect();
  // The user's row holds exactly the name that the command builds for chat-a, under another id and
  // another provider type, which is the combination that save_platform_row refuses.
  add_row("22222222-2222-4222-8222-222222222222", "Corvane · Alpha Chat", "openai_compatible",
          "chat", "my-model", true);
  CallResult r = call("platform_model_activate", {{"operation", "chat"}, {"catalogId", "chat-a"}});
  ASSERT_TRUE(r.rejected_with("PROVIDER_NAME_TAKEN")) << r.value.dump();
  auto own = row("22222222-2222-4222-8222-222222222222");
  EXPECT_EQ(own->provider_type, "openai_compatible");
  EXPECT_EQ(own->model_name, "my-model");
  // The refusal comes before the save and the activation, so the user's model also stays the one
  // in use.
  EXPECT_TRUE(own->is_active);
  // No platform row was added next to it under the same name.
  EXPECT_EQ(rows("chat").size(), 1u);
}

TEST_F(PlatformCommands, ASpeechModelIsAppliedByTheSpeechFamily) {
  platform.connect();
  CallResult r = call("platform_model_activate", {{"operation", "asr"}, {"catalogId", "asr-1"}});
  // The row is saved and the speech hand-over makes it the speech model in use.
  ASSERT_TRUE(r.ok) << r.value.dump();
  // The operation is called asr, while the row is stored under the model type speech.
  auto saved = rows("speech");
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(saved[0].name, "Corvane · Ears");
  EXPECT_TRUE(saved[0].is_active);
  // The settings refer to the speech row by id, as with the decision model.
  EXPECT_EQ(saved_config().speech.model, saved[0].id);
}

// ---- consent ----

TEST_F(PlatformCommands, ConsentStoresOnlyARefusal) {
  const struct {
    const char* decision;
    const char* stored;  // null: refused, the earlier value stays
  } cases[] = {
      {" Declined\n", "declined"},
      {"DISMISSED", "dismissed"},
      {"accepted", nullptr},
      {"yes", nullptr},
      {"", nullptr},
      {"declined.", nullptr},
  };
  // Starts from a value that the command itself would refuse, so that the first change can be told
  // from a setting that was already there.
  auto config = saved_config();
  config.ui.platform_setup_consent = "accepted";
  save_config(config);
  // Carries the value expected in the file from one case to the next. It becomes declined, then
  // dismissed, and the four refused words after that must leave dismissed in place.
  std::string expected = "accepted";
  for (const auto& c : cases) {
    CallResult r = call("platform_setup_consent", {{"decision", c.decision}});
    if (c.stored) {
      ASSERT_TRUE(r.ok) << c.decision << r.value.dump();
      // A successful answer carries no data; the effect is visible in the saved settings.
      EXPECT_EQ(r.value, nullptr);
      expected = c.stored;
    } else {
      ASSERT_TRUE(r.rejected_with("INVALID_INPUT")) << c.decision << r.value.dump();
      EXPECT_EQ(r.value["message_key"], "error.invalid_input");
      EXPECT_EQ(r.value["next_step_key"], "error.invalid_input_next_step");
    }
    // Read back after refused calls too, which shows that a refusal does not write.
    EXPECT_EQ(saved_config().ui.platform_setup_consent, expected) << c.decision;
  }
  // Answering needs no vault.
  ASSERT_TRUE(call("vault_close").ok);
  ASSERT_TRUE(call("platform_setup_consent", {{"decision", "declined"}}).ok);
  EXPECT_EQ(saved_config().ui.platform_setup_consent, "declined");
  // Not while a vault is being opened or closed.
  {
    // Holding the exclusive side stands in for an opening or closing in progress. The handle must
    // live until the call has returned, and the inner block ends it before the last check.
    auto exclusive = driver.state().gate->enter_exclusive();
    ASSERT_TRUE(exclusive.has_value());
    CallResult busy = call("platform_setup_consent", {{"decision", "dismissed"}});
    ASSERT_TRUE(busy.rejected_with("VAULT_BUSY")) << busy.value.dump();
    EXPECT_EQ(busy.value["message_key"], "backend.vault.busy");
  }
  // The busy call asked for dismissed, so the earlier declined shows that it stopped before
  // writing.
  EXPECT_EQ(saved_config().ui.platform_setup_consent, "declined");
}

// Uses a driver of its own, because the fixture above works with a settings file. The command
// reports success, yet no config.toml may appear in the driver's home directory.
TEST(PlatformConsent, WithoutTheSettingsFileNothingIsWritten) {
  testing::HeadlessDriver driver(testing::HeadlessDriver::Options{.config_file_in_use = false});
  CallResult r = driver.call("platform_setup_consent", {{"decision", "declined"}});
  ASSERT_TRUE(r.ok) << r.value.dump();
  EXPECT_FALSE(std::filesystem::exists(driver.home() / "config.toml"));
}

}  // namespace
}  // namespace lorvex::gui
