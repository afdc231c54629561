// The LLM decision judge: its prompt, the reading of answers, its request against a loopback
// OpenAI-compatible server, and how a turn obtains it.
#include "infra/decision/llm_judge.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "infra/decision/engine_selection.h"
#include "infra/testing/decision_fixture.h"

namespace lorvex::decision {
namespace {

using json = nlohmann::json;
using test::ask;
using testing::HttpResponseWriter;
using testing::HttpServer;
using testing::RecordedRequest;
using K = DecisionQuestionKind;

// Builds a chat-completions reply with one choice. `finish` is JSON rather than text so that a
// test can also pass null; `dump` escapes the quotes inside `content`, which is how an answer
// object travels as a string.
std::string completion(std::string_view content, const json& finish = "stop") {
  return json{
      {"choices",
       {{{"message", {{"role", "assistant"}, {"content", content}}}, {"finish_reason", finish}}}}}
      .dump();
}

// Pins the prompt's exact wording and layout, since the model sees nothing else. Asking the
// follow-up kind twice shows that lines repeat while only the first context is used.
TEST(LlmJudgePrompt, LinesQuestionAndPreviousQuestion) {
  const std::vector<DecisionQuestion> qs = {ask(K::web_needed), ask(K::followup_needed, "first"),
                                            ask(K::followup_needed, "second")};
  const std::string prompt = build_judge_prompt("那上海呢", qs);
  // `rfind` with position 0 can match only at the start, so the result 0 means the prompt begins
  // with this text.
  EXPECT_EQ(prompt.rfind("Answer with one JSON object and nothing else: no explanation, no code "
                         "fence. Each line names a key and the value it takes:\n- \"web_needed\": "
                         "true when answering",
                         0),
            0u);
  // Two follow-up lines, the first one's context, no final line feed.
  const std::string followup_line =
      "- \"followup_needed\": true when the question can only be understood with the previous "
      "question (it omits its subject or refers back with \"it\" or \"that one\"); false when it "
      "stands on its own.\n";
  const auto first = prompt.find(followup_line);
  ASSERT_NE(first, std::string::npos);
  // Searching from one past the first hit proves that a second copy of the line exists.
  EXPECT_NE(prompt.find(followup_line, first + 1), std::string::npos);
  EXPECT_TRUE(prompt.ends_with("\nQuestion: 那上海呢\nPrevious question: first"));

  const std::vector<DecisionQuestion> agent = {ask(K::agent_task_needed)};
  EXPECT_NE(build_judge_prompt("x", agent).find("autonomous multi-step work \u2014 researching"),
            std::string::npos);
  // Without questions, the instruction's line feed and the one before "Question:" leave a single
  // blank line between them.
  EXPECT_TRUE(build_judge_prompt("x", {}).ends_with("value it takes:\n\nQuestion: x"));
}

TEST(LlmJudgeAnswer, ObjectCutOutOfTheContent) {
  const std::vector<DecisionQuestion> qs = {ask(K::web_needed), ask(K::tool_intent),
                                            ask(K::solve_needed)};
  // A sentence and a fenced block around the object.
  const auto out = read_judge_answer(
      "Here you go:\n```json\n{\"web_needed\": true, \"tool_intent\": \"Knowledge \", "
      "\"solve_needed\": false}\n```",
      qs);
  // "Knowledge " is accepted despite its capital and trailing space. A chosen tool scores 1.0, and
  // a clear "no" is an answered false with score 0.
  EXPECT_EQ(out, (std::vector{QuestionOutcome::answered({true, 1.0f, std::nullopt}),
                              QuestionOutcome::answered({true, 1.0f, ToolIntent::knowledge}),
                              QuestionOutcome::answered({false, 0.0f, std::nullopt})}));
  // A text "true" fails only its question; unknown intents are open with score 0.
  for (const char* intent : {"\"open\"", "\"solve\"", "3"}) {
    // `solve_needed` is left out on purpose, and `web_needed` is text instead of a boolean, so
    // both fail while the intent between them is still answered.
    const auto o = read_judge_answer(
        std::string("{\"web_needed\": \"true\", \"tool_intent\": ") + intent + "}", qs);
    EXPECT_EQ(o[0], QuestionOutcome::failed("bad_response"));
    EXPECT_EQ(o[1], QuestionOutcome::answered({false, 0.0f, ToolIntent::open})) << intent;
    EXPECT_EQ(o[2], QuestionOutcome::failed("bad_response"));  // missing
  }
  // In turn: no opening brace, no closing brace, a closing brace only before the opening one, and
  // a nested object whose inner brace ends the cut too soon. Each spoils all three questions.
  for (const char* bad :
       {"no object here", "{ \"web_needed\": true", "} {", "{\"a\": {\"b\": 1}}"}) {
    EXPECT_TRUE(test::all_are(read_judge_answer(bad, qs), QuestionOutcome::failed("bad_response")))
        << bad;
  }
}

class LlmJudgeCall : public ::testing::Test {
 protected:
  // The one-second limit inside `settings` is the one that bounds the request; the second, given
  // to the judge, is only what `timeout()` reports. It is short so that the stalling server does
  // not hold up the run. An empty `thinking` adds no thinking member to the body.
  LlmDecisionJudge judge(const HttpServer& server, std::string key = "sk-test",
                         prompts::ThinkingProfileLookup thinking = {}) {
    JudgeRequestSettings settings;
    settings.endpoint = server.url("/v1/chat/completions");
    settings.model = "qwen3-8b";
    settings.timeout = std::chrono::seconds(1);
    settings.thinking = std::move(thinking);
    return LlmDecisionJudge(chat_completion_judge_call(std::move(settings), std::move(key)),
                            std::chrono::seconds(1));
  }
  // Two questions, so that a failed call can be seen to give its outcome to more than one of them.
  const std::vector<DecisionQuestion> qs_ = {ask(K::web_needed), ask(K::tool_intent)};
};

TEST_F(LlmJudgeCall, GoodAnswerAndTheRequestItSent) {
  HttpServer server(
      HttpServer::fixed(200, completion("{\"web_needed\": false, \"tool_intent\": \"direct\"}")));
  prompts::ThinkingProfileLookup thinking = [](std::optional<std::string_view>, std::string_view,
                                               std::string_view) {
    // The profile offers Low and High but no Off. The judge asks for Off and has to settle for
    // Low.
    return std::optional<prompts::ThinkingProfile>(prompts::ThinkingProfile{
        {config::ThinkingEffort::Low, config::ThinkingEffort::High},
        [](config::ThinkingEffort effort, json& body) {
          // Any level except Low is written as "other", so a wrong choice shows up in the body
          // check.
          body["reasoning_effort"] = effort == config::ThinkingEffort::Low ? "low" : "other";
        }});
  };
  const auto out = judge(server, "sk-test", thinking).decide("写一首诗", qs_);
  EXPECT_EQ(out, (std::vector{QuestionOutcome::answered({false, 0.0f, std::nullopt}),
                              QuestionOutcome::answered({true, 1.0f, ToolIntent::direct})}));
  // Two questions, one request: they share a single prompt.
  ASSERT_EQ(server.request_count(), 1u);
  const RecordedRequest sent = server.requests()[0];
  EXPECT_EQ(sent.target, "/v1/chat/completions");
  EXPECT_EQ(sent.header("Authorization"), "Bearer sk-test");
  // The body is parsed again, so the checks do not depend on member order or spacing.
  const json body = json::parse(sent.body);
  EXPECT_EQ(body["model"], "qwen3-8b");
  EXPECT_EQ(body["stream"], false);
  EXPECT_EQ(body["max_tokens"], 96);
  ASSERT_EQ(body["messages"].size(), 1u);
  EXPECT_EQ(body["messages"][0]["role"], "user");
  EXPECT_TRUE(body["messages"][0]["content"].get<std::string>().ends_with("Question: 写一首诗"));
  EXPECT_FALSE(body.contains("temperature"));
  // No "off" level offered: the first level that is not off.
  EXPECT_EQ(body["reasoning_effort"], "low");
}

TEST_F(LlmJudgeCall, StatusesMalformedSlowAndRefused) {
  // Each row pairs a reply with the outcome both questions must take. The rows with status 200
  // show the order of the checks: the "length" and null rows are incomplete although their content
  // holds a readable object, and the empty `choices` row is incomplete rather than a bad response
  // because the finish reason is looked for first. Blank content with "stop" passes that check and
  // fails on the content.
  const struct {
    int status;
    std::string body;
    QuestionOutcome outcome;
  } cases[] = {
      {403, "{}", QuestionOutcome::failed("unauthorized")},
      {401, "{}", QuestionOutcome::failed("unauthorized")},
      {429, "{}", QuestionOutcome::failed("rate_limited")},
      {404, "{}", QuestionOutcome::failed("http_error")},
      {500, "{}", QuestionOutcome::failed("http_error")},
      {200, "not json", QuestionOutcome::failed("bad_response")},
      {200, completion("{\"web_needed\": true}", "length"), QuestionOutcome::failed("incomplete")},
      {200, completion("{\"web_needed\": true}", nullptr), QuestionOutcome::failed("incomplete")},
      {200, R"({"choices": []})", QuestionOutcome::failed("incomplete")},
      {200, completion("   "), QuestionOutcome::failed("bad_response")},
  };
  for (const auto& c : cases) {
    // A new server for each row, so no reply carries over to the next.
    HttpServer server(HttpServer::fixed(c.status, c.body));
    EXPECT_TRUE(test::all_are(judge(server).decide("q", qs_), c.outcome)) << c.status << c.body;
  }
  HttpServer slow(test::stalling_handler());
  // A time-out has its own outcome, separate from the failure codes, so a slow model can be told
  // from a broken one.
  EXPECT_TRUE(test::all_are(judge(slow).decide("q", qs_), QuestionOutcome::timed_out()));
  JudgeRequestSettings refused;
  refused.endpoint = test::refused_url("/v1/chat/completions");
  refused.timeout = std::chrono::seconds(1);
  const LlmDecisionJudge nowhere(chat_completion_judge_call(refused, ""), std::chrono::seconds(1));
  // A refused connection never yields a status, so it is reported as a failed request and not as
  // an HTTP error.
  EXPECT_TRUE(test::all_are(nowhere.decide("q", qs_), QuestionOutcome::failed("request_failed")));
}

TEST_F(LlmJudgeCall, EmptyQuestionListStillAsks) {
  HttpServer server(HttpServer::fixed(200, completion("{}")));
  // The result is empty because it has one entry for each question, not because the call was
  // skipped; the request count below shows that it was sent.
  EXPECT_TRUE(judge(server).decide("q", {}).empty());
  EXPECT_EQ(server.request_count(), 1u);
}

// ---- how a turn obtains its judge ----

providers::ProviderRecord chat_provider(std::optional<std::string> endpoint) {
  providers::ProviderRecord p;
  p.id = "chat-1";
  p.name = "Chat";
  p.provider_type = "openai_compatible";
  p.endpoint = std::move(endpoint);
  p.model_name = "gpt-4o-mini";
  return p;
}

// Both members stay empty until a judge is really built, so a value in them proves that
// `judge_call` ran.
struct JudgeCapture {
  std::optional<JudgeRequestSettings> settings;
  std::optional<std::string> key;
};

// `capture` is held by reference inside the returned services and must outlive them. `keys` maps
// an account, here the chat provider's id, to its key.
DecisionServices llm_services(std::map<std::string, std::string> keys, JudgeCapture& capture,
                              std::uint64_t timeout_secs = 0) {
  DecisionServices services;
  services.settings.model = "llm";
  services.settings.timeout_secs = timeout_secs;
  services.secrets = test::secrets_with(std::move(keys));
  services.judge_call = [&capture](JudgeRequestSettings s, std::string key) -> JudgeModelCall {
    capture.settings = s;
    capture.key = key;
    // Stands in for the model and gives the same yes to whatever prompt it gets, so no network is
    // involved.
    return [](std::string_view) -> std::expected<std::string, QuestionOutcome> {
      return std::string("{\"solve_needed\": true}");
    };
  };
  return services;
}

TEST(LlmJudgeForTurn, NeedsAnEndpointAndAKeyUnlessTheHostIsPrivate) {
  JudgeCapture capture;
  const auto keyed = llm_services({{"chat-1", "sk-live"}}, capture);
  // The key is present in these three calls, so only the blank endpoint, the missing endpoint or
  // the missing provider can explain the null.
  EXPECT_EQ(turn_decision_engine(keyed, chat_provider("  ")), nullptr);
  EXPECT_EQ(turn_decision_engine(keyed, chat_provider(std::nullopt)), nullptr);
  EXPECT_EQ(turn_decision_engine(keyed, std::nullopt), nullptr);

  auto judge = turn_decision_engine(keyed, chat_provider("https://api.example.com/v1/chat"));
  ASSERT_NE(judge, nullptr);
  EXPECT_EQ(judge->kind(), DecisionEngineKind::llm);
  EXPECT_FALSE(judge->is_authoritative());
  EXPECT_FALSE(judge->supports(K::agent_task_needed));
  EXPECT_EQ(capture.key, "sk-live");
  EXPECT_EQ(capture.settings->timeout, std::chrono::seconds(6));  // 0 means 6 seconds
  EXPECT_EQ(capture.settings->model, "gpt-4o-mini");

  // A public host whose key cannot be read gets no judge; a local one gets an empty key.
  const auto failing = llm_services({{"chat-1", "!fail"}}, capture);
  // A public address without a readable key ends in no judge, rather than one that would send
  // requests without credentials.
  EXPECT_EQ(turn_decision_engine(failing, chat_provider("https://api.example.com/v1")), nullptr);
  const auto none = llm_services({}, capture, 9);
  EXPECT_NE(turn_decision_engine(none, chat_provider("http://localhost:11434/v1/chat")), nullptr);
  // The capture is shared by all three services and held "sk-live" from the first judge; the empty
  // key shows that the local host led to a new call.
  EXPECT_EQ(capture.key, "");
  EXPECT_EQ(capture.settings->timeout, std::chrono::seconds(9));
}

TEST(LlmJudgeForTurn, SolveCheck) {
  JudgeCapture capture;
  const auto services = llm_services({{"chat-1", "k"}}, capture);
  const auto provider = chat_provider("https://api.example.com/v1/chat");
  EXPECT_FALSE(judge_solve_needed(services, provider, "谢谢！"));            // small talk
  // There is no provider and so no judge; the option lines alone decide, which shows that this
  // rule also comes first.
  EXPECT_TRUE(judge_solve_needed(services, std::nullopt, "A. 1\nB. 2"));     // option lines
  EXPECT_TRUE(judge_solve_needed(services, provider, "帮我看看这个"));       // the judge says yes
  // The same text as above without a provider: the judge's yes is gone and the check falls back to
  // false.
  EXPECT_FALSE(judge_solve_needed(services, std::nullopt, "帮我看看这个"));  // no judge
}

}  // namespace
}  // namespace lorvex::decision
