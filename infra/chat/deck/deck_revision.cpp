// revise_pptx and read_deck_slide; see deck_tools.h. Both work on the session's newest stored
// outline, never on the file itself, except that a revision takes the old pictures out of the
// newest deck file so they survive the rewrite. Page 1 is the cover; page p >= 2 is element
// p - 2 of the outline's `slides`.
#include <nlohmann/json.hpp>

#include "core/base/utf8.h"
#include "core/helpers/unicode_text.h"
#include "infra/chat/deck/deck_context.h"
#include "infra/chat/deck/deck_delivery.h"
#include "infra/chat/deck/deck_tool_parts.h"
#include "infra/chat/deck/deck_tools.h"
#include "infra/chat/store/attachments.h"
#include "infra/chat/store/deck_store.h"
#include "infra/chat/tools/catalogue_tool.h"
#include "infra/parser/office/zip_package.h"

namespace lorvex::chat_deck {
namespace {

using json = nlohmann::json;
using namespace deck;
using tools::ToolOutcome;

// 16 MiB (16 * 1024 * 1024) for one picture, checked against the entry's declared size and again
// set as the read budget's limit per entry.
constexpr std::uint64_t kMaxRestoredPicture = 16'777'216;
constexpr std::string_view kOutlineUnreadable = "保存的演示文稿大纲无法读取，请重新生成整份 PPT。";
constexpr std::string_view kOutlineWithoutSlides =
    "保存的演示文稿大纲里没有 slides，请重新生成整份 PPT。";

// A JSON integer of zero or more; none for anything else (negative, fractional, a text, null).
std::optional<std::uint64_t> page_number(const json& arguments, std::string_view key) {
  if (!arguments.is_object()) return std::nullopt;
  auto it = arguments.find(key);
  if (it == arguments.end()) return std::nullopt;
  // Parsed text gives the unsigned type for 0 and up, while a value built from a signed C++
  // integer has the signed type, so both are accepted. Unsigned is tested first because
  // is_number_integer is true for it as well, and a large value must not go through int64.
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(it->get<std::int64_t>());
  }
  return std::nullopt;
}

// The outline value of a stored text, or the failure the model reads.
std::expected<json, ToolOutcome> read_outline(std::string_view text) {
  json value = json::parse(text, nullptr, false);
  if (value.is_discarded()) {
    return std::unexpected(failure_with("invalid_arguments", std::string(kOutlineUnreadable)));
  }
  // The order of the tests matters: on a value that is not const, operator[] adds a missing key to
  // an object and throws on a text or a number.
  if (!value.is_object() || !value.contains("slides") || !value["slides"].is_array()) {
    return std::unexpected(failure_with("invalid_arguments", std::string(kOutlineWithoutSlides)));
  }
  return value;
}

// Both ends are inclusive, and the result is the sentence to show, or nothing when the value fits.
// The sentence gives max as the deck's page total too, so callers must pass the count with the
// cover: five slides give a max of 6.
std::optional<std::string> check_page_number(std::string_view key, std::uint64_t value,
                                             std::uint64_t min, std::uint64_t max) {
  if (value >= min && value <= max) return std::nullopt;
  const std::string hi = std::to_string(max);
  return std::string(key) + " 必须在 " + std::to_string(min) + " 到 " + hi +
         " 之间（封面是第 1 页，本稿共 " + hi + " 页）。";
}

// The old index is dropped so that the ref alone says which picture is meant. The value must be an
// object, since erase by key throws on other types; callers test that first.
void point_image_at(json& image, std::string id) {
  image.erase("index");
  image["ref"] = std::move(id);
}

// One page's picture taken out of the old package: the PNG, else the JPEG of its media name.
void restore_page_picture(const parser::office::ZipArchive& archive,
                          parser::office::ZipBudget& budget, std::vector<DeckPicture>& pictures,
                          json& image, std::uint64_t page) {
  // A name that is missing, declared too large or unreadable only moves the search on to the next
  // extension. When neither works, the image keeps the reference it had.
  for (const char* extension : {"png", "jpeg"}) {
    const std::string name = "ppt/media/image" + std::to_string(page) + "." + extension;
    auto entry = archive.open_entry_by_name(name);
    if (!entry || entry->declared_size() > kMaxRestoredPicture) continue;
    auto bytes = parser::office::read_zip_entry_bytes(*entry, budget, "pptx");
    if (!bytes) continue;
    // The number is the page in the old file, not the page after the edit. The ref travels inside
    // the slide's JSON, so a page moved from 4 to 2 still finds its picture as deck-page-4.
    const std::string id = "deck-page-" + std::to_string(page);
    auto picture = deck_picture_of(id, std::move(*bytes));
    // Bytes that were read but make no picture end the search here; the JPEG name is not tried
    // after a bad PNG.
    if (!picture) return;
    pictures.push_back(std::move(*picture));
    point_image_at(image, id);
    return;
  }
}

// The title inside the new slide comes first, as in a replace or insert. Without one, the call's
// own top-level title is used, which is where a cover edit carries it. Delete and move normally
// have neither and give an empty summary.
std::string summary_of_revision(const json& arguments) {
  if (arguments.is_object()) {
    auto slide = arguments.find("slide");
    if (slide != arguments.end() && slide->is_object()) {
      auto title = slide->find("title");
      if (title != slide->end() && title->is_string()) {
        return tools::tool_text_preview(title->get<std::string>());
      }
    }
  }
  return title_preview(arguments);
}

ToolOutcome invalid(std::string text) { return failure_with("invalid_arguments", std::move(text)); }

// Applies one edit to the stored outline and builds the whole deck again from the result. The
// arguments are read first, then the old pictures and outline are loaded, then the edit is made on
// a copy in memory. The edited outline passes the same parse and validation as a new deck, and
// delivery is the last step, so a refusal before it leaves the stored deck as it was.
class RevisePptxTool final : public tools::CatalogueTool {
 public:
  explicit RevisePptxTool(std::uint64_t slide_limit)
      : CatalogueTool(tools::BuiltinToolId::revise_pptx), slide_limit_(slide_limit) {}

