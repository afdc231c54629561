// The deck document: the slide deck a language model writes as JSON (as the arguments of a deck
// tool, or page by page into an agent task's draft), and its reader.
//
// The reader checks shape only: which keys exist, which are required and the JSON type of each
// value. Every judgement of content (colours, names, lengths, counts, what several bodies on one
// slide mean, which picture a reference names) is the validation's (deck_validation.h). A record
// is read from a JSON object (unknown keys skipped, null meaning absent) or from an array of its
// field values in declaration order with exactly the right length. Values are never converted
// between JSON types. The reader copies what it keeps; the JSON value stays the caller's.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

namespace lorvex::deck {

// Custom colours, each meant as six hex digits (checked by the validation).
struct DeckPaletteArgs {
  std::string primary;  // cover background, titles, table header
  std::string accent;   // rules, bullets, highlights
  std::string text;     // body text
};

// A picture made earlier in the conversation or the agent task.
struct ImageArgs {
  std::optional<std::uint64_t> index;  // 1: the first image generated in the turn
  std::optional<std::string> ref;      // id of the image delivery whose picture is shown
  std::optional<std::string> layout;   // "inset" (default) or "split"
  std::optional<std::string> caption;
};

struct TableArgs {
  std::vector<std::string> header;
  std::vector<std::vector<std::string>> rows;
};

struct ColumnArgs {
  std::string heading;
  std::vector<std::string> bullets;
};

struct TwoColumnArgs {
  ColumnArgs left;
  ColumnArgs right;
};

struct CardArgs {
  std::string title;
  std::string text;
};

struct StatArgs {
  std::string value;
  std::string label;
};

struct QuoteArgs {
  std::string text;
  std::optional<std::string> source;
};

struct VideoArgs {
  std::optional<std::string> ref;  // id of the video delivery the slide plays
};

struct SeriesArgs {
  std::string name;
  std::vector<double> values;
};

struct ChartArgs {
  std::optional<std::string> type;  // bar (absent), stackedBar, line, area, pie
  std::optional<std::string> unit;
  std::vector<std::string> categories;
  std::vector<SeriesArgs> series;
};

struct SlideArgs {
  std::string title;
  std::optional<std::vector<std::string>> bullets;
  std::optional<std::string> notes;
  std::optional<std::string> source;
  std::optional<TableArgs> table;
  std::optional<TwoColumnArgs> two_column;
  std::optional<std::vector<CardArgs>> cards;
  std::optional<std::vector<StatArgs>> stats;
  std::optional<QuoteArgs> quote;
  std::optional<ImageArgs> image;
  std::optional<VideoArgs> video;
  std::optional<ChartArgs> chart;
};

struct Deck {
  std::string title;
  std::optional<std::string> subtitle;
  std::optional<std::string> theme;
  std::optional<DeckPaletteArgs> palette;
  std::optional<std::string> look;
  std::optional<ImageArgs> cover_image;
  std::vector<SlideArgs> slides;  // page n + 1 is slide n (the cover is page 1)
};

// The deck of a JSON value, or nothing when the value is not a deck document (the validation's
// error InvalidOutline; the reader gives no detail).
std::optional<Deck> parse_deck(const nlohmann::json& value);

}  // namespace lorvex::deck
