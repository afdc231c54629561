// A chat turn whose model calls the knowledge tools over a real vault (indexed for keyword
// retrieval) and then answers: the tool events the turn reports, the passages the model is shown
// in the next round, and the citations stored with the answer.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>

#include "infra/chat/store/chat_sessions.h"
#include "infra/chat/store/message_reads.h"
#include "infra/chat/turn/chat_service_context.h"
#include "infra/chat/turn/turn_runner.h"
#include "infra/prompts/prompt_file.h"
#include "infra/providers/provider_store.h"
#include "infra/testing/chat_model_fixture.h"
#include "infra/testing/knowledge_vault_fixture.h"
#include "testing/http_server.h"

namespace lorvex::chat_turn {
namespace {

using nlohmann::json;

class ToolEventSink final : public ChatTurnSink {
 public:
  void emit_chat_token(std::string_view) override {}
  void emit_chat_thinking(std::string_view) override {}
  void emit_chat_retrieval(const chat_routing::RetrievalReport&) override {}
  void emit_chat_tool(const chat_routing::ToolStepEvent& e) override { tool_events.push_back(e); }
  void report_user_message(std::string_view) override {}
  void emit_chat_done(const ChatDoneRecord& d) override { done.push_back(d); }
  void emit_chat_error(const ChatError& e, std::string_view) override { errors.push_back(e); }
  void emit_chat_routed(std::string_view) override {}
  std::vector<chat_routing::ToolStepEvent> tool_events;
  std::vector<ChatDoneRecord> done;
  std::vector<ChatError> errors;
};

using ScriptedAnswer = std::function<std::vector<std::string>(const json& body)>;

std::string latest_user_text(const json& body) {
  for (auto it = body["messages"].rbegin(); it != body["messages"].rend(); ++it) {
    if ((*it)["role"] == "user" && (*it)["content"].is_string()) return (*it)["content"];
  }
  return "";
}

// Tool calls of one round, each (name, arguments).
ScriptedAnswer tool_round(std::vector<std::pair<std::string, std::string>> list) {
  return [list](const json&) {
    std::vector<std::string> events;
    int index = 0;
    for (const auto& [name, arguments] : list) {
      events.push_back(
          chat::test::tool_call_event(index, "call-" + std::to_string(index), name, arguments));
      ++index;
    }
    events.push_back(chat::test::finish_event("tool_calls"));
    events.push_back(chat::test::sse_done());
    return events;
  };
}

// The reference number the prompt gives the first passage of the titled document.
std::optional<int> reference_number_of(const std::string& prompt, const std::string& title) {
  std::smatch m;
  const std::regex pattern("\\[参考资料 ([0-9]+)（文档：\"" + title + "\"");
  if (!std::regex_search(prompt, m, pattern)) return std::nullopt;
  return std::stoi(m[1]);
}

std::vector<std::string> offered_names(const json& body) {
  std::vector<std::string> names;
  for (const auto& t : body.value("tools", json::array())) names.push_back(t["function"]["name"]);
  return names;
}
bool offers(const json& body, std::string_view name) {
  const auto names = offered_names(body);
  return std::find(names.begin(), names.end(), name) != names.end();
}
std::string offered_names_text(const json& body) {
  std::string out;
  for (const auto& n : offered_names(body)) out += n + " ";
  return out;
}

class KnowledgeToolsTurn : public ::testing::Test {
 protected:
  void SetUp() override {
    providers::ProviderConfigInput input;
    input.id = "11111111-1111-4111-8111-111111111111";
    input.name = "Fake";
    input.provider_type = "openai_compatible";
    input.endpoint = server_.url("/v1/chat/completions");
    input.model_name = "fake-model";
    input.is_active = true;
    ASSERT_TRUE(providers::save_provider_config(*kb_.vault, input).has_value());
    context_.vault = kb_.vault;
    context_.services = std::make_shared<chat::ModelCallServices>();
    context_.services->chat.auto_failover = false;
    // Room for the results of a whole round of tools beside the definitions of every tool offered.
    context_.services->chat.context_tokens = 32768;
    context_.services->secrets = std::make_shared<chat::test::MapSecrets>();
    context_.retrieval = kb_.state;
    context_.prompts = std::make_shared<const prompts::AppPrompts>(prompts::builtin_prompts());
  }