  std::string summarize_arguments(const json& arguments) const override {
    return summary_of_revision(arguments);
  }

  ToolOutcome execute(const tools::ToolCallContext& context, const json& arguments) const override {
    // This has to come first: without a deck, restore_deck_pictures returns an empty outline text,
    // which read_outline would report as unreadable instead of missing.
    if (!context.settings.deck) return ToolOutcome::failure("deck_missing");
    // The edit, read before anything else is looked at.
    std::string op = "replace";
    if (arguments.is_object()) {
      auto it = arguments.find("op");
      // A missing op, or one that is no text, stays "replace"; an unknown text is refused just
      // below.
      if (it != arguments.end() && it->is_string()) op = it->get<std::string>();
    }
    static constexpr std::string_view kOps[] = {"replace", "insert", "delete",
                                                "move",    "cover",  "notes"};
    if (std::find(std::begin(kOps), std::end(kOps), op) == std::end(kOps)) {
      return invalid("op「" + op + "」不可用，只能是 replace/insert/delete/move/cover/notes。");
    }
    auto required_page = [&](std::string_view key,
                             std::string_view hint) -> std::expected<std::uint64_t, ToolOutcome> {
      auto v = page_number(arguments, key);
      if (!v) {
        return std::unexpected(
            invalid(std::string(key) + " 是必填的整数页码（" + std::string(hint) + "）。"));
      }
      return *v;
    };
    // The meaning depends on op: `first` is "page", "after" or "from", and `second` is only the
    // "to" of a move. Cover uses neither. The upper bound is checked later, once the outline's
    // length is known.
    std::uint64_t first = 0;
    std::uint64_t second = 0;
    json slide;
    std::string notes;
    if (op == "replace" || op == "insert" || op == "delete" || op == "notes") {
      const std::string_view key = op == "insert" ? "after" : "page";
      const std::string_view hint = op == "replace" ? "封面为第 1 页，可替换的页从 2 开始"
                                    : op == "insert" ? "新页插在它后面，封面为第 1 页"
                                    : op == "delete" ? "可删除的页从 2 开始"
                                                     : "写讲稿的页，第 1 页是封面";
      auto v = required_page(key, hint);
      if (!v) return v.error();
      first = *v;
    } else if (op == "move") {
      auto from = required_page("from", "要移动的页，第 1 页是封面");
      if (!from) return from.error();
      auto to = required_page("to", "这一页要移到的位置");
      if (!to) return to.error();
      first = *from;
      second = *to;
    }
    if (op == "replace" || op == "insert") {
      // Arguments are an object by now, because required_page fails on anything else, so find can
      // be used without another check. The same holds for notes below.
      auto it = arguments.find("slide");
      if (it == arguments.end()) return invalid("slide 是必填的：给出这一页的完整内容。");
      slide = *it;
    }
    if (op == "notes") {
      auto it = arguments.find("notes");
      const std::string_view text =
          it != arguments.end() && it->is_string()
              ? helpers::trim_white_space(it->get_ref<const std::string&>())
              : std::string_view();
      if (text.empty()) return invalid("notes 是必填的：这一页的讲稿。");
      // Longer notes are cut to their first 120 characters rather than refused. The cut counts
      // characters, not bytes, so Chinese text is not split inside one.
      notes = std::string(base::utf8_prefix_chars(text, 120));
    }

    // The pictures must be taken out before the edit. Their media names follow the page numbers of
    // the old file, and after an insert, delete or move those would no longer match the outline.
    RestoredDeck restored = restore_deck_pictures(context);
    auto outline = read_outline(restored.outline_text);
    if (!outline) return outline.error();
    json& value = *outline;
    // The edits work on this copy, which goes back into the outline only after the op has
    // succeeded. The page count n includes the cover and is the count before the edit.
    json slides = value["slides"];
    const std::uint64_t n = slides.size() + 1;
    auto range = [&](std::string_view key, std::uint64_t v,
                     std::uint64_t min) -> std::optional<ToolOutcome> {
      if (auto text = check_page_number(key, v, min, n)) return invalid(*text);
      return std::nullopt;
    };
    if (op == "replace") {
      if (auto f = range("page", first, 2)) return *f;
      slides[first - 2] = std::move(slide);
    } else if (op == "insert") {
      // Here 1 is allowed and puts the new page right behind the cover. With five slides n is 6,
      // and after = 6 gives offset 5, the end of the list, so the page is appended.
      if (auto f = range("after", first, 1)) return *f;
      slides.insert(slides.begin() + static_cast<std::ptrdiff_t>(first - 1), std::move(slide));
    } else if (op == "delete") {
      if (auto f = range("page", first, 2)) return *f;
      slides.erase(slides.begin() + static_cast<std::ptrdiff_t>(first - 2));
    } else if (op == "move") {
      if (auto f = range("from", first, 2)) return *f;
      // "to" is the page number the slide has after the move, since the insert runs on the list
      // already shortened. With slides A, B, C, D, moving page 2 to 4 leaves B, C, D and inserts
      // at offset 2, giving B, C, A, D with A as page 4. The largest "to" lands exactly at the
      // end.
      if (auto f = range("to", second, 2)) return *f;
      json moved = slides[first - 2];
      slides.erase(slides.begin() + static_cast<std::ptrdiff_t>(first - 2));
      slides.insert(slides.begin() + static_cast<std::ptrdiff_t>(second - 2), std::move(moved));
    } else if (op == "notes") {
      if (auto f = range("page", first, 2)) return *f;
      // Setting a key on a slide that is a text or an array would throw, so such a page is refused
      // first.
      if (!slides[first - 2].is_object()) {
        return invalid("这一页的内容不是一份大纲，请重新生成整份 PPT。");
      }
      slides[first - 2]["notes"] = notes;
    } else if (auto f = edit_cover(arguments, value)) {
      return *f;
    }
    // edit_cover writes straight into the outline and never touches the slides, so only the other
    // ops have a changed list to put back.
    if (op != "cover") value["slides"] = std::move(slides);

    std::optional<TemplateTheme> template_theme;
    if (context.settings.vault) {
      auto theme = load_deck_theme(*context.settings.vault);
      if (!theme) return ToolOutcome::failure(std::string(theme.error()));
      template_theme = std::move(*theme);
    }
    // Old and new pictures go into one list, so the untouched pages find theirs by the restored
    // refs while a new slide can use one from this turn.
    std::vector<DeckPicture> pictures = std::move(restored.pictures);
    for (DeckPicture& p : turn_pictures(context)) pictures.push_back(std::move(p));
    const HintContext hints = hint_context(context);
    // The delivered outline holds the restored refs. The next revision points them again by the
    // page numbers of the file delivered now, so the ids need not stay in step with the pages.
    std::string outline_text = tools::json_text(value);
    std::optional<Deck> parsed = parse_deck(value);
    if (!parsed) return invalid(deck_error_message(DeckError{}));
    auto resolved = validate_deck(std::move(*parsed), pictures, nullptr, slide_limit_);
    if (!resolved) return invalid(deck_error_message(resolved.error()));
    // The deck's own colours win over the template. generate_deck leaves "palette" in the outline
    // only when the free design was chosen, so colours found here stand for that choice and must
    // survive a revision.
    const std::optional<TemplateTheme> override_theme =
        resolved->custom_theme ? resolved->custom_theme : template_theme;
    return deliver_deck_file(*resolved, *resolved->palette, override_theme, std::move(outline_text),
                             hints, resolved->missing_media);
  }

