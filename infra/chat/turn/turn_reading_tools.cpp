// pdf_read and ocr_recognize; see turn_reading_tools.h.
#include "infra/chat/turn/turn_reading_tools.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "core/helpers/shared_helpers.h"
#include "core/helpers/unicode_text.h"
#include "infra/chat/model/ocr_call.h"
#include "infra/chat/store/attachments.h"
#include "infra/chat/tools/catalogue_tool.h"
#include "infra/chat/tools/message_attachments.h"
#include "infra/chat/tools/tool_argument_record.h"
#include "infra/chat/tools/tool_run_context.h"
#include "infra/chat/turn/turn_phases.h"
#include "infra/ocr/ocr_provider.h"
#include "infra/parser/pdf_render/pdf_page_document.h"

namespace lorvex::chat_turn {
namespace {

using nlohmann::json;
using tools::ToolOutcome;
using tools::ToolStatus;

// Every argument refusal of pdf_read carries this example; it leaves out "document" because that
// defaults to 1.
constexpr std::string_view kPdfUsage = R"({"pages": [1, 2]})";
constexpr std::string_view kOcrUsage = R"({"images": [1, 2]})";
constexpr std::string_view kPdfFailedText = "PDF 页面读取失败，请稍后重试或请用户直接输入文字";

// What both tools share: the OCR call's services and the prompt set of the turn's context.
struct ReadingServices {
  // May be null. vision_reader checks it, so recognise, which dereferences it, must only run after
  // vision_reader has returned a provider.
  std::shared_ptr<chat::ModelCallServices> model_call;
  // Null when the prompt set could not be obtained; each tool checks this before its reading loop.
  std::shared_ptr<const prompts::AppPrompts> prompts;
  // Upper bound on the length of the "pages" list of one pdf_read call; ocr_recognize does not
  // consult it.
  std::uint64_t page_limit = 0;
};

// Pairs the machine-readable code with a text as the outcome's content, where a plain
// ToolOutcome::failure call passes the code alone.
ToolOutcome failed_with_text(std::string code, std::string_view text) {
  ToolOutcome out = ToolOutcome::failure(std::move(code));
  out.content = tools::content::Text{std::string(text)};
  return out;
}

// The numbers of the list key joined with ", " ("?" for anything else), or "?".
std::string number_list_summary(const json& arguments, const char* key, std::size_t position) {
  const json* list = nullptr;
  // Arguments may come as an object, looked up by key, or as a positional array, where `position`
  // is the index of the list. For pdf_read that is 1, since "document" takes index 0.
  if (arguments.is_object()) {
    auto it = arguments.find(key);
    if (it != arguments.end() && it->is_array()) list = &*it;
  } else if (arguments.is_array() && arguments.size() > position &&
             arguments[position].is_array()) {
    list = &arguments[position];
  }
  if (!list) return "?";
  std::string out;
  for (const auto& v : *list) {
    if (!out.empty()) out += ", ";
    // The unsigned test comes first so that a value above the signed 64-bit range is never read as
    // int64. As an example, [1, -2, "x"] gives "1, ?, ?", and an empty list gives an empty string.
    out += v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0)
               ? v.dump()
               : "?";
  }
  return out;
}

// The list of positive integers under `key`, repeats dropped; none when it does not read.
std::optional<std::vector<std::uint64_t>> unsigned_list(const json& record, const char* key,
                                                        bool& present) {
  present = false;
  auto it = record.find(key);
  // A missing or null key yields an empty list with `present` false, while an explicit [] yields
  // an empty list with `present` true. ocr_recognize depends on this difference: the first means
  // all images, the second is refused.
  if (it == record.end() || it->is_null()) return std::vector<std::uint64_t>{};
  present = true;
  if (!it->is_array()) return std::nullopt;
  std::vector<std::uint64_t> out;
  for (const auto& v : *it) {
    // Zero passes this test and repeats stay in the list, so the callers must reject 0 and drop
    // repeats themselves. One negative, fractional or non-numeric element makes the whole list
    // unreadable.
    if (!v.is_number_integer() || (!v.is_number_unsigned() && v.get<std::int64_t>() < 0)) {
      return std::nullopt;
    }
    out.push_back(v.get<std::uint64_t>());
  }
  return out;
}

// Keeps the first occurrence of each number and the order asked for: [3, 1, 3] becomes [3, 1], and
// the blocks of the result follow that order.
std::vector<std::uint64_t> without_repeats(const std::vector<std::uint64_t>& list) {
  std::vector<std::uint64_t> out;
  for (auto n : list)
    if (std::find(out.begin(), out.end(), n) == out.end()) out.push_back(n);
  return out;
}

// The vision provider that reads for the turn, from the reading route's record.
std::optional<ocr::OcrProvider> vision_reader(
    const tools::ToolCallContext& context, const ReadingServices& services,
    const std::optional<providers::ProviderRecord>& record) {
  // The execute methods dereference the vault after this call without testing it again, so this
  // check must stay ahead of their loads.
  if (!context.settings.vault || !services.model_call || !services.model_call->secrets) {
    return std::nullopt;
  }
  auto reader =
      ocr::resolve_ocr_provider(*context.settings.vault, *services.model_call->secrets, record);
  // An error while resolving and a resolution that finds no provider both end as none, which the
  // tools report as ocr_not_configured.
  if (!reader || !*reader) return std::nullopt;
  return std::move(**reader);
}

chat::OcrPageResult recognise(const ReadingServices& services, const ocr::OcrProvider& provider,
                              std::string attempt_key, std::string_view prompt,
                              std::string_view mime, const std::vector<std::uint8_t>& bytes,
                              const std::atomic<bool>& cancel) {
  chat::OcrPageRequest request;
  request.endpoint = provider.endpoint;
  request.api_key = provider.api_key;
  request.model = provider.record.model_name;
  request.attempt_key = std::move(attempt_key);
  request.thinking_effort = provider.record.thinking_effort;
  request.use_platform = provider.use_platform;
  chat::OcrCallOptions options;
  options.platform = services.model_call->platform;
  options.transport = services.model_call->transport;
  options.sleep = services.model_call->sleep;
  // The view borrows `bytes` without copying, so the caller's buffer must stay alive until the
  // call returns.
  const std::string_view view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  chat::OcrPageResult read =
      chat::recognize_page_text(request, prompt, mime, view, &cancel, options);
  // Clears this request's copy of the key only; the provider keeps its own because the next page
  // or image is read with it.
  helpers::wipe_string_capacity(request.api_key);
  return read;
}

class PdfReadTool final : public tools::CatalogueTool {
 public:
  explicit PdfReadTool(std::shared_ptr<const ReadingServices> services)
      : CatalogueTool(tools::BuiltinToolId::pdf_read), services_(std::move(services)) {}

