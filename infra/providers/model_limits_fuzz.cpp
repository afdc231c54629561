// Fuzz entry point of the readers of a provider's model-limit answers (a Gemini API model, an
// OpenRouter model list): any body read as JSON the way the fetch reads it gives no limits or
// limits of at least 512 tokens with the context at most 1,000,000.
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string_view>

#include "infra/providers/remote_model_limits.h"

namespace {

void check(const std::optional<lorvex::providers::ModelLimits>& limits) {
  if (!limits) return;
  if (limits->context < 512 || limits->context > 1000000 || limits->max_output < 512) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto body = nlohmann::json::parse(text, nullptr, false);
  if (body.is_discarded()) return 0;
  check(lorvex::providers::read_gemini_limits(body));
  for (std::string_view model : {"", "m", "openai/gpt-4o", "google/gemini-2.5-pro"}) {
    check(lorvex::providers::read_openrouter_limits(body, model));
  }
  return 0;
}
