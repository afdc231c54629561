// The agent's deck draft tools: deck_set_slide writes or rewrites one slide of the task's deck
// draft (and on the way its title, subtitle, theme, palette, look and cover picture), and
// deck_remove_slide removes one. Every write re-checks the whole draft as a deck (with no
// pictures or clip yet, so a slide must also stand without them) against the slide limit; a
// refused call leaves the stored draft as it was. The draft is stored as the model wrote it, in
// the same JSON form generate_pptx takes.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "infra/vault/vault.h"

namespace lorvex::chat_deck {

inline constexpr std::string_view kDeckSetSlideDescription =
    "逐页写入演示文稿草稿：每次写一页（或改写一页），写完所有页后再登记交付。第一次写入须带 "
    "deck_title。需要配图的页写 image.ref（配图交付项的 id，之后用 delivery_prepare 登记同名 "
    "image 项），并配 1 到 3 条 bullets。";
inline constexpr std::string_view kDeckRemoveSlideDescription = "从演示文稿草稿中删除一页";

nlohmann::json deck_set_slide_parameters();
nlohmann::json deck_remove_slide_parameters();

struct DeckDraftResult {
  bool ok = false;
  std::string text;  // the compact JSON the model reads
  // After a stored edit: the deck title and slide titles, for the task's deck event.
  std::optional<std::string> deck_title;
  std::vector<std::string> slide_titles;
};

DeckDraftResult deck_set_slide(vault::Vault& vault, std::string_view task_id,
                               std::uint64_t slide_limit, const nlohmann::json& arguments);
DeckDraftResult deck_remove_slide(vault::Vault& vault, std::string_view task_id,
                                  const nlohmann::json& arguments);

}  // namespace lorvex::chat_deck