 private:
  // Changes the cover fields in place and returns a failure, or nothing on success. A failure may
  // come after cover_image was already changed; that has no effect, because execute then drops its
  // copy of the outline. A title or subtitle that is no text counts as not given.
  static std::optional<ToolOutcome> edit_cover(const json& arguments, json& value) {
    const json* title = nullptr;
    const json* subtitle = nullptr;
    const json* cover = nullptr;
    if (arguments.is_object()) {
      if (auto it = arguments.find("title"); it != arguments.end() && it->is_string()) title = &*it;
      if (auto it = arguments.find("subtitle"); it != arguments.end() && it->is_string()) {
        subtitle = &*it;
      }
      if (auto it = arguments.find("cover_image"); it != arguments.end()) cover = &*it;
    }
    if (!title && !subtitle && !cover) {
      return invalid("cover 需要 title、subtitle 或 cover_image 中的至少一项。");
    }
    if (cover) {
      // An empty object is the request to remove the cover picture. Any other value is stored as
      // it came and left to the deck check that follows in execute.
      if (cover->is_object() && cover->empty()) {
        value.erase("cover_image");
      } else {
        value["cover_image"] = *cover;
      }
    }
    if (title) {
      const std::string_view t = helpers::trim_white_space(title->get_ref<const std::string&>());
      // The length is counted after trimming, in characters. A blank title is refused, while a
      // blank subtitle below removes the subtitle.
      if (t.empty() || base::utf8_char_count(t) > 100) {
        return invalid("title 不能为空，且不超过 100 个字。");
      }
      value["title"] = std::string(t);
    }
    if (subtitle) {
      const std::string_view t = helpers::trim_white_space(subtitle->get_ref<const std::string&>());
      if (base::utf8_char_count(t) > 100) return invalid("subtitle 不超过 100 个字。");
      if (t.empty()) {
        value.erase("subtitle");
      } else {
        value["subtitle"] = std::string(t);
      }
    }
    return std::nullopt;
  }

