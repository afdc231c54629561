// The durar protocol: per-question requests to the boolean and choice endpoints.
#include "infra/decision/durar_protocol.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "core/helpers/unicode_text.h"

namespace lorvex::decision {
namespace {

using json = nlohmann::json;

// Turns each decision question into its own HTTP request and the reply into a verdict.
// `DurarEngine::decide` reads the key once, then for each question picks the endpoint word, builds
// the body, posts it and reads the answer. Every path through the loop adds exactly one outcome,
// so results line up with the questions by index. The words listed here are offered to the service
// as choices, and its reply is read back by `chat::parse_tool_intent`, so a word unknown to that
// parser would end up as `open`.
constexpr std::string_view kDurarChoices[] = {"knowledge", "web",  "compute", "image",
                                              "document",  "edit", "direct",  "open"};

// The query and the context go in as they stand; JSON escaping happens later, in `dump()`. The
// switch has no default, so a new kind without a case would send a text with an empty first line.
std::string durar_question_text(std::string_view query, const DecisionQuestion& question) {
  std::string first;
  switch (question.kind) {
    case DecisionQuestionKind::web_needed:
      first =
          "Does answering this query require real-time or recent external information from the "
          "web?";
      break;
    case DecisionQuestionKind::followup_needed:
      first = "Is this query a follow-up that depends on the previous context '" +
              question.context + "'?";
      break;
    case DecisionQuestionKind::tool_intent:
      first = "Which tool family does this query need?";
      break;
    case DecisionQuestionKind::agent_task_needed:
      first = "Does this query require multi-step autonomous work rather than a direct answer?";
      break;
    case DecisionQuestionKind::solve_needed:
      first = "Is this query asking to solve exam, quiz, or exercise questions?";
      break;
  }
  return first + "\nQuery: " + std::string(query);
}

bool ends_with(std::string_view text, std::string_view suffix) {
  // The size test must come first: with a longer suffix the subtraction would wrap around and
  // `substr` would throw.
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

}  // namespace

std::string decision_endpoint_url(std::string_view endpoint, std::string_view word) {
  // Blanks go first, then slashes, because the suffix tests below match only at the very end:
  // "/durar/decide/" would otherwise keep its "/decide".
  std::string text(helpers::trim_white_space(endpoint));
  while (!text.empty() && text.back() == '/') text.pop_back();
  constexpr std::string_view kSystemOne = "/v1/systemone";
  // 13 is the length of "/v1/systemone". This runs before the segment loop, so
  // "/durar/decide/v1/systemone" loses both endings and becomes "/durar/boolean" for the word
  // "boolean".
  if (text.size() >= 13 && ends_with(text, kSystemOne))
    text.resize(text.size() - kSystemOne.size());
  if (text.size() >= 7) {
    // At most one segment is removed; the break keeps a path such as "/choice/decide" from losing
    // both.
    for (std::string_view segment : {"/decide", "/boolean", "/choice"}) {
      if (ends_with(text, segment)) {
        text.resize(text.size() - segment.size());
        break;
      }
    }
  }
  return text + "/" + std::string(word);
}

json build_durar_request(std::string_view query, const DecisionQuestion& question) {
  json body = json::object();
  body["question"] = durar_question_text(query, question);
  if (question.kind == DecisionQuestionKind::tool_intent) {
    json choices = json::array();
    for (std::string_view c : kDurarChoices) choices.push_back(c);
    body["choices"] = std::move(choices);
  }
  return body;
}

DecisionVerdict read_durar_answer(const json& body, DecisionQuestionKind kind, float min_score,
                                  float agent_min_score) {
  const bool tool_question = kind == DecisionQuestionKind::tool_intent;
  DecisionVerdict verdict;
  // This starting verdict, 0.5 and `open` for the tool question, is returned unchanged for a body
  // that is not an object and for an abstention.
  verdict.confidence = 0.5f;
  if (tool_question) verdict.tool_intent = ToolIntent::open;
  if (!body.is_object()) return verdict;
  // Checked before the value and probability are read, so an abstention that also carries true and
  // 0.99 still ends as a "no" at 0.5.
  if (auto status = body.find("status");
      status != body.end() && status->is_string() && status->get<std::string>() == "abstained") {
    return verdict;
  }
  double confidence = 0.5;
  // "probability" wins when both are present; if it is absent or not a number, "confidence" is
  // tried, and failing that 0.5 stays.
  if (auto p = body.find("probability"); p != body.end() && p->is_number()) {
    confidence = p->get<double>();
  } else if (auto c = body.find("confidence"); c != body.end() && c->is_number()) {
    confidence = c->get<double>();
  }
  verdict.confidence = static_cast<float>(std::clamp(confidence, 0.0, 1.0));
  const auto value = body.find("value");
  if (tool_question) {
    std::optional<ToolIntent> intent;
    if (value != body.end() && value->is_string()) {
      intent = chat::parse_tool_intent(value->get<std::string>());
    }
    // No threshold applies to the tool question: "web" at 0.1 is still a positive verdict with
    // confidence 0.1. Only `open`, which also stands in for a missing or unknown word, is
    // negative.
    verdict.tool_intent = intent.value_or(ToolIntent::open);
    verdict.verdict = *verdict.tool_intent != ToolIntent::open;
    return verdict;
  }
  bool yes = false;
  if (value != body.end()) {
    if (value->is_boolean()) {
      yes = value->get<bool>();
    } else if (value->is_string()) {
      const std::string text = value->get<std::string>();
      yes = helpers::ascii_iequals(text, "true") || helpers::ascii_iequals(text, "yes");
    }
  }
  const float threshold =
      kind == DecisionQuestionKind::agent_task_needed ? agent_min_score : min_score;
  // Compared in single precision, after narrowing: a JSON 0.6 meets a threshold of 0.6f, which it
  // would miss as a double. A "yes" below the threshold becomes a "no" but keeps its confidence.
  verdict.verdict = yes && verdict.confidence >= threshold;
  return verdict;
}

std::vector<QuestionOutcome> DurarEngine::decide(
    std::string_view query, std::span<const DecisionQuestion> questions) const {
  const std::string_view accounts[] = {record_.account, kDurarKeyAccount};
  auto key = read_decision_key(record_.secrets.get(), accounts);
  if (!key) {
    return same_outcome(questions.size(), QuestionOutcome::failed(chat::kDecisionUnauthorized));
  }
  std::vector<QuestionOutcome> out;
  out.reserve(questions.size());
  for (const DecisionQuestion& question : questions) {
    const bool choice = question.kind == DecisionQuestionKind::tool_intent;
    const std::string url = decision_endpoint_url(record_.endpoint, choice ? "choice" : "boolean");
    std::string body;
    try {
      // `dump()` throws on text that is not valid UTF-8; that costs this question its answer while
      // the loop goes on.
      body = build_durar_request(query, question).dump();
    } catch (const json::exception&) {
      out.push_back(QuestionOutcome::unavailable());
      continue;
    }
    auto response = post_decision_request(url, *key, std::move(body), record_.time_limit);
    if (!response) {
      out.push_back(transport_error_outcome(response.error()));
      continue;
    }
    if (response->status < 200 || response->status > 299) {
      out.push_back(status_error_outcome(response->status, false));
      continue;
    }
    // With exceptions turned off, a malformed body comes back as a discarded value. An empty 2xx
    // body takes this path too.
    json parsed = json::parse(response->body, nullptr, false);
    if (parsed.is_discarded()) {
      out.push_back(QuestionOutcome::failed(chat::kDecisionBadResponse));
      continue;
    }
    out.push_back(QuestionOutcome::answered(
        read_durar_answer(parsed, question.kind, record_.min_score, record_.agent_min_score)));
  }
  return out;
}

}  // namespace lorvex::decision
