// A chat turn through the desktop back end: the headless driver opens a vault (the runtime builds
// the chat services bundle through the installed starter), and a turn run in the bundle's context
// reaches a fake OpenAI-compatible server on 127.0.0.1 and stores its answer in the open vault.
// A session with web search switched on searches through the bundle's searcher: a fake search
// service behind the test TLS authority answers for the service's fixed host.
#include "gui/chat/chat_services.h"

#include <gtest/gtest.h>

#include <mutex>
#include <nlohmann/json.hpp>

#include "gui/testing/headless_driver.h"
#include "gui/vault_runtime.h"
#include "infra/chat/store/chat_sessions.h"
#include "infra/chat/store/message_reads.h"
#include "infra/chat/turn/turn_runner.h"
#include "infra/common/secret_reader.h"
#include "infra/config/config_load.h"
#include "infra/config/config_save.h"
#include "infra/providers/provider_store.h"
#include "infra/testing/chat_model_fixture.h"
#include "infra/web_search/web_search_client.h"
#include "testing/tls_front.h"

namespace lorvex::gui {
namespace {

using nlohmann::json;

// Keeps the answer tokens, the done records and the error codes of a turn and drops every other
// event, so a test can compare the done record a turn announced with the message it stored.
class CountingTurnSink final : public chat_turn::ChatTurnSink {
 public:
  void emit_chat_token(std::string_view t) override { tokens += t; }
  void emit_chat_thinking(std::string_view) override {}
  void emit_chat_retrieval(const chat_routing::RetrievalReport&) override {}
  void emit_chat_tool(const chat_routing::ToolStepEvent&) override {}
  void report_user_message(std::string_view) override {}
  void emit_chat_done(const chat_turn::ChatDoneRecord& d) override { done.push_back(d); }
  void emit_chat_error(const chat::ChatError& e, std::string_view) override {
    errors.push_back(e.code);
  }
  std::string tokens;
  std::vector<chat_turn::ChatDoneRecord> done;
  std::vector<std::string> errors;
};

TEST(DesktopChatTurn, ATurnInTheRuntimesBundleStoresItsAnswerInTheOpenVault) {
  // The bundle is built while the vault opens, so the starter has to be in place before vault_init
  // runs; without it the runtime would hold no bundle for the check below.
  install_chat_services_starter();
  // Guards bodies, which the server's handler fills. Both are declared before the server, so they
  // are destroyed after it and the handler cannot outlive what it captures by reference.
  std::mutex mutex;
  std::vector<json> bodies;
  lorvex::testing::HttpServer server(
      [&](const lorvex::testing::RecordedRequest& r, lorvex::testing::HttpResponseWriter& w) {
        {
          std::lock_guard lock(mutex);
          // With exceptions switched off, a malformed body becomes a discarded value instead of a
          // throw inside the handler, and it still counts towards the number of calls.
          bodies.push_back(json::parse(r.body, nullptr, false));
        }
        // sse_reply returns a handler, which is called at once with this request, so the recording
        // above and the streamed answer share one handler.
        chat::test::sse_reply({chat::test::content_event("Hello from the fake model."),
                               chat::test::sse_done()})(r, w);
      });
  testing::HeadlessDriver d;
  auto init = d.call("vault_init", {{"path", (d.home() / "chat.vault").string()}});
  ASSERT_TRUE(init.ok) << init.value.dump();
  auto bundle = d.state().runtime->current_chat_services();
  ASSERT_NE(bundle, nullptr) << "the runtime did not build the chat services bundle";
  auto vault = d.state().vault_slot->vault();
  ASSERT_NE(vault, nullptr);

  providers::ProviderConfigInput input;
  input.id = "33333333-3333-4333-8333-333333333333";
  input.name = "Fake";
  input.provider_type = "openai_compatible";
  input.endpoint = server.url("/v1/chat/completions");
  input.model_name = "fake-model";
  input.is_active = true;
  // The provider is saved after the bundle was built, and the bundle is not rebuilt. The turn
  // still reaches the fake server, so the provider is read from the vault when it is needed, not
  // fixed in the bundle.
  ASSERT_TRUE(providers::save_provider_config(*vault, input).has_value());
  chat_store::ChatSessionScope scope;
  // The vault holds no documents, so a grounded session would end in the fixed answer without
  // reaching the model, as the second half of the test shows.
  scope.grounded_only = false;
  auto session = chat_store::create_chat_session(*vault, scope);
  ASSERT_TRUE(session.has_value());

  auto context = chat_turn_context(*bundle, vault);
  // Sessions without their own thinking level take the application's default.
  ChatServices high = *bundle;
  // The runtime's bundle is const, so the setting is changed in a copy. The copy shares the
  // service pointers, and the context made above keeps the original default.
  high.config.provider.thinking_default = config::ThinkingEffort::High;
  EXPECT_EQ(chat_turn_context(high, vault)->default_thinking_effort, config::ThinkingEffort::High);
  chat_turn::ChatTurnJob job;
  job.session_id = session->id;
  job.request_id = "desktop-1";
  job.text = "Say hello";
  CountingTurnSink sink;
  auto r = chat_turn::run_turn_and_report(*context, job, sink);
  ASSERT_TRUE(r.has_value()) << r.error().code;

  // Exactly one request is expected: a retry or an additional model call for the same turn would
  // raise the count.
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_EQ(bodies[0]["model"], "fake-model");
  // Only the start is compared, so text that follows the question within the same message does not
  // fail the test.
  EXPECT_TRUE(bodies[0]["messages"].back()["content"].get<std::string>().starts_with("Say hello"));
  EXPECT_EQ(bodies[0]["messages"][0]["role"], "system");  // the shipped prompt set was found
  auto stored = chat_store::list_session_messages(*vault, session->id);
  ASSERT_TRUE(stored.has_value());
  // The session was new, so it holds the user's message at index 0 and the answer at index 1.
  ASSERT_EQ(stored->size(), 2u);
  EXPECT_EQ((*stored)[1].content, "Hello from the fake model.");
  ASSERT_EQ(sink.done.size(), 1u);
  // The id announced to the sink must be that of the stored row, since a listener uses it to find
  // the message.
  EXPECT_EQ(sink.done[0].message_id, (*stored)[1].id);

  // A grounded question in an empty vault gets the fixed answer without a model call.
  scope.grounded_only = true;
  auto grounded = chat_store::create_chat_session(*vault, scope);
  ASSERT_TRUE(grounded.has_value());
  job.session_id = grounded->id;
  job.request_id = "desktop-2";
  job.text = "What does the handbook say about parking?";
  // The same context serves a second turn; only the job's session, request id and text differ.
  ASSERT_TRUE(chat_turn::run_turn_and_report(*context, job, sink).has_value());
  // Still the one body of the first turn, which proves that the model was not asked.
  EXPECT_EQ(bodies.size(), 1u);
  stored = chat_store::list_session_messages(*vault, grounded->id);
  ASSERT_TRUE(stored.has_value());
  ASSERT_EQ(stored->size(), 2u);
  // The fixed answer is stored like any other message, so the session again has two rows, and its
  // status alone tells it from a model's answer.
  EXPECT_EQ((*stored)[1].status, chat_store::ChatMessageStatus::no_hit);
  // The starter table outlives this test, so the entry is cleared to keep later tests from
  // building bundles they did not ask for.
  runtime_starters().build_chat_services = nullptr;
}

// Every message of a request body, joined.
std::string all_message_text(const json& body) {
  std::string all;
  for (const auto& m : body["messages"]) {
    // Content that is not a string is skipped because get would throw on it. The line break keeps
    // a searched phrase from matching across two messages.
    if (m["content"].is_string()) all += m["content"].get<std::string>() + "\n";
  }
  return all;
}

TEST(DesktopChatTurn, WebSearchSwitchedOnSearchesThroughTheBundlesSearcher) {
  install_chat_services_starter();
  // A client cached by an earlier test could be reused here, so the cache is emptied before the
  // first search and again at the end for the tests that follow.
  web_search::clear_web_search_client_cache();
  std::mutex mutex;
  std::vector<json> bodies;
  lorvex::testing::HttpServer model(
      [&](const lorvex::testing::RecordedRequest& r, lorvex::testing::HttpResponseWriter& w) {
        {
          std::lock_guard lock(mutex);
          bodies.push_back(json::parse(r.body, nullptr, false));
        }
        chat::test::sse_reply({chat::test::content_event("Bloom the grounds first [W1]."),
                               chat::test::sse_done()})(r, w);
      });
  const json reply = {
      {"organic",
       {{{"title", "Brewing guide"},
         {"link", "https://coffee.example/guide"},
         {"snippet", "SERPER-SNIPPET: bloom the grounds for 30 seconds"}},
        {{"title", "Grind sizes"},
         {"link", "https://www.grind.example/sizes"},
         {"snippet", "medium-fine for pour-over"}}}}};
  lorvex::testing::HttpServer search(lorvex::testing::HttpServer::fixed(
      200, reply.dump(), {{"Content-Type", "application/json"}}));
  // The search service's host is fixed, so unlike the model's endpoint it cannot be pointed at a
  // test URL. The front answers for that host name over TLS and passes the requests to the plain
  // server's port.
  lorvex::testing::TlsFront front({"google.serper.dev"}, search.port());

  testing::HeadlessDriver d;
  auto config = config::load_global_config();
  ASSERT_TRUE(config.has_value());
  config->web_search.enabled = true;
  config->web_search.provider = "serper";
  // Above the two results the fake service returns, so the limit cuts nothing and both must appear
  // in the stored step.
  config->web_search.max_results = 5;
  config->web_search.timeout_secs = 10;
  // The settings are saved before the vault opens because the bundle works on the copy it takes
  // when it is built.
  ASSERT_TRUE(config::save_global_config(*config).has_value());
  // The key is stored with a space at each end; the header check further down expects it without
  // them.
  ASSERT_TRUE(d.state()
                  .secrets->write_secret(common::kProviderSecretService, "websearch-serper",
                                         " serper-test-key ")
                  .has_value());
  auto init = d.call("vault_init", {{"path", (d.home() / "web.vault").string()}});
  ASSERT_TRUE(init.ok) << init.value.dump();
  auto bundle = d.state().runtime->current_chat_services();
  ASSERT_NE(bundle, nullptr);
  auto vault = d.state().vault_slot->vault();
  ASSERT_NE(vault, nullptr);
  providers::ProviderConfigInput input;
  input.id = "55555555-5555-4555-8555-555555555555";
  input.name = "Fake";
  input.provider_type = "openai_compatible";
  input.endpoint = model.url("/v1/chat/completions");
  input.model_name = "fake-model";
  input.is_active = true;
  ASSERT_TRUE(providers::save_provider_config(*vault, input).has_value());

  // Runs one turn in a fresh session with web search switched on; the stored answer.
  auto run_turn = [&](const ChatServices& services,
                      std::string_view request_id) -> chat_store::ChatMessageRecord {
    // Each call gets its own session, so the stored list must hold exactly one question and one
    // answer, whatever earlier turns did.
    chat_store::ChatSessionScope scope;
    scope.grounded_only = false;
    scope.web_search = true;
    scope.web_search_mode = config::WebSearchMode::On;
    auto session = chat_store::create_chat_session(*vault, scope);
    EXPECT_TRUE(session.has_value());
    // A fatal assertion cannot be used in a lambda that returns a value, so failures are recorded
    // and an empty record is returned.
    if (!session) return {};
    auto context = chat_turn_context(services, vault);
    chat_turn::ChatTurnJob job;
    job.session_id = session->id;
    job.request_id = std::string(request_id);
    // The tab is deliberate: the query sent to the search service must have it replaced by a
    // single space.
    job.text = "How should I brew\tpour-over coffee at home?";
    CountingTurnSink sink;
    auto r = chat_turn::run_turn_and_report(*context, job, sink);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().code);
    auto stored = chat_store::list_session_messages(*vault, session->id);
    EXPECT_TRUE(stored.has_value());
    if (!stored || stored->size() != 2u) {
      ADD_FAILURE() << "the turn did not store its answer";
      return {};
    }
    return (*stored)[1];
  };

