// The last step every deck tool shares: the resolved deck written as a PowerPoint file, named
// after its title, attached to the answer with its outline (so the chat store keeps the deck
// document beside the file and a later turn can read and revise it), and the short text the
// model reads, with hints about pages that are dense, repeated, overflowing or unsourced.
//
// Also the design sources of a deck: the active deck template's theme, and the pictures a turn
// may place. Nothing here keeps state between calls.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/deck/deck_validation.h"
#include "infra/chat/tools/tool.h"
#include "infra/chat/tools/tool_run_context.h"

namespace lorvex::chat_deck {

inline constexpr std::string_view kTemplateInvalid = "template_invalid";

// What the hints of the result text read of the turn.
struct HintContext {
  std::vector<std::string> source_labels;  // trimmed, non-empty, sorted, unique
  bool sources_expected = false;           // the turn may draw on sources
  bool charts_requested = false;           // the user asked for charts ("图表", "chart")
};

HintContext hint_context(const tools::ToolCallContext& context);

// The page numbers (deck index + 2) each rule lists, at most three, in deck order.
std::vector<std::uint64_t> dense_point_slides(const deck::ResolvedDeck& deck);
std::vector<std::uint64_t> repeated_title_slides(const deck::ResolvedDeck& deck);
std::vector<std::uint64_t> overflowing_slides(const deck::ResolvedDeck& deck);
std::vector<std::uint64_t> missing_source_slides(const deck::ResolvedDeck& deck);
std::vector<std::uint64_t> unmatched_source_slides(const deck::ResolvedDeck& deck,
                                                   std::span<const std::string> labels);

// The text the model reads after a deck was delivered.
std::string deck_result_text(const deck::ResolvedDeck& deck, const HintContext& hints,
                             std::uint64_t missing_media);

// Writes the package and attaches it with `outline_text`; "pptx_failed" when writing fails.
tools::ToolOutcome deliver_deck_file(const deck::ResolvedDeck& deck,
                                     const deck::BuiltinPalette& palette,
                                     const std::optional<deck::TemplateTheme>& override_theme,
                                     std::string outline_text, const HintContext& hints,
                                     std::uint64_t missing_media);

// The theme of the active deck template; none without one; "template_invalid" when the store
// fails or the stored file has no readable theme.
std::expected<std::optional<deck::TemplateTheme>, std::string_view> load_deck_theme(
    vault::Vault& vault);

// A picture record of PNG or JPEG bytes (the type read from the bytes) of at most 4096 pixels a
// side, kept as they are; none for anything else (such pictures are left out of the deck and
// counted as missing).
std::optional<deck::DeckPicture> deck_picture_of(std::string id, std::vector<std::uint8_t> bytes);

// The pictures a deck of this turn may place: an agent task's delivered pictures, else the
// pictures generated earlier in the turn (index 1 is the first).
std::vector<deck::DeckPicture> turn_pictures(const tools::ToolCallContext& context);
// The turn's deck video, when it has one.
const deck::DeckVideo* turn_video(const tools::ToolCallContext& context);

}  // namespace lorvex::chat_deck
