// Deck-template answer channels; see the header.
#include "gui/deck_prompts.h"

#include <utility>

namespace lorvex::gui {

void DeckAnswerChannel::send(DeckTemplateChoice choice) {
  {
    std::lock_guard lock(mutex_);
    // `receive_until` empties `answer_`, so `taken_` is what still turns away a second answer
    // after the first was collected.
    if (answer_ || taken_) return;
    answer_ = std::move(choice);
  }
  signal_.notify_all();
}

void DeckAnswerChannel::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  signal_.notify_all();
}

bool DeckAnswerChannel::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

std::optional<DeckTemplateChoice> DeckAnswerChannel::receive_until(
    std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  // The predicate is tested before sleeping, so an answer sent earlier returns at once, and
  // spurious wake-ups go back to waiting.
  signal_.wait_until(lock, deadline, [this] { return answer_.has_value() || closed_; });
  // Tests the answer and not `closed_`: `answer_deck_prompt` sends and then drops the sender, and
  // that answer must still arrive.
  if (!answer_) return std::nullopt;
  taken_ = true;
  // Moving from an optional leaves it engaged; the exchange really empties it.
  return std::exchange(answer_, std::nullopt);
}

DeckAnswerSender::~DeckAnswerSender() { channel_->close(); }

bool answer_deck_prompt(PendingDeckPrompts& prompts, std::string_view request_id,
                        DeckTemplateChoice choice) {
  std::lock_guard lock(prompts.mutex);
  auto it = prompts.senders.find(request_id);
  if (it == prompts.senders.end()) return false;
  it->second->send(std::move(choice));
  prompts.senders.erase(it);  // drops the sender: the channel closes after its answer
  return true;
}

}  // namespace lorvex::gui