  const auto answer = run_turn(*bundle, "web-1");
  // The service was asked once, with the stored key and the collapsed question.
  const auto searches = search.requests();
  ASSERT_EQ(searches.size(), 1u);
  EXPECT_EQ(searches[0].target, "/search");
  EXPECT_EQ(searches[0].header("x-api-key"), "serper-test-key");
  const json query = json::parse(searches[0].body, nullptr, false);
  EXPECT_EQ(query.value("q", ""), "How should I brew pour-over coffee at home?");
  // The results reached the model's prompt.
  std::vector<json> sent;
  {
    // The bodies are copied under the lock so that the checks can run without holding it.
    std::lock_guard lock(mutex);
    sent = bodies;
  }
  ASSERT_EQ(sent.size(), 1u);
  const std::string prompt = all_message_text(sent[0]);
  EXPECT_NE(prompt.find("SERPER-SNIPPET: bloom the grounds for 30 seconds"), std::string::npos)
      << prompt;
  EXPECT_NE(prompt.find("https://coffee.example/guide"), std::string::npos) << prompt;
  // The answer is stored with the search as its first step and both web sources, numbered.
  EXPECT_EQ(answer.content, "Bloom the grounds first [W1].");
  ASSERT_EQ(answer.tool_steps.size(), 1u);
  const auto& step = answer.tool_steps[0];
  EXPECT_EQ(step.tool, "web_search");
  EXPECT_EQ(step.status, chat_store::ToolStepStatus::ok);
  EXPECT_EQ(step.item_count, 2u);
  ASSERT_EQ(step.web_items.size(), 2u);
  // References count from 1 in the order of the results, so the [W1] in the model's answer points
  // at the first link.
  EXPECT_EQ(step.web_items[0].ref, 1u);
  EXPECT_EQ(step.web_items[0].url, "https://coffee.example/guide");
  EXPECT_EQ(step.web_items[1].ref, 2u);
  EXPECT_EQ(step.web_items[1].url, "https://www.grind.example/sizes");
  EXPECT_EQ(step.web_items[1].source_name, "grind.example");

