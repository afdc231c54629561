// The LLM decision judge: its prompt, its request over `provider_request`, and the reading of
// the model's answer.
#include "infra/decision/llm_judge.h"

#include <array>
#include <memory>
#include <nlohmann/json.hpp>

#include "core/helpers/shared_helpers.h"
#include "core/helpers/unicode_text.h"
#include "infra/http/provider_request.h"

namespace lorvex::decision {
namespace {

using json = nlohmann::json;

// One prompt line per question kind, in kind order.
constexpr std::array<std::string_view, 5> kJudgePromptLines = {
    "\"web_needed\": true when answering the question needs current or real-time information from "
    "the web (news, weather, prices, scores, recent releases); false when general knowledge, local "
    "documents, code, translation, math or small talk is enough.",
    "\"followup_needed\": true when the question can only be understood with the previous question "
    "(it omits its subject or refers back with \"it\" or \"that one\"); false when it stands on "
    "its own.",
    "\"tool_intent\": one of \"knowledge\", \"web\", \"compute\", \"image\", \"document\", "
    "\"edit\", \"direct\", \"open\": \"knowledge\" when the question is about the user's local "
    "documents, files, vault contents or tabular data; \"web\" when it needs current or real-time "
    "external information; \"compute\" when it needs date/time, arithmetic, unit conversion, "
    "encoding/decoding or a JSON query; \"image\" when the user asks to draw, generate or create a "
    "picture, illustration, photo or other image, or a video, clip or animation; \"document\" when "
    "the user asks to make a PPT, slide deck or presentation file, or a PDF report or document "
    "file; \"edit\" when the user asks to change, rewrite, supplement or delete the content of a "
    "document in the knowledge base; \"direct\" when general knowledge, translation, coding, "
    "writing or small talk needs no tool, no image, no video and no file; \"open\" when it clearly "
    "combines categories.",
    "\"agent_task_needed\": true when the request needs autonomous multi-step work — researching "
    "several sources, planning phases, and producing a long structured deliverable; false when a "
    "single direct answer, short rewrite, translation, calculation, code snippet, lookup, greeting "
    "or one-shot document is enough.",
    "\"solve_needed\": true when the user asks to solve, answer or work out exam, quiz, homework "
    "or exercise questions, or when the uploaded material/attachment itself consists of exam, "
    "test, quiz or exercise questions to be answered; false when asking for a summary, "
    "translation, rewrite, general lookup or casual chat.",
};

// 16 * 1024 * 1024 bytes. A reply of at most 96 tokens needs far less; the bound limits how much
// an endpoint can make the judge take in.
constexpr std::uint64_t kJudgeMaxResponseBytes = 16777216;

// The key of a judge call; wiped when the last copy of the call goes.
struct JudgeKey {
  std::string text;
  // Wipes the string's whole capacity, not just its current length.
  ~JudgeKey() { helpers::wipe_string_capacity(text); }
};

// Makes one blocking call and turns each way it can go wrong into a single outcome, which `decide`
// then gives to every question. The checks run from the outside in: transport, status, JSON,
// finish reason, content. Their order fixes which code is reported when several would apply.
std::expected<std::string, QuestionOutcome> send_judge_request(const JudgeRequestSettings& settings,
                                                               const std::string& key,
                                                               std::string_view prompt) {
  json body = json::object();
  body["model"] = settings.model;
  body["stream"] = false;
  body["max_tokens"] = kLlmJudgeMaxTokens;
  json message = json::object();
  message["role"] = "user";
  message["content"] = std::string(prompt);
  body["messages"] = json::array({std::move(message)});
  if (settings.thinking) {
    std::optional<std::string_view> protocol;
    // A view into `settings`, which outlives the lookup; an absent protocol is passed on as none,
    // not as an empty string.
    if (settings.thinking_protocol) protocol = *settings.thinking_protocol;
    if (auto profile = settings.thinking(protocol, settings.endpoint, settings.model)) {
      // Off when the model allows it, else the lightest level it offers.
      const auto effort =
          prompts::effective_thinking_effort(profile->levels, config::ThinkingEffort::Off);
      // Runs after the base members are set because it edits the finished body in place. A profile
      // may come without an `apply`, and calling an empty std::function would throw.
      if (profile->apply) profile->apply(effort, body);
    }
  }
  http::ProviderHttpRequest request;
  try {
    // `dump` throws on text that is not valid UTF-8, which the user's question could contain.
    // Nothing has been sent at that point, hence unavailable and not failed.
    request.body = body.dump();
  } catch (const json::exception&) {
    return std::unexpected(QuestionOutcome::unavailable());
  }
  request.method = "POST";
  request.url = settings.endpoint;
  request.credential = key;
  request.timeout = settings.timeout;
  request.max_response_bytes = kJudgeMaxResponseBytes;
  auto response = http::provider_request(request);
  // The request holds its own copy of the key. Wiping it before the response is examined covers
  // all the returns below.
  helpers::wipe_string_capacity(request.credential);
  if (!response) {
    // The transport error is plain text, so a time-out is recognised only by the word TIMEOUT
    // inside it; another wording would be reported as a failed request.
    if (response.error().find("TIMEOUT") != std::string::npos) {
      return std::unexpected(QuestionOutcome::timed_out());
    }
    return std::unexpected(QuestionOutcome::failed(chat::kDecisionRequestFailed));
  }
  const int status = response->status;
  if (status < 200 || status > 299) {
    if (status == 401 || status == 403) {
      return std::unexpected(QuestionOutcome::failed(chat::kDecisionUnauthorized));
    }
    if (status == 429) return std::unexpected(QuestionOutcome::failed(chat::kDecisionRateLimited));
    return std::unexpected(QuestionOutcome::failed(chat::kDecisionHttpError));
  }
  // The `false` turns parse exceptions off; malformed text gives a discarded value, tested next.
  const json parsed = json::parse(response->body, nullptr, false);
  if (parsed.is_discarded()) {
    return std::unexpected(QuestionOutcome::failed(chat::kDecisionBadResponse));
  }
  const json* choice = nullptr;
  if (parsed.is_object()) {
    auto choices = parsed.find("choices");
    if (choices != parsed.end() && choices->is_array() && !choices->empty()) {
      choice = &(*choices)[0];
    }
  }
  const json* finish = nullptr;
  if (choice != nullptr && choice->is_object()) {
    if (auto f = choice->find("finish_reason"); f != choice->end()) finish = &*f;
  }
  // Anything but "stop" is refused before the content is looked at. An answer cut off by the token
  // limit ("length") is therefore incomplete even if its text happens to hold a whole object, and
  // so is a reply with an empty `choices` array, where no finish reason can be found.
  if (finish == nullptr || !finish->is_string() || finish->get<std::string>() != "stop") {
    return std::unexpected(QuestionOutcome::failed(chat::kDecisionIncomplete));
  }
  const json* content = nullptr;
  // `choice` cannot be null here and is an object: a finish reason was found inside it.
  if (auto m = choice->find("message"); m != choice->end() && m->is_object()) {
    if (auto c = m->find("content"); c != m->end()) content = &*c;
  }
  if (content == nullptr || !content->is_string() ||
      helpers::trim_white_space(content->get_ref<const std::string&>()).empty()) {
    return std::unexpected(QuestionOutcome::failed(chat::kDecisionBadResponse));
  }
  return content->get<std::string>();
}

// Reads one key on its own, so a bad value for one question leaves the others intact. The model
// gives no graded confidence, so scores are only 1.0 or 0.0.
QuestionOutcome read_judge_question(const json& object, DecisionQuestionKind kind) {
  const std::string key(chat::question_id(kind));
  const json* value = nullptr;
  if (object.is_object()) {
    if (auto it = object.find(key); it != object.end()) value = &*it;
  }
  if (kind == DecisionQuestionKind::tool_intent) {
    std::optional<ToolIntent> intent;
    if (value != nullptr && value->is_string())
      intent = chat::parse_tool_intent(value->get<std::string>());
    // A missing, non-text or unknown intent is still an answered question, with verdict false,
    // score 0 and `open`; for example "solve" or the number 3. The yes/no kinds below fail instead
    // when their value is unusable.
    if (intent && *intent != ToolIntent::open) {
      return QuestionOutcome::answered(DecisionVerdict{true, 1.0f, intent});
    }
    return QuestionOutcome::answered(DecisionVerdict{false, 0.0f, ToolIntent::open});
  }
  // Text such as "true" is not converted; only a JSON boolean counts.
  if (value == nullptr || !value->is_boolean()) {
    return QuestionOutcome::failed(chat::kDecisionBadResponse);
  }
  const bool yes = value->get<bool>();
  return QuestionOutcome::answered(DecisionVerdict{yes, yes ? 1.0f : 0.0f, std::nullopt});
}

}  // namespace

// Questions are not deduplicated: a kind asked twice gets two lines. With an empty list the
// instruction is followed directly by the blank line and the question.
std::string build_judge_prompt(std::string_view text, std::span<const DecisionQuestion> questions) {
  std::string prompt =
      "Answer with one JSON object and nothing else: no explanation, no code fence. Each line "
      "names a key and the value it takes:\n";
  const DecisionQuestion* followup = nullptr;
  for (const DecisionQuestion& q : questions) {
    prompt += "- ";
    // The kind's number is the index, so the array must stay in the enum's order; a new kind
    // without a line of its own would wrap round to an earlier line. The remainder keeps the
    // access inside the array.
    prompt += kJudgePromptLines[static_cast<std::size_t>(q.kind) % kJudgePromptLines.size()];
    prompt += "\n";
    // Only the first follow-up question supplies the previous question; the contexts of later ones
    // are dropped.
    if (q.kind == DecisionQuestionKind::followup_needed && followup == nullptr) followup = &q;
  }
  prompt += "\nQuestion: ";
  prompt += text;
  if (followup != nullptr) {
    prompt += "\nPrevious question: ";
    prompt += followup->context;
  }
  return prompt;
}

// Returns one outcome for each question, in the same order, on success and on failure alike, so
// callers can pair the two lists by index.
std::vector<QuestionOutcome> read_judge_answer(std::string_view content,
                                               std::span<const DecisionQuestion> questions) {
  const auto bad =
      same_outcome(questions.size(), QuestionOutcome::failed(chat::kDecisionBadResponse));
  const std::size_t open = content.find('{');
  if (open == std::string_view::npos) return bad;
  // The search starts at the opening brace, so a stray "}" before it is ignored. A nested object
  // closes the cut too early: {"a": {"b": 1}} becomes {"a": {"b": 1}, which does not parse, and
  // every question fails.
  const std::size_t close = content.find('}', open);
  if (close == std::string_view::npos) return bad;
  const json object = json::parse(content.substr(open, close - open + 1), nullptr, false);
  if (object.is_discarded()) return bad;
  std::vector<QuestionOutcome> out;
  out.reserve(questions.size());
  for (const DecisionQuestion& q : questions) out.push_back(read_judge_question(object, q.kind));
  return out;
}

JudgeModelCall chat_completion_judge_call(JudgeRequestSettings settings, std::string api_key) {
  // std::function copies its target, so the key sits behind a shared pointer: copies of the call
  // share one string instead of each leaving the key in memory.
  auto key = std::make_shared<JudgeKey>();
  key->text = std::move(api_key);
  // Moving a short string can leave its characters in the source's inline buffer, so the emptied
  // parameter is wiped as well.
  helpers::wipe_string_capacity(api_key);
  // Settings and key are owned by the call, so it may outlive this function and be used
  // repeatedly; each use sends a new request.
  return [settings = std::move(settings), key](std::string_view prompt) {
    return send_judge_request(settings, key->text, prompt);
  };
}

std::vector<QuestionOutcome> LlmDecisionJudge::decide(
    std::string_view query, std::span<const DecisionQuestion> questions) const {
  // An empty std::function would throw when called; a judge without a call answers unavailable
  // instead.
  if (!call_) return same_outcome(questions.size(), QuestionOutcome::unavailable());
  auto content = call_(build_judge_prompt(query, questions));
  // The call's single error is repeated for each question, which keeps the result as long as the
  // list.
  if (!content) return same_outcome(questions.size(), content.error());
  return read_judge_answer(*content, questions);
}

}  // namespace lorvex::decision
