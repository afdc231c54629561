// Deck validation: a parsed deck checked against every rule and limit of the deck format and
// turned into the `ResolvedDeck` the PPTX writer draws (trimmed texts, the built-in palette, the
// look, the theme of a custom palette, pictures and the deck video taken from what the turn
// produced, one tagged body per slide), or the first `DeckError` in a fixed precedence: slide
// count, custom palette, look, theme, deck title, then the slides in order.
//
// Pure: no I/O and no shared state. A picture or video reference that resolves to nothing does
// not fail a deck: the slide is laid out without it and `missing_media` counts it. The resolved
// deck owns copies of its pictures; video bytes are shared with the caller's `DeckVideo`. Its
// palette and look point into the static tables of deck_design.h.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/deck/deck_design.h"
#include "core/deck/deck_model.h"

namespace lorvex::deck {

// A picture a deck may place: an image the turn generated (or took from an earlier deck file),
// as its prepared record gives it. Only PNG and JPEG resolve.
struct DeckPicture {
  std::string id;  // the delivery id a `ref` names
  std::string mime;
  std::shared_ptr<const std::vector<std::uint8_t>> bytes;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// The one video a deck may play.
struct DeckVideo {
  std::string id;
  std::string extension;  // copied into the slide unchanged
  std::shared_ptr<const std::vector<std::uint8_t>> bytes;
};

struct ResolvedPicture {
  std::vector<std::uint8_t> bytes;
  std::string_view extension;  // "png" or "jpeg"
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

namespace body {
struct Divider {};
struct Bullets {
  std::vector<std::string> items;
};
struct Table {
  std::vector<std::string> header;
  std::vector<std::vector<std::string>> rows;
};
struct Column {
  std::string heading;
  std::vector<std::string> bullets;
};
struct TwoColumn {
  Column left;
  Column right;
};
struct Card {
  std::string title;
  std::string text;
};
struct Cards {
  std::vector<Card> cards;
};
struct Stat {
  std::string value;
  std::string label;
};
struct Stats {
  std::vector<Stat> stats;
};
struct Quote {
  std::string text;
  std::optional<std::string> source;
};
struct Picture {
  ResolvedPicture picture;
  std::vector<std::string> bullets;
  std::optional<std::string> caption;
  bool split = false;  // false: inset
};
struct Video {
  std::vector<std::string> bullets;
  std::optional<ResolvedPicture> poster;
  std::optional<std::string> caption;
  std::string extension;
  std::shared_ptr<const std::vector<std::uint8_t>> bytes;
};
}  // namespace body

enum class ChartKind : std::uint32_t { bar = 0, stacked_bar = 1, line = 2, area = 3, pie = 4 };

namespace body {
struct Series {
  std::string name;
  std::vector<double> values;
};
struct Chart {
  std::vector<std::string> categories;
  std::vector<Series> series;
  std::optional<std::string> unit;
  ChartKind kind = ChartKind::bar;
};
}  // namespace body

// Tags in this order: Divider 0 ... Chart 9.
using SlideBody =
    std::variant<body::Divider, body::Bullets, body::Table, body::TwoColumn, body::Cards,
                 body::Stats, body::Quote, body::Picture, body::Video, body::Chart>;

struct ResolvedSlide {
  std::string title;                  // 1..100 characters
  std::optional<std::string> notes;   // at most 120 characters: the speaker script
  std::optional<std::string> source;  // at most 40 characters
  SlideBody body;
};

struct ResolvedDeck {
  std::string title;
  std::vector<ResolvedSlide> slides;
  std::optional<std::string> subtitle;
  std::optional<ResolvedPicture> cover_picture;
  const DeckLook* look = nullptr;
  const BuiltinPalette* palette = nullptr;
  std::uint64_t missing_media = 0;
  std::optional<TemplateTheme> custom_theme;  // from the deck's own palette
};

enum class DeckErrorKind : std::uint8_t {
  invalid_outline = 0,
  slide_count_out_of_range = 1,
  unknown_theme = 2,
  palette_rejected = 3,
  unknown_look = 4,
  title_invalid = 5,
  slide_invalid = 6,
};

struct DeckError {
  DeckErrorKind kind = DeckErrorKind::invalid_outline;
  std::uint64_t count = 0;  // slide_count_out_of_range: the slide count
  std::uint64_t limit = 0;  // slide_count_out_of_range: the slide limit
  std::uint64_t index = 0;  // slide_invalid: the 0-based index of the slide
  std::string text;         // unknown_theme, unknown_look: the name; palette_rejected: the message
};

// The deck checked against `pictures` (in the order the turn produced them; index 1 is the first),
// the optional video, and the slide limit.
std::expected<ResolvedDeck, DeckError> validate_deck(Deck deck,
                                                     std::span<const DeckPicture> pictures,
                                                     const DeckVideo* video,
                                                     std::uint64_t max_slides);

// The Chinese text the model reads for an error.
std::string deck_error_message(const DeckError& error);

// The usage example appended to the outline and slide messages.
std::string_view deck_usage_example();

// The picture an image reference names: by `ref` (byte for byte; the index is then not
// consulted), else by 1-based `index`; only image/png and image/jpeg resolve.
std::optional<ResolvedPicture> resolve_picture(const ImageArgs& image,
                                               std::span<const DeckPicture> pictures);

// A palette colour: trimmed, leading "#" dropped, six hex digits upper-cased; else the message
// naming the field and the value as given.
std::expected<std::string, std::string> parse_palette_color(std::string_view field,
                                                            std::string_view value);

// The theme of a custom palette's three colours (already normalized).
TemplateTheme custom_palette_theme(std::string_view primary, std::string_view accent,
                                   std::string_view text);

}  // namespace lorvex::deck
