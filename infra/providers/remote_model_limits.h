// Learning the limits of a configured model from the provider itself: Google's Gemini API
// answers `inputTokenLimit` / `outputTokenLimit` for one model, OpenRouter's public model list
// `context_length` / `max_completion_tokens`. A result is stored in `model_limits.json` under
// the provider's cache key with the time of the fetch, where `cached_model_limits` finds it for
// seven days.
//
// One call makes at most one request, with short time limits, never follows a redirect and goes
// through the same address guards as every provider request (a local or private endpoint is
// reached directly). The Gemini API takes its key as the query parameter `key`; that key never
// appears in a diagnostic or an error text.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "infra/providers/model_limits.h"
#include "infra/providers/stored_provider.h"

namespace lorvex::providers {

struct RemoteLimitSources {
  std::string gemini_host = "generativelanguage.googleapis.com";
  std::string openrouter_host = "openrouter.ai";
  std::string openrouter_models_url = "https://openrouter.ai/api/v1/models";
};

struct RemoteLimitOptions {
  RemoteLimitSources sources;
  DiagnosticSink diagnostics = write_diagnostic_to_stderr;
  std::optional<std::int64_t> now_secs;  // none: the clock
};

// The parsed JSON body of a successful GET of the URL, or none (with a diagnostic for a missing
// client, a blank key, a failed exchange and a non-2xx status).
std::optional<nlohmann::json> fetch_limits_json(std::string_view url, std::string_view api_key,
                                                const RemoteLimitOptions& options = {});

// The limits in a Gemini API model answer ("inputTokenLimit", "outputTokenLimit") and in an
// OpenRouter model list (the entry whose "id" is `model`: "context_length", and
// "max_completion_tokens" of its "top_provider" or of the entry itself): none when a value is
// missing, not an unsigned integer or below 512; the context is capped at 1,000,000 tokens.
std::optional<ModelLimits> read_gemini_limits(const nlohmann::json& body);
std::optional<ModelLimits> read_openrouter_limits(const nlohmann::json& body,
                                                  std::string_view model);

// The limits of an "openai_compatible" provider on a Gemini API or OpenRouter endpoint, stored
// in the cache file; none for any other provider or any problem.
std::optional<ModelLimits> fetch_remote_model_limits(const StoredProvider& provider,
                                                     std::string_view api_key,
                                                     const RemoteLimitOptions& options = {});

// The text of a cache file: two-space indentation, members in ascending byte order, fields in
// the order context, max_output, fetched_at.
std::string model_limit_cache_text(const ModelLimitCache& cache);

}  // namespace lorvex::providers
