// Keyword rules of the local decision engine. The constants are single-precision floats.
#include "infra/decision/local_decision.h"

#include <array>
#include <system_error>

#include "core/base/utf8.h"
#include "core/chat/intent_detectors.h"
#include "core/helpers/unicode_text.h"
#include "infra/common/app_home.h"

namespace lorvex::decision {
namespace {

using Words = std::string_view;

// The engine's own word lists (its rules, not the turn's keyword tables).
constexpr std::array<Words, 10> kLocalWebWords = {"最新", "今天", "天气",   "股价", "汇率",
                                                  "新闻", "财报", "多少钱", "几号", "版本"};
// Compared with the first bytes of the query only, so a leading space or quotation mark hides an
// opener, whereas kLocalFollowupWords count at any position.
constexpr std::array<Words, 2> kLocalFollowupOpeners = {"它", "那"};
constexpr std::array<Words, 2> kLocalFollowupWords = {"这个", "继续"};
constexpr std::array<Words, 3> kLocalImageWords = {"画", "生成图片", "海报"};
constexpr std::array<Words, 2> kLocalComputeWords = {"计算", "换算"};
constexpr std::array<Words, 3> kLocalKnowledgeWords = {"知识库", "文档", "制度"};
// The one-character entries also match inside longer words, so "了解" counts through "解". Latin
// entries must be lower case, because they are searched in the lowered query.
constexpr std::array<Words, 13> kLocalSolveWords = {"题",    "答",   "选",   "解",       "做",
                                                    "对错",  "判断", "填空", "看看这个", "结果",
                                                    "solve", "quiz", "exam"};

// Plain byte search without word boundaries: "example" matches "exam". UTF-8 keeps this sound for
// Chinese entries, since a whole character cannot match from the middle of another one.
template <std::size_t N>
bool contains_local_word(std::string_view text, const std::array<Words, N>& words) {
  for (Words w : words) {
    if (text.find(w) != std::string_view::npos) return true;
  }
  return false;
}

template <std::size_t N>
bool starts_with_local_word(std::string_view text, const std::array<Words, N>& words) {
  for (Words w : words) {
    // substr cuts its count to what is left, so a text shorter than the word, even an empty one,
    // compares unequal without a length check.
    if (text.substr(0, w.size()) == w) return true;
  }
  return false;
}

// A confidence equal to the threshold passes. The confidence is kept on a no as well: 0.92 against
// 0.95 gives false with 0.92.
DecisionVerdict thresholded(float confidence, float min_score) {
  return DecisionVerdict{confidence >= min_score, confidence, std::nullopt};
}

}  // namespace

std::optional<std::filesystem::path> local_decision_model_file() {
  auto home = common::app_home_dir();
  if (!home) return std::nullopt;
  return *home / "models" / kLocalDecisionModelFolder / kLocalDecisionModelFile;
}

bool decision_model_path() {
  auto file = local_decision_model_file();
  if (!file) return false;
  // The error_code overloads keep file system failures from throwing; a path that cannot be
  // examined counts as an absent model.
  std::error_code ec;
  if (!std::filesystem::is_regular_file(*file, ec) || ec) return false;
  const std::uintmax_t size = std::filesystem::file_size(*file, ec);
  // On failure file_size returns the largest uintmax_t, which would pass the size test alone, so
  // the error is tested first.
  return !ec && size > kLocalDecisionModelMinBytes;
}

std::vector<QuestionOutcome> local_rules_decide(std::string_view query,
                                                std::span<const DecisionQuestion> questions,
                                                float min_score) {
  // Lets the Latin entries match in either case; the follow-up branch searches the raw query, as
  // its words have no case.
  const std::string lowered = helpers::unicode_lower(query);
  std::vector<QuestionOutcome> out;
  out.reserve(questions.size());
  // Each question adds exactly one outcome, so the result at an index belongs to the question at
  // that index. A new kind must push one too.
  for (const DecisionQuestion& q : questions) {
    switch (q.kind) {
      case DecisionQuestionKind::web_needed:
        out.push_back(QuestionOutcome::answered(
            thresholded(contains_local_word(lowered, kLocalWebWords) ? 0.92f : 0.15f, min_score)));
        break;
      case DecisionQuestionKind::followup_needed: {
        float confidence = 0.12f;
        // Without context the confidence stays 0.12, even for a query that holds a follow-up word.
        if (!q.context.empty()) {
          if (starts_with_local_word(query, kLocalFollowupOpeners) ||
              contains_local_word(query, kLocalFollowupWords)) {
            confidence = 0.88f;
          } else {
            // Counts characters, not bytes: five Chinese characters take 15 bytes but still count
            // as a short query and give 0.88, while six give 0.12.
            confidence = base::utf8_char_count(query) > 5 ? 0.12f : 0.88f;
          }
        }
        out.push_back(QuestionOutcome::answered(thresholded(confidence, min_score)));
        break;
      }
      case DecisionQuestionKind::tool_intent: {
        ToolIntent intent = ToolIntent::open;
        // The order settles queries that match several lists: "画一张知识库的海报" holds image and
        // knowledge words and becomes image.
        if (contains_local_word(lowered, kLocalImageWords)) {
          intent = ToolIntent::image;
        } else if (contains_local_word(lowered, kLocalComputeWords)) {
          intent = ToolIntent::compute;
        } else if (contains_local_word(lowered, kLocalKnowledgeWords)) {
          intent = ToolIntent::knowledge;
        }
        // Skips thresholded(), so min_score has no effect here, and open carries 0.9 too, with a
        // false verdict.
        out.push_back(
            QuestionOutcome::answered(DecisionVerdict{intent != ToolIntent::open, 0.9f, intent}));
        break;
      }
      case DecisionQuestionKind::solve_needed: {
        // The line scan gets the query with its case intact and finds option lines such as "A.
        // one" above "B. two", which hold no listed word.
        const bool solve =
            chat::scan_text_lines(query) || contains_local_word(lowered, kLocalSolveWords);
        out.push_back(QuestionOutcome::answered(thresholded(solve ? 0.88f : 0.12f, min_score)));
        break;
      }
      // Agrees with supports() and still fills the slot of this question.
      case DecisionQuestionKind::agent_task_needed:
        out.push_back(QuestionOutcome::unavailable());
        break;
    }
  }
  return out;
}

bool LocalDecisionEngine::supports(DecisionQuestionKind kind) const {
  if (kind == DecisionQuestionKind::agent_task_needed) return false;
  return decision_model_path();
}

std::vector<QuestionOutcome> LocalDecisionEngine::decide(
    std::string_view query, std::span<const DecisionQuestion> questions) const {
  // The file may vanish between supports() and this call, so its presence is tested here again.
  if (!decision_model_path()) return same_outcome(questions.size(), QuestionOutcome::unavailable());
  return local_rules_decide(query, questions, min_score_);
}

}  // namespace lorvex::decision