  // Settings switched off and the bundle rebuilt: the search fails "disabled" without a request,
  // and the model is asked without web results.
  config->web_search.enabled = false;
  // The changed settings are passed in directly and not saved, so the rebuild is what puts them
  // into effect.
  rebuild_chat_services(service_handles(d.state()), *config);
  auto rebuilt = d.state().runtime->current_chat_services();
  ASSERT_NE(rebuilt, nullptr);
  // The old bundle is still held here, so its address cannot be reused and a different pointer
  // proves the swap.
  ASSERT_NE(rebuilt, bundle);
  const auto off = run_turn(*rebuilt, "web-2");
  // The count stays at the first turn's single request, so the second search ended before it
  // reached the network.
  EXPECT_EQ(search.requests().size(), 1u);
  // A search that failed is still stored as a step, with its reason, and the turn goes on to an
  // answer.
  ASSERT_EQ(off.tool_steps.size(), 1u);
  EXPECT_EQ(off.tool_steps[0].status, chat_store::ToolStepStatus::failed);
  EXPECT_EQ(off.tool_steps[0].reason, "disabled");
  {
    std::lock_guard lock(mutex);
    // One model call for each of the two turns; the second body must not carry the snippet.
    ASSERT_EQ(bodies.size(), 2u);
    EXPECT_EQ(all_message_text(bodies[1]).find("SERPER-SNIPPET"), std::string::npos);
  }
  web_search::clear_web_search_client_cache();
  runtime_starters().build_chat_services = nullptr;
}

}  // namespace
}  // namespace lorvex::gui