  std::string summarize_arguments(const json& arguments) const override {
    return tools::tool_text_preview("pages " + number_list_summary(arguments, "pages", 1));
  }

  // Checks run from cheap to costly: arguments, document number, reader, loading and opening the
  // PDF, then the page range. Only after that does the loop render and recognise page by page,
  // collecting one block per page.
  ToolOutcome execute(const tools::ToolCallContext& context, const json& arguments) const override {
    const tools::MessagePdfPages* pdfs = context.settings.pdf_pages.get();
    if (!pdfs) return ToolOutcome::failure("no_pdf", ToolStatus::rejected);
    auto record = tools::read_argument_record(arguments, {"document", "pages"});
    std::optional<std::uint64_t> document;
    bool pages_present = false;
    std::optional<std::vector<std::uint64_t>> pages;
    if (record) pages = unsigned_list(*record, "pages", pages_present);
    // The limit applies to the list as sent, before repeats are dropped: with a limit of 2, [1, 1,
    // 1] is refused although it names one page. An absent and an empty "pages" are both refused,
    // and 0 is caught here because unsigned_list lets it through.
    if (!record || !tools::read_optional_unsigned(*record, "document", document) || !pages ||
        !pages_present || pages->empty() || pages->size() > services_->page_limit ||
        std::find(pages->begin(), pages->end(), 0u) != pages->end()) {
      return tools::invalid_arguments(kPdfUsage);
    }
    // Documents are numbered from 1 in the arguments but from 0 in the store, so document 1 loads
    // index 0.
    const std::uint64_t doc = document.value_or(1);
    if (doc < 1 || doc > pdfs->count) return tools::invalid_arguments(kPdfUsage);
    const std::vector<std::uint64_t> wanted = without_repeats(*pages);
    auto reader = vision_reader(context, *services_, pdfs->reader);
    if (!reader) return ToolOutcome::failure("ocr_not_configured");
    auto pdf = chat_store::load_message_pdf(*context.settings.vault, pdfs->message_id,
                                            static_cast<std::int64_t>(doc - 1));
    if (!pdf || !*pdf) return ToolOutcome::failure("pdf_open_failed");
    const std::uint32_t recorded = (*pdf)->pages;
    auto opened = parser::pdf_render::open_pdf_pages(std::move((*pdf)->bytes));
    if (!opened) return ToolOutcome::failure("pdf_open_failed");
    // All pages are compared with the stored page count before the first OCR call, so one number
    // out of range refuses the whole call without reading anything.
    for (auto page : wanted)
      if (page > recorded) return tools::invalid_arguments(kPdfUsage);
    if (!services_->prompts) return failed_with_text("pdf_failed", kPdfFailedText);
    const std::string& prompt = services_->prompts->pipeline.ocr_prompt;
    std::vector<std::string> blocks;
    std::size_t failed = 0;
    for (auto page : wanted) {
      // Cancellation ends the call as a failure and drops the blocks already read; it is tested
      // before each page so that no further rendering starts.
      if (context.cancel_flag.load()) return failed_with_text("pdf_failed", kPdfFailedText);
      const std::string head = "【第" + std::to_string(page) + "页】";
      auto rendered =
          parser::pdf_render::render_pdf_page_png(*opened, static_cast<std::uint32_t>(page));
      if (!rendered) {
        blocks.push_back(
            head + "（读取失败：" +
            std::string(parser::pdf_render::pdf_page_error_code(rendered.error().kind)) + "）");
        ++failed;
        continue;
      }
      // The attempt key joins request, message, document and page, as in "r1:m1:1:3", so each page
      // of the call has its own key.
      chat::OcrPageResult read =
          recognise(*services_, *reader,
                    context.settings.request_id + ":" + pdfs->message_id + ":" +
                        std::to_string(doc) + ":" + std::to_string(page),
                    prompt, rendered->media_type, rendered->png, context.cancel_flag);
      if (read.kind == chat::OcrPageResult::Kind::cancelled) {
        return failed_with_text("pdf_failed", kPdfFailedText);
      }
      if (read.kind != chat::OcrPageResult::Kind::text) {
        blocks.push_back(head + "（读取失败：ocr_failed）");
        ++failed;
        continue;
      }
      blocks.push_back(head + "\n" + std::string(helpers::trim_white_space(read.text)));
    }
    std::string text;
    for (std::size_t i = 0; i < blocks.size(); ++i) text += (i ? "\n\n" : "") + blocks[i];
    // `wanted` is never empty here, so equality means that every page failed. The per-page blocks
    // are then dropped in favour of the general failure text.
    if (failed == blocks.size()) return failed_with_text("pdf_failed", kPdfFailedText);
    ToolOutcome out = ToolOutcome::text(std::move(text));
    // With three pages and one failure, the text holds two read pages and one marked block, and
    // the outcome is degraded with pdf_partial.
    if (failed > 0) {
      out.code = "pdf_partial";
      out.status = ToolStatus::degraded;
    }
    return out;
  }

