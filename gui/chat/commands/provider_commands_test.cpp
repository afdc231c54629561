// The provider commands through the desktop dispatcher: the headless driver opens a real vault,
// keys go to the driver's encrypted secret file, settings to its config.toml, and connection
// tests and chat turns go to a fake OpenAI-compatible server on 127.0.0.1.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <thread>

#include "gui/chat/commands/provider_activation.h"
#include "gui/chat/scheduler/chat_scheduler.h"
#include "gui/testing/chat_commands_fixture.h"
#include "gui/vault_runtime.h"
#include "infra/catalog/catalog_slots.h"
#include "infra/chat/store/chat_sessions.h"
#include "infra/chat/store/message_reads.h"
#include "infra/config/config_enums.h"
#include "infra/config/config_save.h"
#include "infra/i18n/message_keys.h"
#include "infra/platform/secret_store.h"
#include "infra/platform_client/platform_catalog.h"
#include "infra/platform_client/platform_session.h"
#include "infra/providers/provider_store.h"
#include "infra/testing/chat_model_fixture.h"
#include "infra/testing/platform_client_fixture.h"
#include "testing/eventually.h"
#include "testing/http_server.h"

namespace lorvex::gui {
namespace {

using chat_test::ChatCommandTest;
using chat_test::FailingConfigSaves;
using chat_test::files_under;
using chat_test::json;
using testing::CallResult;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Has to equal the service name the commands file their keys under. With any other value
// stored_key() would find nothing, and the checks that a key is absent would pass without proving
// anything.
constexpr std::string_view kService = "com.corvane.lorvex.provider";
// The id of the platform-owned row a test adds. Such rows go in through add_row(), because
// model_configure_provider refuses to create or edit them.
constexpr const char* kPlatformId = "99999999-9999-4999-8999-999999999999";

// An OpenAI-compatible server: chat requests with "stream" get an answer as server-sent events,
// others a JSON completion; `status` makes every request answer that status instead.
class FakeOpenAiServer {
 public:
  FakeOpenAiServer()
      : server_([this](const lorvex::testing::RecordedRequest& r,
                       lorvex::testing::HttpResponseWriter& w) { handle(r, w); }) {}
  // Plain http on the loopback address, which the commands accept as an endpoint although they
  // refuse plain http on a public host. The text has no trailing slash, so tests can compare a
  // stored endpoint with it directly.
  std::string base() const { return server_.url("/v1"); }
  // Takes effect from the next request that reaches the status check and stays until changed
  // again. Tests therefore configure their provider first and switch the status just before the
  // call that should meet it.
  void answer_with(int status) { status_ = status; }
  // The Authorization headers seen so far.
  std::vector<std::string> credentials() {
    // The list is copied under the lock, so a test can walk its copy while further requests are
    // being recorded.
    std::lock_guard lock(mutex_);
    return credentials_;
  }

 private:
  void handle(const lorvex::testing::RecordedRequest& r, lorvex::testing::HttpResponseWriter& w) {
    {
      // Recorded before the status check, so refused requests count too. A request without the
      // header is stored as "", which lets a test tell a call without credential from no call at
      // all. The lock is dropped before the reply is written.
      std::lock_guard lock(mutex_);
      credentials_.push_back(r.header("Authorization").value_or(""));
    }
    // Comes before any look at the path or body, so a chat request, an embedding request and a
    // bare probe all get the same status.
    if (status_ != 200) {
      w.reply(status_, "{}", {{"Content-Type", "application/json"}});
      return;
    }
    // With exceptions switched off a malformed or empty body parses to a discarded value. That is
    // not an object, so the request falls through to the plain completion instead of throwing
    // inside the server's handler.
    auto body = json::parse(r.body, nullptr, false);
    if (body.is_object() && body.value("stream", false)) {
      namespace t = chat::test;
      // One content event, the end marker, then finish(). The chat turn test expects the text of
      // this single event as the whole content of the last stored message.
      w.send_head(200, {{"Content-Type", "text/event-stream"}}, std::nullopt, true);
      w.write(t::content_event("The vault says hello."));
      w.write(t::sse_done());
      w.finish();
      return;
    }
    // Every request that does not ask for streaming gets this chat completion, whatever path it
    // names.
    const json reply = {
        {"id", "c1"},
        {"object", "chat.completion"},
        {"choices", json::array({{{"index", 0},
                                  {"message", {{"role", "assistant"}, {"content", "ok"}}},
                                  {"finish_reason", "stop"}}})}};
    w.reply(200, reply.dump(), {{"Content-Type", "application/json"}});
  }

  // Atomic because the test changes it while the server may be handling a request.
  std::atomic<int> status_{200};
  std::mutex mutex_;
  std::vector<std::string> credentials_;
  // Declared last on purpose: the handler uses the three members above, so they must exist before
  // the server can take a request. Members are destroyed in reverse order, so they also outlive
  // it.
  lorvex::testing::HttpServer server_;
};

// GoogleTest builds a new fixture object for each test, so each one starts with its own fake
// server, an empty list of credentials and status 200.
class ProviderCommands : public ChatCommandTest {
 protected:
  // The smallest accepted set of arguments. Provider type, model type, activation and the thinking
  // options are left out, so the command's defaults apply (an inactive openai_compatible row)
  // unless a test adds them. An empty key means that none is given.
  json provider_args(std::string name, std::string endpoint, std::string key = "") {
    return json{{"name", std::move(name)},
                {"endpoint", std::move(endpoint)},
                {"modelName", "fake-model"},
                {"apiKey", std::move(key)}};
  }
  // Returns the row id the command answers with. A refusal is recorded as a failure but does not
  // end the test; the caller then goes on with an empty id.
  std::string configure(json args) {
    auto r = call("model_configure_provider", std::move(args));
    EXPECT_TRUE(r.ok) << r.value.dump();
    return r.ok ? r.value.get<std::string>() : std::string();
  }
  // Takes a row id or a name. A missing row gives nullopt; a failed read does too, but also fails
  // the test. Callers that write row(id)->field rely on the row being there.
  std::optional<providers::ProviderRecord> row(const std::string& key) {
    auto r = providers::get_provider_config(*vault, key);
    EXPECT_TRUE(r.has_value());
    return r ? *r : std::nullopt;
  }
  // Reads the secret store past the commands. Any error becomes nullopt, so a key that is absent
  // and a store that cannot be read look the same here.
  std::optional<std::string> stored_key(const std::string& id) {
    auto r = driver.state().secrets->get(kService, id);
    return r ? std::optional<std::string>(*r) : std::nullopt;
  }
  // Writes the row straight into the vault, past the checks of model_configure_provider and
  // without a key. This is how tests get rows the command would refuse, such as platform rows or a
  // remote one without endpoint. Without a model the name supplies it: "Embedder" gets
  // "Embedder-model".
  void add_row(const std::string& id, const std::string& name, const std::string& type,
               const std::string& model_type, std::optional<std::string> endpoint,
               bool active = false, std::optional<std::string> model = std::nullopt) {
    providers::ProviderConfigInput input;
    input.id = id;
    input.name = name;
    input.provider_type = type;
    input.endpoint = std::move(endpoint);
    input.model_name = model.value_or(name + "-model");
    input.model_type = model_type;
    input.is_active = active;
    // A fatal assertion in a helper leaves only the helper. The calling test runs on without the
    // row.
    ASSERT_TRUE(providers::save_provider_config(*vault, input).has_value());
  }
  std::int64_t provider_rows() { return count("SELECT COUNT(*) FROM provider_config"); }

