// The slide parts of a generated deck: the cover (slide 1), every other slide from its resolved
// body, each slide's relationship part, and the picture that belongs to a slide.
//
// Which shapes a slide carries, their frames, sizes, colours and alignment are fixed here; the
// shapes themselves are slide_shapes.h. Backgrounds and decorations come from the slide's layout
// (layout 1 "Content" for content slides, layout 2 "Hero" for the cover, dividers, quotes and
// split pictures). Every builder starts a fresh writer, so a slide always yields the same text.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/deck/deck_validation.h"
#include "infra/chat/pptx/part_texts.h"

namespace lorvex::chat_pptx {

struct BuiltSlide {
  std::string xml;
  int layout = 1;  // 2 for Divider, Quote and a split Picture
};

std::string build_cover_slide(const deck::ResolvedDeck& deck, const ThemeSpec& theme);
// `chart_relationship` is "rId2" for a chart slide; `picture` is what `slide_picture` gives.
BuiltSlide build_slide(const deck::ResolvedSlide& slide, const deck::ResolvedDeck& deck,
                       std::uint64_t page_number,
                       std::optional<std::string_view> chart_relationship,
                       const deck::ResolvedPicture* picture, const ThemeSpec& theme);

std::string slide_relationships(int layout, std::optional<std::string_view> video_media,
                                std::optional<std::string_view> picture_media,
                                std::optional<std::uint64_t> chart_number, bool notes,
                                std::uint64_t page_number);

// The picture of deck slide i: a Picture body's picture, a Video body's own poster or else its
// generated poster (`posters[i]`), or none.
const deck::ResolvedPicture* slide_picture(
    std::span<const deck::ResolvedSlide> slides,
    std::span<const std::optional<deck::ResolvedPicture>> posters, std::size_t i);

// The font size of a bullet list: 24, 20 or 18 by the count, less 2 or 4 for long texts.
int bullet_size(std::span<const std::string> items);

}  // namespace lorvex::chat_pptx
