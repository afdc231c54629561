// The chat's media tools; see media_tools.h.
#include "infra/chat/media_tools/media_tools.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "core/base/utf8.h"
#include "core/helpers/unicode_text.h"
#include "infra/chat/store/attachments.h"
#include "infra/chat/tools/tool_environment.h"
#include "infra/chat/tools/tool_notices.h"
#include "infra/chat/tools/tool_run_context.h"
#include "infra/media_gen/image_generation.h"
#include "infra/media_gen/video_jobs.h"
#include "infra/platform_client/platform_results.h"

namespace lorvex::chat_media {
namespace {

using media::MediaGenErrorKind;
using tools::ToolOutcome;
using tools::ToolStatus;

// Builds a refusal or failure that carries both a code and its own wording, for cases where the
// code alone would not tell the model what to change or what went wrong.
ToolOutcome failed_with_text(std::string code, std::string text, ToolStatus status) {
  ToolOutcome out = ToolOutcome::text(std::move(text));
  out.code = std::move(code);
  out.status = status;
  return out;
}

// The prompt, or the refusal that the model reads.
std::expected<std::string, ToolOutcome> read_prompt(const nlohmann::json& arguments,
                                                    std::string_view example) {
  auto prompt = prompt_argument(arguments);
  if (!prompt) {
    return std::unexpected(failed_with_text(
        "invalid_arguments", fmt::format("参数无效。用法：{{\"prompt\": \"{}\"}}", example),
        ToolStatus::failed));
  }
  // The limit counts UTF-8 characters, not bytes: 4000 Chinese characters of three bytes each
  // (12000 bytes) still pass, and one more character is refused.
  if (base::utf8_char_count(*prompt) > kMaxMediaPromptChars) {
    return std::unexpected(
        failed_with_text("invalid_arguments",
                         fmt::format("提示词超过 {} 字，请精简后重新调用", kMaxMediaPromptChars),
                         ToolStatus::failed));
  }
  return std::move(*prompt);
}

// The code of a media failure, with its detail after the standard sentence when it has one.
ToolOutcome media_failure(std::string_view prefix, MediaGenErrorKind kind,
                          const std::string& detail) {
  // The code is the tool's prefix plus a suffix for the kind, so "image" with Unauthorized becomes
  // "image_unauthorized". A new kind needs its own case here, or the bare prefix would go out as
  // the code.
  std::string code(prefix);
  switch (kind) {
    case MediaGenErrorKind::UnsupportedModel:
      code += "_model";
      break;
    case MediaGenErrorKind::EndpointMismatch:
      code += "_endpoint";
      break;
    case MediaGenErrorKind::Unauthorized:
      code += "_unauthorized";
      break;
    // The one kind whose detail reaches the model. With "timeout" the code stays "image_failed"
    // and the text becomes the notice, a full-width colon and "timeout"; the other kinds drop
    // their detail and leave just the code.
    case MediaGenErrorKind::Failed:
      code += "_failed";
      if (!detail.empty()) {
        return failed_with_text(code, std::string(tools::tool_notice_or_code(code)) + "：" + detail,
                                ToolStatus::failed);
      }
      break;
    // Returns directly because a blocked request counts as degraded, while the kinds that leave
    // the switch share the failed status below.
    case MediaGenErrorKind::Blocked:
      return ToolOutcome::failure(code + "_blocked", ToolStatus::degraded);
    case MediaGenErrorKind::Cancelled:
      code += "_cancelled";
      break;
    case MediaGenErrorKind::TooLarge:
      code += "_too_large";
      break;
  }
  return ToolOutcome::failure(std::move(code), ToolStatus::failed);
}

std::string request_key(const tools::ToolCallContext& context) {
  return context.settings.request_key;
}

// Null when the call has no environment. Both tools handle that like a resolver that was not set,
// so neither has to test the environment itself.
const tools::MediaResolvers* resolvers(const tools::ToolCallContext& context) {
  return context.environment ? &context.environment->media : nullptr;
}

}  // namespace

std::optional<std::string> prompt_argument(const nlohmann::json& arguments) {
  // A view into the arguments, so nothing is copied until the trimmed text is known to be
  // non-empty; the returned string is a copy that can outlive the arguments.
  std::string_view text;
  if (arguments.is_object()) {
    auto it = arguments.find("prompt");
    if (it == arguments.end() || !it->is_string()) return std::nullopt;
    text = it->get_ref<const std::string&>();
  } else if (arguments.is_string()) {
    text = arguments.get_ref<const std::string&>();
    // Text that opens with a brace is an object that arrived as a string. Taking it as plain text
    // would send raw JSON to the generator as the prompt, so the call is refused and the model
    // sees the usage line.
    if (text.empty() || text.front() == '{') return std::nullopt;
  } else {
    return std::nullopt;
  }
  text = helpers::trim_white_space(text);
  if (text.empty()) return std::nullopt;
  return std::string(text);
}

std::string GenerateImageTool::summarize_arguments(const nlohmann::json& arguments) const {
  // Reads the prompt in the same way as execute, so the preview shows the trimmed text. Arguments
  // without a usable prompt give an empty summary, not an error.
  auto prompt = prompt_argument(arguments);
  return prompt ? tools::tool_text_preview(*prompt) : std::string();
}

ToolOutcome GenerateImageTool::execute(const tools::ToolCallContext& context,
                                       const nlohmann::json& arguments) const {
  auto prompt = read_prompt(arguments, "图片内容的完整描述");
  // The prompt is settled before the resolver is asked, so a malformed or overlong call never gets
  // as far as the settings or a generation job.
  if (!prompt) return std::move(prompt.error());
  const auto* media = resolvers(context);
  // With no resolver there is no model to use, so the outcome is the same "image_model" that a
  // resolver reports for an unsupported model.
  if (!media || !media->image_settings) {
    return media_failure("image", MediaGenErrorKind::UnsupportedModel, {});
  }
  auto settings = media->image_settings(request_key(context));
  if (!settings) return media_failure("image", settings.error().kind, settings.error().message);
  auto image = media::run_image_generation(*settings, *prompt);
  if (!image) return media_failure("image", image.error().kind, image.error().message);
  // The code is left unset, which is how a success differs from the failures above; the note tells
  // the model that the image is shown with the answer.
  ToolOutcome out;
  out.content = tools::content::Image{tools::GeneratedImage{image->mime, std::move(image->data)}};
  out.note = "已生成图片，将随本条回答显示，请用一句话向用户确认";
  return out;
}

std::string GenerateVideoTool::summarize_arguments(const nlohmann::json& arguments) const {
  auto prompt = prompt_argument(arguments);
  return prompt ? tools::tool_text_preview(*prompt) : std::string();
}

ToolOutcome GenerateVideoTool::execute(const tools::ToolCallContext& context,
                                       const nlohmann::json& arguments) const {
  auto prompt = read_prompt(arguments, "视频内容的完整描述");
  if (!prompt) return std::move(prompt.error());
  const auto* media = resolvers(context);
  if (!media || !media->video_settings) {
    return media_failure("video", MediaGenErrorKind::UnsupportedModel, {});
  }
  auto settings = media->video_settings(request_key(context));
  if (!settings) return media_failure("video", settings.error().kind, settings.error().message);
  // Blocks until the clip is ready, the job fails or the turn is cancelled; a cancel comes back as
  // an error and turns into "video_cancelled".
  auto clip = media::run_video_generation(*settings, *prompt, context.cancel_flag);
  if (!clip) return media_failure("video", clip.error().kind, clip.error().message);
  // Everything except QuickTime and WebM is named mp4, including a type not listed here. This
  // decides only the file name: the attachment keeps the clip's own MIME type.
  const std::string_view extension = clip->mime_type == "video/quicktime" ? "mov"
                                     : clip->mime_type == "video/webm"    ? "webm"
                                                                          : "mp4";
  // The name comes from the prompt, with "video" as the fallback: "cat: jumping / slow motion"
  // gives "cat_ jumping _ slow motion.webm", and "..." gives "video.webm".
  std::string name = platform_client::sanitize_file_name(*prompt, "video", extension);
  std::vector<std::uint8_t> bytes(clip->bytes.begin(), clip->bytes.end());
  // The bytes have just been copied into the attachment's vector. Clearing alone would keep the
  // old buffer's capacity, so the shrink asks for that memory back before the attachment is built,
  // instead of holding a large clip twice.
  clip->bytes.clear();
  clip->bytes.shrink_to_fit();
  ToolOutcome out;
  out.content = tools::content::File{
      chat_store::new_file_attachment(std::move(name), clip->mime_type, std::move(bytes))};
  out.note = "已生成视频，将随本条回答作为附件显示，请用一句话向用户确认";
  return out;
}

std::vector<tools::ToolHandle> make_media_tools() {
  return {std::make_shared<const GenerateImageTool>(), std::make_shared<const GenerateVideoTool>()};
}

}  // namespace lorvex::chat_media
