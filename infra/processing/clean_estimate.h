// The figures of a cleaning estimate: a language-adaptive token count of a text (CJK characters,
// ASCII words and other visible characters weigh 1.1, 1.3 and 0.5), the per-document prompt
// allowance and the output factors, and the image types a cleaning request may carry.
#pragma once

#include <cstdint>
#include <string_view>

namespace lorvex::processing {

inline constexpr std::uint64_t kCleanPromptTokens = 250;
inline constexpr double kCleanOutputMinFactor = 0.8;
inline constexpr double kCleanOutputMaxFactor = 1.1;

std::uint64_t estimate_text_tokens(std::string_view text);
// A non-negative value rounded to the nearest integer, halves away from zero, saturating.
std::uint64_t round_tokens(double value);
// Exactly "image/jpeg", "image/png" or "image/webp".
bool is_sendable_image_type(std::string_view mime);

}  // namespace lorvex::processing