  std::uint64_t slide_limit_;
};

// Gives the model one page as outline JSON, in the form a later replace takes back. It reads the
// stored outline directly and opens neither the deck file nor its pictures.
class ReadDeckSlideTool final : public tools::CatalogueTool {
 public:
  ReadDeckSlideTool() : CatalogueTool(tools::BuiltinToolId::read_deck_slide) {}

  std::string summarize_arguments(const json& arguments) const override {
    auto page = page_number(arguments, "page");
    return page ? "第 " + std::to_string(*page) + " 页" : std::string();
  }

  ToolOutcome execute(const tools::ToolCallContext& context, const json& arguments) const override {
    if (!context.settings.deck) return ToolOutcome::failure("deck_missing");
    auto page = page_number(arguments, "page");
    if (!page) return invalid("page 是必填的整数页码（封面为第 1 页）。");
    auto outline = read_outline(context.settings.deck->outline);
    if (!outline) return outline.error();
    const json& value = *outline;
    const std::uint64_t n = value["slides"].size() + 1;
    // Zero must be refused here: the page is unsigned, so 0 - 2 below would wrap to a huge index.
    if (*page == 0 || *page > n) {
      const std::string count = std::to_string(n);
      return invalid("page 必须在 1 到 " + count + " 之间（封面是第 1 页，本稿共 " + count +
                     " 页）。");
    }
    json out;
    if (*page == 1) {
      out = json::object();
      // The outline is const, and operator[] with a missing key is undefined on a const json,
      // hence the contains test. The title is always in the reply, as null if need be; the
      // subtitle only when there is one.
      out["title"] = value.contains("title") ? value["title"] : json(nullptr);
      if (value.contains("subtitle")) out["subtitle"] = value["subtitle"];
    } else {
      // This is a copy, so the ref written below changes the reply and not the outline.
      out = value["slides"][*page - 2];
      if (out.is_object() && out.contains("image") && out["image"].is_object()) {
        // The same id restore_page_picture gives this page, so a slide read here and sent back
        // through replace still names its old picture.
        point_image_at(out["image"], "deck-page-" + std::to_string(*page));
      }
    }
    return ToolOutcome::text(tools::json_text(out));
  }
};

}  // namespace

