// Delivery runs; see delivery_run.h.
#include "infra/chat/delivery/delivery_run.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "core/deck/deck_design.h"
#include "core/helpers/unicode_text.h"
#include "infra/agent/agent_store.h"
#include "infra/chat/deck/deck_context.h"
#include "infra/chat/images/generated_image_prep.h"
#include "infra/chat/model/platform_media_catalog.h"
#include "infra/chat/store/assistant_messages.h"
#include "infra/chat/store/attachments.h"
#include "infra/chat/turn/chat_service_context.h"
#include "infra/media_gen/image_generation.h"
#include "infra/media_gen/video_jobs.h"
#include "infra/platform_client/platform_results.h"
#include "infra/platform_client/platform_session.h"

namespace lorvex::chat_delivery {
namespace {

using agent::DeliveryItem;
using agent::DeliveryKind;
using agent::DeliveryState;
using nlohmann::json;

// Becomes the content of the assistant message when an image or video item cannot run, so the user
// sees why nothing was delivered.
constexpr std::string_view kToolUnavailableText = "交付工具不可用或未配置权限。";

// Sets the code and leaves the other fields of the error at their defaults.
chat::ChatError failure(std::string_view code) {
  chat::ChatError e;
  e.code = std::string(code);
  return e;
}

// Reduces a vault error to the chat's storage code; other details of the error are not passed on.
chat::ChatError storage_failure(const vault::VaultError& error) {
  return failure(chat_store::chat_storage_error(error).code);
}

// Ends the run as failed: the item keeps the code (a failure of that write is not reported; the
// run's own error is).
chat::ChatError fail_item(vault::Vault& vault, const DeliveryItem& item, std::string_view code) {
  (void)agent::finish_delivery(vault, item.id, false, code);
  // The returned code is the one just written to the item, so the caller and the stored item
  // agree.
  return failure(code);
}

// The result points into the given vector, so it is valid as long as the vector is neither changed
// nor destroyed. An unknown id gives nullptr.
const DeliveryItem* find_item(const std::vector<DeliveryItem>& items, std::string_view id) {
  for (const DeliveryItem& i : items) {
    if (i.id == id) return &i;
  }
  return nullptr;
}

// Returns the first problem in the order of depends_on, or nothing when the item may run. An id
// that is not among the task's items is reported as missing; one that exists but has not finished
// as required is reported as not met.
std::optional<chat::ChatError> dependency_problem(const DeliveryItem& item,
                                                  const std::vector<DeliveryItem>& items) {
  for (const std::string& id : item.depends_on) {
    const DeliveryItem* dep = find_item(items, id);
    if (!dep) return failure(kDeliveryDependencyMissing);
    // A deck goes ahead without its clip when the clip could not be made.
    const bool settled =
        dep->state == DeliveryState::succeeded ||
        (item.kind == DeliveryKind::pptx && dep->kind == DeliveryKind::video &&
         (dep->state == DeliveryState::failed || dep->state == DeliveryState::cancelled));
    // For example, a deck whose clip failed goes ahead, but a deck whose image failed does not,
    // and neither does one whose clip is still being made.
    if (!settled) return failure(kDeliveryDependencyNotMet);
  }
  return std::nullopt;
}

// The sources are given a raw pointer to the catalogue owned by platform, so both travel together
// in one struct. Keeping the sources after this struct is gone would leave that pointer dangling.
struct MediaAccess {
  std::shared_ptr<const media::PlatformMediaCatalog> platform;
  std::optional<media::MediaSources> sources;
};

// Without a platform session the catalogue stays null and the sources are still built from the
// vault and the secrets. Without secrets there are no sources at all, which the callers report as
// an unavailable tool.
MediaAccess media_access(chat_turn::ChatServiceContext& context) {
  MediaAccess out;
  if (platform_client::current_platform_session()) {
    out.platform = std::make_shared<const chat::SessionPlatformMediaCatalog>();
  }
  if (context.services && context.services->secrets) {
    out.sources.emplace(
        media::MediaSources{*context.vault, *context.services->secrets, out.platform.get()});
  }
  return out;
}

// Parses without exceptions; no text and text that is not JSON both give nothing. Valid JSON of
// another shape, such as an array, is returned, so callers still check for an object.
std::optional<json> parsed_outline(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  json value = json::parse(*text, nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

// Types other than the two named fall back to mp4, so the result is never empty.
std::string video_extension(std::string_view mime) {
  if (mime == "video/webm") return "webm";
  if (mime == "video/quicktime") return "mov";
  return "mp4";
}

// Takes the prepared image by value and moves its buffers out, so the picture data is not copied
// on the way into the record.
chat_store::ImageAttachmentRecord image_record(chat_images::PreparedChatImage prepared) {
  chat_store::ImageAttachmentRecord record;
  record.id = std::move(prepared.id);
  record.mime = std::move(prepared.mime);
  record.content_hash = std::move(prepared.content_hash);
  record.data = std::move(prepared.data);
  record.thumb = std::move(prepared.thumbnail);
  record.size = static_cast<std::int64_t>(prepared.size);
  record.width = prepared.width;
  record.height = prepared.height;
  return record;
}

// Makes one picture for a deck draft without a chat turn and attaches it to the task's result
// message. Failures before the commit are stored on the item through fail_item; a failed commit is
// returned as a storage error. The picture has to exist before the deck item runs, because that
// item depends on it.
std::expected<void, chat::ChatError> deliver_deck_image(
    vault::Vault& vault, MediaAccess& access, const DeliveryItem& item,
    const std::optional<std::string>& result_message, const std::optional<std::string>& draft) {
  const std::string display = delivery_display_id(item.id, item.task_id);
  // Only a view of the draft, which the caller keeps alive for the whole call.
  std::optional<std::string_view> outline;
  if (draft) outline = *draft;
  // The shape depends on where the draft uses this picture, so the ratio is worked out before the
  // settings are requested.
  const std::string ratio = deck_image_ratio(outline, display);
  if (!access.sources) return std::unexpected(fail_item(vault, item, kDeliveryToolUnavailable));
  auto settings = media::image_generation_settings(*access.sources, item.id, ratio);
  if (!settings) return std::unexpected(fail_item(vault, item, kDeliveryToolUnavailable));
  auto image = media::run_image_generation(*settings, item.instructions);
  if (!image) return std::unexpected(fail_item(vault, item, kDeliveryImageFailed));
  if (!result_message) return std::unexpected(fail_item(vault, item, kDeliveryNoContainer));
  // Exactly one of the last two arguments is filled: the image here, the file in
  // deliver_deck_video.
  if (auto r = chat_store::commit_delivery_attachment(
          vault, item.id, *result_message, image_record(std::move(*image)), std::nullopt);
      !r) {
    return std::unexpected(storage_failure(r.error()));
  }
  return {};
}

// Makes the clip for the draft page that refers to it. The title of that page goes into the prompt
// and the file name, so the page has to be found first, and a clip that no page uses is refused
// before anything is generated.
std::expected<void, chat::ChatError> deliver_deck_video(
    vault::Vault& vault, MediaAccess& access, const DeliveryItem& item,
    const std::optional<std::string>& result_message, const std::optional<std::string>& draft,
    const std::atomic<bool>& cancel) {
  if (!access.sources) return std::unexpected(fail_item(vault, item, kDeliveryToolUnavailable));
  auto settings = media::video_generation_settings(*access.sources, item.id);
  if (!settings) return std::unexpected(fail_item(vault, item, kDeliveryToolUnavailable));
  const std::string display = delivery_display_id(item.id, item.task_id);
  const auto outline = parsed_outline(draft);
  std::optional<std::string> title;
  if (outline && outline->is_object()) {
    auto slides = outline->find("slides");
    if (slides != outline->end() && slides->is_array()) {
      for (const json& slide : *slides) {
        if (!slide.is_object()) continue;
        auto video = slide.find("video");
        if (video == slide.end() || !video->is_object()) continue;
        auto ref = video->find("ref");
        // The draft names clips by their display id, without the task's prefix, so the comparison
        // uses that form and not the stored item id.
        if (ref == video->end() || !ref->is_string() ||
            ref->get_ref<const std::string&>() != display) {
          continue;
        }
        auto t = slide.find("title");
        if (t != slide.end() && t->is_string()) title = t->get<std::string>();
        // The first page that refers to the clip decides. If it has no title that is a string, the
        // search still ends here, and the item fails like one without a page.
        break;
      }
    }
  }
  if (!title) return std::unexpected(fail_item(vault, item, kDeliveryVideoUnused));
  const std::string trimmed_title(helpers::trim_white_space(*title));
  // Instructions of nothing but white space count as empty and lead to the prompt built from the
  // page title alone.
  const std::string_view instructions = helpers::trim_white_space(item.instructions);
  const std::string prompt =
      instructions.empty()
          ? fmt::format("演示文稿中「{}」这一页的动态画面，与这一页的内容一致，不要出现文字。",
                        trimmed_title)
          : fmt::format(
                "{}。该视频用在演示文稿的一页上，这一页的标题是「{}」；画面要与这一页的内容"
                "一致，不要出现文字。",
                instructions, trimmed_title);
  // The flag lets a cancelled job stop the generation. Whatever the cause, a missing clip is
  // recorded with the same failure code, and a deck that depends on it can then go ahead without
  // it.
  auto clip = media::run_video_generation(*settings, prompt, cancel);
  if (!clip) return std::unexpected(fail_item(vault, item, kDeliveryVideoFailed));
  if (!result_message) return std::unexpected(fail_item(vault, item, kDeliveryNoContainer));
  // The name is the page title, cleaned for use as a file name, with the extension taken from the
  // clip's type: "video/webm" gives webm.
  std::string name =
      platform_client::sanitize_file_name(trimmed_title, "video", video_extension(clip->mime_type));
  std::vector<std::uint8_t> bytes(clip->bytes.begin(), clip->bytes.end());
  auto file = chat_store::new_file_attachment(std::move(name), clip->mime_type, std::move(bytes));
  if (auto r = chat_store::commit_delivery_attachment(vault, item.id, *result_message, std::nullopt,
                                                      file);
      !r) {
    return std::unexpected(storage_failure(r.error()));
  }
  return {};
}

// Names the tool the turn is told to call. For a deck this depends on the draft: with one, the
// pages are only assembled; without one, the model writes them as arguments.
std::string_view delivery_tool(DeliveryKind kind, bool deck_draft) {
  switch (kind) {
    case DeliveryKind::image:
      return "generate_image";
    case DeliveryKind::video:
      return "generate_video";
    case DeliveryKind::pptx:
      return deck_draft ? "assemble_deck" : "generate_pptx";
    case DeliveryKind::pdf:
      return "generate_pdf";
    case DeliveryKind::revise_pptx:
      return "revise_pptx";
  }
  // Reached only by a value outside the enum, as the switch covers the known kinds.
  return "generate_pdf";
}

// An outline that is not an object, or whose slides are not an array, counts as 0. The cover is
// not counted.
std::size_t slide_count(const json& outline) {
  if (!outline.is_object()) return 0;
  auto slides = outline.find("slides");
  return slides != outline.end() && slides->is_array() ? slides->size() : 0;
}

}  // namespace

// Removes the task's prefix: with task "t1" the item "t1:img_0" becomes "img_0". An item
// "t12:img_0" is returned whole, because the character after "t1" is not a colon. The length test
// comes first so that this character exists.
std::string delivery_display_id(std::string_view item_id, std::string_view task_id) {
  if (item_id.size() > task_id.size() && item_id.starts_with(task_id) &&
      item_id[task_id.size()] == ':') {
    return std::string(item_id.substr(task_id.size() + 1));
  }
  return std::string(item_id);
}

// A picture is 3:2 unless the outline uses it on the cover. Then the look decides: 16:9 when the
// picture fills the whole cover, otherwise 4:5. Any doubt on the way, such as text that does not
// parse or a cover without a ref, also ends in 3:2.
std::string deck_image_ratio(std::optional<std::string_view> outline_text,
                             std::string_view display_id) {
  if (!outline_text) return "3:2";
  const json outline = json::parse(*outline_text, nullptr, false);
  if (!outline.is_object()) return "3:2";
  auto cover = outline.find("cover_image");
  if (cover == outline.end() || !cover->is_object()) return "3:2";
  auto ref = cover->find("ref");
  if (ref == cover->end() || !ref->is_string() ||
      ref->get_ref<const std::string&>() != display_id) {
    return "3:2";
  }
  const deck::DeckLook* look = &deck::classic_look();
  auto name = outline.find("look");
  // The outline's look counts only when it also has a palette. A deck with a look but no palette
  // gets the ratio of the classic look, and so does one with an unknown look name.
  if (name != outline.end() && name->is_string() && outline.contains("palette")) {
    if (const deck::DeckLook* named = deck::look_by_name(name->get_ref<const std::string&>())) {
      look = named;
    }
  }
  return look->full_bleed_cover ? "16:9" : "4:5";
}

// Collects the finished pictures a deck item depends on, and the prompt section that tells the
// model their ids. A picture that cannot be loaded or prepared is left out rather than failing the
// deck, so the result may hold fewer pictures than there are dependencies. Other kinds of item get
// an empty result.
DeliveryImages available_delivery_images(vault::Vault& vault, const DeliveryItem& item,
                                         const std::vector<DeliveryItem>& items) {
  DeliveryImages out;
  if (item.kind != DeliveryKind::pptx && item.kind != DeliveryKind::revise_pptx) return out;
  std::string lines;
  for (const std::string& id : item.depends_on) {
    const DeliveryItem* dep = find_item(items, id);
    if (!dep || !dep->attachment_id || dep->state != DeliveryState::succeeded ||
        dep->kind != DeliveryKind::image) {
      continue;
    }
    auto stored = chat_store::load_chat_image(vault, *dep->attachment_id);
    if (!stored) continue;
    auto prepared = chat_images::prepare_generated_image(stored->bytes);
    if (!prepared) continue;
    deck::DeckPicture picture;
    picture.id = delivery_display_id(dep->id, dep->task_id);
    picture.mime = prepared->mime;
    picture.width = prepared->width;
    picture.height = prepared->height;
    // The bytes are moved, not copied; the type and the size have been read from the prepared
    // image before.
    picture.bytes = std::make_shared<const std::vector<std::uint8_t>>(std::move(prepared->data));
    out.pictures.push_back(std::move(picture));
  }
  // The pictures carry only ids, so the titles are looked up among the task's items again. A line
  // looks like "- img_0：title（1200×800）", and its id is exactly what the model has to put into
  // image.ref.
  for (const deck::DeckPicture& p : out.pictures) {
    for (const DeliveryItem& i : items) {
      if (delivery_display_id(i.id, i.task_id) != p.id) continue;
      lines += fmt::format("- {}：{}（{}×{}）\n", p.id, i.title, p.width, p.height);
      break;
    }
  }
  // Without pictures the section stays empty, so the prompt does not invite the model to refer to
  // images that do not exist.
  if (!lines.empty()) {
    out.section =
        "\n【可用配图】已生成的配图如下，在对应幻灯片的 image.ref 中填写 "
        "id；每张图至多用一页，需要配图的页同时给出 1 到 3 条 bullets；没有图的页不要写 image：\n" +
        lines;
  }
  return out;
}

// Returns the first clip among the dependencies that succeeded and can be loaded; further clips
// are not used. Nothing is returned when the clip failed or was cancelled, which matches
// dependency_problem letting the deck run without it.
std::optional<deck::DeckVideo> delivery_video_reference(vault::Vault& vault,
                                                        const DeliveryItem& item,
                                                        const std::vector<DeliveryItem>& items) {
  if (item.kind != DeliveryKind::pptx && item.kind != DeliveryKind::revise_pptx) {
    return std::nullopt;
  }
  for (const std::string& id : item.depends_on) {
    const DeliveryItem* dep = find_item(items, id);
    if (!dep || !dep->attachment_id || dep->state != DeliveryState::succeeded ||
        dep->kind != DeliveryKind::video) {
      continue;
    }
    auto file = chat_store::load_chat_file_attachment(vault, *dep->attachment_id);
    if (!file) continue;
    deck::DeckVideo video;
    video.id = delivery_display_id(dep->id, dep->task_id);
    video.extension = video_extension(file->mime);
    video.bytes = std::make_shared<const std::vector<std::uint8_t>>(std::move(file->data));
    return video;
  }
  return std::nullopt;
}

// Runs one item from start to finish. Media for a deck draft are generated directly; other items
// become a chat turn whose prompt carries the research result and names one tool. The order
// matters: check what is stored, reserve the item, make sure there is a message, then run.
std::expected<void, chat::ChatError> run_delivery_item(chat_turn::ChatServiceContext& context,
                                                       const DeliveryJob& job,
                                                       chat_turn::ChatTurnSink& sink) {
  vault::Vault& vault = *context.vault;
  auto found = agent::load_delivery_item(vault, job.item_id);
  if (!found) return std::unexpected(storage_failure(found.error()));
  // Running a job again for an item that is already delivered succeeds without doing or changing
  // anything.
  if (found->state == DeliveryState::succeeded) return {};
  auto items = agent::load_task_deliveries(vault, found->task_id);
  if (!items) return std::unexpected(storage_failure(items.error()));
  // Checked before the reservation, so an item that has to wait is left as it was and can be run
  // later.
  if (auto problem = dependency_problem(*found, *items)) return std::unexpected(*problem);
  auto reserved = agent::reserve_delivery(vault, job.item_id, job.request_id);
  if (!reserved) return std::unexpected(storage_failure(reserved.error()));
  // From here on the reserved version is used, not the one loaded first, so that changes made by
  // the reservation are seen.
  const DeliveryItem& item = *reserved;
  auto task = agent::load_agent_task(vault, item.task_id);
  if (!task) return std::unexpected(storage_failure(task.error()));

  MediaAccess access = media_access(context);
  // A task with a draft has its pictures and clips placed on the pages by the draft, so no model
  // is needed to decide about them. Without a draft the item goes on to the chat turn below.
  if (item.kind == DeliveryKind::image || item.kind == DeliveryKind::video) {
    auto draft = agent::load_deck_draft(vault, item.task_id);
    if (!draft) return std::unexpected(storage_failure(draft.error()));
    if (*draft) {
      if (item.kind == DeliveryKind::image) {
        return deliver_deck_image(vault, access, item, task->result_message_id, *draft);
      }
      // The flag is dereferenced here, so a clip for a draft needs a job with a cancel flag set.
      return deliver_deck_video(vault, access, item, task->result_message_id, *draft,
                                *job.cancel_flag);
    }
  }

  std::string message_id;
  // An item that already has a message keeps it, so running it again does not add a second answer
  // to the session.
  if (item.assistant_message_id) {
    message_id = *item.assistant_message_id;
  } else {
    auto created = chat_store::create_generating_message(vault, task->session_id);
    if (!created) return std::unexpected(storage_failure(created.error()));
    message_id = std::move(*created);
  }

  // Only image and video items depend on configured media services; for the other kinds this stays
  // true.
  bool available = true;
  if (item.kind == DeliveryKind::image) {
    // The settings are requested just to learn whether they can be had, and are then dropped. The
    // sources are tested first because they may be empty.
    available =
        access.sources &&
        media::image_generation_settings(*access.sources, item.id, std::nullopt).has_value();
  } else if (item.kind == DeliveryKind::video) {
    available =
        access.sources && media::video_generation_settings(*access.sources, item.id).has_value();
  }
  // Both records are closed: the item as failed and the message with a text. Without the second
  // step the message would go on looking as if it were being written.
  if (!available) {
    (void)agent::finish_delivery(vault, item.id, false, kDeliveryToolUnavailable);
    (void)chat_store::finish_assistant_message(
        vault, message_id, chat_store::AssistantMessageStatus::failed, kToolUnavailableText, {});
    return std::unexpected(failure(kDeliveryToolUnavailable));
  }

  // Text and parsed value are set together or not at all. A draft that does not parse is treated
  // like no draft, so the item falls back to generate_pptx instead of failing.
  std::optional<std::string> draft_text;
  std::optional<json> draft_value;
  if (item.kind == DeliveryKind::pptx) {
    auto draft = agent::load_deck_draft(vault, item.task_id);
    if (!draft) return std::unexpected(storage_failure(draft.error()));
    draft_value = parsed_outline(*draft);
    // Three layers: the result of the read, the optional draft inside it, and the text itself. A
    // parsed value proves that the inner two are present.
    if (draft_value) draft_text = **draft;
  }
  // The same tool name goes into the instruction and into the turn, so what the model is told to
  // call matches what the turn is set up for.
  const std::string tool(delivery_tool(item.kind, draft_value.has_value()));
  DeliveryImages images = available_delivery_images(vault, item, *items);
  std::optional<deck::DeckVideo> video = delivery_video_reference(vault, item, *items);

  // With a draft the model only has to trigger the assembly, so it is told to pass no arguments
  // and not to rewrite the pages. The page count is that of the slides, without the cover.
  const std::string instruction =
      draft_value ? fmt::format(
                        "任务已按页写好演示文稿草稿（共 {} 页，配图已就绪），请直接调用 `{}` "
                        "工具（无需参数）生成文件，不要重写内容。",
                        slide_count(*draft_value), tool)
                  : fmt::format("请根据上述深度调研成果与交付要求调用 `{}` 工具生成交付物。", tool);
  // The picture section is left out when there is a draft, since its pages already refer to their
  // pictures. A task without a final answer leaves that part of the prompt empty.
  const std::string text = fmt::format(
      "【深度调研成果】\n{}\n\n【交付任务指令】\n标题：{}\n交付类型：{}\n具体要求：{}\n{}"
      "\n【系统指令】{}"
      "工具结果中已经给出交付物时，只用一两句话概述，不要再调用工具，也不要把工具调用写成文本。",
      task->final_answer.value_or(""), item.title, agent::delivery_kind_text(item.kind),
      item.instructions, draft_value ? std::string() : images.section, instruction);

  chat_turn::ChatTurnJob turn;
  turn.session_id = task->session_id;
  turn.request_id = job.request_id;
  turn.text = text;
  turn.user_message_id = task->user_message_id;
  turn.cancel_flag = job.cancel_flag;
  turn.delivery_item_id = item.id;
  turn.delivery_message_id = message_id;
  turn.delivery_tool = tool;
  // Empty without a usable draft. It is set in the same cases in which the tool is assemble_deck,
  // which reads the draft in place of arguments.
  turn.deck_draft = draft_text;
  // The media go to the turn even when the prompt does not list them, because the assembled pages
  // still need the bytes. With neither pictures nor a clip, deck_media stays null.
  if (!images.pictures.empty() || video) {
    auto media = std::make_shared<tools::DeckMedia>();
    // Moves the pictures away, which is fine at this point because the prompt section was taken
    // from images earlier.
    media->pictures = std::move(images.pictures);
    media->video = std::move(video);
    turn.deck_media = std::move(media);
  }
  chat_turn::TurnProgress progress;
  auto ran = chat_turn::run_chat_turn(context, turn, progress, sink);
  // A failed turn closes the item with the turn's own code and the message with whatever answer
  // had been written until then, so partial text is kept. Errors of these two writes are ignored
  // in favour of the error that ended the turn.
  if (!ran) {
    (void)agent::finish_delivery(vault, item.id, false, ran.error().code);
    (void)chat_store::finish_assistant_message(
        vault, message_id, chat_store::AssistantMessageStatus::failed, progress.answer, {});
    return std::unexpected(ran.error());
  }
  return {};
}

}  // namespace lorvex::chat_delivery
