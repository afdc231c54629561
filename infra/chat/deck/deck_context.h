// What a turn (or an agent task's delivery) hands the deck tools besides its settings: the deck
// generated earlier in the conversation, the deck draft an agent task wrote page by page, and the
// pictures and the one video a deck may place. The tool layer only tests whether each is present.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/deck/deck_validation.h"

namespace lorvex::tools {

// The outline (deck JSON) of the session's newest message that delivered a deck.
struct ConversationDeck {
  std::string outline;
};

// An agent task's deck draft, as the JSON text it is stored as.
struct DeckDraft {
  std::string outline;
};

// The pictures an agent task delivered for its deck (each under its delivery id) and the deck's
// video; a chat turn places the pictures it generated itself instead.
struct DeckMedia {
  std::vector<deck::DeckPicture> pictures;
  std::optional<deck::DeckVideo> video;
};

}  // namespace lorvex::tools
