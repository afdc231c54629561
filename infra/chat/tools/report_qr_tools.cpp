// The PDF report and QR scan tools; see the header.
#include "infra/chat/tools/report_qr_tools.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "core/base/utf8.h"
#include "core/helpers/unicode_text.h"
#include "infra/chat/store/attachments.h"
#include "infra/chat/tools/message_attachments.h"
#include "infra/chat/tools/tool_argument_record.h"
#include "infra/chat/tools/tool_run_context.h"
#include "infra/pdf_report/report_pdf.h"
#include "infra/platform_client/platform_results.h"
#include "infra/qr/qr_decode.h"

namespace lorvex::tools {
namespace {

// Runs two tools over the model's JSON arguments. The report tool decodes and validates its input,
// renders a PDF and returns it as a file together with the Markdown source; the QR tool picks
// images of the user's message, loads each from the vault and reports how many codes it holds. Bad
// arguments come back as a usage example. Both attach a note steering the model's next step, the
// QR one only when codes were found.
constexpr std::size_t kMaxReportTitleChars = 100;
constexpr std::size_t kMaxReportSubtitleChars = 200;
constexpr std::size_t kMaxReportMarkdownChars = 40000;
constexpr std::string_view kPdfUsage =
    R"({"title": "标题", "subtitle": "可选", "markdown": "# 章节\n\n正文……"}（markdown 为报告正文，最多 4 万字）)";
constexpr std::string_view kPdfDone =
    "已生成 PDF 报告，将作为附件随本条回答显示，请用一两句话概述其内容，不要再次调用，也不要贴出"
    "文件链接";

// Applied after the choice is made: with five images and no arguments, images 1 to 4 are scanned.
constexpr std::size_t kMaxScannedImages = 4;
constexpr std::string_view kQrUsage = R"({"images": [1, 2]})";
constexpr std::string_view kQrNote =
    "二维码内容在用户于回答下方的卡片中选择之前不可见：请用户在卡片里选择要识别的二维码，不要猜测"
    "内容，也不要再调用本工具";

// Used both before and after validation; only the validated copy is trimmed and within the length
// limits.
struct PdfReportInput {
  std::string title;
  std::optional<std::string> subtitle;
  std::string markdown;
};

// Checks types only; lengths and blanks are left to validate_pdf_input. Takes an object, whose
// other keys are ignored, or an array in the order title, subtitle, markdown.
std::optional<PdfReportInput> decode_pdf_input(const nlohmann::json& arguments) {
  const nlohmann::json *title = nullptr, *subtitle = nullptr, *markdown = nullptr;
  if (arguments.is_object()) {
    auto find = [&](const char* key) -> const nlohmann::json* {
      auto it = arguments.find(key);
      return it == arguments.end() ? nullptr : &*it;
    };
    title = find("title");
    subtitle = find("subtitle");
    markdown = find("markdown");
  } else if (arguments.is_array() && arguments.size() == 3) {
    title = &arguments[0];
    subtitle = &arguments[1];
    markdown = &arguments[2];
  } else {
    return std::nullopt;
  }
  if (title == nullptr || !title->is_string() || markdown == nullptr || !markdown->is_string()) {
    return std::nullopt;
  }
  PdfReportInput input;
  input.title = title->get<std::string>();
  input.markdown = markdown->get<std::string>();
  // A missing or null subtitle is fine, but one of another type makes the whole input invalid.
  if (subtitle != nullptr && !subtitle->is_null()) {
    if (!subtitle->is_string()) return std::nullopt;
    input.subtitle = subtitle->get<std::string>();
  }
  return input;
}

std::optional<PdfReportInput> validate_pdf_input(PdfReportInput input) {
  if (input.subtitle) {
    const std::string_view trimmed = helpers::trim_white_space(*input.subtitle);
    // Limits count characters, not bytes: 200 common Chinese characters take 600 bytes in UTF-8
    // and still pass.
    if (base::utf8_char_count(trimmed) > kMaxReportSubtitleChars) return std::nullopt;
    // A blank subtitle becomes none. The new string is complete before the assignment replaces the
    // one that `trimmed` points into.
    input.subtitle = trimmed.empty() ? std::nullopt : std::optional<std::string>(trimmed);
  }
  const std::string_view title = helpers::trim_white_space(input.title);
  if (title.empty() || base::utf8_char_count(title) > kMaxReportTitleChars) return std::nullopt;
  const std::string_view markdown = helpers::trim_white_space(input.markdown);
  if (markdown.empty() || base::utf8_char_count(markdown) > kMaxReportMarkdownChars)
    return std::nullopt;
  // `title` and `markdown` are views into `input`, so they are copied; the subtitle has no view
  // left on it and can be moved.
  return PdfReportInput{std::string(title), std::move(input.subtitle), std::string(markdown)};
}

ToolOutcome failure_with_text(std::string code, std::string text) {
  ToolOutcome out = ToolOutcome::failure(std::move(code));
  out.content = content::Text{std::move(text)};
  return out;
}

// The 1-based image numbers to scan, or none when the arguments are invalid.
std::optional<std::vector<std::uint64_t>> chosen_images(const nlohmann::json& arguments,
                                                        std::uint64_t count) {
  const nlohmann::json* images = nullptr;
  if (arguments.is_object()) {
    for (const auto& [key, value] : arguments.items()) {
      // Any other key is refused, so a misspelt "image" is reported instead of silently scanning
      // everything.
      if (key != "images") return std::nullopt;
      images = &value;
    }
  } else if (arguments.is_array()) {
    if (arguments.size() > 1) return std::nullopt;
    if (arguments.size() == 1) images = &arguments[0];
  } else {
    return std::nullopt;
  }
  std::vector<std::uint64_t> out;
  // No arguments, or null, means every image: a count of 3 gives 1, 2, 3. An explicit empty list
  // for `images` is invalid instead.
  if (images == nullptr || images->is_null()) {
    for (std::uint64_t n = 1; n <= count; ++n) out.push_back(n);
    return out;
  }
  if (!images->is_array() || images->empty()) return std::nullopt;
  for (const nlohmann::json& element : *images) {
    std::int64_t n = 0;
    if (element.is_number_unsigned()) {
      const auto value = element.get<std::uint64_t>();
      // Checked before the cast, which could otherwise turn a huge value into a negative one.
      if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return std::nullopt;
      }
      n = static_cast<std::int64_t>(value);
    } else if (element.is_number_integer()) {
      n = element.get<std::int64_t>();
    } else {
      return std::nullopt;
    }
    if (n < 1 || static_cast<std::uint64_t>(n) > count) return std::nullopt;
    const auto number = static_cast<std::uint64_t>(n);
    // Repeats are dropped and the order kept, so [2, 1, 2] gives 2, 1. This comes before the cap
    // of four, so a repeat takes no place from another image.
    if (std::find(out.begin(), out.end(), number) == out.end()) out.push_back(number);
  }
  return out;
}

}  // namespace

