// The agent's deck draft tools; see deck_draft_tools.h.
#include "infra/chat/deck/deck_draft_tools.h"

#include <nlohmann/json.hpp>

#include "core/deck/deck_model.h"
#include "core/deck/deck_schemas.h"
#include "core/deck/deck_validation.h"
#include "core/helpers/unicode_text.h"
#include "infra/agent/agent_store.h"
#include "infra/agent/delivery_registration.h"
#include "infra/common/ids.h"

namespace lorvex::chat_deck {
namespace {

using nlohmann::json;

// Lets an agent build its deck page by page as a JSON draft stored in one row per task. Both edits
// read the arguments into fields, load the draft, change it in memory and hand it to
// save_deck_draft, which writes the whole document and answers with the numbered pages. Setting a
// page also parses and validates the complete deck before saving, so a refused edit leaves the
// stored draft as it was. Refusals are returned as JSON text with a code, and the two schema
// functions describe the arguments to the model.
constexpr std::string_view kDraftUnreadable = "保存的演示文稿草稿无法读取。";
constexpr std::string_view kSetSlideUsage =
    R"({"position": 1, "slide": {"title": "页标题", "bullets": ["要点"]}, "deck_title": "演示文稿标题"})";
constexpr std::string_view kRemoveSlideUsage = R"({"position": 2})";

std::string draft_json_text(const json& value) {
  // Invalid UTF-8 is written as the replacement character; the default handler would throw on it.
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

DeckDraftResult refused(json body) {
  body["status"] = "error";
  return DeckDraftResult{false, draft_json_text(body), std::nullopt, {}};
}
DeckDraftResult invalid_arguments(std::string_view usage) {
  return refused({{"code", "invalid_arguments"}, {"usage", std::string(usage)}});
}
DeckDraftResult invalid_slide(std::string_view note) {
  return refused({{"code", "invalid_slide"}, {"note", std::string(note)}});
}
DeckDraftResult draft_error(std::string_view code) {
  return refused({{"code", std::string(code)}});
}

// A JSON integer of 0 or more (no fraction, no string).
std::optional<std::uint64_t> position_of(const json* v) {
  if (!v || !v->is_number_integer()) return std::nullopt;
  // The library counts unsigned numbers as integers too, so they are read first: a value above the
  // signed range would not survive the int64 read below. 2.0 and "2" are refused above. Zero
  // passes here, and the callers reject it with their range check.
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  const auto i = v->get<std::int64_t>();
  if (i < 0) return std::nullopt;
  return static_cast<std::uint64_t>(i);
}

// The fields of an argument record, read from an object by name (null reads as absent) or from
// an array of exactly as many elements; none when the shape does not fit.
std::optional<std::vector<const json*>> record_fields(const json& arguments,
                                                      std::initializer_list<const char*> names) {
  // The result follows the order of the names, and callers pick fields by that index, so a change
  // in the name list means changing their indexes too. The pointers lead into the arguments, which
  // must outlive them.
  std::vector<const json*> out;
  if (arguments.is_object()) {
    for (const char* n : names) {
      auto it = arguments.find(n);
      out.push_back(it == arguments.end() || it->is_null() ? nullptr : &*it);
    }
    return out;
  }
  // In the array form each place has to be filled, with null for a field left out; [2] is a full
  // record for removing a page. Any other length is refused rather than guessed at.
  if (arguments.is_array() && arguments.size() == names.size()) {
    for (const json& v : arguments) out.push_back(v.is_null() ? nullptr : &v);
    return out;
  }
  return std::nullopt;
}

DeckDraftResult save_deck_draft(vault::Vault& vault, std::string_view task_id, const json& draft) {
  const agent::DeckOutlineSummary outline = agent::parse_deck_outline(draft);
  {
    // The inner block holds the database only for the write and releases it before the answer is
    // built. The statement inserts the task's first draft and overwrites it on later calls.
    auto db = vault.lock_db();
    auto written = db->execute(
        "INSERT INTO agent_deck_draft (task_id, outline, updated_at) VALUES (?1, ?2, ?3) ON "
        "CONFLICT(task_id) DO UPDATE SET outline = excluded.outline, updated_at = "
        "excluded.updated_at",
        task_id, draft_json_text(draft), common::utc_now());
    if (!written) return draft_error("internal");
  }
  json pages = json::array();
  for (std::size_t i = 0; i < outline.slide_titles.size(); ++i) {
    // Numbers start at 1, as the position argument does, so the model can use them in its next
    // call.
    pages.push_back(std::to_string(i + 1) + ". " + outline.slide_titles[i]);
  }
  DeckDraftResult out;
  out.ok = true;
  out.text = draft_json_text(
      json{{"pages", std::move(pages)}, {"slides", outline.slide_titles.size()}, {"status", "ok"}});
  out.deck_title = outline.title;
  out.slide_titles = outline.slide_titles;
  return out;
}

}  // namespace

json deck_set_slide_parameters() {
  json slide = deck::slide_args_schema();
  // The video field is added to this copy of the slide schema, and only when that schema has an
  // object of properties to extend.
  if (auto props = slide.find("properties"); props != slide.end() && props->is_object()) {
    (*props)["video"] = {
        {"type", "object"},
        {"description",
         "本页要播放的视频：填视频交付项的 id（如 vid_0）。整份演示文稿最多 1 "
         "个视频，且只有用户开启了“PPT "
         "生成视频”时才可登记；仅当本页的核心信息必须靠动态画面表达时才"
         "用。可同时给 image 作为播放前的封面帧（不给则由主题色生成），并配 1 到 3 条 bullets。"},
        {"properties", {{"ref", {{"type", "string"}, {"description", "视频交付项的 id。"}}}}},
        {"required", json::array({"ref"})}};
  }
  json properties = {
      {"position",
       {{"type", "integer"},
        {"minimum", 1},
        {"description",
         "页序：封面之后的第一页为 1；比现有页数多 1 表示追加一页，其余为改写该页"}}},
      {"slide", std::move(slide)},
      {"deck_title",
       {{"type", "string"},
        {"description", "演示文稿标题（封面）；第一次写入时必填，之后可用来改标题"}}},
      {"deck_subtitle", {{"type", "string"}, {"description", "封面副标题，可选"}}},
      {"deck_theme", {{"type", "string"}, {"description", "配色主题，可选：business、tech、warm"}}},
      {"deck_palette",
       {{"type", "object"},
        {"properties",
         {{"primary", {{"type", "string"}}},
          {"accent", {{"type", "string"}}},
          {"text", {{"type", "string"}}}}},
        {"required", json::array({"primary", "accent", "text"})},
        {"description",
         "为这份演示文稿的题材设计的配色（如冰川用冰蓝加白，日出用暖金），第一次写入时请给出；用户"
         "可"
         "选择用它代替内置主题。颜色从题材本身取，不要默认用藏青蓝。三个值都是 6 位十六进制 "
         "RGB：primary 为封面底色/标题/表头色，须深到能衬白字；accent 为线条与强调色；text "
         "为正文色，须深到能在白底上阅读。浅色底、分隔线、次要文字由这三色推导"}}},
      {"deck_look",
       {{"type", "string"},
        {"enum", json::array({"classic", "fresh", "banner", "bold", "cinema"})},
        {"description",
         "与 deck_palette 搭配的封面与页面装饰，第一次写入时请给出：classic "
         "深色封面加圆形、页面顶部色带；fresh 浅色封面加左缘色条、页面左侧色条；banner "
         "白色封面压一条色带、页面标题下细线；bold 深色封面加底部粗色条、页面左侧色条；cinema "
         "封面图铺满整页、标题压在左下的色块上，页面左侧色条（封面图是风景或氛围照时优先用，需要配"
         "封面"
         "图）。按题材气质选（自然与轻松题材用 fresh，有力的主张用 bold，正式汇报用 "
         "banner），不同演示文稿之间要有变化"}}},
      {"deck_cover_image",
       {{"type", "string"},
        {"description",
         "封面配图：配图交付项的 id，如 img_0；默认图占封面右半，画面用竖幅或方形构图；deck_look "
         "选 "
         "cinema 时图铺满封面，画面用 16:9 横幅构图，下三分之一偏暗或留白、主体在上半；可选"}}}};
  // deck_title is not listed as required because later calls may leave it out; deck_set_slide
  // itself insists on it when the draft has none.
  return json{{"type", "object"},
              {"properties", std::move(properties)},
              {"required", json::array({"position", "slide"})}};
}

json deck_remove_slide_parameters() {
  return json{{"type", "object"},
              {"properties",
               {{"position",
                 {{"type", "integer"},
                  {"minimum", 1},
                  {"description", "要删除的页序（封面之后的第一页为 1）"}}}}},
              {"required", json::array({"position"})}};
}

DeckDraftResult deck_set_slide(vault::Vault& vault, std::string_view task_id,
                               std::uint64_t slide_limit, const json& arguments) {
  auto fields =
      record_fields(arguments, {"position", "slide", "deck_title", "deck_subtitle", "deck_theme",
                                "deck_palette", "deck_look", "deck_cover_image"});
  if (!fields) return invalid_arguments(kSetSlideUsage);
  const auto& f = *fields;
  const auto position = position_of(f[0]);
  if (!position || !f[1]) return invalid_arguments(kSetSlideUsage);
  // These are the text fields: title, subtitle, theme, look and cover image. Index 5, the palette,
  // is an object; it goes into the draft as given and reaches parse_deck with the rest. All types
  // are checked before the store is read.
  for (std::size_t i : {2u, 3u, 4u, 6u, 7u}) {
    if (f[i] && !f[i]->is_string()) return invalid_arguments(kSetSlideUsage);
  }
  auto stored = agent::load_deck_draft(vault, task_id);
  if (!stored) return draft_error("internal");
  // A task without a draft starts from an empty page list, so its first write is an append at
  // position 1.
  json draft = json{{"slides", json::array()}};
  if (*stored) {
    draft = json::parse(**stored, nullptr, false);
    // Text that is not JSON parses to a discarded value, which is not an object either, so one
    // test covers both cases.
    if (!draft.is_object()) return invalid_slide(kDraftUnreadable);
  }
  const std::pair<const char*, const json*> texts[] = {
      {"title", f[2]}, {"subtitle", f[3]}, {"theme", f[4]}, {"look", f[6]}};
  for (const auto& [key, value] : texts) {
    if (!value) continue;
    const std::string_view t = helpers::trim_white_space(value->get_ref<const std::string&>());
    // A field that is absent or blank leaves the stored value alone, so a call that only changes a
    // page keeps the title and the look. Sending an empty subtitle does not clear it.
    if (!t.empty()) draft[key] = std::string(t);
  }
  if (f[7]) draft["cover_image"] = json{{"ref", *f[7]}};
  if (f[5]) draft["palette"] = *f[5];
  // Tested after the merge, so a title saved by an earlier call is enough.
  if (!draft.contains("title")) {
    return invalid_slide("第一次写入时必须给出 deck_title（演示文稿标题）。");
  }
  // If the stored object has no such key, this access adds a null, which the array test then
  // refuses.
  json& slides = draft["slides"];
  if (!slides.is_array()) return invalid_slide(kDraftUnreadable);
  const std::uint64_t n = slides.size();
  // With 3 pages stored, 1 to 3 rewrite a page, 4 appends and 5 is refused, so no gap can arise.
  // Refusing 0 also keeps the subtraction below from wrapping around.
  if (*position == 0 || *position > n + 1) {
    return invalid_slide("position 必须在 1 到 " + std::to_string(n + 1) +
                         " 之间（比现有页数多 1 即追加一页）。");
  }
  if (*position == n + 1) {
    slides.push_back(*f[1]);
  } else {
    slides[*position - 1] = *f[1];
  }
  // The whole draft is checked, not just the new page, because the call may also have changed the
  // title, theme, palette or look.
  auto deck_value = deck::parse_deck(draft);
  if (!deck_value) {
    return invalid_slide(deck::deck_error_message(deck::DeckError{}));
  }
  // Validation runs here with an empty picture list, unlike the preview, which passes the pictures
  // delivered so far. Its result is used only as a verdict: what gets saved is the merged JSON,
  // not the resolved deck.
  if (auto checked = deck::validate_deck(std::move(*deck_value), {}, nullptr, slide_limit);
      !checked) {
    return invalid_slide(deck::deck_error_message(checked.error()));
  }
  return save_deck_draft(vault, task_id, draft);
}

DeckDraftResult deck_remove_slide(vault::Vault& vault, std::string_view task_id,
                                  const json& arguments) {
  auto fields = record_fields(arguments, {"position"});
  if (!fields) return invalid_arguments(kRemoveSlideUsage);
  const auto position = position_of((*fields)[0]);
  if (!position) return invalid_arguments(kRemoveSlideUsage);
  auto stored = agent::load_deck_draft(vault, task_id);
  if (!stored) return draft_error("internal");
  // Removal needs a draft to work on and has its own code for that case, whereas setting a page
  // starts a new one.
  if (!*stored) return draft_error("deck_missing");
  json draft = json::parse(**stored, nullptr, false);
  // The order matters: the key is looked up only on an object, and indexed only once it is known
  // to exist, so the access never adds one.
  if (!draft.is_object() || !draft.contains("slides") || !draft["slides"].is_array()) {
    return invalid_slide(kDraftUnreadable);
  }
  json& slides = draft["slides"];
  const std::uint64_t n = slides.size();
  // Unlike in deck_set_slide, n + 1 is out of range here, and an empty draft refuses every
  // position.
  if (*position == 0 || *position > n) {
    return invalid_slide("position 必须在 1 到 " + std::to_string(n) + " 之间。");
  }
  // Later pages move up by one: after removing page 2 of 4, the old page 3 is page 2. Removing the
  // only page leaves an empty list with the title kept, and the next write appends at position 1.
  slides.erase(slides.begin() + static_cast<std::ptrdiff_t>(*position - 1));
  return save_deck_draft(vault, task_id, draft);
}

}  // namespace lorvex::chat_deck
