// Deck validation; see deck_validation.h. Lengths count Unicode scalar values; "trimmed" removes
// Unicode white space at both ends and "blank" means empty after trimming.
#include "core/deck/deck_validation.h"

#include <cmath>

#include "core/base/utf8.h"
#include "core/helpers/unicode_text.h"

namespace lorvex::deck {
namespace {

using helpers::trim_white_space;

// Six hex digits without "#", the form parse_palette_color returns, because both are passed to the
// same colour functions.
constexpr std::string_view kWhite = "FFFFFF";

std::size_t chars(std::string_view s) { return base::utf8_char_count(s); }

std::string trimmed(std::string_view s) { return std::string(trim_white_space(s)); }

// The trimmed text when it is 1..max characters.
bool bounded_text(std::string_view raw, std::size_t max, std::string& out) {
  // The limit applies after trimming, so padding never costs characters. The output is written
  // even when the check fails, so callers must drop it on false.
  out = trimmed(raw);
  return !out.empty() && chars(out) <= max;
}

// Absent or blank gives none; otherwise the trimmed text when it is at most `max` characters.
bool optional_text(const std::optional<std::string>& raw, std::size_t max,
                   std::optional<std::string>& out) {
  // Clearing first means that a false result leaves no value behind, as does an absent or blank
  // text.
  out.reset();
  if (!raw) return true;
  std::string t = trimmed(*raw);
  if (t.empty()) return true;
  if (chars(t) > max) return false;
  out = std::move(t);
  return true;
}

// At most `max_items` items, each trimmed, non-blank and at most `max_chars` characters.
bool list_rule(const std::vector<std::string>& items, std::size_t max_items, std::size_t max_chars,
               std::vector<std::string>& out) {
  // An empty list passes, so callers that need at least one item test for that themselves. On
  // failure the output may hold the items accepted before the bad one.
  out.clear();
  if (items.size() > max_items) return false;
  out.reserve(items.size());
  for (const std::string& item : items) {
    std::string t;
    if (!bounded_text(item, max_chars, t)) return false;
    out.push_back(std::move(t));
  }
  return true;
}

// The first `n` characters of the trimmed text; none when it is blank.
std::optional<std::string> cut_text(const std::optional<std::string>& raw, std::size_t n) {
  if (!raw) return std::nullopt;
  const std::string_view t = trim_white_space(*raw);
  if (t.empty()) return std::nullopt;
  // Overlong text is shortened, not refused. Trimming happens before the cut, so the result can
  // end in a space: "ab cd" cut to 3 characters gives "ab ".
  return std::string(base::utf8_prefix_chars(t, n));
}

std::optional<SlideBody> table_body(const TableArgs& t) {
  // One to eight columns are required, but a table with a header and no rows is accepted.
  if (t.header.empty() || t.header.size() > 8 || t.rows.size() > 15) return std::nullopt;
  body::Table out;
  for (const std::string& cell : t.header) {
    std::string c = trimmed(cell);
    // Only the length is checked, so a blank cell is kept as an empty string; bounded_text would
    // refuse it.
    if (chars(c) > 100) return std::nullopt;
    out.header.push_back(std::move(c));
  }
  for (const auto& row : t.rows) {
    // Rows must be exactly as wide as the header: three header cells and a row of two fail the
    // slide. A resolved table is therefore rectangular.
    if (row.size() != t.header.size()) return std::nullopt;
    std::vector<std::string> cells;
    for (const std::string& cell : row) {
      std::string c = trimmed(cell);
      if (chars(c) > 100) return std::nullopt;
      cells.push_back(std::move(c));
    }
    out.rows.push_back(std::move(cells));
  }
  return out;
}

bool column(const ColumnArgs& c, body::Column& out) {
  // The explicit emptiness test is needed because list_rule accepts an empty list.
  return bounded_text(c.heading, 30, out.heading) && !c.bullets.empty() &&
         list_rule(c.bullets, 6, 120, out.bullets);
}

std::optional<SlideBody> two_column_body(const TwoColumnArgs& t) {
  body::TwoColumn out;
  if (!column(t.left, out.left) || !column(t.right, out.right)) return std::nullopt;
  return out;
}

std::optional<SlideBody> cards_body(const std::vector<CardArgs>& cards) {
  // Both ends are checked before any card is read; one bad card then rejects the whole set rather
  // than being skipped.
  if (cards.size() < 2 || cards.size() > 4) return std::nullopt;
  body::Cards out;
  for (const CardArgs& c : cards) {
    body::Card card;
    if (!bounded_text(c.title, 30, card.title) || !bounded_text(c.text, 120, card.text)) {
      return std::nullopt;
    }
    out.cards.push_back(std::move(card));
  }
  return out;
}

std::optional<SlideBody> stats_body(const std::vector<StatArgs>& stats) {
  if (stats.size() < 2 || stats.size() > 4) return std::nullopt;
  body::Stats out;
  for (const StatArgs& s : stats) {
    body::Stat stat;
    // The value is a short figure such as "12%", which counts as 3 of its 12 characters; the label
    // has the wider limit.
    if (!bounded_text(s.value, 12, stat.value) || !bounded_text(s.label, 40, stat.label)) {
      return std::nullopt;
    }
    out.stats.push_back(std::move(stat));
  }
  return out;
}

std::optional<SlideBody> quote_body(const QuoteArgs& q) {
  body::Quote out;
  // A blank source is dropped and the quote stands, while a source over 60 characters fails the
  // slide.
  if (!bounded_text(q.text, 200, out.text) || !optional_text(q.source, 60, out.source)) {
    return std::nullopt;
  }
  return out;
}

std::optional<ChartKind> chart_kind(const std::optional<std::string>& type) {
  // An absent or blank type means bar. The comparison is case-sensitive after trimming, so " line
  // " matches and "Line" gives none.
  const std::string t = type ? trimmed(*type) : std::string();
  if (t.empty() || t == "bar") return ChartKind::bar;
  if (t == "stackedBar") return ChartKind::stacked_bar;
  if (t == "line") return ChartKind::line;
  if (t == "area") return ChartKind::area;
  if (t == "pie") return ChartKind::pie;
  return std::nullopt;
}

std::optional<SlideBody> chart_body(const ChartArgs& c) {
  body::Chart out;
  const std::optional<ChartKind> kind = chart_kind(c.type);
  if (!kind) return std::nullopt;
  out.kind = *kind;
  // A pie takes a single series; the other kinds take up to three.
  const std::size_t max_series = *kind == ChartKind::pie ? 1 : 3;
  // This supplies the lower bound of two, which list_rule cannot enforce; it then checks the
  // length of each category name.
  if (c.categories.size() < 2 || c.categories.size() > 8) return std::nullopt;
  if (!list_rule(c.categories, 8, 30, out.categories)) return std::nullopt;
  if (c.series.empty() || c.series.size() > max_series) return std::nullopt;
  for (const SeriesArgs& s : c.series) {
    body::Series series;
    if (!bounded_text(s.name, 30, series.name)) return std::nullopt;
    // Each series needs one value per category, so four categories with three values fail. Code
    // that draws the chart can index both lists together.
    if (s.values.size() != c.categories.size()) return std::nullopt;
    for (double v : s.values) {
      // The finiteness test is needed for NaN, since NaN < 0 is false and would pass the sign
      // check alone.
      if (!std::isfinite(v) || v < 0) return std::nullopt;
      series.values.push_back(v == 0 ? 0.0 : v);  // minus zero is zero
    }
    out.series.push_back(std::move(series));
  }
  if (!optional_text(c.unit, 20, out.unit)) return std::nullopt;
  return out;
}

// The single "other kind" body of a slide, or none when it breaks its rule.
std::optional<SlideBody> other_body(const SlideArgs& s) {
  // Requires exactly one of the six kinds to be set: the last line dereferences chart without a
  // test. slide_body calls this only when other_kind_count is 1.
  if (s.table) return table_body(*s.table);
  if (s.two_column) return two_column_body(*s.two_column);
  if (s.cards) return cards_body(*s.cards);
  if (s.stats) return stats_body(*s.stats);
  if (s.quote) return quote_body(*s.quote);
  return chart_body(*s.chart);
}

std::size_t other_kind_count(const SlideArgs& s) {
  // Bullets, image and video are left out because they may share a slide, under rules slide_body
  // applies itself. A new exclusive kind must be added both here and in other_body.
  return static_cast<std::size_t>(s.table.has_value()) + s.two_column.has_value() +
         s.cards.has_value() + s.stats.has_value() + s.quote.has_value() + s.chart.has_value();
}

// Lives at namespace scope so that bullets_of can return a reference for a slide without bullets;
// a local vector would dangle.
const std::vector<std::string> kNoBullets;
const std::vector<std::string>& bullets_of(const SlideArgs& s) {
  return s.bullets ? *s.bullets : kNoBullets;
}

// Bullets, or a divider without bullets.
SlideBody bullets_or_divider(std::vector<std::string> items) {
  // An empty bullet list counts as no body, so the slide becomes a divider just as if the member
  // had been absent.
  if (items.empty()) return body::Divider{};
  return body::Bullets{std::move(items)};
}

// The body of one slide; none when the slide breaks a rule.
std::optional<SlideBody> slide_body(const SlideArgs& s, std::span<const DeckPicture> pictures,
                                    const DeckVideo* video, std::uint64_t& missing_media) {
  // Decides in a fixed order: video, then image, then the exclusive kinds, then bullets. A video
  // that cannot be used falls through to the later steps, so the slide still gets a body from what
  // else it carries.
  const std::size_t others = other_kind_count(s);
  bool video_dropped = false;
  if (s.video) {
    // Tested before the video is looked up, so mixing a video with another kind fails even when
    // the video is not available.
    if (others > 0) return std::nullopt;
    // The id must match exactly, without trimming; a video without a ref matches nothing.
    if (video != nullptr && s.video->ref && *s.video->ref == video->id) {
      body::Video out;
      if (s.image) {
        // Beside a playable video the image serves as its poster. One that does not resolve leaves
        // the poster empty and is not counted in missing_media.
        out.poster = resolve_picture(*s.image, pictures);
        if (!optional_text(s.image->caption, 80, out.caption)) return std::nullopt;
      }
      // Text next to media has the tighter limit of 6 bullets of 120 characters; bullets alone may
      // be 12 of 300.
      if (!list_rule(bullets_of(s), 6, 120, out.bullets)) return std::nullopt;
      out.extension = video->extension;
      out.bytes = video->bytes;
      return out;
    }
    // A slide can count twice: a dropped video adds one here, and an image that does not resolve
    // either adds another below.
    ++missing_media;
    video_dropped = true;
  }
  if (s.image) {
    if (others > 0) return std::nullopt;
    bool split = false;
    if (s.image->layout) {
      // An absent layout means inset, but a blank one is refused. This runs before the picture is
      // looked up, so a bad layout fails the slide whether or not the picture exists.
      const std::string layout = trimmed(*s.image->layout);
      if (layout == "split") {
        split = true;
      } else if (layout != "inset") {
        return std::nullopt;
      }
    }
    std::optional<ResolvedPicture> picture = resolve_picture(*s.image, pictures);
    body::Picture out;
    out.split = split;
    const bool bullets_ok = list_rule(bullets_of(s), 6, 120, out.bullets);
    const bool caption_ok = optional_text(s.image->caption, 80, out.caption);
    if (picture && bullets_ok && caption_ok) {
      out.picture = std::move(*picture);
      return out;
    }
    std::vector<std::string> items;
    // The bullets are read again into a fresh list, because the first pass may have stopped
    // halfway. From here only they can fail the slide; without any, it becomes a divider.
    if (!list_rule(bullets_of(s), 6, 120, items)) return std::nullopt;
    ++missing_media;
    return bullets_or_divider(std::move(items));
  }
  // Tests that the member is present, not that it has items: an empty bullets list beside a table
  // is refused too.
  if (s.bullets && others > 0) return std::nullopt;
  if (others > 1) return std::nullopt;
  if (others == 1) return other_body(s);
  if (s.bullets) {
    std::vector<std::string> items;
    // A dropped video keeps the tighter limits that apply beside media, so seven bullets pass on a
    // plain slide but fail here.
    const bool ok = video_dropped ? list_rule(*s.bullets, 6, 120, items)
                                  : list_rule(*s.bullets, 12, 300, items);
    if (!ok) return std::nullopt;
    return bullets_or_divider(std::move(items));
  }
  // A slide with a title and no body is a valid section page.
  return body::Divider{};
}

// The other fields keep their defaults; callers fill in those that belong to the kind.
DeckError error_of(DeckErrorKind kind) {
  DeckError e;
  e.kind = kind;
  return e;
}

DeckError palette_error(std::string text) {
  DeckError e = error_of(DeckErrorKind::palette_rejected);
  e.text = std::move(text);
  return e;
}

// Shown to the model after a malformed outline or an invalid slide. The counts in its closing note
// repeat those of cards_body, stats_body and chart_body, so a limit changed there must be changed
// here as well.
constexpr std::string_view kUsage =
    R"({"title": "标题", "subtitle": "可选", "theme": "business|tech|warm", "slides": [{"title": "页标题", "bullets": ["要点"]}, {"title": "页标题", "table": {"header": ["列"], "rows": [["值"]]}}, {"title": "页标题", "two_column": {"left": {"heading": "小标题", "bullets": ["要点"]}, "right": {"heading": "小标题", "bullets": ["要点"]}}}, {"title": "页标题", "cards": [{"title": "卡片标题", "text": "一句话"}]}, {"title": "页标题", "stats": [{"value": "12%", "label": "说明"}]}, {"title": "页标题", "quote": {"text": "引言", "source": "可选"}}, {"title": "页标题", "image": {"ref": "配图交付项id", "caption": "可选"}, "bullets": ["可选"]}, {"title": "页标题", "chart": {"unit": "可选", "categories": ["A", "B"], "series": [{"name": "系列", "values": [1, 2]}]}}, {"title": "章节"}]}（每页只能用 bullets、table、two_column、cards、stats、quote、chart 之一，不写正文即章节页；image 可与 bullets 同页；image.index 是本轮已生成图片的序号，从 1 开始；cards 与 stats 为 2 到 4 项；chart 为 2 到 8 个类别、1 到 3 个系列，数值非负）)";

}  // namespace

std::string_view deck_usage_example() { return kUsage; }

std::optional<ResolvedPicture> resolve_picture(const ImageArgs& image,
                                               std::span<const DeckPicture> pictures) {
  const DeckPicture* chosen = nullptr;
  if (image.ref) {
    for (const DeckPicture& p : pictures) {
      // If two pictures share an id, the earlier one wins.
      if (p.id == *image.ref) {
        chosen = &p;
        break;
      }
    }
  } else if (image.index && *image.index >= 1 && *image.index <= pictures.size()) {
    // The range test above excludes 0, so the subtraction cannot wrap: index 1 picks element 0,
    // and with three pictures index 4 picks nothing.
    chosen = &pictures[*image.index - 1];
  }
  if (chosen == nullptr) return std::nullopt;
  // Points only at string literals, so the view stored in the result stays valid after the source
  // pictures are gone.
  std::string_view extension;
  if (chosen->mime == "image/png") {
    extension = "png";
  } else if (chosen->mime == "image/jpeg") {
    extension = "jpeg";
  } else {
    return std::nullopt;
  }
  ResolvedPicture out;
  if (chosen->bytes) out.bytes = *chosen->bytes;
  out.extension = extension;
  out.width = chosen->width;
  out.height = chosen->height;
  return out;
}

std::expected<std::string, std::string> parse_palette_color(std::string_view field,
                                                            std::string_view value) {
  // The loop below drops every leading "#", so " ##1f3a5f " is passed on as "1f3a5f" and comes
  // back in upper case.
  std::string_view t = trim_white_space(value);
  while (!t.empty() && t.front() == '#') t.remove_prefix(1);
  if (auto colour = normalize_hex_color(t)) return std::move(*colour);
  return std::unexpected("palette." + std::string(field) + "「" + std::string(value) +
                         "」不是 6 位十六进制颜色（如 1F3A5F）。");
}

TemplateTheme custom_palette_theme(std::string_view primary, std::string_view accent,
                                   std::string_view text) {
  // Members not assigned below keep the defaults of TemplateTheme.
  TemplateTheme theme;
  theme.accent1 = std::string(primary);
  theme.accent2 = std::string(accent);
  theme.accent3 = mix_colors(primary, kWhite, 0.12);
  theme.accent5 = mix_colors(kWhite, primary, 0.18);
  // validate_deck checks text contrast against this same mix, so the weight 0.06 must stay equal
  // in both places.
  theme.lt2 = mix_colors(kWhite, primary, 0.06);
  theme.dk2 = mix_colors(text, kWhite, 0.35);
  theme.dk1 = std::string(text);
  theme.latin_typeface = std::string(kDefaultLatinTypeface);
  theme.ea_typeface = std::string(kDefaultEastAsianTypeface);
  return theme;
}

std::expected<ResolvedDeck, DeckError> validate_deck(Deck deck,
                                                     std::span<const DeckPicture> pictures,
                                                     const DeckVideo* video,
                                                     std::uint64_t max_slides) {
  const std::uint64_t n = deck.slides.size();
  // A limit of 0 refuses every deck, since no count can satisfy both tests.
  if (n < 1 || n > max_slides) {
    DeckError e = error_of(DeckErrorKind::slide_count_out_of_range);
    e.count = n;
    e.limit = max_slides;
    return std::unexpected(std::move(e));
  }
  ResolvedDeck out;
  // The three colours are parsed in turn and the first bad one ends validation. The contrast
  // checks come afterwards because they need normalized colours.
  if (deck.palette) {
    auto primary = parse_palette_color("primary", deck.palette->primary);
    if (!primary) return std::unexpected(palette_error(std::move(primary.error())));
    auto accent = parse_palette_color("accent", deck.palette->accent);
    if (!accent) return std::unexpected(palette_error(std::move(accent.error())));
    auto text = parse_palette_color("text", deck.palette->text);
    if (!text) return std::unexpected(palette_error(std::move(text.error())));
    // The light background that custom_palette_theme will store as lt2, computed early so the text
    // colour can be judged against it.
    const std::string light = mix_colors(kWhite, *primary, 0.06);
    if (contrast_ratio(kWhite, *primary) < 4.5) {
      return std::unexpected(palette_error("palette.primary「" + *primary +
                                           "」太浅：封面和表头在它上面写白字，对比度需 ≥ "
                                           "4.5。请换成更深的颜色。"));
    }
    // Taking the lower of the two ratios makes the text pass on both the tinted and the white
    // background.
    if (std::min(contrast_ratio(*text, light), contrast_ratio(*text, kWhite)) < 4.5) {
      return std::unexpected(palette_error("palette.text「" + *text +
                                           "」太浅：正文压在浅色底上，对比度需 ≥ "
                                           "4.5。请换成更深的颜色。"));
    }
    if (contrast_ratio(*accent, kWhite) < 2) {
      return std::unexpected(palette_error("palette.accent「" + *accent +
                                           "」太浅：点缀色在白底上对比度需 ≥ "
                                           "2。请换成更饱和或更深的颜色。"));
    }
    out.custom_theme = custom_palette_theme(*primary, *accent, *text);
  }
  // Set before the name is read, so the look is never null in a resolved deck.
  out.look = &classic_look();
  if (deck.look) {
    // The name is checked even when the deck has no palette of its own: an unknown look fails the
    // deck, while a known one is then ignored and classic stays.
    const std::string name = trimmed(*deck.look);
    const DeckLook* look = look_by_name(name);
    if (look == nullptr) {
      DeckError e = error_of(DeckErrorKind::unknown_look);
      e.text = name;
      return std::unexpected(std::move(e));
    }
    // A look takes effect only together with the deck's own palette.
    if (out.custom_theme) out.look = look;
  }
  // Filled in even when a custom theme exists, so this pointer is never null either.
  out.palette = &default_palette();
  if (deck.theme) {
    const BuiltinPalette* palette = palette_by_name(trim_white_space(*deck.theme));
    if (palette == nullptr) {
      DeckError e = error_of(DeckErrorKind::unknown_theme);
      e.text = *deck.theme;
      return std::unexpected(std::move(e));
    }
    out.palette = palette;
  }
  out.title = trimmed(deck.title);
  if (out.title.empty() || chars(out.title) > 100) {
    return std::unexpected(error_of(DeckErrorKind::title_invalid));
  }
  // The subtitle has no length limit here; a blank one is dropped.
  if (deck.subtitle) {
    std::string subtitle = trimmed(*deck.subtitle);
    if (!subtitle.empty()) out.subtitle = std::move(subtitle);
  }
  if (deck.cover_image) {
    // Plain assignment is enough because the cover is the first medium looked up; the slides add
    // to the count afterwards.
    out.cover_picture = resolve_picture(*deck.cover_image, pictures);
    if (!out.cover_picture) out.missing_media = 1;
  }
  out.slides.reserve(n);
  for (std::size_t i = 0; i < deck.slides.size(); ++i) {
    const SlideArgs& s = deck.slides[i];
    ResolvedSlide slide;
    // Overlong notes and sources never fail a slide: a script of 130 characters keeps its first
    // 120.
    slide.notes = cut_text(s.notes, 120);
    slide.source = cut_text(s.source, 40);
    std::optional<SlideBody> body;
    // A bad title skips the body and leaves it empty, so title and body failures share the error
    // below. The first failing slide ends the loop, and nothing resolved so far is returned.
    if (bounded_text(s.title, 100, slide.title)) {
      body = slide_body(s, pictures, video, out.missing_media);
    }
    if (!body) {
      DeckError e = error_of(DeckErrorKind::slide_invalid);
      e.index = i;
      return std::unexpected(std::move(e));
    }
    // The optional is known to be filled here, because the empty case has returned.
    slide.body = std::move(*body);
    out.slides.push_back(std::move(slide));
  }
  return out;
}

std::string deck_error_message(const DeckError& error) {
  // There is no default branch, so compilers can warn when a new error kind lacks a message.
  switch (error.kind) {
    case DeckErrorKind::invalid_outline:
      return "参数不是一份完整的 outline：JSON "
             "可能被输出上限截断，或某个字段类型不对。请减少页数或每页要点后重新调用。用法：" +
             std::string(kUsage);
    case DeckErrorKind::slide_count_out_of_range: {
      const std::string max = std::to_string(error.limit);
      return "slides 必须为 1 到 " + max + " 页，本次为 " + std::to_string(error.count) +
             " 页。请压缩到 " + max + " 页以内后重新调用。";
    }
    case DeckErrorKind::unknown_theme:
      return "theme「" + error.text + "」不可用，只能是 business/tech/warm 之一。";
    case DeckErrorKind::palette_rejected:
      // Already a whole sentence, built where the colour was refused, so nothing is added.
      return error.text;
    case DeckErrorKind::unknown_look:
      return "look「" + error.text + "」不可用，只能是 classic/fresh/banner/bold/cinema 之一。";
    case DeckErrorKind::title_invalid:
      return "title 不能为空，且不超过 100 个字。";
    case DeckErrorKind::slide_invalid:
      // The stored index counts from 0 and the message from 1, so index 0 reads as page 1.
      return "第 " + std::to_string(error.index + 1) +
             " 页不符合要求：每页只能选 bullets/table/two_column/cards/stats/quote/chart "
             "中的一种（image 可与 bullets 同用，image.layout 只能是 inset 或 "
             "split），各有限量与长度上限；chart 的 type 只能是 "
             "bar/stackedBar/line/area/pie，饼图只能有 1 组 series，且每组 series 的 values 与 "
             "categories 一一对应。用法：" +
             std::string(kUsage);
  }
  // Reached only by a value outside the listed kinds, which gives an empty message.
  return {};
}

}  // namespace lorvex::deck