std::string GeneratePdfTool::summarize_arguments(const nlohmann::json& arguments) const {
  if (!arguments.is_object()) return {};
  auto title = arguments.find("title");
  if (title == arguments.end() || !title->is_string()) return {};
  return tool_text_preview(title->get_ref<const std::string&>());
}

ToolOutcome GeneratePdfTool::execute(const ToolCallContext&,
                                     const nlohmann::json& arguments) const {
  auto decoded = decode_pdf_input(arguments);
  // Undecodable and out-of-limit input end the same way, as the usage text.
  auto input = decoded ? validate_pdf_input(std::move(*decoded)) : std::nullopt;
  if (!input) return invalid_arguments(kPdfUsage);
  auto pdf = pdf_report::render_report_pdf(
      input->title, input->markdown,
      input->subtitle ? std::optional<std::string_view>(*input->subtitle) : std::nullopt);
  if (!pdf) {
    // Only these two errors carry numbers the model can act on, so they get their own codes and
    // sentences; any other becomes pdf_failed.
    if (const auto* wide = std::get_if<pdf_report::ReportTooWide>(&pdf.error())) {
      return failure_with_text(
          "pdf_too_wide",
          fmt::format("报告里有 {} 列的表格，超过 {} 列的上限，没有生成。请减少列数后重新调用。",
                      wide->columns, pdf_report::kMaxReportColumns));
    }
    if (const auto* too_long = std::get_if<pdf_report::ReportTooLong>(&pdf.error())) {
      return failure_with_text(
          "pdf_too_long",
          fmt::format("报告排版后有 {} 页，超过 {} 页的上限，没有生成。请精简内容，或拆成多份后重新"
                      "调用。",
                      too_long->pages, pdf_report::kMaxReportPages));
    }
    return ToolOutcome::failure("pdf_failed");
  }
  // The PDF bytes are moved into the record. The Markdown can be moved below only because
  // rendering has already finished with it.
  chat_store::FileAttachmentRecord file = chat_store::new_file_attachment(
      platform_client::sanitize_file_name(input->title, "lorvex-report", "pdf"), "application/pdf",
      std::move(*pdf));
  // Saving the file into the knowledge base keeps the Markdown it was made from.
  file.text_content = std::move(input->markdown);
  ToolOutcome out;
  out.content = content::File{std::move(file)};
  out.note = std::string(kPdfDone);
  return out;
}

