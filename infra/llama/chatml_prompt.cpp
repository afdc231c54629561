// The ChatML prompt and the generation rules: see chatml_prompt.h.
#include "infra/llama/chatml_prompt.h"

#include <algorithm>

#include "core/helpers/unicode_text.h"

namespace lorvex::llama {
namespace {

// Compares the k tokens from a with the k from b. The caller must keep a + k and b + k within the
// span; nothing is checked here.
bool runs_equal(std::span<const std::int32_t> t, std::size_t a, std::size_t b, std::size_t k) {
  return std::equal(t.begin() + static_cast<std::ptrdiff_t>(a),
                    t.begin() + static_cast<std::ptrdiff_t>(a + k),
                    t.begin() + static_cast<std::ptrdiff_t>(b));
}

}  // namespace

std::string build_chatml_prompt(std::span<const chat::ChatMessage> messages, bool thinking) {
  std::string prompt;
  for (const chat::ChatMessage& message : messages) {
    prompt += "<|im_start|>";
    prompt += chat::chat_role_word(message.role);
    prompt += '\n';
    const std::string_view content = helpers::trim_white_space(message.content);
    for (std::size_t i = 0; i < content.size(); ++i) {
      prompt += content[i];
      // A "<|im_end|>" inside a message becomes "< |im_end|>", so content cannot close its own
      // message or open another.
      if (content[i] == '<' && i + 1 < content.size() && content[i + 1] == '|') prompt += ' ';
    }
    prompt += "<|im_end|>\n";
  }
  prompt += "<|im_start|>assistant\n";
  // The closed empty block makes the model start its answer as if the thinking were already over.
  prompt += thinking ? "<think>\n" : "<think>\n\n</think>\n\n";
  return prompt;
}

bool is_repeating_tail(std::span<const std::int32_t> tokens) {
  const std::size_t n = tokens.size();
  if (n < 18) return false;
  // Starting at n / 2 keeps n - 2k from wrapping. With 30 tokens k runs from 15 to 12; below 24
  // tokens the loop does not run.
  for (std::size_t k = std::min<std::size_t>(n / 2, 64); k >= 12; --k) {
    if (runs_equal(tokens, n - k, n - 2 * k, k)) return true;
  }
  // Short runs repeat easily by chance, so three copies are required. With 18 tokens only k = 6 is
  // tried, comparing tokens 12 to 17 with 6 to 11 and 0 to 5.
  for (std::size_t k = std::min<std::size_t>(n / 3, 11); k >= 6; --k) {
    if (runs_equal(tokens, n - k, n - 2 * k, k) && runs_equal(tokens, n - k, n - 3 * k, k)) {
      return true;
    }
  }
  return false;
}

}  // namespace lorvex::llama
