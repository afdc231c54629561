// Vision request bodies and answer checks.
#include "core/provider/vision_request.h"

#include <nlohmann/json.hpp>

#include "core/helpers/unicode_text.h"

namespace lorvex::provider {
namespace {

using json = nlohmann::json;  // std::map objects: keys come out sorted by byte order

// Deepest bracket nesting that reaches the parser: 128 levels pass, 129 do not.
constexpr std::size_t kMaxJsonDepth = 128;

// The match is exact, since the type is copied unchanged into the data URL; `image/jpg` and
// `IMAGE/JPEG` fail.
bool is_accepted_mime(std::string_view m) {
  return m == "image/png" || m == "image/jpeg" || m == "image/webp";
}

// Judges characters only, not the length or the place of `=`. Line breaks, blanks and the URL-safe
// `-` and `_` fail.
bool is_base64_text(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '+' || c == '/' || c == '=';
    if (!ok) return false;
  }
  return true;
}

// Nesting depth of a JSON text, counted outside strings; the parser runs only below the limit.
bool within_depth(std::string_view body, std::size_t limit) {
  std::size_t depth = 0;
  bool in_string = false, escaped = false;
  for (char c : body) {
    if (in_string) {
      // An escaped character cannot end the string: in `"a\"["` the second quote is skipped, so
      // the bracket after it is still text and is not counted.
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        in_string = false;
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return false;
    } else if ((c == ']' || c == '}') && depth > 0) {
      // The test for `depth > 0` keeps the unsigned count from wrapping on a stray closer. Such a
      // body still returns true here, and the parser refuses it.
      --depth;
    }
  }
  return true;
}

}  // namespace

// Checks the model, then each image, and fails as a whole on the first bad one. The user message
// holds the text part first, then the images in the order given.
std::expected<std::string, VisionFailure> build_vision_chat_request(
    std::string_view model, std::string_view user_text, std::span<const ImageInput> images,
    std::string_view system_text) {
  // Trimming serves this test only; the model is sent with its blanks.
  if (helpers::trim_white_space(model).empty()) return std::unexpected(VisionFailure::BlankModel);
  json content = json::array();
  content.push_back({{"type", "text"}, {"text", std::string(user_text)}});
  for (const auto& image : images) {
    if (!is_accepted_mime(image.mime_type) || !is_base64_text(image.base64))
      return std::unexpected(VisionFailure::InvalidImage);
    std::string url = "data:";
    // The 32 spare bytes cover the prefix: `data:` is 5, the longest accepted type 10 and
    // `;base64,` 8, together 23.
    url.reserve(image.base64.size() + 32);
    url.append(image.mime_type).append(";base64,").append(image.base64);
    // The doubled braces around `url` make an object; a single pair would become a two-element
    // array.
    content.push_back({{"type", "image_url"}, {"image_url", {{"url", std::move(url)}}}});
  }
  json body = {
      {"model", std::string(model)},
      {"stream", false},
      {"messages", json::array({{{"role", "system"}, {"content", std::string(system_text)}},
                                {{"role", "user"}, {"content", std::move(content)}}})},
  };
  // Invalid UTF-8 in a caller's text is written as U+FFFD rather than failing the request.
  std::string out = body.dump(-1, ' ', false, json::error_handler_t::replace);
  // Measured after serialising, because escapes and U+FFFD replacements can make the body longer
  // than its inputs.
  if (out.size() > kMaxVisionRequestBytes) return std::unexpected(VisionFailure::TooLarge);
  return out;
}

std::expected<std::string, VisionFailure> build_vision_ocr_request(std::string_view model,
                                                                   const ImageInput& image,
                                                                   std::string_view system_text) {
  // The span views the caller's single image without copying it.
  return build_vision_chat_request(model, OCR_TRANSCRIBE_PROMPT, std::span(&image, 1), system_text);
}

std::expected<std::string, VisionFailure> extract_chat_completion_text(int status,
                                                                       std::string_view body) {
  // Size comes before status, so an oversized error answer is reported as TooLarge and is not
  // scanned.
  if (body.size() > kMaxCompletionBodyBytes) return std::unexpected(VisionFailure::TooLarge);
  if (status < 200 || status > 299) return std::unexpected(VisionFailure::InvalidResponse);
  if (!within_depth(body, kMaxJsonDepth)) return std::unexpected(VisionFailure::InvalidResponse);
  json value;
  try {
    value = json::parse(body);
  } catch (const json::exception&) {
    return std::unexpected(VisionFailure::InvalidResponse);
  }
  static const json::json_pointer kContent("/choices/0/message/content");
  const json* content = nullptr;
  try {
    // `at` throws when a step of the path is absent. The pointer leads into `value`, so it is good
    // only while `value` lives.
    content = &value.at(kContent);
  } catch (const json::exception&) {
    return std::unexpected(VisionFailure::InvalidResponse);
  }
  if (!content->is_string()) return std::unexpected(VisionFailure::InvalidResponse);
  const auto& text = content->get_ref<const std::string&>();
  if (helpers::trim_white_space(text).empty())
    return std::unexpected(VisionFailure::InvalidResponse);
  // Returns a copy with its outer blanks; only the blank test above trims.
  return text;
}

std::string strip_code_fence(std::string_view text) {
  std::string_view t = helpers::trim_white_space(text);
  if (!t.starts_with("```")) return std::string(t);
  t.remove_prefix(3);
  if (t.starts_with("markdown"))
    t.remove_prefix(8);
  else if (t.starts_with("md"))
    t.remove_prefix(2);
  // Other tags are kept as text, so "```json" leaves `json` on the first line.
  if (t.starts_with("\r\n"))
    t.remove_prefix(2);
  else if (t.starts_with("\n"))
    t.remove_prefix(1);
  // Cuts at the first closing fence and drops what follows; without one, all the text stays.
  if (std::size_t close = t.find("```"); close != std::string_view::npos) t = t.substr(0, close);
  return std::string(helpers::trim_white_space(t));
}

std::optional<std::string_view> looks_like_refusal(std::string_view text) {
  std::string_view t = helpers::trim_white_space(text);
  if (t.empty()) return "empty_transcription";
  // Starts at 1 because line breaks are counted: three breaks make four lines, which is past the
  // limit and not judged.
  std::size_t lines = 1;
  for (char c : t) lines += c == '\n';
  if (lines > 3) return std::nullopt;
  // Entries must be in lower case, since they are searched for in lower-cased text.
  static constexpr std::string_view kPhrases[] = {"无法识别",
                                                  "无法读取",
                                                  "我无法",
                                                  "作为人工智能",
                                                  "作为一个人工智能",
                                                  "作为ai",
                                                  "作为 ai",
                                                  "抱歉，我不能",
                                                  "i cannot read",
                                                  "i can't read",
                                                  "as an ai",
                                                  "i'm sorry, but i cannot",
                                                  "unable to transcribe"};
  std::string lower = helpers::unicode_lower(t);
  for (auto phrase : kPhrases)
    if (lower.find(phrase) != std::string::npos) return "model_rejected_transcription";
  return std::nullopt;
}

}  // namespace lorvex::provider
