// The rerank judge. The worker thread and the waiting turn share only a small channel state; the
// thread holds its own references, so whichever side finishes last frees it.
#include "infra/decision/rerank_judge.h"

#include <pthread.h>

#include <condition_variable>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

namespace lorvex::decision {
namespace {

using Clock = std::chrono::steady_clock;

// A channel that carries one message (the scores or the error), or is closed without one.
struct RerankChannel {
  std::mutex mutex;
  std::condition_variable ready;
  bool done = false;  // a message arrived, or the sender ended without one
  std::optional<std::expected<std::vector<float>, embedding::EngineError>> message;
};

}  // namespace

bool RerankJudge::supports(DecisionQuestionKind kind) const {
  if (kind != DecisionQuestionKind::web_needed || !record_.engine || !record_.calibration) {
    return false;
  }
  return record_.calibration(record_.engine->model_id()).has_value();
}

std::vector<QuestionOutcome> RerankJudge::decide(
    std::string_view query, std::span<const DecisionQuestion> questions) const {
  std::vector<QuestionOutcome> out = same_outcome(questions.size(), QuestionOutcome::unavailable());
  if (!record_.engine || !record_.calibration) return out;
  const auto entry = record_.calibration(record_.engine->model_id());
  if (!entry) return out;
  std::vector<std::size_t> positions;
  for (std::size_t i = 0; i < questions.size(); ++i) {
    if (questions[i].kind == DecisionQuestionKind::web_needed) positions.push_back(i);
  }
  if (positions.empty()) return out;
  std::vector<std::string> documents;
  for (std::size_t n = 0; n < positions.size(); ++n) {
    documents.push_back(entry->yes);
    documents.push_back(entry->no);
  }
  const std::size_t document_count = documents.size();

  auto channel = std::make_shared<RerankChannel>();
  try {
    std::thread worker([channel, engine = record_.engine, query = std::string(query),
                        documents = std::move(documents)]() {
      const std::string name(kRerankJudgeThreadName.substr(0, 15));
      (void)pthread_setname_np(pthread_self(), name.c_str());
      std::optional<std::expected<std::vector<float>, embedding::EngineError>> scores;
      try {
        scores.emplace(engine->score_only(query, documents));
      } catch (...) {  // the scoring aborted: the channel closes without a message
      }
      std::lock_guard lock(channel->mutex);
      channel->message = std::move(scores);
      channel->done = true;
      channel->ready.notify_all();
    });
    worker.detach();
  } catch (const std::system_error&) {  // the thread could not be started
    return out;
  }

  std::unique_lock lock(channel->mutex);
  const auto now = Clock::now();
  const bool overflow = record_.time_limit > Clock::time_point::max() - now;
  if (overflow) {
    channel->ready.wait(lock, [&] { return channel->done; });
  } else if (!channel->ready.wait_until(lock, now + record_.time_limit,
                                        [&] { return channel->done; })) {
    for (std::size_t p : positions) out[p] = QuestionOutcome::timed_out();
    return out;
  }
  if (!channel->message || !channel->message->has_value()) return out;
  const std::vector<float>& scores = **channel->message;
  if (scores.size() != document_count) return out;
  for (std::size_t j = 0; j < positions.size(); ++j) {
    const float yes = scores[2 * j];
    const float no = scores[2 * j + 1];
    const float confidence = yes / (yes + no + 0.000001f);
    out[positions[j]] = QuestionOutcome::answered(
        DecisionVerdict{confidence >= entry->web_min_score, confidence, std::nullopt});
  }
  return out;
}

}  // namespace lorvex::decision
