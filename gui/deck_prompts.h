// The deck-template questions that chat turns are waiting on: `pending_deck_prompts`, one answer
// channel per request id, and the answer a turn's deck tool receives.
//
// A channel has one sending end (kept in the table) and one receiving end (held by the waiting
// turn). Sending never blocks; the channel counts as closed once its sender was dropped, which
// is how a replaced or answered entry ends a wait that got no answer. The table's mutex is held
// by an answering command while it removes the entry and sends, and by a waiting turn only to
// insert or remove its entry, never while it waits, so only the first answer is delivered.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/deck/deck_prompt.h"

namespace lorvex::gui {

// The answers themselves are the deck model's.
using deck::DeckChoiceBuiltin;
using deck::DeckChoiceCancelled;
using deck::DeckChoiceFree;
using deck::DeckChoiceTemplate;
using deck::DeckTemplateChoice;

// The shared state of one answer channel.
class DeckAnswerChannel {
 public:
  // Stores the answer unless one is there already; wakes the receiver.
  void send(DeckTemplateChoice choice);
  // The sender was dropped: no answer will come any more.
  void close();
  // Waits until `deadline` for an answer; none when it timed out or the channel has no answer.
  std::optional<DeckTemplateChoice> receive_until(std::chrono::steady_clock::time_point deadline);
  bool closed() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable signal_;
  std::optional<DeckTemplateChoice> answer_;
  bool taken_ = false;
  bool closed_ = false;
};

// The sending end; dropping it closes the channel.
class DeckAnswerSender {
 public:
  explicit DeckAnswerSender(std::shared_ptr<DeckAnswerChannel> channel)
      : channel_(std::move(channel)) {}
  ~DeckAnswerSender();
  DeckAnswerSender(const DeckAnswerSender&) = delete;
  DeckAnswerSender& operator=(const DeckAnswerSender&) = delete;
  void send(DeckTemplateChoice choice) { channel_->send(std::move(choice)); }

 private:
  std::shared_ptr<DeckAnswerChannel> channel_;
};

struct PendingDeckPrompts {
  std::mutex mutex;
  std::map<std::string, std::unique_ptr<DeckAnswerSender>, std::less<>> senders;
};

// Takes the entry of the request id out of the table and sends the choice on it, both under the
// table's mutex; false (and nothing sent) when no prompt waits under that id.
bool answer_deck_prompt(PendingDeckPrompts& prompts, std::string_view request_id,
                        DeckTemplateChoice choice);

}  // namespace lorvex::gui