 private:
  std::shared_ptr<const ReadingServices> services_;
};

// Takes the string by value to lower its case in place. The match is on the whole string, so a
// type with parameters appended does not count as readable.
bool readable_image_type(std::string mime) {
  for (char& c : mime) c = helpers::ascii_lower(c);
  return mime == "image/png" || mime == "image/jpeg" || mime == "image/webp";
}

class OcrRecognizeTool final : public tools::CatalogueTool {
 public:
  explicit OcrRecognizeTool(std::shared_ptr<const ReadingServices> services)
      : CatalogueTool(tools::BuiltinToolId::ocr_recognize), services_(std::move(services)) {}

  std::string summarize_arguments(const json& arguments) const override {
    return tools::tool_text_preview("images " + number_list_summary(arguments, "images", 0));
  }

  ToolOutcome execute(const tools::ToolCallContext& context, const json& arguments) const override {
    const tools::MessageImages* images = context.settings.ocr_images.get();
    if (!images) return ToolOutcome::failure("no_attachment", ToolStatus::rejected);
    std::optional<json> record;
    // An empty positional array means no arguments at all, which is the request for every image.
    if (arguments.is_array() && arguments.empty()) {
      record = json::object();
    } else {
      record = tools::read_argument_record(arguments, {"images"});
    }
    bool present = false;
    std::optional<std::vector<std::uint64_t>> list;
    if (record) list = unsigned_list(*record, "images", present);
    if (!record || !list || (present && list->empty())) return tools::invalid_arguments(kOcrUsage);
    std::vector<std::uint64_t> wanted;
    // Without a list, the numbers 1 to count are filled in; with a count of 3 that is 1, 2, 3.
    if (!present) {
      for (std::uint64_t i = 1; i <= images->count; ++i) wanted.push_back(i);
    } else {
      wanted = without_repeats(*list);
    }
    for (auto n : wanted)
      if (n < 1 || n > images->count) return tools::invalid_arguments(kOcrUsage);
    // Reached with an empty list when no images were named and the count is 0. It also guarantees
    // at least one block for the failure comparison after the loop.
    if (wanted.empty()) return tools::invalid_arguments(kOcrUsage);
    auto reader = vision_reader(context, *services_, images->reader);
    if (!reader) return ToolOutcome::failure("ocr_not_configured");
    if (!services_->prompts) return ToolOutcome::failure("ocr_failed");
    const std::string& prompt = services_->prompts->pipeline.ocr_prompt;
    std::vector<std::string> blocks;
    std::size_t failed = 0;
    for (auto n : wanted) {
      auto image = chat_store::load_message_image_at(*context.settings.vault, images->message_id,
                                                     static_cast<std::int64_t>(n - 1));
      // A load error ends the whole call and discards earlier blocks, unlike a failed recognition,
      // which only marks its own block. An image that is not found counts as a bad argument.
      if (!image) return ToolOutcome::failure("ocr_failed");
      if (!*image) return tools::invalid_arguments(kOcrUsage);
      const std::string head = "【图片" + std::to_string(n) + "】";
      // Tested before the OCR call, so an unsupported image costs no request and the remaining
      // images are still read.
      if (!readable_image_type((*image)->mime)) {
        blocks.push_back(head + "（识别失败：unsupported_mime）");
        ++failed;
        continue;
      }
      chat::OcrPageResult read = recognise(
          *services_, *reader,
          context.settings.request_id + ":" + images->message_id + ":" + std::to_string(n), prompt,
          (*image)->mime, (*image)->bytes, context.cancel_flag);
      if (read.kind == chat::OcrPageResult::Kind::cancelled)
        return ToolOutcome::failure("ocr_failed");
      if (read.kind != chat::OcrPageResult::Kind::text) {
        blocks.push_back(head + "（识别失败：ocr_failed）");
        ++failed;
        continue;
      }
      blocks.push_back(head + "\n" + std::string(helpers::trim_white_space(read.text)));
    }
    if (failed == blocks.size()) return ToolOutcome::failure("ocr_failed");
    std::string text;
    for (std::size_t i = 0; i < blocks.size(); ++i) text += (i ? "\n\n" : "") + blocks[i];
    ToolOutcome out = ToolOutcome::text(std::move(text));
    if (failed > 0) {
      out.code = "ocr_partial";
      out.status = ToolStatus::degraded;
    }
    return out;
  }

 private:
  std::shared_ptr<const ReadingServices> services_;
};

}  // namespace

std::vector<tools::ToolHandle> make_reading_tools(const ChatServiceContext& context) {
  auto services = std::make_shared<ReadingServices>();
  services->model_call = context.services;
  // A missing prompt set does not stop the tools from being built; `prompts` stays null and the
  // calls fail when they run.
  if (auto prompts = turn_prompt_set(context)) {
    services->prompts = std::move(*prompts);
  }
  // Without services the limit is 0, so any non-empty "pages" list exceeds it and pdf_read answers
  // with invalid arguments.
  services->page_limit = context.services ? context.services->chat.max_attachment_images : 0;
  // Both tools hold the same object, made const once filled, so neither can change what the other
  // reads.
  std::shared_ptr<const ReadingServices> shared = std::move(services);
  return {std::make_shared<PdfReadTool>(shared), std::make_shared<OcrRecognizeTool>(shared)};
}

}  // namespace lorvex::chat_turn
