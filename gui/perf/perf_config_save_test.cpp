// The retrieval and chat settings save through the real dispatcher: what it refuses (naming the
// key, with config.toml left byte for byte as it was), what it stores and how, the automatic
// answer length and the window check, saves running side by side, and the new values reaching
// what the next search and turn read without a restart. Also the recommended model suite and
// the rerank auto-disable switch of the performance page.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <shared_mutex>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "gui/chat/chat_services.h"
#include "gui/perf/perf_settings.h"
#include "gui/testing/docs_fixture.h"
#include "gui/testing/gpu_reporting_reranker.h"
#include "gui/testing/headless_driver.h"
#include "infra/config/config_load.h"
#include "infra/config/config_save.h"
#include "infra/i18n/message_keys.h"
#include "infra/prompts/chat_window.h"
#include "infra/rag/retrieval_state.h"

namespace lorvex::gui {
namespace {

using nlohmann::json;

// Opened in binary so that no line-end translation hides a difference: callers compare the result
// byte for byte. A missing file would read as an empty text, so the tests write a known
// configuration first.
std::string read_config_text(const testing::HeadlessDriver& driver) {
  std::ifstream in(driver.home() / "config.toml", std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Reads config.toml anew, so the checks see what was stored and not what a command kept in memory.
// A gtest ASSERT needs a function returning void; this one records the failure with EXPECT and
// hands back a default configuration so the caller can go on.
config::GlobalConfig saved_config() {
  auto config = config::load_global_config();
  EXPECT_TRUE(config.has_value());
  return config ? *config : config::GlobalConfig{};
}

// A config.toml with values the refused calls must leave alone.
void write_known_config() {
  // A failed ASSERT leaves only this helper, not the calling test.
  auto config = config::load_global_config();
  ASSERT_TRUE(config.has_value());
  config->performance.accelerator = "cpu";
  // The values differ from those the refused calls carry, such as 7 and 9 index threads, so a
  // partial save would change the file.
  config->performance.index_threads = 2;
  config->chat.context_tokens = 16000;
  config->chat.max_output_tokens = 1000;
  // Switched off so that the stored answer length of 1000 counts as chosen by hand and a save has
  // no reason to recompute it.
  config->chat.max_output_tokens_auto = false;
  ASSERT_TRUE(config::save_global_config(*config).has_value());
}

// These values have the right JSON type and pass the group reading; the refusal comes later, from
// the single-key setter or the window check, while the changes exist only in memory.
TEST(PerfConfigSave, RefusedValuesNameTheirKeyAndChangeNothing) {
  // `key` is the configuration key the message must name, not the JSON name of the call:
  // `contextTokens` is reported as `chat.context_tokens`.
  struct Case {
    const char* name;
    json args;
    const char* key;
    const char* reason;  // English text of the reason key
  };
  // The parentheses matter: they give 65 times the letter a, while braces would make a text of two
  // characters, "Aa".
  const std::string too_long(65, 'a');
  // Three cases reach past a single range check. With a window of 4096 an answer of 3338 needs
  // 3338 + 759 = 4097 tokens, one too many; a window of 512 is within the setter's range but below
  // the 759 needed even for an empty answer. The case with "f16" is refused after two valid values
  // were already applied, and the last one after a whole valid group.
  const std::vector<Case> cases = {
      {"accelerator in capitals",
       {{"performance", {{"accelerator", "GPU"}}}},
       "performance.accelerator",
       "Use one of the supported values for this key."},
      {"device id with a space",
       {{"performance", {{"gpuDeviceId", "10de 2684"}}}},
       "performance.gpu_device_id",
       "Use one of the supported values for this key."},
      {"device id with a slash",
       {{"performance", {{"gpuDeviceId", "10de/2684"}}}},
       "performance.gpu_device_id",
       "Use one of the supported values for this key."},
      {"device id of 65 characters",
       {{"performance", {{"gpuDeviceId", too_long}}}},
       "performance.gpu_device_id",
       "Use one of the supported values for this key."},
      {"precision refused after valid values",
       {{"performance", {{"accelerator", "gpu"}, {"indexThreads", 7}, {"vectorPrecision", "f16"}}}},
       "performance.vector_precision",
       "Use one of the supported values for this key."},
      {"memory budget too large",
       {{"performance", {{"memoryBudgetMb", 65537}}}},
       "performance.memory_budget_mb",
       "The memory budget must be an integer between 0 and 65536 MB."},
      {"context window too small",
       {{"chat", {{"contextTokens", 300}}}},
       "chat.context_tokens",
       "The context token budget must be an integer between 512 and 1000000."},
      {"no attachment images",
       {{"chat", {{"maxAttachmentImages", 0}}}},
       "chat.max_attachment_images",
       "The per-message attachment limit must be an integer of at least 1."},
      {"compaction 49",
       {{"chat", {{"contextCompactionThreshold", 49}}}},
       "chat.context_compaction_threshold",
       "The context compaction threshold must be an integer between 50 and 100."},
      {"compaction 101",
       {{"chat", {{"contextCompactionThreshold", 101}}}},
       "chat.context_compaction_threshold",
       "The context compaction threshold must be an integer between 50 and 100."},
      {"temperature above 2",
       {{"chat", {{"temperature", 2.0001}}}},
       "chat.temperature",
       "The temperature must be a number between 0 and 2."},
      {"negative temperature",
       {{"chat", {{"temperature", -0.1}}}},
       "chat.temperature",
       "The temperature must be a number between 0 and 2."},
      {"timeout 4",
       {{"network", {{"connectTimeoutSecs", 4}}}},
       "network.connect_timeout_secs",
       "The provider connect timeout must be 0 (the 30-second default) or an integer between 5 "
       "and 300 seconds."},
      {"timeout 301",
       {{"network", {{"connectTimeoutSecs", 301}}}},
       "network.connect_timeout_secs",
       "The provider connect timeout must be 0 (the 30-second default) or an integer between 5 "
       "and 300 seconds."},
      {"window one token short",
       {{"chat", {{"contextTokens", 4096}, {"maxOutputTokens", 3338}}}},
       "chat.max_output_tokens",
       "The chat context window must exceed the max response length and leave room for the "
       "system prompt and retrieved passages."},
      {"smallest window without an answer",
       {{"chat", {{"contextTokens", 512}, {"maxOutputTokens", 0}}}},
       "chat.max_output_tokens",
       "The chat context window must exceed the max response length and leave room for the "
       "system prompt and retrieved passages."},
      {"a later group refused after a valid one",
       {{"performance", {{"indexThreads", 9}}}, {"network", {{"connectTimeoutSecs", 2}}}},
       "network.connect_timeout_secs",
       "The provider connect timeout must be 0 (the 30-second default) or an integer between 5 "
       "and 300 seconds."},
  };
  // One driver serves the whole table: a refused call leaves the file alone, so `before` stays the
  // right comparison from one case to the next.
  testing::HeadlessDriver driver;
  write_known_config();
  const std::string before = read_config_text(driver);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared per case so that the check for a missing status event speaks of this call only.
    driver.clear_events();
    auto r = driver.call("rag_perf_save_config", c.args);
    // Stops the test on another kind of answer, since the lines below read members that only this
    // rejection has.
    ASSERT_TRUE(r.rejected_with("INVALID_INPUT")) << r.value.dump();
    EXPECT_EQ(r.value["message_key"], i18n::keys::backend::error::invalid_rag_config_40c0857e9a);
    // The declared type makes the JSON value convert to a plain text, which the comparison and its
    // failure message then use.
    const std::string reason = r.value["params"]["reason"];
    EXPECT_EQ(reason,
              std::string("Invalid value for configuration key ") + c.key + ": " + c.reason);
    EXPECT_EQ(read_config_text(driver), before);
    // The status is published only after a successful save, so an event here would mean the
    // command went on after the refusal.
    EXPECT_TRUE(driver.events_named("lorvex://rag-status").empty());
  }
}

// A wrong JSON type is caught while the groups are read, before the gate is entered and the
// configuration loaded. The refusal is an argument error text, not the INVALID_INPUT object of the
// previous test.
TEST(PerfConfigSave, ValuesOfTheWrongTypeAreRefusedBeforeAnyWork) {
  testing::HeadlessDriver driver;
  write_known_config();
  const std::string before = read_config_text(driver);
  // The first value is 4294967296, one more than 32 bits can hold, so it fails as a type before
  // the setter's range of 50 to 100 is looked at. Of the thread counts, -1 is an integer but
  // negative and 1.5 is no integer at all. The last entry gives a text where the group itself must
  // be an object.
  for (const json& args : {
           json{{"chat", {{"contextCompactionThreshold", 4294967296ull}}}},
           json{{"performance", {{"indexThreads", -1}}}},
           json{{"performance", {{"indexThreads", 1.5}}}},
           json{{"performance", {{"accelerator", 1}}}},
           json{{"chat", {{"autoFailover", "true"}}}},
           json{{"chat", {{"disabledTools", json::array({"a", 1})}}}},
           json{{"chat", {{"temperature", "0.5"}}}},
           json{{"performance", "cpu"}},
       }) {
    SCOPED_TRACE(args.dump());
    auto r = driver.call("rag_perf_save_config", args);
    EXPECT_FALSE(r.ok);
    EXPECT_NE(r.shell_text().find("invalid args"), std::string::npos) << r.value.dump();
    EXPECT_EQ(read_config_text(driver), before);
  }
}

// Several values sit exactly on their upper limit (65536 MB, threshold 100, timeout 300), and 3337
// + 759 = 4096 fills the window to the last token. The unknown key is ignored because the reader
// looks up only the fields it lists.
TEST(PerfConfigSave, AcceptedValuesAreStoredAsTheSetterReadsThem) {
  testing::HeadlessDriver driver;
  auto r = driver.call("rag_perf_save_config",
                       {{"performance",
                         {{"accelerator", " gpu "},
                          {"gpuDeviceId", " 10de:2684#1 "},
                          {"indexThreads", 6},
                          {"rerankDevice", "gpu:10de:2684"},
                          {"memoryBudgetMb", 65536},
                          {"vectorPrecision", "sq8"}}},
                        {"chat",
                         {{"contextTokens", 4096},
                          {"maxOutputTokens", 3337},
                          {"historyTurns", 0},
                          {"maxAttachmentImages", 1000},
                          {"contextCompactionThreshold", 100},
                          {"temperature", 0.7},
                          {"disabledTools", json::array({"web_search", " calculator ", "", "a,b"})},
                          {"disabledSkills", json::array()},
                          {"unknownKey", 5}}},
                        {"network", {{"connectTimeoutSecs", 300}}}});
  ASSERT_TRUE(r.ok) << r.value.dump();
  // The answer is the retrieval status, also sent to the page.
  EXPECT_TRUE(r.value.contains("modelState")) << r.value.dump();
  EXPECT_EQ(driver.events_named("lorvex://rag-status").size(), 1u);
  // The checks below show the setter's work: blanks around the accelerator and the device id are
  // gone, and a history of 0 is stored as a given value rather than skipped like a null.
  const auto after = saved_config();
  EXPECT_EQ(after.performance.accelerator, "gpu");
  EXPECT_EQ(after.performance.gpu_device_id, "10de:2684#1");
  EXPECT_EQ(after.performance.index_threads, 6u);
  EXPECT_EQ(after.performance.rerank_device, "gpu:10de:2684");
  EXPECT_EQ(after.performance.memory_budget_mb, 65536u);
  EXPECT_EQ(after.performance.vector_precision, "sq8");
  EXPECT_EQ(after.chat.context_tokens, 4096u);
  EXPECT_EQ(after.chat.max_output_tokens, 3337u);
  EXPECT_EQ(after.chat.history_turns, 0u);
  EXPECT_EQ(after.chat.max_attachment_images, 1000u);
  EXPECT_EQ(after.chat.context_compaction_threshold, 100u);
  // The number arrives as a double and is narrowed to a float before it becomes text, so it is
  // compared with float tolerance.
  EXPECT_FLOAT_EQ(after.chat.temperature, 0.7f);
  // The list travels as one text joined with commas, here "web_search, calculator ,,a,b".
  // Splitting it again trims the blanks, drops the empty entry and turns the single entry "a,b"
  // into two names. A name containing a comma therefore cannot be stored as one.
  EXPECT_EQ(after.chat.disabled_tools,
            (std::vector<std::string>{"web_search", "calculator", "a", "b"}));
  EXPECT_TRUE(after.chat.disabled_skills.empty());
  EXPECT_EQ(after.network.connect_timeout_secs, 300u);
  // Read back as the page reads them.
  auto read = driver.call("rag_perf_get_config");
  ASSERT_TRUE(read.ok) << read.value.dump();
  // Compared as printed text on purpose: the float widened to a double without care would show as
  // 0.699999988079071 on the page.
  EXPECT_EQ(read.value["chat"]["temperature"].dump(), "0.7");
  EXPECT_EQ(read.value["performance"]["accelerator"], "gpu");
}

TEST(PerfConfigSave, WindowOverheadOfTheBuiltInPromptSet) {
  // 226 tokens of system prompt, 12 of skill header and the fixed 321: an answer M fits a
  // window C exactly when M + 759 <= C.
  EXPECT_EQ(prompts::chat_window_overhead(), 559u);
  // The pairs stand on both sides of the limit: 999241 + 759 is exactly 1000000 and fits, one
  // token more does not. The check asks for 200 tokens beyond the overhead of 559, which is why
  // the sum uses 759.
  for (const auto& [context, answer, fits] :
       std::vector<std::tuple<int, int, bool>>{{4096, 3337, true},
                                               {4096, 3338, false},
                                               {8192, 0, true},
                                               {512, 0, false},
                                               {1000000, 999241, true},
                                               {1000000, 999242, false}}) {
    config::ChatConfig chat;
    chat.context_tokens = context;
    chat.max_output_tokens = answer;
    EXPECT_EQ(prompts::check_chat_window(chat).has_value(), fits) << context << "/" << answer;
  }
  config::ChatConfig huge;
  huge.context_tokens = 1000000;
  // Adding 759 to the largest 64-bit value wraps round to 758, which would seem to fit the window.
  // The expected refusal guards against a check written as a plain sum.
  huge.max_output_tokens = UINT64_MAX;
  EXPECT_FALSE(prompts::check_chat_window(huge).has_value());
}

// The length is recomputed when the automatic switch is on after the changes are applied and the
// call gives no length of its own. It is a quarter of the window, held to the model's limit.
TEST(PerfConfigSave, AutomaticAnswerLengthFollowsTheWindow) {
  struct Case {
    const char* name;
    json chat;  // null: a call without a chat group
    bool stored_auto;
    std::uint64_t expected_output;
  };
  // A window of 8192 gives 2048, while 100000 would give 25000 and is held to 4096. The stored
  // window of 16384 also gives 4096, both when only the switch is turned on and when the call has
  // no group at all, so even an empty save replaces the stored 1000. A given 3000 wins over the
  // automatic value, and with the switch off 1000 stays.
  const std::vector<Case> cases = {
      {"a quarter of the window", {{"contextTokens", 8192}}, true, 2048},
      {"the limit without a vault", {{"contextTokens", 100000}}, true, 4096},
      {"a given answer is kept", {{"contextTokens", 8192}, {"maxOutputTokens", 3000}}, true, 3000},
      {"only the switch turned on", {{"maxOutputTokensAuto", true}}, false, 4096},
      {"no group at all", nullptr, true, 4096},
      {"the switch off keeps the stored answer", {{"contextTokens", 100000}}, false, 1000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::HeadlessDriver driver;
    auto config = config::load_global_config();
    ASSERT_TRUE(config.has_value());
    config->chat.context_tokens = 16384;
    config->chat.max_output_tokens = 1000;
    config->chat.max_output_tokens_auto = c.stored_auto;
    ASSERT_TRUE(config::save_global_config(*config).has_value());
    json args = json::object();
    // Leaves the group out of the call instead of sending a null, to cover a call with no
    // arguments.
    if (!c.chat.is_null()) args["chat"] = c.chat;
    auto r = driver.call("rag_perf_save_config", args);
    ASSERT_TRUE(r.ok) << r.value.dump();
    EXPECT_EQ(saved_config().chat.max_output_tokens, c.expected_output);
  }
}

// The command takes the gate in shared mode after reading its arguments and before loading the
// configuration, so valid arguments are refused here without config.toml being touched.
TEST(PerfConfigSave, VaultBeingOpenedRefusesWithoutAChange) {
  testing::HeadlessDriver driver;
  write_known_config();
  const std::string before = read_config_text(driver);
  std::optional<GateGuard> held(std::move(*driver.state().gate->enter_exclusive()));
  auto r = driver.call("rag_perf_save_config", {{"performance", {{"indexThreads", 4}}}});
  held.reset();
  EXPECT_TRUE(r.rejected_with("VAULT_BUSY")) << r.value.dump();
  EXPECT_EQ(read_config_text(driver), before);
}

// What the next search and the next turn read comes from the new configuration at once: the
// index's memory settings, the chat services bundle, and engines that load anew.
TEST(PerfConfigSave, NewValuesReachTheNextSearchWithoutARestart) {
  // A vault has to be open: the command passes settings to the index and rebuilds the chat
  // services only when it finds one.
  testing::HeadlessDriver driver;
  docs_testing::init_test_vault(driver);
  auto vault = docs_testing::open_test_vault(driver);
  ASSERT_TRUE(vault);
  auto retrieval = rag::retrieval_state_for(vault);
  ASSERT_TRUE(retrieval);
  auto& reranker = driver.state().runtime->reranker;
  {
    std::lock_guard lock(reranker.engine_mutex);
    // Puts an engine in place so that the null check at the end proves it was dropped; without it
    // the slot could have been empty all along. The block ends the lock before the command, which
    // clears this slot, is called.
    reranker.engine = std::make_shared<testing::GpuReportingReranker>(std::nullopt);
  }
  auto r = driver.call("rag_perf_save_config",
                       {{"performance", {{"memoryBudgetMb", 300}, {"vectorPrecision", "f32"}}},
                        {"chat", {{"historyTurns", 9}, {"pptxMaxSlides", 12}}}});
  ASSERT_TRUE(r.ok) << r.value.dump();
  {
    // The index settings have their own lock, and reading them needs only its shared side.
    std::shared_lock lock(retrieval->settings_lock);
    EXPECT_EQ(retrieval->settings.memory_budget_mb, 300u);
    EXPECT_EQ(retrieval->settings.vector_preference, rag::VectorPreference::f32);
  }
  std::shared_ptr<const ChatServices> bundle;
  {
    std::lock_guard lock(driver.state().runtime->chat_services_mutex);
    // Copies the pointer under the mutex and reads the bundle after releasing it; the copy keeps
    // this bundle alive even if the services are rebuilt meanwhile.
    bundle = driver.state().runtime->chat_services;
  }
  ASSERT_TRUE(bundle);
  EXPECT_EQ(bundle->config.chat.history_turns, 9u);
  EXPECT_EQ(bundle->config.chat.pptx_max_slides, 12u);
  {
    std::lock_guard lock(reranker.engine_mutex);
    EXPECT_EQ(reranker.engine, nullptr) << "the reranker loads anew under the new settings";
  }
  // The status the page gets reports the new budget.
  EXPECT_EQ(r.value["budgetMb"], 300);
}

// Saves running side by side, each changing other keys, with another writer of config.toml in
// the middle: every value survives.
TEST(PerfConfigSave, ParallelSavesLoseNothing) {
  testing::HeadlessDriver driver;
  // Each call changes one key that no other call touches. If the load, change and save were not
  // one step under the configuration lock, a call that loaded before its neighbour saved would
  // write the neighbour's old value back, and that key would fail below.
  const std::vector<std::pair<std::string, json>> saves = {
      {"historyTurns", {{"chat", {{"historyTurns", 11}}}}},
      {"pptxMaxSlides", {{"chat", {{"pptxMaxSlides", 17}}}}},
      {"deckMaxImages", {{"chat", {{"deckMaxImages", 23}}}}},
      {"agentTokenBudget", {{"chat", {{"agentTokenBudget", 5000}}}}},
      {"indexThreads", {{"performance", {{"indexThreads", 3}}}}},
      {"chatThreads", {{"performance", {{"chatThreads", 5}}}}},
      {"memoryBudgetMb", {{"performance", {{"memoryBudgetMb", 700}}}}},
      {"connectTimeoutSecs", {{"network", {{"connectTimeoutSecs", 45}}}}},
  };
  for (int round = 0; round < 3; ++round) {
    std::vector<testing::PendingCall> pending;
    for (const auto& [name, args] : saves) {
      // Started without waiting, so the calls of a round can overlap; waiting here would run them
      // one after another and test nothing about locking.
      pending.push_back(driver.call_async("rag_perf_save_config", args));
    }
    // A different command that writes the same file, which shows that the lock is shared between
    // writers and not private to the settings save.
    pending.push_back(driver.call_async("rag_rerank_set_auto_disable", {{"autoDisable", false}}));
    for (auto& call : pending) {
      auto r = call.wait();
      ASSERT_TRUE(r.ok) << r.value.dump();
    }
  }
  const auto after = saved_config();
  EXPECT_EQ(after.chat.history_turns, 11u);
  EXPECT_EQ(after.chat.pptx_max_slides, 17u);
  EXPECT_EQ(after.chat.deck_max_images, 23u);
  EXPECT_EQ(after.chat.agent_token_budget, 5000u);
  EXPECT_EQ(after.performance.index_threads, 3u);
  EXPECT_EQ(after.performance.chat_threads, 5u);
  EXPECT_EQ(after.performance.memory_budget_mb, 700u);
  EXPECT_EQ(after.network.connect_timeout_secs, 45u);
  EXPECT_FALSE(after.rerank.auto_disable);
  // Follows from the rerank call in each round: switching automatic disabling off also turns
  // reranking on.
  EXPECT_TRUE(after.rerank.enabled);
}

// The effect goes one way only. Switching automatic disabling off enables reranking, while
// switching it on leaves the stored choice as it was, whether off or on.
TEST(RerankAutoDisable, SwitchingItOffTurnsRerankingOn) {
  struct Case {
    const char* name;
    bool auto_disable;
    bool stored_enabled;
    bool expected_enabled;
  };
  for (const auto& c : std::vector<Case>{{"off turns reranking on", false, false, true},
                                         {"on leaves reranking off", true, false, false},
                                         {"on leaves reranking on", true, true, true}}) {
    SCOPED_TRACE(c.name);
    testing::HeadlessDriver driver;
    auto config = config::load_global_config();
    ASSERT_TRUE(config.has_value());
    config->rerank.enabled = c.stored_enabled;
    // Stores the opposite of what the call asks for, so the expected value can only come from the
    // command.
    config->rerank.auto_disable = !c.auto_disable;
    ASSERT_TRUE(config::save_global_config(*config).has_value());
    auto& reranker = driver.state().runtime->reranker;
    {
      std::lock_guard lock(reranker.engine_mutex);
      // An engine is put in place so that the last check can show the command dropped it.
      reranker.engine = std::make_shared<testing::GpuReportingReranker>(std::nullopt);
    }
    auto r = driver.call("rag_rerank_set_auto_disable", {{"autoDisable", c.auto_disable}});
    ASSERT_TRUE(r.ok) << r.value.dump();
    // The answer is the profile measured on the new settings.
    EXPECT_EQ(r.value["autoDisable"], c.auto_disable);
    const auto after = saved_config();
    EXPECT_EQ(after.rerank.auto_disable, c.auto_disable);
    EXPECT_EQ(after.rerank.enabled, c.expected_enabled);
    EXPECT_EQ(driver.events_named("lorvex://perf-profile").size(), 1u);
    EXPECT_EQ(driver.events_named("lorvex://rag-status").size(), 1u);
    // Declared after the driver and so released before it is destroyed, which matters because the
    // mutex lives in the driver's state.
    std::lock_guard lock(reranker.engine_mutex);
    EXPECT_EQ(reranker.engine, nullptr);
  }
}

TEST(RerankAutoDisable, RefusedWhileAVaultIsBeingOpenedOrWithoutABoolean) {
  testing::HeadlessDriver driver;
  {
    // The hold ends with this block. The two calls after it find the gate free, so their refusal
    // comes from the arguments alone.
    std::optional<GateGuard> held(std::move(*driver.state().gate->enter_exclusive()));
    auto r = driver.call("rag_rerank_set_auto_disable", {{"autoDisable", false}});
    EXPECT_TRUE(r.rejected_with("VAULT_BUSY")) << r.value.dump();
  }
  // One call lacks the value and the other gives the text "false", which must not be taken for a
  // boolean.
  for (const json& args : {json::object(), json{{"autoDisable", "false"}}}) {
    auto r = driver.call("rag_rerank_set_auto_disable", args);
    EXPECT_FALSE(r.ok);
  }
  const auto after = saved_config();
  // A fresh configuration has this switch on, and each of the three calls would have failed to
  // keep it if anything had been stored from a text or a blocked request for false.
  EXPECT_TRUE(after.rerank.auto_disable);
  EXPECT_TRUE(driver.events_named("lorvex://perf-profile").empty());
}

// The answer describes the machine the test runs on, so the recommended tier and the device text
// are checked for their form, while the four suites are fixed and checked in order.
TEST(HardwareProfile, AnswersTheFourSuitesInTheirOrder) {
  testing::HeadlessDriver driver;
  auto r = driver.call("rag_perf_hardware_profile");
  ASSERT_TRUE(r.ok) << r.value.dump();
  for (const char* key : {"recommendedTier", "deviceDesc", "isDiscreteGpu", "tiers"}) {
    EXPECT_TRUE(r.value.contains(key)) << key;
  }
  // Together with the loop above this means exactly these four members: a new one fails here until
  // the list is extended.
  EXPECT_EQ(r.value.size(), 4u);
  const std::vector<std::string> tiers = {"low", "medium", "high", "flagship"};
  ASSERT_EQ(r.value["tiers"].size(), 4u);
  for (std::size_t i = 0; i < tiers.size(); ++i) {
    EXPECT_EQ(r.value["tiers"][i]["tier"], tiers[i]);
  }
  // The lowest suite goes without reranking, and both members have to say so: no model id and the
  // switch off.
  EXPECT_TRUE(r.value["tiers"][0]["rerankModelId"].is_null());
  EXPECT_FALSE(r.value["tiers"][0]["rerankEnabled"].get<bool>());
  // Which tier is recommended depends on the hardware, so it only has to be one of the four names
  // listed above.
  EXPECT_NE(std::find(tiers.begin(), tiers.end(), r.value["recommendedTier"].get<std::string>()),
            tiers.end());
  // The amount of memory varies between machines; only the unit and the Chinese word for memory
  // after it are looked for.
  EXPECT_NE(r.value["deviceDesc"].get<std::string>().find(" GB 内存"), std::string::npos);
}

}  // namespace
}  // namespace lorvex::gui
