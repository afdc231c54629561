// The DevazUvu variant of the ZAZ protocol.
#include "infra/decision/devazuvu_protocol.h"

#include <chrono>
#include <nlohmann/json.hpp>

#include "infra/decision/remote_decision.h"

namespace lorvex::decision {
namespace {

using json = nlohmann::json;

// The follow-up, agent and solve texts are the ZAZ ones; web and tool families are the service's.
constexpr NoulQuestionSet kDevazuvuQuestions = {
    {"Does this query ask for current, real-time, changing, or fresh information that requires "
     "searching the web?",
     "Real-time, breaking, today, this year, current events, weather, stock price, live sports, "
     "latest release, or time-sensitive data",
     "Timeless knowledge, historical fact, creative writing, programming syntax, language "
     "translation, general reasoning, or mathematics"},
    {},
    {},
    {},
    {{
        {"tool_intent_direct",
         {"Can this query be answered without calling any tool — general knowledge, translation, "
          "writing, coding, or small talk, but not producing an image or a video or a file such as "
          "a slide deck or a PDF report?",
          "No local document, web result, date/time, calculation, conversion, encoding, image or "
          "video generation or file generation is needed",
          "At least one of the tool categories is needed"},
         ToolIntent::direct},
        {"tool_intent_knowledge",
         {"Does this query ask about the user's uploaded local documents, notes, vault files, "
          "company policies, project materials, internal guidelines, or things stated in their "
          "knowledge base?",
          "The question refers to or depends on local uploaded files, notes, vault documents or "
          "knowledge base content",
          "General public knowledge, or a general question with no reference to the user's "
          "documents"},
         ToolIntent::knowledge},
        {"tool_intent_web",
         {"Does this query need real-time, recent, or public external information from the live "
          "internet — news, current prices, weather, live exchange rates, recent releases, or "
          "official documentation not in a private vault?",
          "Needs live web search or external internet lookup",
          "Can be answered from general pre-trained knowledge or local files alone"},
         ToolIntent::web},
        {"tool_intent_compute",
         {"Does this query ask for a precise arithmetic calculation, unit/currency conversion, "
          "date/time calculation (e.g. today's date, day of week, time difference), or "
          "string/hash/base64 encoding or decoding?",
          "Explicit calculation, conversion, current date/time, or encoding/decoding is requested",
          "Qualitative reasoning, explanation, chat, or retrieval"},
         ToolIntent::compute},
        {"tool_intent_image",
         {"Does the user explicitly ask to generate, draw, paint, create, or render a picture, "
          "photo, illustration, poster, avatar, logo, image, video, clip, or animation?",
          "The user asks for an image or a video to be generated or drawn",
          "The user asks for text, code, an explanation, or retrieval of an existing document"},
         ToolIntent::image},
        {"tool_intent_document",
         {"Does the user explicitly ask to produce an exportable file artifact, such as a "
          "PowerPoint presentation (slide deck, PPTX) or a file named as PDF? Writing or "
          "generating an article, report or document without naming a file format or export is not "
          "a file artifact.",
          "A presentation deck or PDF file is requested to be created",
          "An inline text response, summary, markdown table, or chat message"},
         ToolIntent::document},
        {"tool_intent_open",
         {"Is this query multifaceted, ambiguous, exploratory, or likely to need multiple "
          "independent tool categories together?",
          "Complex task likely needing more than one tool family, or intent is not singular",
          "A clear single-purpose query matching one of the specific categories"},
         ToolIntent::open},
    }}};

// Fills in the three questions the constant above leaves empty, copying them from the ZAZ set. A
// change to those ZAZ texts therefore reaches this service too, while the web and tool texts must
// be edited here.
NoulQuestionSet make_devazuvu_set() {
  NoulQuestionSet set = kDevazuvuQuestions;
  const NoulQuestionSet& zaz = zaz_question_set();
  set.followup_needed = zaz.followup_needed;
  set.agent_task_needed = zaz.agent_task_needed;
  set.solve_needed = zaz.solve_needed;
  return set;
}

}  // namespace

// Built on first use and kept until the program ends, so the returned reference stays valid. C++
// guarantees that the initialisation runs once even when several threads call at the same time.
const NoulQuestionSet& devazuvu_question_set() {
  static const NoulQuestionSet set = make_devazuvu_set();
  return set;
}

// State and questions are both built from the same span, so they describe the same selection. The
// question set must be the one parse_devazuvu_response uses, because the answers are read back
// against it.
json build_devazuvu_request(std::string_view query, std::span<const DecisionQuestion> questions) {
  json body = json::object();
  body["model"] = kDevazuvuDecisionModel;
  body["state"] = build_noul_state(query, questions);
  body["questions"] = build_noul_questions(questions, devazuvu_question_set());
  body["think_mode"] = "auto";
  return body;
}

// Turns a reply into outcomes for the questions asked. The two error paths here repeat one outcome
// for each question: with three questions and a status of 500, three equal outcomes come back.
std::vector<QuestionOutcome> parse_devazuvu_response(int status, std::string_view body,
                                                     std::span<const DecisionQuestion> questions,
                                                     float min_score, float agent_min_score) {
  // The status is checked before the body is parsed, so an error page that is not JSON is reported
  // by its status and not as a bad response.
  if (status != 200) return same_outcome(questions.size(), status_error_outcome(status, false));
  // With exceptions off, malformed JSON comes back as a discarded value and becomes an outcome
  // below instead of leaving this function as an exception.
  json parsed = json::parse(body, nullptr, false);
  if (parsed.is_discarded()) {
    return same_outcome(questions.size(), QuestionOutcome::failed(chat::kDecisionBadResponse));
  }
  // Takes the same questions the request was built from, since the reply is interpreted against
  // them.
  return read_noul_answers(parsed, questions, devazuvu_question_set(), min_score, agent_min_score,
                           ThresholdPrecision::double_precision);
}

// Runs in order: key, request body, post, parse. Each step that fails ends the call with one
// outcome repeated for all questions, so the caller gets a result for each question and needs no
// separate error path for these failures.
std::vector<QuestionOutcome> DevazUvuEngine::decide(
    std::string_view query, std::span<const DecisionQuestion> questions) const {
  // A single account is tried, so a ZAZ key is not used for this service.
  const std::string_view accounts[] = {kDevazuvuKeyAccount};
  auto key = read_decision_key(settings_.secret_store.get(), accounts);
  // Leaves before anything is built or sent: without a key the questions count as unauthorized.
  if (!key) {
    return same_outcome(questions.size(), QuestionOutcome::failed(chat::kDecisionUnauthorized));
  }
  std::string body;
  // dump() throws when a string is not valid UTF-8, for example a query holding a lone 0xFF byte.
  // The engine then reports itself unavailable and sends nothing.
  try {
    body = build_devazuvu_request(query, questions).dump();
  } catch (const json::exception&) {
    return same_outcome(questions.size(), QuestionOutcome::unavailable());
  }
  // The post takes milliseconds; a timeout of 5 seconds becomes 5000, and any fraction below a
  // millisecond is cut off.
  const auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(settings_.timeout);
  auto response = post_decision_request(settings_.endpoint, *key, std::move(body), limit);
  // Covers failures that brought no reply at all. A reply with an error status is still a response
  // and goes on to the parser, which judges the status.
  if (!response) return same_outcome(questions.size(), transport_error_outcome(response.error()));
  // `second_threshold` goes in as the parser's `agent_min_score`. Both limits are floats side by
  // side, so swapping them would compile without complaint.
  return parse_devazuvu_response(response->status, response->body, questions, settings_.min_score,
                                 settings_.second_threshold);
}

}  // namespace lorvex::decision
