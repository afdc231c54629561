// The desktop side of a chat turn's question which look a slide deck should have: the prompter
// a chat job hands to its turn, the event that makes the window show the choice, the window's
// answer record, and the two synchronous commands through which the window answers.
//
// A prompt registers its answer channel in `pending_deck_prompts` (replacing, and so ending, an
// earlier prompt of the same request id), emits "lorvex://chat-deck-template-prompt" and waits on
// the worker thread in 100 ms steps until an answer, the channel's close, the job's cancel flag,
// the scheduler's stop flag or the 600-second deadline; it then takes its entry out again. Every
// ending but an answer gives no answer.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

#include "gui/app_state.h"
#include "gui/command_error.h"
#include "gui/deck_prompts.h"

namespace lorvex::gui {

using DeckPalette = deck::DeckPromptPalette;
using deck::DeckTemplatePrompt;

inline constexpr std::chrono::seconds kDeckPromptWait{600};
inline constexpr std::chrono::milliseconds kDeckPromptStep{100};

using SharedFlag = std::shared_ptr<std::atomic<bool>>;

// One per chat job. It reaches the vault only through the weak reference it is given (the
// scheduler's), so a closed vault only empties the template list.
class DeckTemplatePrompter final : public deck::DeckTemplatePromptPort {
 public:
  struct Links {
    std::weak_ptr<vault::Vault> vault;
    std::shared_ptr<EventSinkSlot> events;
    std::shared_ptr<PendingDeckPrompts> pending;
  };
  DeckTemplatePrompter(Links links, std::string request_id, std::string session_id,
                       SharedFlag cancel, SharedFlag scheduler_stop)
      : links_(std::move(links)),
        request_id_(std::move(request_id)),
        session_id_(std::move(session_id)),
        cancel_(std::move(cancel)),
        stop_(std::move(scheduler_stop)) {}
  // Links taken from the application state: the vault open now, its event slot and prompt table.
  static Links links_of(const AppState& state);

  // Blocks the calling (worker) thread; see the file comment.
  std::optional<DeckTemplateChoice> prompt_deck_template(
      const DeckTemplatePrompt& prompt) const override;

  // The whole wait; tests shorten it.
  std::chrono::milliseconds wait_limit = kDeckPromptWait;

 private:
  Links links_;
  std::string request_id_;
  std::string session_id_;
  SharedFlag cancel_;
  SharedFlag stop_;
};

// The window's answer (`DeckPromptSelectionDto`): an object with kind, name, templateId and
// setAsDefault, or an array of three or four elements in that order. The error is the reason
// the value was refused.
struct DeckPromptSelection {
  std::string kind;
  std::optional<std::string> name;
  std::optional<std::string> template_id;
  bool set_as_default = false;
};
std::expected<DeckPromptSelection, std::string> decode_deck_selection(const nlohmann::json& value);

// The lenient reading used when a parked turn is resumed: "free", "template" (an absent id is
// the empty one), "builtin" (an absent name is "business"); any other kind is Builtin "business".
DeckTemplateChoice resume_deck_choice(const DeckPromptSelection& selection);

}  // namespace lorvex::gui
