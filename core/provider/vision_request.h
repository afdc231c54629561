// Request bodies for the image jobs sent to an OpenAI-compatible chat-completions endpoint
// (image text recognition, AI cleaning with image assets) and the checks of their answers.
//
// Bodies are compact JSON with object keys in sorted byte order. Size limits bound memory and
// transfer: a body above 48 MiB is never built and an answer above 16 MiB is never parsed.
// Nothing here sends, logs or retries; callers keep the failure kind in their own errors.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace lorvex::provider {

inline constexpr std::string_view OCR_TRANSCRIBE_PROMPT =
    "请忠实转录该图像中的全部文字，保留排版与表格，不输出任何额外说明：";
inline constexpr std::size_t kMaxVisionRequestBytes = 50331648;   // 48 MiB
inline constexpr std::size_t kMaxCompletionBodyBytes = 16777216;  // 16 MiB

// Numbered in this order; callers keep the number.
enum class VisionFailure { BlankModel = 0, InvalidImage = 1, TooLarge = 2, InvalidResponse = 3 };

struct ImageInput {
  std::string_view mime_type;
  std::string_view base64;  // standard alphabet
};

std::expected<std::string, VisionFailure> build_vision_chat_request(
    std::string_view model, std::string_view user_text, std::span<const ImageInput> images,
    std::string_view system_text);
std::expected<std::string, VisionFailure> build_vision_ocr_request(std::string_view model,
                                                                   const ImageInput& image,
                                                                   std::string_view system_text);
std::expected<std::string, VisionFailure> extract_chat_completion_text(int status,
                                                                       std::string_view body);
std::string strip_code_fence(std::string_view text);
// "empty_transcription", "model_rejected_transcription", or nothing.
std::optional<std::string_view> looks_like_refusal(std::string_view text);

}  // namespace lorvex::provider
