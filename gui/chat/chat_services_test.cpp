// A chat turn through the desktop back end: the headless driver opens a vault (the runtime builds
// the chat services bundle through the installed starter), and a turn run in the bundle's context
// reaches a fake OpenAI-compatible server on 127.0.0.1 and stores its answer in the open vault.
#include "gui/chat/chat_services.h"

#include <gtest/gtest.h>

#include <mutex>
#include <nlohmann/json.hpp>

#include "gui/testing/headless_driver.h"
#include "gui/vault_runtime.h"
#include "infra/chat/store/chat_sessions.h"
#include "infra/chat/store/message_reads.h"
#include "infra/chat/turn/turn_runner.h"
#include "infra/providers/provider_store.h"
#include "infra/testing/chat_model_fixture.h"

namespace lorvex::gui {
namespace {

using nlohmann::json;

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
  install_chat_services_starter();
  std::mutex mutex;
  std::vector<json> bodies;
  lorvex::testing::HttpServer server(
      [&](const lorvex::testing::RecordedRequest& r, lorvex::testing::HttpResponseWriter& w) {
        {
          std::lock_guard lock(mutex);
          bodies.push_back(json::parse(r.body, nullptr, false));
        }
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
  ASSERT_TRUE(providers::save_provider_config(*vault, input).has_value());
  chat_store::ChatSessionScope scope;
  scope.grounded_only = false;
  auto session = chat_store::create_chat_session(*vault, scope);
  ASSERT_TRUE(session.has_value());

  auto context = chat_turn_context(*bundle, vault);
  // Sessions without their own thinking level take the application's default.
  ChatServices high = *bundle;
  high.config.provider.thinking_default = config::ThinkingEffort::High;
  EXPECT_EQ(chat_turn_context(high, vault)->default_thinking_effort, config::ThinkingEffort::High);
  chat_turn::ChatTurnJob job;
  job.session_id = session->id;
  job.request_id = "desktop-1";
  job.text = "Say hello";
  CountingTurnSink sink;
  auto r = chat_turn::run_turn_and_report(*context, job, sink);
  ASSERT_TRUE(r.has_value()) << r.error().code;

  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_EQ(bodies[0]["model"], "fake-model");
  EXPECT_TRUE(bodies[0]["messages"].back()["content"].get<std::string>().starts_with("Say hello"));
  EXPECT_EQ(bodies[0]["messages"][0]["role"], "system");  // the shipped prompt set was found
  auto stored = chat_store::list_session_messages(*vault, session->id);
  ASSERT_TRUE(stored.has_value());
  ASSERT_EQ(stored->size(), 2u);
  EXPECT_EQ((*stored)[1].content, "Hello from the fake model.");
  ASSERT_EQ(sink.done.size(), 1u);
  EXPECT_EQ(sink.done[0].message_id, (*stored)[1].id);

  // A grounded question in an empty vault gets the fixed answer without a model call.
  scope.grounded_only = true;
  auto grounded = chat_store::create_chat_session(*vault, scope);
  ASSERT_TRUE(grounded.has_value());
  job.session_id = grounded->id;
  job.request_id = "desktop-2";
  job.text = "What does the handbook say about parking?";
  ASSERT_TRUE(chat_turn::run_turn_and_report(*context, job, sink).has_value());
  EXPECT_EQ(bodies.size(), 1u);
  stored = chat_store::list_session_messages(*vault, grounded->id);
  ASSERT_TRUE(stored.has_value());
  ASSERT_EQ(stored->size(), 2u);
  EXPECT_EQ((*stored)[1].status, chat_store::ChatMessageStatus::no_hit);
  runtime_starters().build_chat_services = nullptr;
}

}  // namespace
}  // namespace lorvex::gui