  void serve(const lorvex::testing::RecordedRequest& r, lorvex::testing::HttpResponseWriter& w) {
    ScriptedAnswer answer;
    {
      std::lock_guard lock(mutex_);
      bodies_.push_back(json::parse(r.body, nullptr, false));
      if (answers_.empty()) {
        w.reply(500, "unscripted");
        return;
      }
      answer = answers_.front();
      answers_.pop_front();
    }
    chat::test::sse_reply(answer(bodies_.back()))(r, w);
  }

  tools::test::KnowledgeVault kb_;
  std::mutex mutex_;
  std::deque<ScriptedAnswer> answers_;
  std::vector<json> bodies_;
  lorvex::testing::HttpServer server_{
      [this](const lorvex::testing::RecordedRequest& r, lorvex::testing::HttpResponseWriter& w) {
        serve(r, w);
      }};
  ChatServiceContext context_;
  ToolEventSink sink_;
};

TEST_F(KnowledgeToolsTurn, TheModelSearchesFindsReadsAndComputesThenCitesWhatTheToolsBrought) {
  chat_store::ChatSessionScope scope;
  scope.grounded_only = true;
  auto session = chat_store::create_chat_session(*kb_.vault, scope);
  ASSERT_TRUE(session.has_value());
  std::string cited_prompt;
  answers_ = {
      tool_round({{"find_documents", R"({"query":"travel"})"},
                  {"vault_summary", "{}"},
                  {"knowledge_search", R"({"query":"service accounts keys"})"}}),
      tool_round(
          {{"read_document", R"({"document":"D1","count":2})"},
           {"document_outline", R"({"document":"Password"})"},
           {"table_query", R"({"table":"金额","aggregates":[{"fn":"sum","column":"金额"}]})"}}),
      tool_round({{"answer_question", R"({"question":"How often is the password reset?"})"},
                  {"kb_read_section", R"({"document":"Password policy","find":"ninety"})"}}),
      [&cited_prompt](const json& body) {
        cited_prompt = latest_user_text(body);
        const auto travel = reference_number_of(cited_prompt, "Travel handbook");
        const std::string answer =
            "Travel rules apply [" + std::to_string(travel.value_or(0)) + "].";
        return std::vector<std::string>{chat::test::content_event(answer), chat::test::sse_done()};
      }};
  ChatTurnJob job;
  job.session_id = session->id;
  job.request_id = "req-knowledge";
  job.text = "How often must the password be reset, and what do the travel rules say?";
  auto r = run_turn_and_report(context_, job, sink_);
  ASSERT_TRUE(r.has_value()) << (sink_.errors.empty() ? "" : sink_.errors.back().code);

  // Every call shows as a started and a finished tool step, and every one succeeded.
  std::vector<std::string> finished;
  for (const auto& e : sink_.tool_events) {
    if (!e.finished) continue;
    finished.push_back(e.tool);
    EXPECT_EQ(e.status, "ok") << e.tool << " " << e.error_code.value_or("");
  }
  EXPECT_EQ(finished,
            (std::vector<std::string>{"find_documents", "vault_summary", "knowledge_search",
                                      "read_document", "document_outline", "table_query",
                                      "answer_question", "kb_read_section"}));
  EXPECT_EQ(sink_.tool_events.size(), 2 * finished.size());

  // The turn's own references make read_document part of the first offer already.
  ASSERT_EQ(bodies_.size(), 4u);
  for (const json& body : bodies_) {
    EXPECT_TRUE(offers(body, "read_document")) << offered_names_text(body);
  }
  // The model read the tools' texts and their numbered passages in the following rounds.
  const std::string second = latest_user_text(bodies_[1]);
  EXPECT_NE(second.find("D1  《Travel handbook》"), std::string::npos) << second;
  EXPECT_NE(second.find("知识库总览：共 4 篇文档"), std::string::npos) << second;
  EXPECT_NE(second.find("rotate their keys"), std::string::npos) << second;
  ASSERT_TRUE(reference_number_of(cited_prompt, "Travel handbook").has_value()) << cited_prompt;
  EXPECT_NE(cited_prompt.find("【表格计算结果】"), std::string::npos) << cited_prompt;
  EXPECT_NE(cited_prompt.find("请仅依据上列编号内容作答"), std::string::npos) << cited_prompt;
  EXPECT_NE(cited_prompt.find("   3| …st reset their password every ninety days."),
            std::string::npos)
      << cited_prompt;

  // The answer is stored with the citation it makes, a passage read_document brought in.
  auto stored = chat_store::list_session_messages(*kb_.vault, session->id);
  ASSERT_TRUE(stored.has_value());
  ASSERT_EQ(stored->size(), 2u);
  const auto& answer = (*stored)[1];
  ASSERT_EQ(answer.citations.size(), 1u) << answer.content;
  EXPECT_EQ(answer.citations[0].document_id, kb_.documents.at("Travel handbook"));
  EXPECT_EQ(answer.citations[0].version_id, kb_.versions.at("Travel handbook"));
  EXPECT_EQ(answer.content,
            "Travel rules apply [" + std::to_string(answer.citations[0].ref) + "].");
  ASSERT_EQ(answer.tool_steps.size(), finished.size());
  EXPECT_EQ(answer.tool_steps[3].tool, "read_document");
  EXPECT_EQ(answer.tool_steps[3].label, "D1");
  EXPECT_EQ(answer.tool_steps[3].item_count, 2u);
}

TEST_F(KnowledgeToolsTurn, ARemoteKnowledgeSessionIsOfferedOnlyTheSearchTools) {
  // Not grounded: without a remote client a grounded turn would end at the no-hit answer.
  chat_store::ChatSessionScope scope;
  scope.grounded_only = false;
  scope.remote_kb = true;
  auto session = chat_store::create_chat_session(*kb_.vault, scope);
  ASSERT_TRUE(session.has_value());
  answers_ = {tool_round({{"knowledge_search", R"({"query":"travel rules"})"}}), [](const json&) {
                return std::vector<std::string>{chat::test::content_event("Nothing found."),
                                                chat::test::sse_done()};
              }};
  ChatTurnJob job;
  job.session_id = session->id;
  job.request_id = "req-remote";
  job.text = "What do the travel rules say about booking?";
  ASSERT_TRUE(run_turn_and_report(context_, job, sink_).has_value());
  ASSERT_EQ(bodies_.size(), 2u);
  std::vector<std::string> offered;
  for (const auto& t : bodies_[0].value("tools", json::array())) {
    offered.push_back(t["function"]["name"]);
  }
  EXPECT_NE(std::find(offered.begin(), offered.end(), "knowledge_search"), offered.end());
  for (const char* local : {"find_documents", "read_document", "document_outline", "vault_summary",
                            "table_query", "kb_read_section"}) {
    EXPECT_EQ(std::find(offered.begin(), offered.end(), local), offered.end()) << local;
  }
  // Without a remote knowledge client the search fails, and the model is told so.
  ASSERT_EQ(sink_.tool_events.size(), 2u);
  EXPECT_EQ(sink_.tool_events[1].status, "failed");
  EXPECT_EQ(sink_.tool_events[1].error_code, "retrieval_failed");
  EXPECT_NE(latest_user_text(bodies_[1]).find("[knowledge_search] 检索失败"), std::string::npos)
      << latest_user_text(bodies_[1]);
}

// A round meets the state the earlier rounds left: the first round of a turn without references
// has nothing for read_document to read, the round after find_documents handed out a handle does.
TEST_F(KnowledgeToolsTurn, ReadDocumentJoinsTheOfferOnceADocumentWasFound) {
  chat_store::ChatSessionScope scope;
  scope.grounded_only = false;
  auto session = chat_store::create_chat_session(*kb_.vault, scope);
  ASSERT_TRUE(session.has_value());
  answers_ = {
      tool_round({{"find_documents", R"({"query":"travel"})"}}),
      tool_round({{"read_document", R"({"document":"D1","count":1})"}}), [](const json&) {
        return std::vector<std::string>{chat::test::content_event("Read."), chat::test::sse_done()};
      }};
  ChatTurnJob job;
  job.session_id = session->id;
  job.request_id = "req-found";
  job.text = "Please list my documents whose title mentions travel.";
  ASSERT_TRUE(run_turn_and_report(context_, job, sink_).has_value());
  ASSERT_EQ(bodies_.size(), 3u);
  ASSERT_EQ(latest_user_text(bodies_[0]).find("[参考资料"), std::string::npos)
      << latest_user_text(bodies_[0]);
  EXPECT_TRUE(offers(bodies_[0], "find_documents")) << offered_names_text(bodies_[0]);
  EXPECT_FALSE(offers(bodies_[0], "read_document")) << offered_names_text(bodies_[0]);
  EXPECT_TRUE(offers(bodies_[1], "read_document")) << offered_names_text(bodies_[1]);
  std::vector<std::string> finished;
  for (const auto& e : sink_.tool_events) {
    if (e.finished) finished.push_back(e.tool + ":" + e.status);
  }
  EXPECT_EQ(finished, (std::vector<std::string>{"find_documents:ok", "read_document:ok"}));
}

// A window that leaves no room for another definition keeps the rounds to the first offer, so a
// round never outgrows the budget the prompt was fitted to.
TEST_F(KnowledgeToolsTurn, WithoutRoomInTheWindowTheOfferStaysAsItBegan) {
  context_.services->chat.context_tokens = 8192;
  chat_store::ChatSessionScope scope;
  scope.grounded_only = false;
  auto session = chat_store::create_chat_session(*kb_.vault, scope);
  ASSERT_TRUE(session.has_value());
  answers_ = {tool_round({{"find_documents", R"({"query":"travel"})"}}), [](const json&) {
                return std::vector<std::string>{chat::test::content_event("Found."),
                                                chat::test::sse_done()};
              }};
  ChatTurnJob job;
  job.session_id = session->id;
  job.request_id = "req-tight";
  job.text = "Please list my documents whose title mentions travel.";
  ASSERT_TRUE(run_turn_and_report(context_, job, sink_).has_value());
  ASSERT_EQ(bodies_.size(), 2u);
  EXPECT_EQ(offered_names(bodies_[1]), offered_names(bodies_[0]));
  EXPECT_FALSE(offers(bodies_[1], "read_document"));
}

// A window with no room for the definitions of the offered tools beside the passages a grounded
// question needs (here 8,192 tokens, 5,500 of them kept for the answer; the desktop's full tool
// list, deck tools included, is as large next to the default 4,096) answers from the passages
// without tools instead of failing for want of room.
TEST_F(KnowledgeToolsTurn, AWindowTooSmallForTheToolsAnswersFromTheKnowledgeWithoutThem) {
  context_.services->chat.context_tokens = 8192;
  context_.services->chat.max_output_tokens = 5500;
  chat_store::ChatSessionScope scope;
  scope.grounded_only = true;
  auto session = chat_store::create_chat_session(*kb_.vault, scope);
  ASSERT_TRUE(session.has_value());
  answers_ = {[](const json&) {
    return std::vector<std::string>{chat::test::content_event("Every ninety days [1]."),
                                    chat::test::sse_done()};
  }};
  ChatTurnJob job;
  job.session_id = session->id;
  job.request_id = "req-default-window";
  job.text = "How often must employees reset their password?";
  auto r = run_turn_and_report(context_, job, sink_);
  ASSERT_TRUE(r.has_value()) << (sink_.errors.empty() ? "" : sink_.errors.back().code);
  ASSERT_EQ(bodies_.size(), 1u);
  EXPECT_TRUE(offered_names(bodies_[0]).empty()) << offered_names_text(bodies_[0]);
  EXPECT_NE(latest_user_text(bodies_[0]).find("ninety days"), std::string::npos)
      << latest_user_text(bodies_[0]);
  auto stored = chat_store::list_session_messages(*kb_.vault, session->id);
  ASSERT_TRUE(stored.has_value());
  ASSERT_EQ(stored->size(), 2u);
  EXPECT_EQ((*stored)[1].citations.size(), 1u);
}

}  // namespace
}  // namespace lorvex::chat_turn
