// The chat's deck tools: generate_pptx (a deck written as the call's arguments becomes a .pptx
// attached to the answer, after the user picked its design), assemble_deck (the same for the
// deck an agent task wrote page by page), revise_pptx (one edit of the conversation's newest
// deck, delivered as a new file that keeps the old pictures) and read_deck_slide (one page of
// that deck as the outline object revise_pptx takes back).
//
// The tool objects are built with the chat services and shared by every turn; each holds only
// the slide limit (`chat.pptx_max_slides`). Every failure is a tool outcome with a lower-case
// code the model reads (and, for invalid arguments, a sentence saying what to correct); nothing
// is written for a failed call.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

#include "core/deck/deck_validation.h"
#include "infra/chat/tools/tool.h"

namespace lorvex::chat_deck {

// generate_pptx, revise_pptx, read_deck_slide and assemble_deck, in that order.
std::vector<tools::ToolHandle> make_deck_tools(std::uint64_t slide_limit);

// The session's newest outline with its picture references pointed at the pictures taken out
// of the newest deck file ("deck-page-" + page number), and those pictures; the outline text
// unchanged and no pictures when the file or its pictures cannot be read.
struct RestoredDeck {
  std::string outline_text;
  std::vector<deck::DeckPicture> pictures;
};
RestoredDeck restore_deck_pictures(const tools::ToolCallContext& context);

}  // namespace lorvex::chat_deck