  FakeOpenAiServer server;
};

// --- model_configure_provider -----------------------------------------------------------------

TEST_F(ProviderCommands, ConfigureRefusesBadInputAndStoresNothing) {
  // These two rows are what the cases collide with: the embedder holds a name that a chat provider
  // then asks for, and the platform row is addressed both by id and by name. They are also the 2
  // rows every count below expects.
  add_row("11111111-1111-4111-8111-111111111111", "Embedder", "openai_compatible", "embedding",
          "https://embed.example/v1");
  add_row(kPlatformId, "Corvane · Chat", "corvane_platform", "chat", "https://platform.example");
  const std::string local = server.base();
  struct Case {
    const char* name;
    // Laid over arguments that would be accepted as they stand, so the patched keys alone cause
    // the refusal.
    json patch;
    std::string code;
    std::string message_key;
  };
  // The order of the checks shows in places: "Local" is refused for its capital letter, while a
  // local type is refused here only because it is to be activated. The address cases replace a
  // loopback address over plain http that would pass.
  const std::vector<Case> cases = {
      {"platform type",
       {{"providerType", "corvane_platform"}},
       "PLATFORM_MODEL_READ_ONLY",
       "backend.error.platform_model_read_only"},
      {"platform row by id",
       {{"id", kPlatformId}},
       "PLATFORM_MODEL_READ_ONLY",
       "backend.error.platform_model_read_only"},
      {"platform row by name",
       {{"id", "Corvane · Chat"}},
       "PLATFORM_MODEL_READ_ONLY",
       "backend.error.platform_model_read_only"},
      {"blank name",
       {{"name", "   "}},
       "INVALID_INPUT",
       std::string(i18n::keys::backend::error::invalid_input_7a59bb18b7)},
      {"blank model",
       {{"modelName", " "}},
       "INVALID_INPUT",
       std::string(i18n::keys::backend::error::invalid_input_7a59bb18b7)},
      {"remote without endpoint",
       {{"endpoint", "  "}},
       "INVALID_INPUT",
       std::string(i18n::keys::backend::error::invalid_input_272ac90b22)},
      {"type in another case",
       {{"providerType", "Local"}},
       "INVALID_INPUT",
       std::string(i18n::keys::backend::error::invalid_input_54c72d1c2f)},
      {"unknown type",
       {{"providerType", "anthropic"}},
       "INVALID_INPUT",
       std::string(i18n::keys::backend::error::invalid_input_54c72d1c2f)},
      {"local activated",
       {{"providerType", "local"}, {"activate", true}},
       "MODEL_UNAVAILABLE",
       std::string(i18n::keys::backend::error::model_unavailable_d5362a5fb2)},
      {"public plain http",
       {{"endpoint", "http://api.example.com/v1"}},
       "INVALID_INPUT",
       "backend.error.provider_endpoint_refused"},
      {"credentials in the address",
       {{"endpoint", "https://u:p@api.example.com/v1"}},
       "INVALID_INPUT",
       "backend.error.provider_endpoint_refused"},
      {"not an address",
       {{"endpoint", "api example"}},
       "INVALID_INPUT",
       "backend.error.provider_endpoint_refused"},
      {"public address on another port",
       {{"endpoint", "https://api.example.com:8443/v1"}},
       "INVALID_INPUT",
       "backend.error.provider_endpoint_refused"},
      {"image model without name",
       {{"modelType", "image"}, {"imageProvider", "openai"}, {"modelName", ""}, {"endpoint", ""}},
       "INVALID_INPUT",
       std::string(i18n::keys::backend::error::invalid_input_7a59bb18b7)},
      {"unknown image model",
       {{"modelType", "image"},
        {"modelName", "no-such-image-model"},
        {"endpoint", "https://images.example.com/v1"}},
       "INVALID_INPUT",
       "backend.error.provider_media_option_invalid"},
      {"negative dimensions",
       {{"dimensions", -1}},
       "INVALID_INPUT",
       std::string(i18n::keys::backend::error::invalid_input_e11adfc2fa)},
      {"name of a provider of another type",
       {{"name", "Embedder"}},
       "PROVIDER_NAME_TAKEN",
       std::string(i18n::keys::backend::error::provider_name_taken_cc64be1f9f)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json args = provider_args("Remote", local, "sk-never-stored");
    // Assignment replaces a key that provider_args() set, such as the name, and adds one it left
    // out, such as providerType.
    for (const auto& [k, v] : c.patch.items()) args[k] = v;
    auto r = call("model_configure_provider", args);
    // Fatal, because the next line looks up a field. An accepted call answers with a plain string,
    // and indexing that by key would throw.
    ASSERT_TRUE(r.rejected_with(c.code)) << r.value.dump();
    EXPECT_EQ(r.value["message_key"], c.message_key);
    // Counted inside the loop, so the trace names the case that let a row through.
    EXPECT_EQ(provider_rows(), 2);
  }
  // Nothing reached the secret store either.
  EXPECT_FALSE(stored_key("Remote").has_value());
  // Wrong JSON types are the dispatcher's refusal, before the body runs.
  for (const json& bad :
       {json{{"name", 5}}, json{{"activate", "yes"}}, json{{"dimensions", 1.5}}}) {
    // One wrong type for each kind of argument: a number for a text, a text for a flag and a
    // fraction for a whole number.
    json args = provider_args("Remote", local);
    for (const auto& [k, v] : bad.items()) args[k] = v;
    auto r = call("model_configure_provider", args);
    EXPECT_FALSE(r.ok) << bad.dump();
    // The empty code is what tells this kind of refusal from one made by the command itself, which
    // carries a code such as INVALID_INPUT.
    EXPECT_EQ(r.error_code(), "") << r.value.dump();
  }
  EXPECT_EQ(provider_rows(), 2);
}

TEST_F(ProviderCommands, ConfigureOfAPlatformTypeNeedsNoVault) {
  // A driver on which no vault was opened. The first call must be refused for its type and the
  // second, with only the type changed, for the missing vault, which fixes the order: platform
  // type first, vault second.
  testing::HeadlessDriver bare;
  json args = provider_args("P", "https://a.example", "k");
  args["providerType"] = "corvane_platform";
  EXPECT_TRUE(
      bare.call("model_configure_provider", args).rejected_with("PLATFORM_MODEL_READ_ONLY"));
  args["providerType"] = "openai_compatible";
  EXPECT_TRUE(bare.call("model_configure_provider", args).rejected_with("VAULT_NOT_OPEN"));
}

TEST_F(ProviderCommands, ConfigureStoresTheRowAndItsKeyUnderTheRowId) {
  // Name and key are both padded: "  Fake  " must be stored as "Fake" and "  sk-first  " as
  // "sk-first".
  const std::string id = configure(provider_args("  Fake  ", server.base(), "  sk-first  "));
  // Fatal, since everything below is looked up by this id. 36 characters is the length of a UUID
  // written with its hyphens.
  ASSERT_EQ(id.size(), 36u);
  auto r = row(id);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->name, "Fake");
  EXPECT_EQ(r->provider_type, "openai_compatible");
  EXPECT_EQ(r->endpoint, std::optional<std::string>(server.base()));
  EXPECT_FALSE(r->is_active);
  EXPECT_EQ(r->thinking_protocol, "auto");
  EXPECT_EQ(r->thinking_effort, std::nullopt);
  EXPECT_EQ(stored_key(id), std::optional<std::string>("sk-first"));
  // Filing the key under the id and not the name is what allows a rename without moving the
  // secret.
  EXPECT_FALSE(stored_key("Fake").has_value());

  // The same name again updates the row (no second row); an empty key keeps the stored one.
  json again = provider_args("Fake", server.base(), "");
  // The effort is matched without regard to case and the protocol is trimmed, so "High" is stored
  // as High and " openai " as "openai".
  again["thinkingEffort"] = "High";
  again["thinkingProtocol"] = " openai ";
  EXPECT_EQ(configure(again), id);
  EXPECT_EQ(provider_rows(), 1);
  EXPECT_EQ(stored_key(id), std::optional<std::string>("sk-first"));
  EXPECT_EQ(row(id)->thinking_effort, std::optional(config::ThinkingEffort::High));
  EXPECT_EQ(row(id)->thinking_protocol, "openai");

  // A rename under the id keeps the key; a new key replaces it; the protocol returns to auto.
  json renamed = provider_args("Renamed", server.base(), "sk-second");
  // The id has to be given here. With the new name alone no row would match, and the command would
  // add a second one.
  renamed["id"] = id;
  // "DEFAULT" clears the stored effort, leaving nullopt. The protocol is not passed at all, and
  // leaving it out resets it: the earlier "openai" is not kept, unlike the key when that is empty.
  renamed["thinkingEffort"] = "DEFAULT";
  EXPECT_EQ(configure(renamed), id);
  EXPECT_EQ(row(id)->name, "Renamed");
  EXPECT_EQ(stored_key(id), std::optional<std::string>("sk-second"));
  EXPECT_EQ(row(id)->thinking_effort, std::nullopt);
  EXPECT_EQ(row(id)->thinking_protocol, "auto");

  // An unknown effort fails after the row and its key were written.
  json extreme = provider_args("Renamed", server.base(), "sk-third");
  extreme["thinkingEffort"] = "extreme";
  auto refused = call("model_configure_provider", extreme);
  ASSERT_TRUE(refused.rejected_with("INVALID_INPUT")) << refused.value.dump();
  EXPECT_EQ(refused.value["message_key"], "backend.error.thinking_effort_invalid");
  // A refusal of this command therefore does not prove that nothing changed. Here "sk-third" has
  // already replaced "sk-second".
  EXPECT_EQ(stored_key(id), std::optional<std::string>("sk-third"));

  // A local provider is trimmed and stored without endpoint.
  json local = provider_args("On this machine", "", "");
  // Spaces around the type are forgiven, a different case is not: " local " passes here, while
  // "Local" is among the refused inputs above.
  local["providerType"] = " local ";
  const std::string local_id = configure(local);
  EXPECT_EQ(row(local_id)->provider_type, "local");
  // The empty endpoint is stored as no value, not as an empty string. Code that reads the row can
  // test for presence alone.
  EXPECT_EQ(row(local_id)->endpoint, std::nullopt);
}

// An image row with an empty model name is refused for the "openai" image provider in the test
// above. "local_comfyui" lifts that rule, but not the one on plain http to a public host.
TEST_F(ProviderCommands, AnImageWorkflowOnTheUsersOwnServerNeedsNoModelName) {
  struct Case {
    const char* name;
    json patch;
    std::optional<std::string> stored_endpoint;  // none: refused with INVALID_INPUT
  };
  const std::vector<Case> cases = {
      {"workflow server on this machine",
       {{"imageProvider", "local_comfyui"},
        {"modelName", ""},
        {"endpoint", "http://127.0.0.1:8188/"}},
       "http://127.0.0.1:8188"},
      {"workflow server on a public plain address",
       {{"imageProvider", "local_comfyui"},
        {"modelName", ""},
        {"endpoint", "http://images.example.com:8188"}},
       std::nullopt},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A number in each name keeps the cases apart. With one shared name a later case would update
    // the row of an earlier one instead of creating its own.
    json args = provider_args("Images " + std::to_string(++n), "", "");
    args["modelType"] = "image";
    for (const auto& [k, v] : c.patch.items()) args[k] = v;
    auto r = call("model_configure_provider", args);
    if (!c.stored_endpoint) {
      EXPECT_TRUE(r.rejected_with("INVALID_INPUT")) << r.value.dump();
      // Image rows report a bad address as an invalid media option. Chat rows use the
      // provider_endpoint_refused key for the same plain http mistake.
      EXPECT_EQ(r.value["message_key"], "backend.error.provider_media_option_invalid");
      continue;
    }
    ASSERT_TRUE(r.ok) << r.value.dump();
    auto stored = row(r.value.get<std::string>());
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->endpoint, c.stored_endpoint);
    EXPECT_EQ(stored->model_name, "");
    EXPECT_EQ(stored->model_type, "image");
  }
}

TEST_F(ProviderCommands, AKeyTheStoreRefusesLeavesTheRowSavedAndInactive) {
  // Besides giving a row to compare with, this first key makes the driver write the secret file
  // that is damaged next.
  const std::string first = configure(provider_args("First", server.base(), "sk-1"));
  // A damaged secret file: the store refuses every write and never overwrites the file.
  const fs::path sealed = driver.home() / "secrets.enc";
  std::string bytes;
  {
    // The block closes the reading stream before the same path is opened for writing.
    std::ifstream in(sealed, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  ASSERT_FALSE(bytes.empty()) << "the driver keeps its secrets in " << sealed;
  // Flipping a single bit in the middle is enough: the length stays the same and exactly one byte
  // differs, so the file is still there but no longer what the store wrote.
  bytes[bytes.size() / 2] ^= 0x40;
  { std::ofstream(sealed, std::ios::binary | std::ios::trunc) << bytes; }
  json args = provider_args("Second", server.base(), "sk-2");
  // Activation and effort are both requested to show where the command stops. It writes the row,
  // then the key, then the rest; a failed key write ends it before the last part, so the row stays
  // inactive and without effort.
  args["activate"] = true;
  args["thinkingEffort"] = "high";
  auto r = call("model_configure_provider", args);
  ASSERT_TRUE(r.rejected_with("KEYCHAIN_ERROR")) << r.value.dump();
  EXPECT_EQ(r.value["message_key"],
            std::string(i18n::keys::backend::error::keychain_error_fcbc670cf8));
  EXPECT_EQ(r.value["retryable"], true);
  // Looked up by name, as a refused call returns no id.
  auto second = row("Second");
  ASSERT_TRUE(second.has_value());
  EXPECT_FALSE(second->is_active);
  EXPECT_EQ(second->thinking_effort, std::nullopt);
  // The failed call made its own row and did not overwrite the first provider.
  EXPECT_NE(second->id, first);
}

TEST_F(ProviderCommands, ConfigureAndActivateMakesItTheChatProvider) {
  const std::string first = configure(provider_args("First", server.base(), "sk-1"));
  json args = provider_args("Second", server.base(), "sk-2");
  args["activate"] = true;
  const std::string second = configure(args);
  EXPECT_TRUE(row(second)->is_active);
  // Activating one chat provider turns the other off, so a model type has one active row at a
  // time.
  EXPECT_FALSE(row(first)->is_active);
  // The chat default in the settings is the provider's name. The decision model is stored as a row
  // id instead, which the tests further down rely on.
  EXPECT_EQ(saved_config().provider.default_, std::optional<std::string>("Second"));
  // Saving the active provider without `activate` leaves it inactive.
  configure(provider_args("Second", server.base(), ""));
  // Saving writes the active flag afresh each time, and a missing `activate` counts as false.
  EXPECT_FALSE(row(second)->is_active);
}

TEST_F(ProviderCommands, ADecisionProviderWithoutKeyBorrowsTheOpencodeKey) {
  // Only the name marks this row as an opencode one, and in mixed case. Its endpoint is the same
  // fake server the decision provider uses.
  const std::string opencode = configure(provider_args("My OpenCode", server.base(), "oc-key"));
  json decision = provider_args("Router", server.base(), "");
  decision["modelType"] = "decision";
  const std::string router = configure(decision);
  EXPECT_EQ(stored_key(router), std::optional<std::string>("oc-key"));
  // Taken out of the store directly, so the opencode row itself stays and only its key is gone.
  ASSERT_TRUE(driver.state().secrets->remove(kService, opencode));
  // The router has to go as well. Configuring it again under its name would update the old row,
  // and an empty key keeps the one already borrowed, so the check below could not succeed.
  ASSERT_TRUE(call("model_delete_provider", {{"providerId", "Router"}}).ok);
  // Without an opencode key nothing is copied and nothing fails.
  EXPECT_FALSE(configure(decision).empty());
  auto router_again = row("Router");
  ASSERT_TRUE(router_again.has_value());
  EXPECT_FALSE(stored_key(router_again->id).has_value());
}

// --- the key never leaves the secret store ------------------------------------------------------

TEST_F(ProviderCommands, AKeyIsFoundInNoFileEventOrAnswer) {
  const std::string secret = "sk-leak-check-7f3a9c51e2";
  json args = provider_args("Leak check", server.base(), secret);
  // Activation makes the command save the settings too, so config.toml is among the files written
  // while the key is in play.
  args["activate"] = true;
  const std::string id = configure(args);
  auto tested = call("model_test_provider", {{"providerId", id}});
  ASSERT_TRUE(tested.ok) << tested.value.dump();
  EXPECT_TRUE(tested.value["passed"].get<bool>());
  // The key was really used as the request's credential.
  const auto seen = server.credentials();
  // Without this the searches below would prove little: a key that was dropped on arrival would be
  // found nowhere either.
  EXPECT_NE(std::find(seen.begin(), seen.end(), "Bearer " + secret), seen.end());
  auto listed = call("model_list_providers");
  ASSERT_TRUE(listed.ok);
  EXPECT_EQ(listed.value.dump().find(secret), std::string::npos);
  EXPECT_EQ(tested.value.dump().find(secret), std::string::npos);
  for (const auto& e : driver.events()) {
    EXPECT_EQ(e.payload.dump().find(secret), std::string::npos) << e.name;
  }
  // The vault (with its write-ahead log), config.toml, the logs, the secret file: nowhere in
  // the clear.
  const auto files = files_under(driver.home());
  bool saw_wal = false;
  for (const auto& [path, bytes] : files) {
    saw_wal = saw_wal || path.string().ends_with("-wal");
    EXPECT_EQ(bytes.find(secret), std::string::npos) << path;
  }
  // Guards the scan itself: it fails if the log was not among the files read, so the search cannot
  // pass by having skipped it.
  EXPECT_TRUE(saw_wal);
  // The key can still be read back through the store, so it is kept on disk in a form the plain
  // text search does not match.
  EXPECT_EQ(stored_key(id), std::optional<std::string>(secret));
}

// --- model_delete_provider and model_disable_provider -------------------------------------------

TEST_F(ProviderCommands, DeleteRefusesAndThenRemovesRowKeyAndSettings) {
  add_row(kPlatformId, "Corvane · Rerank", "corvane_platform", "rerank", "https://p.example");
  json args = provider_args("Active one", server.base(), "sk-a");
  args["activate"] = true;
  const std::string active = configure(args);
  struct Case {
    std::string key;
    std::string code;
    std::string message_key;
  };
  // The last case is refused only because the row is active. The same name is accepted further
  // down, once the row has been turned off.
  const std::vector<Case> cases = {
      {"   ", "INVALID_INPUT", std::string(i18n::keys::backend::error::invalid_input_7b61fae10d)},
      {"nobody", "PROVIDER_NOT_FOUND",
       std::string(i18n::keys::backend::error::provider_not_found_8357aa5e1c)},
      {kPlatformId, "PLATFORM_MODEL_READ_ONLY", "backend.error.platform_model_read_only"},
      {"Active one", "PROVIDER_IN_USE", "backend.operation.provider_in_use"},
  };
  for (const auto& c : cases) {
    auto r = call("model_delete_provider", {{"providerId", c.key}});
    ASSERT_TRUE(r.rejected_with(c.code)) << c.key << ": " << r.value.dump();
    EXPECT_EQ(r.value["message_key"], c.message_key);
  }
  EXPECT_EQ(provider_rows(), 2);
  EXPECT_TRUE(stored_key(active).has_value());

  // Turned off first, it goes, by name, with its key and the default that named it.
  ASSERT_TRUE(call("model_disable_provider").ok);
  EXPECT_FALSE(row(active)->is_active);
  auto config = saved_config();
  // Both settings are pointed at the row by hand, one by name and one by id. A chat row would not
  // normally be the decision model; the clean-up goes by what a setting refers to, not by the type
  // of the deleted row.
  config.provider.default_ = "Active one";
  config.decision.model = active;
  save_config(config);
  // The padded name shows that the key is trimmed before the lookup.
  ASSERT_TRUE(call("model_delete_provider", {{"providerId", " Active one "}}).ok);
  EXPECT_FALSE(row(active).has_value());
  EXPECT_FALSE(stored_key(active).has_value());
  EXPECT_EQ(saved_config().provider.default_, std::nullopt);
  // The two settings are emptied differently: the default becomes nullopt, the decision model an
  // empty string.
  EXPECT_EQ(saved_config().decision.model, "");
  // A row whose key was never stored is deleted all the same.
  const std::string keyless = configure(provider_args("Keyless", server.base(), ""));
  EXPECT_TRUE(call("model_delete_provider", {{"providerId", keyless}}).ok);
  EXPECT_FALSE(row(keyless).has_value());

  // Even an id that no vault contains is answered with VAULT_NOT_OPEN, since the vault is needed
  // before any row can be looked up.
  testing::HeadlessDriver bare;
  EXPECT_TRUE(
      bare.call("model_delete_provider", {{"providerId", "x"}}).rejected_with("VAULT_NOT_OPEN"));
  EXPECT_TRUE(bare.call("model_disable_provider").rejected_with("VAULT_NOT_OPEN"));
}

TEST_F(ProviderCommands, DisableTurnsTheModelTypeOffAndResetsWhatFollowedIt) {
  // The limit starts at a value other than the one it is reset to. 20000 must become 8192 when the
  // chat model is turned off; without this step an untouched default could pass for a reset.
  auto config = saved_config();
  config.chat.max_output_tokens_auto = false;
  config.chat.max_output_tokens = 20000;
  save_config(config);
  json chat = provider_args("Chat", server.base(), "k");
  chat["activate"] = true;
  const std::string chat_id = configure(chat);
  json rerank = provider_args("Reranker", server.base(), "k");
  rerank["modelType"] = "rerank";
  rerank["activate"] = true;
  const std::string rerank_id = configure(rerank);
  json decision = provider_args("Decider", server.base(), "k");
  decision["modelType"] = "decision";
  decision["activate"] = true;
  const std::string decision_id = configure(decision);
  // Each model type leaves its own trace in the settings when activated: rerank sets a flag,
  // decision stores the row id, chat stores the name. All three rows are active at once, because
  // activation replaces only a row of the same type.
  EXPECT_TRUE(saved_config().rerank.enabled);
  EXPECT_EQ(saved_config().decision.model, decision_id);
  EXPECT_EQ(saved_config().provider.default_, std::optional<std::string>("Chat"));

  ASSERT_TRUE(call("model_disable_provider", {{"providerId", "Reranker"}}).ok);
  EXPECT_FALSE(row(rerank_id)->is_active);
  // Given a key, the command acts on the type of the row that key names. The chat and decision
  // rows are untouched by this call.
  EXPECT_FALSE(saved_config().rerank.enabled);
  ASSERT_TRUE(call("model_disable_provider", {{"providerId", decision_id}}).ok);
  EXPECT_FALSE(row(decision_id)->is_active);
  EXPECT_EQ(saved_config().decision.model, "");
  // By the chat row's key: the chat limits are reset, the default is kept.
  ASSERT_TRUE(call("model_disable_provider", {{"providerId", chat_id}}).ok);
  EXPECT_FALSE(row(chat_id)->is_active);
  // The row is off, yet the default still names it, so a default in the settings does not imply an
  // active row.
  EXPECT_EQ(saved_config().provider.default_, std::optional<std::string>("Chat"));
  EXPECT_EQ(saved_config().chat.context_tokens, 32768u);
  EXPECT_EQ(saved_config().chat.max_output_tokens, 8192u);
  // A key that names no row turns the chat type off and clears the default.
  ASSERT_TRUE(call("model_activate_provider", {{"providerId", chat_id}}).ok);
  // The chat provider was activated again just before, so that there is something to turn off. An
  // unknown key is not an error here, whereas model_delete_provider answers it with
  // PROVIDER_NOT_FOUND.
  ASSERT_TRUE(call("model_disable_provider", {{"providerId", "no such row"}}).ok);
  EXPECT_FALSE(row(chat_id)->is_active);
  EXPECT_EQ(saved_config().provider.default_, std::nullopt);
}

// --- model_activate_provider through the activation service -------------------------------------

TEST_F(ProviderCommands, AnEmbeddingEndpointMustPassItsTestBeforeItIsActivated) {
  // Active from the start and written directly, as the row that must survive the failed switch. It
  // has no endpoint, which the last call of the test needs.
  add_row("11111111-1111-4111-8111-111111111111", "Old embedder", "openai_compatible", "embedding",
          std::nullopt, true);
  json args = provider_args("New embedder", server.base(), "k");
  args["modelType"] = "embedding";
  const std::string id = configure(args);
  // Switched only after the row is saved, so the refusal comes from the test made on activation.
  server.answer_with(401);
  auto refused = call("model_activate_provider", {{"providerId", id}});
  ASSERT_TRUE(refused.rejected_with("PROVIDER_TEST_FAILED")) << refused.value.dump();
  // The failed embedding request ends with a probe of the endpoint, which reports its status.
  EXPECT_EQ(refused.value["message_key"], "backend.provider.http_probe");
  // The status is passed as text, "401" and not 401, because it is a parameter for the message.
  // The reports of model_test_provider carry it as a number in status_code.
  EXPECT_EQ(refused.value["params"], (json{{"status", "401"}}));
  EXPECT_NE(refused.value["message"].get<std::string>().find("401"), std::string::npos);
  EXPECT_EQ(refused.value["next_step_key"],
            std::string(i18n::keys::backend::next::provider_test_failed_6ebc52d98e));
  EXPECT_EQ(refused.value["retryable"], true);
  // The test runs before any row is changed, so a refusal leaves the old provider in service and
  // nothing has to be put back.
  EXPECT_TRUE(row("Old embedder")->is_active);
  EXPECT_FALSE(row(id)->is_active);
  // An embedding provider without endpoint needs no test.
  EXPECT_TRUE(call("model_activate_provider", {{"providerId", "Old embedder"}}).ok);
}

TEST_F(ProviderCommands, APlatformRowNeedsAConnectedAccountAndASpeechRowTheSpeechService) {
  add_row(kPlatformId, "Corvane · Chat", "corvane_platform", "chat", "https://p.example");
  add_row("22222222-2222-4222-8222-222222222222", "Corvane · Web", "corvane_platform", "web_search",
          "https://p.example");
  add_row("33333333-3333-4333-8333-333333333333", "Listener", "openai_compatible", "speech",
          "https://speech.example");
  struct Case {
    std::string key;
    std::string code;
  };
  // All three are refused with no account connected, yet with different codes: a platform chat row
  // asks for a connection, a platform web search row for an upgrade.
  for (const auto& c : std::vector<Case>{{kPlatformId, "PLATFORM_NOT_CONNECTED"},
                                         {"Corvane · Web", "PLATFORM_UPGRADE_REQUIRED"},
                                         // The speech family refuses a third-party
                                         // endpoint without a key.
                                         {"Listener", "SPEECH_KEY_MISSING"}}) {
    auto r = call("model_activate_provider", {{"providerId", c.key}});
    EXPECT_TRUE(r.rejected_with(c.code)) << c.key << ": " << r.value.dump();
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM provider_config WHERE is_active = 1"), 0);

  // The activation of a speech row is the speech hand-over's work.
  std::vector<std::string> handed;
  // The hand-over is reached through a function that returns a reference, so the change is seen by
  // every later caller. The installed function is kept to be put back.
  const auto installed = speech_hand_over().activate;
  speech_hand_over().activate = [&](const AppState&,
                                    const std::string& id) -> std::expected<void, CommandError> {
    // The command looks the row up by name, but hands over its id.
    handed.push_back(id);
    return {};
  };
  auto r = call("model_activate_provider", {{"providerId", "Listener"}});
  // Put back before the first assertion. A fatal failure would otherwise leave the test with the
  // lambda still installed, holding a reference to the vector that has gone.
  speech_hand_over().activate = installed;
  ASSERT_TRUE(r.ok) << r.value.dump();
  EXPECT_EQ(handed, std::vector<std::string>{"33333333-3333-4333-8333-333333333333"});
  EXPECT_EQ(r.value["name"], "Listener");
}

TEST_F(ProviderCommands, APlatformRowIsCheckedAgainstTheConnectedAccountsCatalogue) {
  // Serves the catalogue and answers 404 to everything else, so a request for any other path
  // cannot succeed by accident.
  lorvex::testing::HttpServer platform([](const lorvex::testing::RecordedRequest& r,
                                          lorvex::testing::HttpResponseWriter& w) {
    if (r.target.starts_with(platform_client::kPlatformCatalogPath)) {
      // The catalogue offers one model. A row whose model name is "chat-1" is therefore available,
      // and one with "chat-retired" is not.
      w.reply(200, R"({"items":[{"catalogId":"chat-1","operation":"chat","label":"Chat One"}]})",
              {{"Content-Type", "application/json"}});
      return;
    }
    w.reply(404, "{}", {{"Content-Type", "application/json"}});
  });
  auto storage = std::make_shared<platform_client::test::MemorySecretStorage>();
  auto client = platform_client::test::make_test_platform_client(platform.url(""), storage);
  ASSERT_NE(client, nullptr);
  platform_client::set_platform_session(client);
  // Clears the shared session however the test ends. As the last of these locals it is destroyed
  // first, so the session is dropped before the server it talks to is gone.
  struct Disconnect {
    ~Disconnect() { platform_client::set_platform_session(nullptr); }
  } disconnect;
  // For a platform row the model name holds the catalogue id, which is what is looked up in the
  // served list. The default "name-model" of add_row() would match nothing.
  add_row(kPlatformId, "Corvane · Chat One", "corvane_platform", "chat", platform.url(""), false,
          "chat-1");
  add_row("22222222-2222-4222-8222-222222222222", "Corvane · Gone", "corvane_platform", "chat",
          platform.url(""), false, "chat-retired");

  auto offered = call("model_test_provider", {{"providerId", kPlatformId}});
  ASSERT_TRUE(offered.ok) << offered.value.dump();
  EXPECT_EQ(offered.value["passed"], true);
  // No status is reported: the result comes from the catalogue lookup, not from a request to the
  // model.
  EXPECT_TRUE(offered.value["status_code"].is_null());
  EXPECT_EQ(offered.value["message_presentation"]["message_key"],
            "backend.provider.test_platform_ok");
  auto gone = call("model_test_provider", {{"providerId", "Corvane · Gone"}});
  EXPECT_TRUE(gone.rejected_with("PLATFORM_MODEL_UNAVAILABLE")) << gone.value.dump();
  EXPECT_TRUE(call("model_activate_provider", {{"providerId", "Corvane · Gone"}})
                  .rejected_with("PLATFORM_MODEL_UNAVAILABLE"));

  auto active = call("model_activate_provider", {{"providerId", kPlatformId}});
  ASSERT_TRUE(active.ok) << active.value.dump();
  EXPECT_EQ(active.value["is_active"], true);
  EXPECT_EQ(saved_config().provider.default_, std::optional<std::string>("Corvane · Chat One"));
  // A platform row is never configured here.
  json edit = provider_args("Corvane · Chat One", "https://a.example", "");
  // The arguments name no provider type, so it is the stored type of the row behind this id that
  // causes the refusal.
  edit["id"] = kPlatformId;
  EXPECT_TRUE(call("model_configure_provider", edit).rejected_with("PLATFORM_MODEL_READ_ONLY"));
}

TEST_F(ProviderCommands, AChatSwitchWhoseSettingsCannotBeSavedPutsTheRowsBack) {
  const std::string first = configure(provider_args("First", server.base(), "k"));
  const std::string second = configure(provider_args("Second", server.base(), "k"));
  struct Case {
    const char* name;
    // Both the starting state and the expected result, since a failed switch must leave the active
    // row exactly as it was. None means that no chat row is active.
    std::optional<std::string> active_before;
    std::string command;
    json args;
  };
  const std::vector<Case> cases = {
      {"activation, none active before",
       std::nullopt,
       "model_activate_provider",
       {{"providerId", second}}},
      {"activation, another active before",
       first,
       "model_activate_provider",
       {{"providerId", second}}},
      {"chat turned off", first, "model_disable_provider", json::object()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case sets its start through the provider store rather than the commands, first
    // clearing the type and then activating one row. No case depends on what the one before it
    // left behind.
    ASSERT_TRUE(providers::deactivate_provider_type(*vault, "chat").has_value());
    if (c.active_before) {
      ASSERT_TRUE(providers::activate_provider_config(*vault, *c.active_before).has_value());
    }
    // Declared outside the block so that the answer outlives the failing saves and can be checked
    // after they have ended.
    CallResult r;
    {
      FailingConfigSaves failing;
      r = call(c.command, c.args);
    }
    ASSERT_TRUE(r.rejected_with("CONFIG_SAVE_FAILED")) << r.value.dump();
    EXPECT_EQ(r.value["next_step_key"],
              std::string(i18n::keys::backend::next::config_save_failed_d392741bbb));
    // Two layers: the outer value says whether the read worked, the inner one whether any chat row
    // is active. Only the inner one may be empty here.
    auto active = providers::get_active_provider_config(*vault, "chat");
    ASSERT_TRUE(active.has_value());
    EXPECT_EQ(*active ? std::optional<std::string>((*active)->id) : std::nullopt, c.active_before);
  }
}

// --- model_test_provider
// ----------------------------------------------------------------------------

TEST_F(ProviderCommands, TestReportsGoodRefusedAndUnreachableServers) {
  const std::string id = configure(provider_args("Tested", server.base(), "sk-t"));
  // Spaces around the name are ignored in the lookup.
  auto good = call("model_test_provider", {{"providerId", " Tested "}});
  ASSERT_TRUE(good.ok) << good.value.dump();
  EXPECT_EQ(good.value["provider_id"], id);
  EXPECT_EQ(good.value["provider_name"], "Tested");
  EXPECT_EQ(good.value["passed"], true);
  EXPECT_EQ(good.value["status_code"], 200);
  EXPECT_EQ(
      good.value["message_presentation"],
      (json{{"message_key", "backend.provider.test_success"}, {"params", {{"status", "200"}}}}));
  EXPECT_NE(good.value["message"].get<std::string>().find("200"), std::string::npos);

  server.answer_with(401);
  auto refused = call("model_test_provider", {{"providerId", id}});
  // A server that answers with an error is still a completed test: the call succeeds and the
  // report says it did not pass. Callers must look at `passed`, not only at whether the call was
  // accepted.
  ASSERT_TRUE(refused.ok) << refused.value.dump();
  EXPECT_EQ(refused.value["passed"], false);
  EXPECT_EQ(refused.value["status_code"], 401);
  EXPECT_EQ(refused.value["message_presentation"]["message_key"],
            "backend.provider.test_unauthorized");

  // A port nothing listens on: the test cannot run at all.
  std::string closed;
  {
    // Started only to be given a port. When the block ends the server is gone, and its address
    // points at a port that was in use a moment ago but now refuses connections.
    lorvex::testing::HttpServer gone([](const auto&, auto& w) { w.reply(200, ""); });
    closed = gone.url("/v1");
  }
  // Saving does not try the connection, so a provider with an unreachable endpoint can be stored.
  const std::string unreachable = configure(provider_args("Unreachable", closed, "sk-u"));
  auto failed = call("model_test_provider", {{"providerId", unreachable}});
  ASSERT_TRUE(failed.rejected_with("PROVIDER_TEST_FAILED")) << failed.value.dump();
  EXPECT_EQ(failed.value["message_key"],
            std::string(i18n::keys::backend::error::provider_test_failed_24faf96138));
  EXPECT_EQ(failed.value["retryable"], true);
}

TEST_F(ProviderCommands, TestRefusalsAndTheTestsItDecidesItself) {
  add_row("11111111-1111-4111-8111-111111111111", "No endpoint", "openai_compatible", "chat",
          std::nullopt);
  add_row("22222222-2222-4222-8222-222222222222", "Public keyless", "openai_compatible", "chat",
          "https://api.example.com/v1");
  add_row("33333333-3333-4333-8333-333333333333", "Public blank key", "openai_compatible", "chat",
          "https://api.example.com/v1");
  // Set directly in the store, as the command trims its key and treats an empty one as not given.
  // It separates two refusals: no entry at all gives KEYCHAIN_ERROR, an entry of spaces gives
  // API_KEY_REQUIRED.
  ASSERT_TRUE(driver.state().secrets->set(kService, "33333333-3333-4333-8333-333333333333", "  "));
  add_row(kPlatformId, "Corvane · Chat", "corvane_platform", "chat", "https://p.example");
  add_row("44444444-4444-4444-8444-444444444444", "Corvane · Rerank", "corvane_platform", "rerank",
          "https://p.example");
  add_row("55555555-5555-4555-8555-555555555555", "Engine", "local", "chat", std::nullopt);
  struct Case {
    std::string key;
    std::string code;
    std::string message_key;
  };
  const std::vector<Case> cases = {
      {"  ", "INVALID_INPUT", std::string(i18n::keys::backend::error::invalid_input_7b61fae10d)},
      {"nobody", "PROVIDER_NOT_FOUND",
       std::string(i18n::keys::backend::error::provider_not_found_8357aa5e1c)},
      {"No endpoint", "PROVIDER_ENDPOINT_MISSING",
       std::string(i18n::keys::backend::error::provider_endpoint_missing_194d8a894f)},
      {"Public keyless", "KEYCHAIN_ERROR",
       std::string(i18n::keys::backend::error::keychain_error_ebaae1a3b9)},
      {"Public blank key", "API_KEY_REQUIRED",
       std::string(i18n::keys::backend::error::api_key_required_1b5ce6dfe7)},
      {"Corvane · Chat", "PLATFORM_NOT_CONNECTED", "backend.error.platform_request_failed"},
  };
  for (const auto& c : cases) {
    auto r = call("model_test_provider", {{"providerId", c.key}});
    ASSERT_TRUE(r.rejected_with(c.code)) << c.key << ": " << r.value.dump();
    EXPECT_EQ(r.value["message_key"], c.message_key) << c.key;
  }
  // Tests that run no request: a local engine, a platform rerank model without an account.
  struct Report {
    std::string key;
    std::string message_key;
  };
  // Both come back as accepted calls with a failed report and no status, like a server that
  // refuses. A platform chat model without an account is rejected outright instead, as the table
  // above shows.
  for (const auto& c : std::vector<Report>{
           {"Engine", std::string(i18n::keys::backend::error::model_unavailable_ec8effc68d)},
           {"Corvane · Rerank", "backend.provider.test_platform_login_required"}}) {
    auto r = call("model_test_provider", {{"providerId", c.key}});
    ASSERT_TRUE(r.ok) << c.key << ": " << r.value.dump();
    EXPECT_EQ(r.value["passed"], false);
    EXPECT_TRUE(r.value["status_code"].is_null());
    EXPECT_EQ(r.value["message_presentation"]["message_key"], c.message_key);
  }
  // A private host without any stored key is tested without a credential.
  const std::string keyless = configure(provider_args("Keyless local", server.base(), ""));
  auto r = call("model_test_provider", {{"providerId", keyless}});
  ASSERT_TRUE(r.ok) << r.value.dump();
  EXPECT_EQ(r.value["passed"], true);
  // The last recorded entry belongs to the call just made. The empty string means that the request
  // carried no Authorization header, not even an empty "Bearer".
  EXPECT_EQ(server.credentials().back(), "");
  // While the gate is held exclusively the test is refused at once.
  {
    // Held by this same thread while it makes the call. A command that waited for the gate would
    // never return, so the block also shows that it does not wait.
    auto exclusive = driver.state().gate->enter_exclusive();
    ASSERT_TRUE(exclusive.has_value());
    EXPECT_TRUE(call("model_test_provider", {{"providerId", keyless}}).rejected_with("VAULT_BUSY"));
  }
  // The same blank key gives INVALID_INPUT when a vault is open, so the vault is checked before
  // the argument.
  testing::HeadlessDriver bare;
  EXPECT_TRUE(
      bare.call("model_test_provider", {{"providerId", "  "}}).rejected_with("VAULT_NOT_OPEN"));
}

// --- model_thinking_levels
// ------------------------------------------------------------------------

TEST_F(ProviderCommands, ThinkingLevelsMapTheConfiguredDefault) {
  struct Case {
    const char* protocol;
    const char* model;
    const char* configured;
    std::vector<std::string> levels;
    std::string default_effort;
  };
  // A configured effort the protocol does not offer is moved to one it does. "max" becomes "high"
  // for openai; "on" becomes "medium" where that exists and "high" for deepseek, which lacks it;
  // "low" becomes "on" for qwen; "off" becomes "low" for gemini. Without any levels the configured
  // value is returned unchanged.
  const std::vector<Case> cases = {
      {"openai", "some-model", "max", {"off", "low", "medium", "high"}, "high"},
      {"openai", "some-model", "on", {"off", "low", "medium", "high"}, "medium"},
      {"deepseek", "some-model", "on", {"off", "low", "high", "max"}, "high"},
      {"qwen", "some-model", "low", {"off", "on"}, "on"},
      {"qwen", "some-model", "off", {"off", "on"}, "off"},
      {"gemini", "some-model", "off", {"low", "medium", "high"}, "low"},
      {"gemini", "gemini-4-hydrogen", "on", {"low", "medium", "high", "max"}, "medium"},
      {"deepseek", "some-model", "max", {"off", "low", "high", "max"}, "max"},
      {"off", "some-model", "medium", {}, "medium"},
      {"none", "some-model", "on", {}, "on"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.protocol) + "/" + c.model + "/" + c.configured);
    auto config = saved_config();
    // Dereferenced without a check, so each effort in the table has to be one the parser knows.
    config.provider.thinking_default = *config::parse_thinking_effort(c.configured);
    save_config(config);
    // The model name can widen the choice within one protocol: "gemini-4-hydrogen" offers "max"
    // where "some-model" does not. The endpoint is padded to show that spaces do not get in the
    // way.
    json args = {{"endpoint", " https://api.example.com/v1 "}, {"modelName", c.model}};
    args["thinkingProtocol"] = c.protocol;
    auto r = call("model_thinking_levels", args);
    ASSERT_TRUE(r.ok) << r.value.dump();
    EXPECT_EQ(r.value["levels"], json(c.levels));
    EXPECT_EQ(r.value["defaultEffort"], c.default_effort);
    EXPECT_EQ(r.value["managed"], false);
    EXPECT_TRUE(r.value["effectiveEffort"].is_null());
    EXPECT_EQ(r.value["reset"], false);
  }
  EXPECT_FALSE(call("model_thinking_levels", {{"endpoint", ""}}).ok);
}

// --- model_get_catalog, model_remote_status, model_pause_*
// ----------------------------------------

TEST_F(ProviderCommands, CatalogIsReloadedFromTheAppHomeOrKeptOnFailure) {
  // The catalogue slots outlive the test. Clearing them in a destructor works on a failed
  // assertion too, and keeps the edited catalogue out of the tests that follow.
  struct SlotsCleared {
    ~SlotsCleared() { catalog::clear_catalog_slots(); }
  } restore;
  auto builtin = call("model_get_catalog");
  ASSERT_TRUE(builtin.ok) << builtin.value.dump();
  // The answer is the catalogue's text inside a JSON string, not an object, so it has to be parsed
  // a second time.
  const std::string text = builtin.value.get<std::string>();
  ASSERT_TRUE(text.starts_with("{"));
  json edited = json::parse(text);
  ASSERT_EQ(edited["schema"], 1);
  // An extra key that the command accepts and hands through. It marks this copy, so later checks
  // can tell it from the built-in one.
  edited["editedByTheUser"] = true;
  { std::ofstream(driver.home() / "models.json") << edited.dump(); }
  auto changed = call("model_get_catalog");
  ASSERT_TRUE(changed.ok) << changed.value.dump();
  EXPECT_TRUE(json::parse(changed.value.get<std::string>()).value("editedByTheUser", false));
  // The answer alone would not show that the reload reached the rest of the program. This reads
  // the slot that other code takes the catalogue from.
  EXPECT_TRUE(json::parse(*catalog::models_catalog()->text).value("editedByTheUser", false));

  // An invalid file of either catalogue keeps the copies in use.
  struct Case {
    const char* file;
  };
  for (const auto& c : {Case{"models.json"}, Case{"engines.json"}}) {
    SCOPED_TRACE(c.file);
    // The round before removed models.json. The edited copy is put back so that engines.json is
    // the only invalid file and the refusal can be put down to it.
    if (std::string(c.file) == "engines.json") {
      std::ofstream(driver.home() / "models.json") << edited.dump();
    }
    { std::ofstream(driver.home() / c.file) << "{ not json"; }
    auto r = call("model_get_catalog");
    ASSERT_TRUE(r.rejected_with("MODELS_JSON_ERROR")) << r.value.dump();
    EXPECT_EQ(r.value["message_key"], "backend.error.models_json_error");
    EXPECT_EQ(r.value["retryable"], false);
    EXPECT_TRUE(json::parse(*catalog::models_catalog()->text).value("editedByTheUser", false));
    // Removes the broken file, which would otherwise still be there to fail the next round for the
    // wrong reason.
    fs::remove(driver.home() / c.file);
  }
}

TEST_F(ProviderCommands, RemoteStatusFollowsTheBoundAccountSession) {
  auto none = call("model_remote_status");
  ASSERT_TRUE(none.ok) << none.value.dump();
  EXPECT_EQ(
      none.value,
      (json{{"connected", false}, {"available", false}, {"reason_code", "ACCOUNT_NOT_CONNECTED"}}));
  // The first four fields describe the session row to insert. The last is the status expected in
  // the database after the call, which need not be the one inserted.
  struct Case {
    const char* name;
    const char* expires_at;
    const char* status;
    std::optional<std::string> error_code;
    json expected;
    const char* stored_status;
  };
  // The second case shows that the command also writes: a session stored as "active" whose time
  // ran out in 2001 is reported as expired and saved as "expired". A stored error code is passed
  // on as the reason. `connected` says only that an account is bound, so it stays true even for a
  // disconnected session.
  const std::vector<Case> cases = {
      {"active",
       "2999-01-01T00:00:00.000Z",
       "active",
       std::nullopt,
       {{"connected", true}, {"available", true}, {"reason_code", nullptr}},
       "active"},
      {"expired by time",
       "2001-01-01T00:00:00.000Z",
       "active",
       std::nullopt,
       {{"connected", true}, {"available", false}, {"reason_code", "CREDENTIAL_EXPIRED"}},
       "expired"},
      {"disconnected without code",
       "2999-01-01T00:00:00.000Z",
       "disconnected",
       std::nullopt,
       {{"connected", true}, {"available", false}, {"reason_code", "ACCOUNT_NOT_CONNECTED"}},
       "disconnected"},
      {"expired with its code",
       "2999-01-01T00:00:00.000Z",
       "expired",
       "IDENTITY_CHANGED",
       {{"connected", true}, {"available", false}, {"reason_code", "IDENTITY_CHANGED"}},
       "expired"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The account row refers to the session row, so it is deleted first and inserted last.
    exec("DELETE FROM collaboration_account");
    exec("DELETE FROM account_session");
    exec(
        "INSERT INTO account_session (id, auth_mode, sys_user_id, tenant_id, permission_snapshot, "
        "expires_at, status, error_code) VALUES ('s1', 'jwt', 'u', 't', '{}', ?1, ?2, ?3)",
        std::string(c.expires_at), std::string(c.status), c.error_code);
    exec("INSERT INTO collaboration_account (id, account_session_id) VALUES (1, 's1')");
    auto r = call("model_remote_status");
    ASSERT_TRUE(r.ok) << r.value.dump();
    EXPECT_EQ(r.value, c.expected);
    // Locked only after the command has returned, and released at the end of the round, before the
    // next case writes its rows.
    auto db = vault->lock_db();
    EXPECT_EQ(*db->query_text("SELECT status FROM account_session WHERE id = 's1'"),
              c.stored_status);
  }
  testing::HeadlessDriver bare;
  EXPECT_TRUE(bare.call("model_remote_status").rejected_with("VAULT_NOT_OPEN"));
}

TEST_F(ProviderCommands, PausingTouchesOnlyQueuedTasksOfItsType) {
  // The tasks below all belong to this document, so it has to exist before them.
  exec(
      "INSERT INTO local_document(id, title, content_status, created_at, updated_at) VALUES "
      "('d1', 'Doc', 'parsed', 'now', 'now')");
  const auto add_task = [&](const std::string& id, const std::string& type,
                            const std::string& status) {
    exec(
        "INSERT INTO processing_task(id, document_id, task_type, provider_type, provider_name, "
        "data_boundary, confirmation_id, confirmation_hash, confirmation_at, status, created_at, "
        "updated_at) VALUES (?1, 'd1', ?2, 'local', 'p', 'local', 'c', 'h', 'now', ?3, 'now', "
        "'now')",
        id, type, status);
  };
  // Three queued OCR tasks and a running one, plus two queued clean tasks. Each number in the
  // table below follows from these six rows.
  add_task("o1", "ocr", "queued");
  add_task("o2", "ocr", "queued");
  add_task("o3", "ocr", "queued");
  add_task("o4", "ocr", "running");
  add_task("c1", "clean", "queued");
  add_task("c2", "clean", "queued");
  struct Case {
    const char* command;
    int changed;
    std::int64_t paused_ocr;
    std::int64_t paused_clean;
  };
  // The second OCR call changes 0 rows, because paused tasks are no longer queued; repeating the
  // command does no harm. The clean call changes 2 and leaves the 3 paused OCR tasks alone.
  const std::vector<Case> cases = {
      {"model_pause_ocr", 3, 3, 0},
      {"model_pause_ocr", 0, 3, 0},
      {"model_pause_clean", 2, 3, 2},
  };
  for (const auto& c : cases) {
    auto r = call(c.command);
    ASSERT_TRUE(r.ok) << r.value.dump();
    EXPECT_EQ(r.value, c.changed) << c.command;
    EXPECT_EQ(count("SELECT COUNT(*) FROM processing_task WHERE task_type='ocr' AND "
                    "status='paused'"),
              c.paused_ocr);
    EXPECT_EQ(count("SELECT COUNT(*) FROM processing_task WHERE task_type='clean' AND "
                    "status='paused'"),
              c.paused_clean);
  }
  // The running OCR task was neither paused nor stopped, though it is of the type that was paused.
  EXPECT_EQ(count("SELECT COUNT(*) FROM processing_task WHERE status='running'"), 1);
  testing::HeadlessDriver bare;
  for (const char* command : {"model_pause_ocr", "model_pause_clean"}) {
    EXPECT_TRUE(bare.call(command).rejected_with("VAULT_NOT_OPEN")) << command;
  }
}

// --- writers of config.toml in parallel
// ------------------------------------------------------------

TEST_F(ProviderCommands, ParallelSettingWritersLoseNoUpdate) {
  const std::string a = configure(provider_args("Chat A", server.base(), "k"));
  const std::string b = configure(provider_args("Chat B", server.base(), "k"));
  json d1 = provider_args("Decider 1", server.base(), "k");
  d1["modelType"] = "decision";
  const std::string decider1 = configure(d1);
  json d2 = provider_args("Decider 2", server.base(), "k");
  d2["modelType"] = "decision";
  const std::string decider2 = configure(d2);

  // Four writers with two commands each make 4 x 2 x 8 = 64 calls on the same settings file.
  constexpr int kRounds = 8;
  // Each writer owns one setting and ends on its second value, so the result is fixed however the
  // threads interleave. If a writer saved a copy read before another one's last save, that setting
  // would fall back to an older value. The two activating writers use different model types, so
  // they do not turn each other's rows off.
  const std::vector<std::vector<std::pair<std::string, json>>> writers = {
      {{"theme_set", {{"theme", "dark"}}}, {"theme_set", {{"theme", "light"}}}},
      {{"i18n_set", {{"language", "zh-CN"}}}, {"i18n_set", {{"language", "en-US"}}}},
      {{"model_activate_provider", {{"providerId", a}}},
       {"model_activate_provider", {{"providerId", b}}}},
      {{"model_activate_provider", {{"providerId", decider1}}},
       {"model_activate_provider", {{"providerId", decider2}}}},
  };
  // The threads only count their failures, and the assertion is made once on the main thread. A
  // failed call does not stop the other rounds.
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (const auto& steps : writers) {
    // The steps are copied into the thread, everything else is used by reference. The threads must
    // therefore be joined before this function returns.
    threads.emplace_back([&, steps] {
      for (int round = 0; round < kRounds; ++round) {
        for (const auto& [command, args] : steps) {
          if (!driver.call(command, args).ok) ++failures;
        }
      }
    });
  }
  // The settings are read only after all the threads have ended, so what is checked is the last
  // save of each writer.
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  const auto config = saved_config();
  EXPECT_EQ(config.ui.theme, "light");
  EXPECT_EQ(config.ui.language, config::UiLanguage::EnUs);
  EXPECT_EQ(config.provider.default_, std::optional<std::string>("Chat B"));
  EXPECT_EQ(config.decision.model, decider2);
}

// --- a chat turn through a provider set up by these commands
// --------------------------------------

class ProviderChatTurn : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both starters go in before the vault is opened, as the runtime of the opened vault must
    // already have a scheduler when it is asked for below.
    install_chat_services_starter();
    install_chat_scheduler_starter();
    driver = std::make_unique<testing::HeadlessDriver>();
    auto init = driver->call("vault_init", {{"path", (driver->home() / "chat.vault").string()}});
    ASSERT_TRUE(init.ok) << init.value.dump();
    auto current = current_chat_scheduler(*driver->state().runtime);
    ASSERT_TRUE(current.has_value());
    // Kept by the fixture so that the scheduler can still be asked whether it has finished after
    // the driver is gone.
    scheduler = *current;
  }
  void TearDown() override {
    // The order matters: the driver goes first, and then the scheduler gets up to 10 seconds to
    // end. The pointer is empty when SetUp stopped early, since GoogleTest still runs TearDown
    // then.
    driver.reset();
    if (scheduler) {
      const bool ended = lorvex::testing::eventually([&] { return scheduler->finished(); }, 10s);
      EXPECT_TRUE(ended);
    }
    // The starters are shared by the whole process. Left in place they would give later tests in
    // this program a chat scheduler they did not ask for.
    runtime_starters().build_chat_services = nullptr;
    runtime_starters().start_chat_scheduler = nullptr;
  }
  // Declared first and so destroyed last, after everything that might still send it a request.
  FakeOpenAiServer server;
  std::unique_ptr<testing::HeadlessDriver> driver;
  SharedChatScheduler scheduler;
};

TEST_F(ProviderChatTurn, AProviderConfiguredAndActivatedHereAnswersTheChat) {
  auto configured = driver->call("model_configure_provider", {{"name", "My model"},
                                                              {"endpoint", server.base()},
                                                              {"modelName", "fake-model"},
                                                              {"apiKey", "sk-chat-turn"}});
  ASSERT_TRUE(configured.ok) << configured.value.dump();
  // The answer is already a JSON string holding the row id, so it can be passed on as the argument
  // as it is.
  auto tested = driver->call("model_test_provider", {{"providerId", configured.value}});
  ASSERT_TRUE(tested.ok) << tested.value.dump();
  ASSERT_TRUE(tested.value["passed"].get<bool>());
  auto activated = driver->call("model_activate_provider", {{"providerId", configured.value}});
  ASSERT_TRUE(activated.ok) << activated.value.dump();

  auto vault = driver->state().vault_slot->vault();
  chat_store::ChatSessionScope scope;
  scope.grounded_only = false;
  auto session = chat_store::create_chat_session(*vault, scope);
  ASSERT_TRUE(session.has_value());
  // The call returns a request id while the turn is still to be followed through events. The id is
  // what ties those events to this message.
  auto sent = driver->call("chat_send", {{"sessionId", session->id}, {"text", "What is here?"}});
  ASSERT_TRUE(sent.ok) << sent.value.dump();
  const std::string request = sent.value["requestId"];
  // Waits for any of the three final states, not just the good one. A failed turn then ends the
  // wait at once and shows its payload below, instead of running out the 60 seconds.
  auto end = driver->wait_for_event(event_name(AppEvent::ChatState), 60s, [&](const json& p) {
    const std::string s = p.value("state", "");
    return p.value("requestId", "") == request &&
           (s == "completed" || s == "failed" || s == "cancelled");
  });
  ASSERT_TRUE(end.has_value());
  ASSERT_EQ(end->payload["state"], "completed") << end->payload.dump();
  auto messages = chat_store::list_session_messages(*vault, session->id);
  ASSERT_TRUE(messages.has_value());
  ASSERT_FALSE(messages->empty());
  // The answer is the last message of the session, and its text is the single event the fake
  // server streams.
  EXPECT_EQ(messages->back().content, "The vault says hello.");
  const auto seen = server.credentials();
  // The count of matching headers equals the count of all requests, so the connection test and the
  // chat turn alike sent the stored key and none went out without it.
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "Bearer sk-chat-turn"),
            static_cast<std::ptrdiff_t>(seen.size()));
}

}  // namespace
}  // namespace lorvex::gui
