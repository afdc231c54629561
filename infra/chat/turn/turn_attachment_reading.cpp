// The reading of an attachment for the routing decision; see turn_phases.h. One page is read:
// the user message's first image, or, when the message has no images and the PDF reading route
// found a reader, page 1 of its first retained PDF rendered as PNG. The page goes through the one
// OCR call of the system with the interface language's OCR prompt and an attempt key made from
// the turn's request id and the user message id, so a retried turn names the page as before.
// Nothing here fails the turn.
#include "core/helpers/shared_helpers.h"
#include "core/helpers/unicode_text.h"
#include "infra/chat/model/ocr_call.h"
#include "infra/chat/store/attachments.h"
#include "infra/chat/turn/turn_phases.h"
#include "infra/ocr/ocr_provider.h"
#include "infra/parser/pdf_render/pdf_page_document.h"

namespace lorvex::chat_turn {
namespace {

// The image types the OCR call reads.
bool ocr_readable_type(std::string_view mime) {
  return mime == "image/png" || mime == "image/jpeg" || mime == "image/webp";
}

struct PageImage {
  std::string mime;
  std::vector<std::uint8_t> bytes;
  std::string attempt_suffix;  // after "<request id>:<user message id>"
};

std::optional<PageImage> first_image(vault::Vault& vault, const TurnSnapshot& snapshot) {
  auto image = chat_store::load_message_image_at(vault, snapshot.user_message_id, 0);
  if (!image || !*image || !ocr_readable_type((*image)->mime)) return std::nullopt;
  return PageImage{std::move((*image)->mime), std::move((*image)->bytes), ":1"};
}

std::optional<PageImage> first_pdf_page(vault::Vault& vault, const TurnSnapshot& snapshot) {
  auto pdf = chat_store::load_message_pdf(vault, snapshot.user_message_id, 0);
  if (!pdf || !*pdf) return std::nullopt;
  auto document = parser::pdf_render::open_pdf_pages(std::move((*pdf)->bytes));
  if (!document) return std::nullopt;
  auto page = parser::pdf_render::render_pdf_page_png(*document, 1);
  if (!page) return std::nullopt;
  return PageImage{std::string(page->media_type), std::move(page->png), ":pdf:1:1"};
}

}  // namespace

std::vector<std::string> read_attachments_for_decision(ChatServiceContext& context,
                                                       const TurnSnapshot& snapshot) {
  const bool pdf_route = !snapshot.has_images && snapshot.pdf_count > 0 && snapshot.pdf_reader;
  if ((!snapshot.has_images && !pdf_route) || !context.services->secrets) return {};
  vault::Vault& vault = *context.vault;
  auto reader =
      ocr::resolve_ocr_provider(vault, *context.services->secrets, snapshot.chosen.record);
  if (!reader || !*reader) return {};
  std::optional<PageImage> image =
      snapshot.has_images ? first_image(vault, snapshot) : first_pdf_page(vault, snapshot);
  if (!image) return {};
  auto prompt_set = turn_prompt_set(context);
  if (!prompt_set) return {};

  const ocr::OcrProvider& provider = **reader;
  chat::OcrPageRequest request;
  request.endpoint = provider.endpoint;
  request.api_key = provider.api_key;
  request.model = provider.record.model_name;
  request.attempt_key =
      snapshot.request_id + ":" + snapshot.user_message_id + image->attempt_suffix;
  request.thinking_effort = provider.record.thinking_effort;
  request.use_platform = provider.use_platform;
  chat::OcrCallOptions options;
  options.platform = context.services->platform;
  options.transport = context.services->transport;
  options.sleep = context.services->sleep;
  const std::string_view bytes(reinterpret_cast<const char*>(image->bytes.data()),
                               image->bytes.size());
  chat::OcrPageResult read =
      chat::recognize_page_text(request, (*prompt_set)->pipeline.ocr_prompt, image->mime, bytes,
                                snapshot.job.cancel_flag.get(), options);
  helpers::wipe_string_capacity(request.api_key);
  if (read.kind != chat::OcrPageResult::Kind::text) return {};
  const std::string_view text = helpers::trim_white_space(read.text);
  if (text.empty()) return {};
  return {std::string(text)};
}

}  // namespace lorvex::chat_turn
