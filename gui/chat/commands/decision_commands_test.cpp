// The decision engine commands through the desktop dispatcher: a real vault and config.toml in
// the driver's app home, keys in the driver's encrypted secret file, and connection tests against
// a decision service on 127.0.0.1.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <mutex>

#include "gui/testing/chat_commands_fixture.h"
#include "infra/config/config_save.h"
#include "infra/i18n/message_keys.h"
#include "infra/platform/secret_store.h"
#include "infra/providers/provider_store.h"
#include "testing/eventually.h"
#include "testing/http_server.h"

namespace lorvex::gui {
namespace {

using chat_test::ChatCommandTest;
using chat_test::json;
namespace fs = std::filesystem;

// Written out as a literal instead of using platform::kProviderSecretService, so a change to that
// constant alone makes the key checks below fail. Keys stored under the old name would no longer
// be found.
constexpr std::string_view kDecisionService = "com.corvane.lorvex.provider";
// One id plays three parts in these tests: the provider row's id, the value saved as
// decision.model, and the secret store account that holds the row's own key.
constexpr const char* kDecisionRowId = "77777777-7777-4777-8777-777777777777";
constexpr const char* kChatRowId = "88888888-8888-4888-8888-888888888888";

// Reads the raw bytes, so a before and after comparison catches any change of content, including
// white space or the order of settings. A file that cannot be opened reads as an empty string.
std::string config_text(const fs::path& home) {
  std::ifstream in(home / "config.toml", std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Adds helpers that set up and inspect state behind the commands: rows through the provider store,
// keys through the secret store. The checks therefore do not depend on the answers of the commands
// they test.
class DecisionCommands : public ChatCommandTest {
 protected:
  // Writes the row straight into the vault, so no command side effect gets mixed into the setup.
  // Rows start inactive unless asked otherwise, which lets a later activation be credited to the
  // save. The ASSERT inside returns from this helper alone: the calling test records the failure
  // and carries on.
  void add_row(const std::string& id, const std::string& name, const std::string& model_type,
               std::optional<std::string> endpoint, std::string type = "openai_compatible",
               bool active = false) {
    providers::ProviderConfigInput input;
    input.id = id;
    input.name = name;
    input.provider_type = std::move(type);
    input.endpoint = std::move(endpoint);
    input.model_name = "zaz-latest";
    input.model_type = model_type;
    input.is_active = active;
    ASSERT_TRUE(providers::save_provider_config(*vault, input).has_value());
  }
  // A failed read and the absence of an active row both return nullopt, but the failed read also
  // records a test failure. An expectation of nullopt can therefore not pass unnoticed on a broken
  // read.
  std::optional<std::string> active_of(const std::string& model_type) {
    auto r = providers::get_active_provider_config(*vault, model_type);
    EXPECT_TRUE(r.has_value());
    return r && *r ? std::optional<std::string>((*r)->id) : std::nullopt;
  }
  // nullopt stands for any lookup that gives no value, whatever the cause.
  std::optional<std::string> stored_key(std::string_view account) {
    auto r = driver.state().secrets->get(kDecisionService, account);
    return r ? std::optional<std::string>(*r) : std::nullopt;
  }
  testing::CallResult save(const std::string& model, double score) {
    return call("decision_save_config", {{"model", model}, {"minScore", score}});
  }
};

// --- decision_save_config -----------------------------------------------------------------------

TEST_F(DecisionCommands, SaveRefusesBadArgumentsAndValuesWithoutTouchingTheFile) {
  // Puts a known model into config.toml first. The comparisons then have real content to protect,
  // and the last check can tell "zaz" from the "durar" of the final case.
  ASSERT_TRUE(save("zaz", 0.7).ok);
  const std::string before = config_text(driver.home());
  // The refusal names the setting that refused the value.
  const std::string model_reason = "decision.model";
  const std::string score_reason = "decision.min_score";
  struct Case {
    const char* name;
    json args;
    std::string reason;  // empty: an argument error of the dispatcher
  };
  // The command sets the model before the score, so each value case has one bad setting and the
  // reason can name just that one. 1e40 is a valid double but lies above the largest 32-bit float,
  // about 3.4e38. In the last case the model is accepted into the loaded configuration before the
  // score 2 is refused, which shows that a half-applied change does not reach the file.
  const std::vector<Case> cases = {
      {"no model", {{"minScore", 0.5}}, ""},
      {"no score", {{"model", "zaz"}}, ""},
      {"model of the wrong type", {{"model", 5}, {"minScore", 0.5}}, ""},
      {"score as text", {{"model", "zaz"}, {"minScore", "0.5"}}, ""},
      {"eight-letter devazuvu", {{"model", "devazuvu"}, {"minScore", 0.5}}, model_reason},
      {"capital ZAZ", {{"model", "ZAZ"}, {"minScore", 0.5}}, model_reason},
      {"unknown engine", {{"model", "gpt-judge"}, {"minScore", 0.5}}, model_reason},
      {"score below zero", {{"model", "zaz"}, {"minScore", -0.1}}, score_reason},
      {"score above one", {{"model", "zaz"}, {"minScore", 1.01}}, score_reason},
      {"too large for a float", {{"model", "zaz"}, {"minScore", 1e40}}, score_reason},
      {"a valid model with a bad score", {{"model", "durar"}, {"minScore", 2}}, score_reason},
  };
  for (const Case& c : cases) {
    auto r = call("decision_save_config", c.args);
    ASSERT_FALSE(r.ok) << c.name;
    // The two kinds of refusal have different shapes: arguments that do not fit the command come
    // back as plain text, values refused by the setter as an object with a code and message keys.
    if (c.reason.empty()) {
      EXPECT_FALSE(r.shell_text().empty()) << c.name << ": " << r.value.dump();
    } else {
      ASSERT_TRUE(r.rejected_with("INVALID_INPUT")) << c.name << ": " << r.value.dump();
      EXPECT_EQ(r.value["message_key"],
                std::string(i18n::keys::backend::error::invalid_rag_config_40c0857e9a));
      EXPECT_EQ(r.value["next_step_key"], "error.invalid_input_next_step");
      // Both settings share one message key, so params.reason is what tells the user which of them
      // was refused.
      EXPECT_NE(r.value["params"]["reason"].get<std::string>().find(c.reason), std::string::npos)
          << c.name << ": " << r.value.dump();
      EXPECT_EQ(r.value["retryable"], false);
    }
    // Checked after each case, not once at the end, so that a write is pinned on the case that
    // caused it.
    EXPECT_EQ(config_text(driver.home()), before) << c.name;
  }
  EXPECT_EQ(saved_config().decision.model, "zaz");
}

TEST_F(DecisionCommands, SaveStoresTheModelAsTheSetterNormalisesIt) {
  struct Case {
    std::string model;
    double score;
    std::string stored;
    float stored_score;
  };
  // The command itself replaces "rerank" with the reranker's model id; the other changes come from
  // the setter, which trims white space and drops the "-free" ending. Scores 0 and 1 show that
  // both ends of the range are accepted, and the empty model that the engine can be switched off.
  const std::vector<Case> cases = {
      {"rerank", 0.5, "gte-multilingual-reranker-base", 0.5f},
      {"zaz-1.13-free", 0, "zaz-1.13", 0.0f},
      {"zaz-9", 1, "zaz-9", 1.0f},
      {"  durar ", 0.65, "durar", 0.65f},
      {"DevazUvu-Decision-v1.1-0.8B-Instant", 0.3, "DevazUvu-Decision-v1.1-0.8B-Instant", 0.3f},
      {"", 0.6, "", 0.6f},
  };
  for (const Case& c : cases) {
    auto r = save(c.model, c.score);
    ASSERT_TRUE(r.ok) << c.model << ": " << r.value.dump();
    EXPECT_EQ(r.value, json::object());
    const auto config = saved_config();
    EXPECT_EQ(config.decision.model, c.stored) << c.model;
    // Exact equality holds for floats here because the command narrows the score to a float and
    // writes the shortest text that reads back as that float. For example, 0.65 becomes the float
    // nearest to 0.65, is passed on as "0.65", and parses to 0.65f again.
    EXPECT_EQ(config.decision.min_score, c.stored_score) << c.model;
    auto status = call("decision_get_status");
    ASSERT_TRUE(status.ok);
    EXPECT_EQ(status.value["model"], c.stored) << c.model;
  }
}

TEST_F(DecisionCommands, SaveFollowsIntoTheDecisionRowsAndTheChatServices) {
  add_row(kDecisionRowId, "My decider", "decision", "https://zaz.example/v1/systemone");
  add_row(kChatRowId, "Chatty", "chat", "https://chat.example/v1", "openai_compatible", true);
  ASSERT_TRUE(save(kDecisionRowId, 0.5).ok);
  EXPECT_EQ(active_of("decision"), std::optional<std::string>(kDecisionRowId));
  // The rebuilt chat services carry the new setting.
  {
    // The chat services pointer is read under its mutex, and the block ends before the next save,
    // so the test does not hold the lock while that save rebuilds the services.
    std::lock_guard lock(driver.state().runtime->chat_services_mutex);
    ASSERT_NE(driver.state().runtime->chat_services, nullptr);
    EXPECT_EQ(driver.state().runtime->chat_services->decision.settings.model, kDecisionRowId);
  }
  // A built-in engine leaves no decision row active.
  ASSERT_TRUE(save("zaz", 0.5).ok);
  // "zaz" is not the id of a row, so the lookup in follow_decision_row finds nothing to activate
  // and falls through to the deactivation.
  EXPECT_EQ(active_of("decision"), std::nullopt);
  // Activates the row again first. Without this step the empty model below would find no active
  // row, and its check would prove nothing.
  ASSERT_TRUE(save(kDecisionRowId, 0.5).ok);
  EXPECT_EQ(active_of("decision"), std::optional<std::string>(kDecisionRowId));
  // An empty model skips the row lookup altogether and goes straight to the deactivation.
  ASSERT_TRUE(save("", 0.5).ok);
  EXPECT_EQ(active_of("decision"), std::nullopt);
  // A row of another model type is never switched by the decision choice.
  ASSERT_TRUE(call("model_disable_provider", {{"providerId", kChatRowId}}).ok);
  // The chat row was added active and has just been disabled, so an activation by this save would
  // show. The save succeeds and the lookup finds the row, but its model type is "chat", so the
  // activation is passed over.
  ASSERT_TRUE(save(kChatRowId, 0.5).ok);
  EXPECT_EQ(active_of("chat"), std::nullopt);
  EXPECT_EQ(active_of("decision"), std::nullopt);
}

TEST_F(DecisionCommands, SaveWithoutAVaultWritesTheFileOnly) {
  add_row(kDecisionRowId, "My decider", "decision", "https://zaz.example/v1/systemone");
  ASSERT_TRUE(call("vault_close").ok);
  // With no open vault the command skips both the row step and the rebuild of the chat services,
  // and still succeeds, because the file holds the choice.
  auto r = save(kDecisionRowId, 0.4);
  ASSERT_TRUE(r.ok) << r.value.dump();
  EXPECT_EQ(saved_config().decision.model, kDecisionRowId);
  // The fixture's own vault handle can still read the rows after the close. The row was added
  // inactive and must have stayed so.
  EXPECT_EQ(active_of("decision"), std::nullopt);
}

TEST_F(DecisionCommands, AFailedSaveLeavesRowsAndFileAsTheyWere) {
  add_row(kDecisionRowId, "My decider", "decision", "https://zaz.example/v1/systemone");
  // Leaves the decision row inactive and "zaz" in the file, so the failing save below would change
  // both if it got through.
  ASSERT_TRUE(save("zaz", 0.5).ok);
  const std::string before = config_text(driver.home());
  {
    // Config saves fail while this object lives. The command returns from inside its locked block,
    // before it reaches the vault, which is why the row must stay inactive as well.
    chat_test::FailingConfigSaves failing;
    auto r = save(kDecisionRowId, 0.5);
    ASSERT_TRUE(r.rejected_with("CONFIG_SAVE_FAILED")) << r.value.dump();
    EXPECT_EQ(r.value["message_key"], "error.config_save_failed");
    EXPECT_EQ(r.value["next_step_key"],
              std::string(i18n::keys::backend::next::config_save_failed_a322912a16));
    // Unlike a refused value, a failed write may succeed on a second try with the same arguments.
    EXPECT_EQ(r.value["retryable"], true);
  }
  EXPECT_EQ(config_text(driver.home()), before);
  EXPECT_EQ(active_of("decision"), std::nullopt);
}

// The decision save and the settings save write config.toml at the same time: each holds the one
// configuration lock from its load to its save, so neither change is lost, whatever the order.
TEST_F(DecisionCommands, ParallelSettingsWritersLoseNoChange) {
  // Score and flag differ between neighbouring rounds, so from the second round on a lost write
  // shows as a value left over from the round before. Round 4, for instance, writes 0.2, false and
  // "durar"; round 5 writes 0.25 and true. The highest score is 11 / 20 = 0.55, within the
  // accepted range.
  for (int round = 0; round < 12; ++round) {
    const double score = round / 20.0;
    const bool show = round % 2 == 1;
    std::vector<testing::PendingCall> pending;
    // The two decision saves carry equal arguments and surround the settings patch, so the
    // expected result is the same in whatever order the three finish. A writer that saved a
    // configuration loaded before another's save would undo that other change.
    pending.push_back(
        driver.call_async("decision_save_config",
                          {{"model", round % 3 == 0 ? "zaz" : "durar"}, {"minScore", score}}));
    pending.push_back(
        driver.call_async("settings_patch", {{"patch", {{"chat_show_thinking", show}}}}));
    pending.push_back(
        driver.call_async("decision_save_config",
                          {{"model", round % 3 == 0 ? "zaz" : "durar"}, {"minScore", score}}));
    // All three calls must be finished before the file is read, or the checks could see a state
    // between two writers.
    ASSERT_TRUE(lorvex::testing::eventually([&] {
      return std::all_of(pending.begin(), pending.end(), [](const auto& p) { return p.ready(); });
    }));
    for (auto& p : pending) {
      auto r = p.wait();
      ASSERT_TRUE(r.ok) << r.value.dump();
    }
    const auto config = saved_config();
    EXPECT_EQ(config.decision.model, round % 3 == 0 ? "zaz" : "durar") << round;
    // The expected score is narrowed in the same way as in the command; a plain double such as
    // 0.35 would not equal the stored float.
    EXPECT_EQ(config.decision.min_score, static_cast<float>(score)) << round;
    EXPECT_EQ(config.chat.show_thinking, show) << round;
  }
}

// --- decision_save_zaz_key and decision_save_devazuvu_key ---------------------------------------

TEST_F(DecisionCommands, KeyCommandsRefuseAndStoreTrimmedKeys) {
  // `flag` is the field of the status answer that reports whether this command's key is stored.
  // Both commands go through save_decision_key, so one list of steps serves for both.
  struct Command {
    const char* name;
    const char* account;
    const char* flag;
  };
  for (const Command& c :
       {Command{"decision_save_zaz_key", "decision-zaz", "hasZazKey"},
        Command{"decision_save_devazuvu_key", "decision-devazuvu", "hasDevazuvuKey"}}) {
    // In the second pass the ZAZ key is already stored, so a false flag here also shows that one
    // service's key does not count as the other's.
    EXPECT_EQ(call("decision_get_status").value[c.flag], false) << c.name;
    // Argument errors of the dispatcher.
    for (const json& args : {json::object(), json{{"key", 7}}, json{{"key", nullptr}}}) {
      auto r = call(c.name, args);
      EXPECT_FALSE(r.ok) << c.name << " " << args.dump();
      EXPECT_FALSE(r.shell_text().empty()) << c.name << " " << args.dump();
    }
    // White space at both ends is removed before storing: two leading spaces, then a trailing
    // space and a tab.
    auto stored = call(c.name, {{"key", "  sk-first \t"}});
    ASSERT_TRUE(stored.ok) << c.name << ": " << stored.value.dump();
    EXPECT_EQ(stored.value, json::object());
    EXPECT_EQ(stored_key(c.account), std::optional<std::string>("sk-first"));
    EXPECT_EQ(call("decision_get_status").value[c.flag], true) << c.name;
    // Each of these trims to nothing and is refused before the store is called. Saving a blank is
    // therefore no way to delete a key, and the one stored earlier must survive.
    for (const char* blank : {"", "   ", "\t\n"}) {
      auto r = call(c.name, {{"key", blank}});
      ASSERT_TRUE(r.rejected_with("INVALID_INPUT")) << c.name << ": " << r.value.dump();
      EXPECT_EQ(r.value["message_key"], "error.invalid_input");
      EXPECT_EQ(r.value["next_step_key"], "error.invalid_input_next_step");
      EXPECT_EQ(r.value["retryable"], false);
    }
    EXPECT_EQ(stored_key(c.account), std::optional<std::string>("sk-first")) << c.name;
    ASSERT_TRUE(call(c.name, {{"key", "sk-second"}}).ok);
    EXPECT_EQ(stored_key(c.account), std::optional<std::string>("sk-second")) << c.name;
  }
}

TEST_F(DecisionCommands, KeyCommandsWaitForNoVaultChangeAndReportAStoreFailure) {
  {
    // The test itself holds the exclusive side during both calls and releases it only after the
    // loop. A command that waited for the gate would never return; entering must fail at once.
    auto exclusive = driver.state().gate->enter_exclusive();
    ASSERT_TRUE(exclusive.has_value());
    for (const char* name : {"decision_save_zaz_key", "decision_save_devazuvu_key"}) {
      auto r = call(name, {{"key", "sk-valid"}});
      ASSERT_TRUE(r.rejected_with("VAULT_BUSY")) << name << ": " << r.value.dump();
      EXPECT_EQ(r.value["message_key"], "backend.vault.busy");
      EXPECT_EQ(r.value["retryable"], false);
    }
  }
  // The gate is entered before the store is touched, so a busy answer means that no key was
  // written.
  EXPECT_EQ(stored_key("decision-zaz"), std::nullopt);
  EXPECT_EQ(driver.state().gate->count(), 0);

  // A damaged secret file: the store refuses every write.
  ASSERT_TRUE(call("decision_save_zaz_key", {{"key", "sk-before"}}).ok);
  // The save just before makes sure that this file exists and has content to damage.
  const fs::path sealed = driver.home() / "secrets.enc";
  std::string bytes;
  {
    std::ifstream in(sealed, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  ASSERT_FALSE(bytes.empty());
  // XOR with 0x40 changes the byte whatever its value was, and the file keeps its length. The
  // stream that writes it back is a temporary, closed at the end of its statement, so the damage
  // is on disk before the next command runs.
  bytes[bytes.size() / 2] ^= 0x40;
  { std::ofstream(sealed, std::ios::binary | std::ios::trunc) << bytes; }
  for (const char* name : {"decision_save_zaz_key", "decision_save_devazuvu_key"}) {
    auto r = call(name, {{"key", "sk-secret-after"}});
    ASSERT_TRUE(r.rejected_with("KEYCHAIN_UNAVAILABLE")) << name << ": " << r.value.dump();
    EXPECT_EQ(r.value["message_key"],
              std::string(i18n::keys::backend::error::keychain_unavailable_a0a4d9f0ba));
    EXPECT_EQ(r.value["next_step_key"],
              std::string(i18n::keys::backend::next::keychain_unavailable_c0f79e3c06));
    EXPECT_EQ(r.value["retryable"], true);
    // The error carries no parameters, and the whole answer is searched as text too, so the
    // refused key cannot come back in some other field.
    EXPECT_EQ(r.value["params"], json::object());
    EXPECT_EQ(r.value.dump().find("sk-secret-after"), std::string::npos);
  }
  // The shared side has to be given up on the failure path as well; a hold left behind would block
  // later opening or closing of the vault.
  EXPECT_EQ(driver.state().gate->count(), 0);
}

TEST_F(DecisionCommands, ASavedKeyIsInNoFileOfTheHomeTheVaultOrTheLog) {
  const std::string secret = "zk-leak-check-5b8e21c4d7";
  ASSERT_TRUE(call("decision_save_zaz_key", {{"key", secret}}).ok);
  // The second key begins with the first one, so a single search for `secret` finds either of
  // them.
  ASSERT_TRUE(call("decision_save_devazuvu_key", {{"key", secret + "-dz"}}).ok);
  ASSERT_TRUE(save("zaz", 0.5).ok);
  auto status = call("decision_get_status");
  ASSERT_TRUE(status.ok);
  EXPECT_EQ(status.value["hasZazKey"], true);
  EXPECT_EQ(status.value.dump().find(secret), std::string::npos);
  // A vault write after the save, so the write-ahead log exists beside the vault.
  add_row(kDecisionRowId, "After", "decision", "https://zaz.example/v1/systemone");
  // Proves that the walk reached the files beside the vault. Without it, a walk that found no
  // files would pass the search.
  bool saw_wal = false;
  for (const auto& [path, bytes] : chat_test::files_under(driver.home())) {
    saw_wal = saw_wal || path.string().ends_with("-wal");
    EXPECT_EQ(bytes.find(secret), std::string::npos) << path;
  }
  EXPECT_TRUE(saw_wal);
  // Events sent by the driver are a further way out for a key, so their payloads are searched too.
  for (const auto& e : driver.events()) {
    EXPECT_EQ(e.payload.dump().find(secret), std::string::npos) << e.name;
  }
  // The key must really have been stored; otherwise the searches above would succeed just because
  // it was lost.
  EXPECT_EQ(stored_key("decision-zaz"), std::optional<std::string>(secret));
}

// --- decision_test_connection -------------------------------------------------------------------

// A ZAZ-protocol service: answers the web question, or every request with `status`.
class FakeDecisionService {
 public:
  FakeDecisionService()
      : server_([this](const lorvex::testing::RecordedRequest& r,
                       lorvex::testing::HttpResponseWriter& w) {
          {
            // The lock covers the header alone and ends before the reply is written. A request
            // without the header is recorded as an empty string, so a value from an earlier
            // request cannot linger.
            std::lock_guard lock(mutex_);
            authorization_ = r.header("Authorization").value_or("");
          }
          // Counted before the status is looked at, so requests answered with an error count as
          // well.
          ++requests_;
          if (status_ != 200) {
            w.reply(status_, "{}");
            return;
          }
          w.reply(200, R"({"answers":{"web_needed":{"noul":0.8}}})");
        }) {}
  std::string url() const { return server_.url("/v1/systemone"); }
  void answer_with(int status) { status_ = status; }
  int requests() const { return requests_; }
  std::string authorization() const {
    std::lock_guard lock(mutex_);
    return authorization_;
  }

 private:
  // The handler reads and writes these members while the test thread changes the status and reads
  // the results, hence the atomics and the mutex.
  std::atomic<int> status_{200};
  std::atomic<int> requests_{0};
  mutable std::mutex mutex_;
  std::string authorization_;
  // Declared last on purpose of order: members are built from top to bottom and destroyed in
  // reverse, so the server starts after the state its handler uses and is gone before that state
  // is.
  lorvex::testing::HttpServer server_;
};

TEST_F(DecisionCommands, ConnectionTestOfAStoredRowGoodUnauthorizedAndRefused) {
  FakeDecisionService service;
  add_row(kDecisionRowId, "Loopback decider", "decision", service.url());
  // A row's key is stored under the row's id, not under the accounts of the two keyed services.
  // The Authorization check below relies on this.
  ASSERT_TRUE(
      driver.state().secrets->set(kDecisionService, kDecisionRowId, "zk-row-key").has_value());

  struct Case {
    const char* name;
    int status;
    bool refused;
    bool ok;
    std::string code;
  };
  // `code` is the errorCode expected for each answer: 401 and 429 have codes of their own, while
  // 500 gives the general "http_error". In the refused case the status plays no part, as no
  // request reaches the service.
  const std::vector<Case> cases = {
      {"good", 200, false, true, ""},
      {"unauthorized", 401, false, false, "unauthorized"},
      {"rate limited", 429, false, false, "rate_limited"},
      {"server error", 500, false, false, "http_error"},
      {"refused", 200, true, false, "request_failed"},
  };
  for (const Case& c : cases) {
    service.answer_with(c.status);
    std::string target = kDecisionRowId;
    if (c.refused) {
      // A row on a port where nothing listens.
      std::string gone;
      {
        // Starting a server yields a port that was really free, and leaving the block stops it, so
        // the address is well formed but nobody answers there.
        lorvex::testing::HttpServer stopped(lorvex::testing::HttpServer::fixed(200, "{}"));
        gone = stopped.url("/v1/systemone");
      }
      const std::string gone_id = "99999999-1111-4111-8111-111111111111";
      add_row(gone_id, "Gone decider", "decision", gone);
      ASSERT_TRUE(driver.state().secrets->set(kDecisionService, gone_id, "zk-row-key").has_value());
      // This case names its row by display name where the others use the id, so both ways of
      // choosing a target are covered.
      target = "Gone decider";
    }
    const int before = service.requests();
    auto r = call("decision_test_connection", {{"target", target}});
    // A failing engine is still a successful command: the outcome is in the answer's own `ok`
    // field, and a command error is kept for cases such as an unreadable configuration.
    ASSERT_TRUE(r.ok) << c.name << ": " << r.value.dump();
    EXPECT_EQ(r.value["ok"], c.ok) << c.name;
    EXPECT_TRUE(r.value["latencyMs"].is_number_unsigned()) << c.name;
    if (c.ok) {
      // The size check rules out extra fields: `ok` and `latencyMs` on success, with `errorCode`
      // as the third on failure.
      EXPECT_EQ(r.value.size(), 2u) << r.value.dump();
      EXPECT_FALSE(r.value.contains("errorCode"));
    } else {
      EXPECT_EQ(r.value.size(), 3u) << r.value.dump();
      EXPECT_EQ(r.value["errorCode"], c.code) << c.name;
    }
    if (!c.refused) {
      // Exactly one more request, also after 429 and 500: the probe does not try again.
      EXPECT_EQ(service.requests(), before + 1) << c.name;
      EXPECT_EQ(service.authorization(), "Bearer zk-row-key") << c.name;
    }
  }
  // The test changed nothing: no setting, no active row.
  EXPECT_EQ(saved_config().decision.model, "");
  EXPECT_EQ(active_of("decision"), std::nullopt);
}

TEST_F(DecisionCommands, ConnectionTestWithoutAnAnswerToAsk) {
  // A platform row while no platform account is connected: unavailable at once.
  add_row(kDecisionRowId, "Corvane · Decide", "decision", std::nullopt, "corvane_platform");
  auto platform = call("decision_test_connection", {{"target", "Corvane · Decide"}});
  ASSERT_TRUE(platform.ok) << platform.value.dump();
  // The whole answer is compared, including a latency of 0, since there is no send function to
  // call and so nothing to time.
  EXPECT_EQ(platform.value, (json{{"ok", false}, {"latencyMs", 0}, {"errorCode", "unavailable"}}));
  // Without a target the configured model ("" here) tests the ZAZ service, which refuses to ask
  // without a stored key, before any request is made.
  auto plain = call("decision_test_connection");
  ASSERT_TRUE(plain.ok) << plain.value.dump();
  EXPECT_EQ(plain.value["ok"], false);
  EXPECT_EQ(plain.value["errorCode"], "unauthorized");
  // The local model without its file.
  auto local = call("decision_test_connection", {{"target", "devazuvu-local"}});
  ASSERT_TRUE(local.ok) << local.value.dump();
  EXPECT_EQ(local.value["ok"], false);
  // The same code as for the platform row: in both cases the engine cannot be asked at all, as
  // opposed to an engine that was asked and failed.
  EXPECT_EQ(local.value["errorCode"], "unavailable");
  // A target of the wrong type is the dispatcher's argument error.
  auto typed = call("decision_test_connection", {{"target", 3}});
  EXPECT_FALSE(typed.ok);
  EXPECT_FALSE(typed.shell_text().empty());
}

}  // namespace
}  // namespace lorvex::gui