// Works on arguments that may not have been validated, so it never rejects: [1, "x"] under
// `images` shows as "images 1, ?", and a missing list as "images all".
std::string summarize_qr_images(const nlohmann::json& arguments) {
  std::string list = "all";
  if (arguments.is_object()) {
    auto images = arguments.find("images");
    if (images != arguments.end() && images->is_array()) {
      list.clear();
      for (std::size_t i = 0; i < images->size(); ++i) {
        if (i > 0) list += ", ";
        const nlohmann::json& element = (*images)[i];
        if (element.is_number_unsigned()) {
          list += std::to_string(element.get<std::uint64_t>());
        } else if (element.is_number_integer()) {
          list += std::to_string(element.get<std::int64_t>());
        } else {
          list += "?";
        }
      }
    }
  }
  return tool_text_preview("images " + list);
}

std::string QrScanTool::summarize_arguments(const nlohmann::json& arguments) const {
  return summarize_qr_images(arguments);
}

ToolOutcome QrScanTool::execute(const ToolCallContext& context,
                                const nlohmann::json& arguments) const {
  const auto& images = context.settings.qr_images;
  if (images == nullptr) return ToolOutcome::failure("no_attachment", ToolStatus::rejected);
  // Needs the message's image count, so the check for attached images comes first.
  auto chosen = chosen_images(arguments, images->count);
  if (!chosen) return invalid_arguments(kQrUsage);
  if (chosen->size() > kMaxScannedImages) chosen->resize(kMaxScannedImages);
  if (context.settings.vault == nullptr) return ToolOutcome::failure("qr_failed");
  std::vector<std::string> lines;
  std::size_t unreadable = 0;
  std::size_t found = 0;
  for (std::uint64_t n : *chosen) {
    // The model counts images from 1 and the store from 0. chosen_images lets no number below 1
    // through, so the subtraction cannot wrap.
    auto image = chat_store::load_message_image_at(*context.settings.vault, images->message_id,
                                                   static_cast<std::int64_t>(n - 1));
    // A failed load ends the whole scan, whereas an image that loads but cannot be decoded only
    // gets its own line and the loop goes on.
    if (!image) return ToolOutcome::failure("qr_failed");
    if (!*image) return invalid_arguments(kQrUsage);
    auto hits = qr::decode_qr_codes((*image)->bytes);
    if (!hits) {
      lines.push_back(fmt::format("【图片{}】（无法读取）", n));
      ++unreadable;
    } else if (hits->empty()) {
      lines.push_back(fmt::format("【图片{}】没有二维码", n));
    } else {
      // A hit without text was detected but not decoded. It still counts in `found`: three hits
      // with one undecoded add 3. The line gives counts only and never the decoded text.
      const auto undecoded = static_cast<std::size_t>(
          std::count_if(hits->begin(), hits->end(), [](const auto& h) { return !h.text; }));
      std::string line = fmt::format("【图片{}】检出 {} 个二维码", n, hits->size());
      if (undecoded > 0) line += fmt::format("，其中 {} 个无法解码", undecoded);
      lines.push_back(std::move(line));
      found += hits->size();
    }
  }
  // Fails only if no image could be read; one readable image is enough for a result. With a count
  // of 0 and no arguments, both sides are 0 and it also fails here.
  if (unreadable == lines.size()) return ToolOutcome::failure("qr_failed");
  std::string text;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) text += "\n";
    text += lines[i];
  }
  ToolOutcome out = ToolOutcome::text(std::move(text));
  // The note sends the user to a card to choose a code, so it is left out when nothing was found.
  if (found > 0) out.note = std::string(kQrNote);
  return out;
}

}  // namespace lorvex::tools
