// The delivery_prepare meta tool; see delivery_prepare.h.
#include "infra/chat/agent/delivery_prepare.h"

#include <nlohmann/json.hpp>

#include "infra/agent/agent_store.h"
#include "infra/agent/delivery_registration.h"
#include "infra/chat/model/platform_media_catalog.h"
#include "infra/media_settings/generation_settings.h"
#include "infra/platform_client/platform_session.h"

namespace lorvex::chat_agent {
namespace {

using agent::AgentDeliverySpec;
using agent::DeliveryKind;
using nlohmann::json;

std::string delivery_json_text(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Builds a failure that carries more than a code, so the model can correct its next call from the
// limits, refs and note in it.
MetaToolOutcome error_with_detail(std::string_view code, json detail) {
  json out = {{"status", "error"}, {"code", std::string(code)}};
  if (detail.is_object()) {
    // Detail keys land beside status and code at the top level, and assignment overwrites, so a
    // detail must not use either of those two names itself.
    for (auto& [k, v] : detail.items()) out[k] = v;
  }
  MetaToolOutcome o;
  o.text = delivery_json_text(out);
  o.ok = false;
  return o;
}

// Names are tried in the order given, so with both spellings present depends_on wins over
// dependsOn. A key whose value is JSON null still counts as found; a null pointer means that no
// name matched. The result points into item and is valid only while item lives unchanged.
const json* field(const json& item, std::initializer_list<const char*> names) {
  for (const char* n : names) {
    auto it = item.find(n);
    if (it != item.end()) return &*it;
  }
  return nullptr;
}

// Accepts an item either as an object or as a positional array of 4 to 6 values, and maps both
// onto the same six places so that one set of checks serves both. Unknown object keys are ignored,
// while a wrong type or an unknown kind rejects the item.
std::optional<AgentDeliverySpec> read_spec(const json& item) {
  const json* values[6] = {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  if (item.is_object()) {
    values[0] = field(item, {"id"});
    values[1] = field(item, {"kind"});
    values[2] = field(item, {"title"});
    values[3] = field(item, {"instructions"});
    values[4] = field(item, {"depends_on", "dependsOn"});
    values[5] = field(item, {"source_message_id", "sourceMessageId"});
  } else if (item.is_array() && item.size() >= 4 && item.size() <= 6) {
    // The array order is id, kind, title, instructions, depends_on, source_message_id. An array of
    // 4 leaves the last two pointers null, just as an object without those keys does.
    for (std::size_t i = 0; i < item.size(); ++i) values[i] = &item[i];
  } else {
    return std::nullopt;
  }
  // The first four values are mandatory strings, though an empty string passes here. The get and
  // get_ref calls below rely on this check, since they throw on a non-string value.
  for (int i = 0; i < 4; ++i) {
    if (!values[i] || !values[i]->is_string()) return std::nullopt;
  }
  AgentDeliverySpec spec;
  spec.id = values[0]->get<std::string>();
  auto kind = agent::delivery_kind_from_text(values[1]->get_ref<const std::string&>());
  if (!kind) return std::nullopt;
  spec.kind = *kind;
  spec.title = values[2]->get<std::string>();
  spec.instructions = values[3]->get<std::string>();
  // Leaving depends_on out gives an empty list, but once given it must be an array of strings, and
  // an explicit null is refused. The ids are only copied here, not compared with the other items.
  if (values[4]) {
    if (!values[4]->is_array()) return std::nullopt;
    for (const json& d : *values[4]) {
      if (!d.is_string()) return std::nullopt;
      spec.depends_on.push_back(d.get<std::string>());
    }
  }
  // Unlike depends_on, an explicit null here is treated the same as an absent value.
  if (values[5] && !values[5]->is_null()) {
    if (!values[5]->is_string()) return std::nullopt;
    spec.source_message_id = values[5]->get<std::string>();
  }
  return spec;
}

// Takes the list from the "items" key, or from a one-element array whose only element is the list.
// Reading is all or nothing: one unreadable item discards the whole list. An empty list is
// returned as an empty vector, not as nullopt, so the caller can report it under its own code.
std::optional<std::vector<AgentDeliverySpec>> read_items(const json& arguments) {
  const json* items = nullptr;
  if (arguments.is_object()) {
    auto it = arguments.find("items");
    if (it == arguments.end()) return std::nullopt;
    items = &*it;
  } else if (arguments.is_array() && arguments.size() == 1) {
    items = &arguments[0];
  } else {
    return std::nullopt;
  }
  if (!items->is_array()) return std::nullopt;
  std::vector<AgentDeliverySpec> out;
  for (const json& item : *items) {
    auto spec = read_spec(item);
    if (!spec) return std::nullopt;
    out.push_back(std::move(*spec));
  }
  return out;
}

std::size_t count_kind(const std::vector<AgentDeliverySpec>& specs, DeliveryKind kind) {
  std::size_t n = 0;
  for (const auto& s : specs) n += s.kind == kind ? 1 : 0;
  return n;
}

// The vault's error code as the model receives it.
std::string registration_code(const vault::VaultError& e) {
  using K = vault::VaultError::Kind;
  // An operation error brings its own, more specific code, so it is tried before the general
  // kinds. Whatever matches none of the kinds below ends as DATABASE_ERROR.
  if (e.operation() != nullptr) return e.operation()->code;
  if (e.is(K::AlreadyExists)) return "ALREADY_EXISTS";
  if (e.is(K::NotFound)) return "NOT_FOUND";
  if (e.is(K::Credential)) return "CREDENTIAL_ERROR";
  if (e.is(K::Integrity)) return "INTEGRITY_ERROR";
  if (e.is(K::Io)) return "IO_ERROR";
  return "DATABASE_ERROR";
}

}  // namespace

json delivery_prepare_parameters() {
  // nlohmann/json turns a brace list into an object when each element is a pair starting with a
  // string, hence the nested pairs; json::array forces a list. The property names are the
  // snake_case ones read_spec looks up first, and the required names are the four it insists on.
  // The camelCase and positional forms are accepted but not advertised here.
  json item = {
      {"type", "object"},
      {"required", json::array({"id", "kind", "title", "instructions"})},
      {"properties",
       {{"id",
         {{"type", "string"}, {"description", "交付项唯一标识符，如 img_trend, deck_summary"}}},
        {"kind",
         {{"type", "string"},
          {"enum", json::array({"image", "video", "pptx", "pdf", "revise_pptx"})},
          {"description", "交付类型"}}},
        {"title", {{"type", "string"}, {"description", "交付项标题"}}},
        {"instructions", {{"type", "string"}, {"description", "针对该交付项的具体生成或修改要求"}}},
        {"depends_on",
         {{"type", "array"},
          {"items", {{"type", "string"}}},
          {"description", "依赖的前序交付项ID列表（例如PPTX可依赖先前生成的插图）"}}},
        {"source_message_id",
         {{"type", "string"},
          {"description", "当kind为revise_pptx时必填：需要修改的源PPT所在真实消息ID"}}}}}};
  return json{{"type", "object"},
              {"properties",
               {{"items",
                 {{"type", "array"},
                  {"minItems", 1},
                  {"description", "交付项清单"},
                  {"items", std::move(item)}}}}},
              {"required", json::array({"items"})}};
}

// Works as a chain of checks that each return early, with registration as the last step, so a
// rejected list never reaches register_delivery_items. The cheap shape checks come first, then the
// limits, then the model lookups, then the match against the deck draft.
MetaToolOutcome delivery_prepare(MetaToolContext& context, const json& arguments) {
  auto specs = read_items(arguments);
  if (!specs) return meta_error_outcome("invalid_arguments");
  if (specs->empty()) return meta_error_outcome("empty_delivery_items");
  auto task = agent::load_agent_task(context.vault, context.task_id);
  if (!task) return meta_error_outcome("task_not_found");

  // The load result has two layers: the load may fail, or succeed without a draft. Both leave
  // draft_text empty, and the draft-based checks are then skipped.
  auto draft = agent::load_deck_draft(context.vault, context.task_id);
  std::optional<std::string> draft_text;
  if (draft && *draft) draft_text = **draft;
  std::optional<json> outline;
  if (draft_text) {
    // The false argument turns parse exceptions off, so malformed text yields a discarded value
    // and outline stays empty.
    json parsed = json::parse(*draft_text, nullptr, false);
    if (!parsed.is_discarded()) outline = std::move(parsed);
  }
  const std::size_t images = count_kind(*specs, DeliveryKind::image);
  std::uint64_t cap = context.deck_max_images;
  if (outline) {
    const std::uint64_t n = agent::parse_deck_outline(*outline).slide_titles.size();
    // n - n / 2 is half the slides rounded up: 5 slides allow 3 pictures and 4 allow 2, while an
    // outline without slides allows none. The context limit still applies on top, so 9 slides give
    // 5, or 4 if deck_max_images is 4. Without an outline that limit stands alone.
    cap = std::min<std::uint64_t>(n - n / 2, context.deck_max_images);
  }
  if (images > cap) {
    return error_with_detail(
        "too_many_images",
        {{"max_images", cap},
         {"given", images},
         {"note",
          "只给关键页配图（封面、讲核心场景或案例的页），要点页、数据页、总结页不配；超出的页请用 "
          "deck_set_slide 去掉 image 后重新登记"}});
  }
  // The catalog must outlive both provider lookups below, because platform points at it. Without a
  // current platform session the pointer is null.
  const chat::SessionPlatformMediaCatalog session_catalog;
  const media::PlatformMediaCatalog* platform =
      platform_client::current_platform_session() ? &session_catalog : nullptr;
  if (images >= 1) {
    // Looked up only when the list holds an image, so a deck without pictures can be registered
    // with no image model configured. A failed lookup and an empty result give the same code.
    auto provider = media::resolve_image_provider(context.vault, platform);
    if (!provider || !*provider) return meta_error_outcome("image_model_missing");
  }
  // The video limit, the user's setting and the video model are checked only when a pptx is in the
  // list; videos registered without a deck skip this block.
  if (count_kind(*specs, DeliveryKind::pptx) > 0) {
    const std::size_t videos = count_kind(*specs, DeliveryKind::video);
    if (videos >= 2) {
      return error_with_detail(
          "too_many_videos",
          {{"max_videos", 1},
           {"given", videos},
           {"note", "整份演示文稿最多 1 个视频：只保留最该动起来的那一页，其余视频项删掉"}});
    }
    if (videos == 1) {
      if (!context.deck_video_enabled) {
        return error_with_detail(
            "deck_video_disabled",
            {{"note", "用户没有开启“PPT 生成视频”，本次不要登记视频项；按静态内容生成演示文稿"}});
      }
      auto provider = media::resolve_video_provider(context.vault, platform);
      if (!provider || !*provider) return meta_error_outcome("video_model_missing");
    }
  }
  // Needs the parsed draft, because it compares the ids the slides refer to with the items being
  // registered. Dereferencing draft_text is valid here, since outline is only ever filled from it.
  if (outline) {
    if (auto pictures = agent::check_deck_picture_refs(*specs, *outline); !pictures) {
      return error_with_detail(
          "unknown_picture_ref",
          {{"refs", pictures.error()},
           {"note",
            "草稿里这些 image.ref / deck_cover_image 没有同名的 image 交付项：为它们各登记一个 "
            "kind=image 的项，或用 deck_set_slide 去掉这些配图"}});
    }
    if (auto videos = agent::check_deck_video_refs(*specs, *draft_text); !videos) {
      // The video check can fail in two directions: a slide names a video that isn't in the list,
      // or a listed video is used by no slide. The code picks the note, as the two cases need
      // opposite corrections.
      const bool unknown = videos.error().code == "unknown_video_ref";
      return error_with_detail(
          videos.error().code,
          {{"refs", videos.error().refs},
           {"note", unknown ? "草稿里这些 video.ref 没有同名的视频交付项：为它们各登记一个 "
                              "kind=video 的项，或用 deck_set_slide 去掉这些视频"
                            : "登记了视频项但没有任何页面用 video.ref 用上它：在该页写上 "
                              "video.ref，或删掉这个视频项"}});
    }
  }
  // The session id comes from the task loaded earlier, which is why a missing task had to stop the
  // call before this point.
  auto ids =
      agent::register_delivery_items(context.vault, context.task_id, task->session_id, *specs);
  if (!ids) return meta_error_outcome(registration_code(ids.error()));
  MetaToolOutcome out;
  out.text = delivery_json_text(
      json{{"registered_count", ids->size()}, {"registered_ids", *ids}, {"status", "ok"}});
  return out;
}

}  // namespace lorvex::chat_agent
