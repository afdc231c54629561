// The static design tables of a deck and the colour arithmetic behind custom palettes: the three
// built-in palettes, the five looks with their decoration shapes, the theme record that a deck
// template or a deck's own palette lends the writer, and the hex colour rules.
//
// The tables are read-only and live for the whole run; records that name them (a resolved deck's
// palette and look) hold plain pointers into them. Colours are six upper-case hex digits without
// "#"; geometry is EMU on a 12192000 x 6858000 slide.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace lorvex::deck {

inline constexpr std::int64_t kSlideWidth = 12'192'000;
inline constexpr std::int64_t kSlideHeight = 6'858'000;

// The seven colours of a palette in role order: primary (cover, titles, table header; carries
// white text), accent (rules and emphasis), text (body text on white), muted (secondary text),
// light (pale surfaces), secondary (a lighter primary) and border (dividing lines).
struct BuiltinPalette {
  std::string_view name;
  std::string_view primary;
  std::string_view accent;
  std::string_view text;
  std::string_view muted;
  std::string_view light;
  std::string_view secondary;
  std::string_view border;
};

// business, tech, warm (in that order of lookup); business is the default.
std::span<const BuiltinPalette> builtin_palettes();
const BuiltinPalette& default_palette();
// Exact, case-sensitive.
const BuiltinPalette* palette_by_name(std::string_view name);

// One decoration of a slide layout: a filled preset shape ("rect" or "ellipse") in a theme
// colour of the slide's colour map ("accent1", "accent2", "accent3", "accent5", "bg1", "bg2",
// "tx1").
struct DecorShape {
  std::string_view geometry;
  std::string_view color;
  std::int64_t x = 0;
  std::int64_t y = 0;
  std::int64_t cx = 0;
  std::int64_t cy = 0;
};

struct DeckLook {
  std::string_view name;
  std::string_view cover_fill;
  std::string_view cover_title_color;
  std::string_view cover_subtitle_color;
  std::span<const DecorShape> cover_shapes;
  std::span<const DecorShape> page_shapes;
  bool full_bleed_cover = false;  // the cover picture fills the whole cover
};

// classic, fresh, banner, bold, cinema.
std::span<const DeckLook> deck_looks();
const DeckLook& classic_look();
// Exact, case-sensitive.
const DeckLook* look_by_name(std::string_view name);

// The theme a deck template lends the writer (or a deck's own palette turned into one): seven
// slot colours, the heading typefaces and the slide master's background colour.
struct TemplateTheme {
  std::string accent1;
  std::string accent2;
  std::string accent3;
  std::string accent5;
  std::string lt2;
  std::string dk1;
  std::string dk2;
  std::string latin_typeface;  // "Calibri" when none is named
  std::string ea_typeface;     // "Microsoft YaHei" when none is named
  std::optional<std::string> background;
  bool operator==(const TemplateTheme&) const = default;
};

inline constexpr std::string_view kDefaultLatinTypeface = "Calibri";
inline constexpr std::string_view kDefaultEastAsianTypeface = "Microsoft YaHei";

// Trims white space; exactly six ASCII hex digits, returned in upper case; else none.
std::optional<std::string> normalize_hex_color(std::string_view text);

// WCAG contrast of two colours: 1 for equal colours, 21 for black on white. A colour that is not
// hex reads as black.
double contrast_ratio(std::string_view a, std::string_view b);
// Per channel a + (b - a) * t, rounded half away from zero, as six upper-case hex digits.
std::string mix_colors(std::string_view a, std::string_view b, double t);

}  // namespace lorvex::deck