// Finds the old pictures on a best-effort basis: each early return hands back the outline as
// stored with no pictures, and a missing file does not by itself stop the revision. Text and
// pictures are replaced together at the end, since the new refs mean nothing without the pictures
// they name.
RestoredDeck restore_deck_pictures(const tools::ToolCallContext& context) {
  RestoredDeck out;
  if (!context.settings.deck) return out;
  out.outline_text = context.settings.deck->outline;
  json value = json::parse(out.outline_text, nullptr, false);
  // No error is raised for a bad outline here; the caller runs read_outline on the same text and
  // reports it.
  if (!value.is_object() || !value.contains("slides") || !value["slides"].is_array()) return out;
  const bool cover_wanted = value.contains("cover_image") && value["cover_image"].is_object();
  bool wanted = cover_wanted;
  for (const json& s : value["slides"]) {
    wanted = wanted || (s.is_object() && s.contains("image") && s["image"].is_object());
  }
  // Loading and opening the file is skipped when neither the cover nor a slide has an image
  // object.
  if (!wanted || !context.settings.vault) return out;
  vault::Vault& vault = *context.settings.vault;
  auto file_id = chat_store::latest_deck_file_id(vault, context.settings.session_id);
  if (!file_id || !*file_id) return out;
  auto file = chat_store::load_chat_file_attachment(vault, **file_id);
  if (!file) return out;
  auto archive = parser::office::ZipArchive::open(file->data);
  if (!archive) return out;
  parser::office::ZipBudget budget;
  budget.per_entry_limit = kMaxRestoredPicture;
  budget.aggregate_limit = UINT64_MAX;  // each picture is capped; the file itself is ours
  std::vector<DeckPicture> pictures;
  if (cover_wanted) restore_page_picture(*archive, budget, pictures, value["cover_image"], 1);
  json& slides = value["slides"];
  for (std::size_t i = 0; i < slides.size(); ++i) {
    if (slides[i].is_object() && slides[i].contains("image") && slides[i]["image"].is_object()) {
      // Slide i is page i + 2, as the cover is page 1 and the index starts at 0.
      restore_page_picture(*archive, budget, pictures, slides[i]["image"], i + 2);
    }
  }
  out.outline_text = tools::json_text(value);
  out.pictures = std::move(pictures);
  return out;
}

tools::ToolHandle make_revise_pptx_tool(std::uint64_t slide_limit) {
  return std::make_shared<RevisePptxTool>(slide_limit);
}

tools::ToolHandle make_read_deck_slide_tool() { return std::make_shared<ReadDeckSlideTool>(); }

}  // namespace lorvex::chat_deck
