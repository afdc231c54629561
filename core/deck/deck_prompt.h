// The question a deck tool asks the user before it writes a deck (which design: a built-in
// palette, the deck's own palette and look, or a stored deck template), the answers it can get,
// and the interface through which a turn asks it. The desktop program implements the interface
// with a window prompt; a turn without one uses the default design.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace lorvex::deck {

struct DeckPromptPalette {
  std::string primary;
  std::string accent;
  std::string text;
};

// What a deck tool asks with.
struct DeckTemplatePrompt {
  std::string title;
  std::optional<std::string> suggested_theme;  // the arguments' "theme" when it is a text
  std::optional<DeckPromptPalette> palette;    // the deck's own colours, when it has a palette
  std::optional<std::string> look;             // the resolved look's name
  std::uint64_t slide_count = 0;               // the cover not counted
};

struct DeckChoiceBuiltin {
  std::string theme;
  bool operator==(const DeckChoiceBuiltin&) const = default;
};
struct DeckChoiceFree {
  bool operator==(const DeckChoiceFree&) const = default;
};
struct DeckChoiceTemplate {
  std::string template_id;
  bool set_as_default = false;
  bool operator==(const DeckChoiceTemplate&) const = default;
};
struct DeckChoiceCancelled {
  bool operator==(const DeckChoiceCancelled&) const = default;
};
using DeckTemplateChoice =
    std::variant<DeckChoiceBuiltin, DeckChoiceFree, DeckChoiceTemplate, DeckChoiceCancelled>;

class DeckTemplatePromptPort {
 public:
  virtual ~DeckTemplatePromptPort() = default;
  // Blocks the calling turn until the user answers; none when no answer came (the time limit,
  // the turn's cancellation, or a closed answer channel).
  virtual std::optional<DeckTemplateChoice> prompt_deck_template(
      const DeckTemplatePrompt& prompt) const = 0;
};

}  // namespace lorvex::deck
