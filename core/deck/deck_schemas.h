// The JSON Schemas the deck tools offer the model: one slide (shared by generate_pptx's slide
// items, revise_pptx's `slide` and the agent's deck_set_slide), its column object, and the whole
// parameter object of generate_pptx for a slide limit, with the tool's description.
//
// The schema is the model's only guide to the slide format, so every text is fixed. Each call
// builds a fresh value the caller owns; objects list their members in key order.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>

namespace lorvex::deck {

nlohmann::json slide_args_schema();
nlohmann::json column_args_schema();

// The parameters of generate_pptx: title, subtitle, theme, palette, look, cover_image and 1 to
// `max_slides` slides.
nlohmann::json deck_tool_parameters(std::uint64_t max_slides);

// The description of generate_pptx, ending with the slide limit.
std::string generate_pptx_description(std::uint64_t max_slides);

}  // namespace lorvex::deck
