// The deck delivery; see deck_delivery.h.
#include "infra/chat/deck/deck_delivery.h"

#include <algorithm>
#include <cmath>
#include <set>

#include "core/base/utf8.h"
#include "core/helpers/image_signature.h"
#include "core/helpers/unicode_text.h"
#include "infra/chat/deck/deck_context.h"
#include "infra/chat/pptx/pptx_writer.h"
#include "infra/chat/pptx/slide_shapes.h"
#include "infra/chat/store/attachments.h"
#include "infra/chat/store/deck_store.h"
#include "infra/image_decode/image_decode.h"
#include "infra/parser/pptx/template_theme.h"
#include "infra/platform_client/platform_results.h"

namespace lorvex::chat_deck {
namespace {

using namespace deck;

// Turns a resolved deck into a PowerPoint attachment plus the Chinese text the model reads about
// it. The page rules scan the slides and return short lists of page numbers, which
// deck_result_text joins into advice; the advice never stops a delivery. deliver_deck_file writes
// the package first, so a failed write produces neither attachment nor text. hint_context gathers
// from the turn what the rules compare against, and the theme and picture functions prepare what a
// deck is built from.
constexpr std::size_t kMaxListed = 3;
constexpr std::uint32_t kMaxPictureSide = 4096;

std::size_t chars(std::string_view s) { return base::utf8_char_count(s); }

std::string page_list(const std::vector<std::uint64_t>& pages) {
  std::string out;
  for (std::uint64_t p : pages) {
    if (!out.empty()) out += '/';
    out += std::to_string(p);
  }
  return out;
}

// Lengths are counted in characters, not bytes, so a Chinese character counts as one. Both limits
// are inclusive: five bullets of 25 characters each pass, a sixth bullet or a 26th character does
// not.
bool dense(const std::vector<std::string>& bullets) {
  if (bullets.size() > 5) return true;
  return std::any_of(bullets.begin(), bullets.end(),
                     [](const std::string& b) { return chars(b) > 25; });
}

// The estimated height of a list of texts at the size the slide builder picks, capped.
std::int64_t estimated_height(const std::vector<std::string>& texts, std::optional<int> cap,
                              std::int64_t width) {
  // The size starts from the number of texts: up to 5 give 24, 6 to 8 give 20, more give 18. The
  // total length then lowers it by 2 (251 to 400 characters) or by 4 (above 400), never both, and
  // the cap is applied last.
  int size = texts.size() < 6 ? 24 : texts.size() < 9 ? 20 : 18;
  std::size_t total = 0;
  for (const std::string& t : texts) total += chars(t);
  if (total >= 251 && total <= 400) size -= 2;
  if (total > 400) size -= 4;
  if (cap) size = std::min(size, *cap);
  // Sizes are in points and heights in EMU, 12700 to a point. At size 24 a line takes 350520 and
  // the space added for each text 182880, so a text of one line needs 533400.
  const auto line_height = static_cast<std::int64_t>(std::round(size * 12700.0 * 1.15));
  const std::int64_t space = size * 7620;
  // The width of a line measured in font sizes: 10172700 at size 24 gives 33.375 units. The floor
  // of 1 keeps the divisor below from becoming tiny, and the floor on the line count makes an
  // empty text still take one line.
  const double units = std::max(1.0, static_cast<double>(width) / (size * 12700.0));
  std::int64_t height = 0;
  for (const std::string& t : texts) {
    const double lines =
        std::max(1.0, std::ceil(static_cast<double>(chat_pptx::display_width(t)) / units));
    height += space + line_height * static_cast<std::int64_t>(lines);
  }
  return height;
}

template <class Rule>
std::vector<std::uint64_t> listed(const ResolvedDeck& deck, Rule&& rule) {
  // The cover is page 1 and is not among the slides, so index 0 is reported as page 2. The scan
  // stops once the list is full, so later pages that also match are not reported.
  std::vector<std::uint64_t> out;
  for (std::size_t i = 0; i < deck.slides.size() && out.size() < kMaxListed; ++i) {
    if (rule(deck.slides[i])) out.push_back(i + 2);
  }
  return out;
}

int data_slides(const ResolvedDeck& deck) {
  int n = 0;
  for (const ResolvedSlide& s : deck.slides) {
    // A slide body holds one alternative at a time, so the three tests add at most 1 for a slide.
    n += std::holds_alternative<body::Table>(s.body) ||
         std::holds_alternative<body::Stats>(s.body) || std::holds_alternative<body::Chart>(s.body);
  }
  return n;
}

// Width and height from the file's header, decoding no more than a small picture would take.
std::optional<std::pair<std::uint32_t, std::uint32_t>> picture_size(
    std::span<const std::uint8_t> bytes) {
  // The size comes from a decode attempt under limits on the side and on the total, here 4 × 4096
  // × 4096 = 67108864. Bytes the decoder refuses give no size, and deck_picture_of then drops the
  // picture.
  auto pixels = image_decode::decode_pixels(
      bytes, image_decode::DecodeLimits{kMaxPictureSide, 4ull * kMaxPictureSide * kMaxPictureSide});
  if (!pixels) return std::nullopt;
  return std::make_pair(pixels->width, pixels->height);
}

}  // namespace

HintContext hint_context(const tools::ToolCallContext& context) {
  HintContext out;
  // The set sorts the labels and removes duplicates, for instance when several citations come from
  // one document. Blank labels must stay out: an empty string is found in every source and would
  // make them all match.
  std::set<std::string> labels;
  auto add = [&labels](std::string_view label) {
    const std::string_view t = helpers::trim_white_space(label);
    if (!t.empty()) labels.insert(std::string(t));
  };
  for (const tools::TurnCitation& c : context.run.state.citations) {
    add(c.citation.title);
    add(c.citation.heading_path);
  }
  for (const chat::WebSnippet& w : context.run.state.web_sources) add(w.title);
  out.source_labels.assign(labels.begin(), labels.end());
  out.sources_expected = context.settings.knowledge_scope != 2;
  const std::string& message = context.settings.user_message;
  // Only the English word needs lowering, so "Charts" and "CHART" both count.
  out.charts_requested = message.find("图表") != std::string::npos ||
                         helpers::ascii_lower(message).find("chart") != std::string::npos;
  return out;
}

std::vector<std::uint64_t> dense_point_slides(const ResolvedDeck& deck) {
  return listed(deck, [](const ResolvedSlide& s) {
    if (const auto* b = std::get_if<body::Bullets>(&s.body)) return dense(b->items);
    if (const auto* t = std::get_if<body::TwoColumn>(&s.body)) {
      return dense(t->left.bullets) || dense(t->right.bullets);
    }
    return false;
  });
}

std::vector<std::uint64_t> repeated_title_slides(const ResolvedDeck& deck) {
  std::set<std::string> seen;
  std::vector<std::uint64_t> out;
  for (std::size_t i = 0; i < deck.slides.size() && out.size() < kMaxListed; ++i) {
    // Titles are compared trimmed and in lower case, so "Intro " repeats "intro". The first page
    // with a title is not listed, only the later ones, and pages with a blank title are skipped
    // rather than treated as repeats of each other.
    const std::string key = helpers::unicode_lower(helpers::trim_white_space(deck.slides[i].title));
    if (key.empty()) continue;
    if (!seen.insert(key).second) out.push_back(i + 2);
  }
  return out;
}

std::vector<std::uint64_t> overflowing_slides(const ResolvedDeck& deck) {
  return listed(deck, [](const ResolvedSlide& s) {
    if (const auto* b = std::get_if<body::Bullets>(&s.body)) {
      // Five texts of two lines each at size 24 come to 5 × (182880 + 2 × 350520) = 4419600 and
      // just fit; a third line in one of them passes the limit.
      return estimated_height(b->items, std::nullopt, 10172700) > 4500000;
    }
    if (const auto* t = std::get_if<body::TwoColumn>(&s.body)) {
      return estimated_height(t->left.bullets, 20, 5107800) > 3820000 ||
             estimated_height(t->right.bullets, 20, 5107800) > 3820000;
    }
    // Only a picture page with the split layout is estimated; other picture pages are not listed.
    if (const auto* p = std::get_if<body::Picture>(&s.body); p != nullptr && p->split) {
      return estimated_height(p->bullets, 18, 5157100) > 2400000;
    }
    return false;
  });
}

std::vector<std::uint64_t> missing_source_slides(const ResolvedDeck& deck) {
  return listed(deck, [](const ResolvedSlide& s) {
    return !s.source && !std::holds_alternative<body::Divider>(s.body);
  });
}

std::vector<std::uint64_t> unmatched_source_slides(const ResolvedDeck& deck,
                                                   std::span<const std::string> labels) {
  // The labels are lowered once here instead of again for each slide. With no labels every source
  // that is not a web address would be listed, which is why deck_result_text calls this only when
  // there are some.
  std::vector<std::string> lowered;
  for (const std::string& l : labels) lowered.push_back(helpers::unicode_lower(l));
  return listed(deck, [&lowered](const ResolvedSlide& s) {
    if (!s.source || s.source->starts_with("http")) return false;
    const std::string source = helpers::unicode_lower(*s.source);
    // The source has to contain the label, not the other way round: the label "Sales 2024" is
    // found in "sales 2024, p. 3", but the source "Sales" does not match it.
    return std::none_of(lowered.begin(), lowered.end(), [&source](const std::string& l) {
      return source.find(l) != std::string::npos;
    });
  });
}

std::string deck_result_text(const ResolvedDeck& deck, const HintContext& hints,
                             std::uint64_t missing_media) {
  const std::size_t n = deck.slides.size();
  std::string out =
      "已生成演示文稿，将作为附件随本条回答显示，请用一两句话概述其内容，不要再次调用，也不要贴出"
      "文件链接；共 " +
      std::to_string(n) + " 页";
  if (hints.charts_requested) {
    const int d = data_slides(deck);
    // The share is cut to a whole percent, so 2 data pages of 7 read as 28%, and the test on n
    // avoids dividing by zero for a deck without slides.
    out += "，数据页 " + std::to_string(d) + " 页（" + std::to_string(n ? d * 100 / n : 0) + "%）";
    // Multiplying instead of comparing percentages keeps the one-third test exact: 2 of 7 gets the
    // advice (6 < 7), 2 of 6 does not.
    if (3 * static_cast<std::size_t>(d) < n) out += "，低于常见汇报的图表占比，可按需补充数据页";
  }
  if (auto p = dense_point_slides(deck); !p.empty()) {
    out += "；第 " + page_list(p) + " 页要点偏多或偏长（建议 ≤5 条、每条 ≤25 字）";
  }
  if (auto p = repeated_title_slides(deck); !p.empty()) {
    out += "；第 " + page_list(p) + " 页的标题与前面重复（建议合并或改写标题）";
  }
  if (auto p = overflowing_slides(deck); !p.empty()) {
    out += "；第 " + page_list(p) + " 页的文字可能放不下（建议精简要点）";
  }
  // The count leaves out the cover, so decks of one or two content pages are not asked for
  // sources.
  if (hints.sources_expected && n > 2) {
    if (auto p = missing_source_slides(deck); !p.empty()) {
      out += "；第 " + page_list(p) + " 页缺少来源标注（建议填写 source）";
    }
  }
  if (hints.sources_expected && !hints.source_labels.empty()) {
    if (auto p = unmatched_source_slides(deck, hints.source_labels); !p.empty()) {
      out +=
          "；第 " + page_list(p) + " 页的来源在本次检索结果中找不到（建议引用 D/W 编号或文档标题）";
    }
  }
  if (missing_media > 0) {
    out += "；本稿有 " + std::to_string(missing_media) + " 页配图缺失，已按无图排版";
  }
  return out;
}

tools::ToolOutcome deliver_deck_file(const ResolvedDeck& deck, const BuiltinPalette& palette,
                                     const std::optional<TemplateTheme>& override_theme,
                                     std::string outline_text, const HintContext& hints,
                                     std::uint64_t missing_media) {
  auto package = chat_pptx::write_pptx(deck, palette, override_theme);
  if (!package) return tools::ToolOutcome::failure("pptx_failed");
  chat_store::FileAttachmentRecord file = chat_store::new_file_attachment(
      platform_client::sanitize_file_name(deck.title, "lorvex-presentation", "pptx"),
      std::string(chat_store::kPptxMime), std::move(*package));
  file.deck_outline = std::move(outline_text);
  tools::ToolOutcome out;
  out.content = tools::content::File{std::move(file)};
  out.note = deck_result_text(deck, hints, missing_media);
  // The file is still delivered; the code only marks the result as one with pictures missing.
  if (missing_media > 0) out.code = "image_missing";
  return out;
}

std::expected<std::optional<TemplateTheme>, std::string_view> load_deck_theme(vault::Vault& vault) {
  auto data = chat_store::load_active_deck_template(vault);
  if (!data) return std::unexpected(kTemplateInvalid);
  // No active template is a success without a theme, so the caller can tell it from a template
  // that failed to load.
  if (!*data) return std::optional<TemplateTheme>();
  auto theme = parser::pptx::parse_template_theme(**data);
  if (!theme) return std::unexpected(kTemplateInvalid);
  return std::optional<TemplateTheme>(std::move(*theme));
}

std::optional<DeckPicture> deck_picture_of(std::string id, std::vector<std::uint8_t> bytes) {
  const auto type = helpers::sniff_image_type(bytes);
  if (!type || (*type != helpers::ImageType::Png && *type != helpers::ImageType::Jpeg)) {
    return std::nullopt;
  }
  auto size = picture_size(bytes);
  if (!size) return std::nullopt;
  DeckPicture p;
  p.id = std::move(id);
  p.mime = std::string(helpers::image_type_mime(*type));
  p.width = size->first;
  p.height = size->second;
  // The bytes are moved only now because the type and the size were read from them above. Copies
  // of the record share this one read-only buffer.
  p.bytes = std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
  return p;
}

std::vector<DeckPicture> turn_pictures(const tools::ToolCallContext& context) {
  // Delivered pictures replace the turn's own images entirely; the two sets are never mixed. An
  // empty delivered list falls through to the turn's images.
  if (context.settings.deck_media && !context.settings.deck_media->pictures.empty()) {
    return context.settings.deck_media->pictures;
  }
  std::vector<DeckPicture> out;
  std::size_t n = 0;
  for (const tools::GeneratedImage& image : context.run.state.images) {
    // A picture the turn made and could not be placed still keeps its number.
    auto p = deck_picture_of("turn-image-" + std::to_string(++n), image.bytes);
    if (!p) p = DeckPicture{"turn-image-" + std::to_string(n), "", nullptr, 0, 0};
    out.push_back(std::move(*p));
  }
  return out;
}

const DeckVideo* turn_video(const tools::ToolCallContext& context) {
  if (context.settings.deck_media && context.settings.deck_media->video) {
    // The pointer leads into the turn's settings, not to a copy, so it must not be kept longer
    // than they live.
    return &*context.settings.deck_media->video;
  }
  return nullptr;
}

}  // namespace lorvex::chat_deck
