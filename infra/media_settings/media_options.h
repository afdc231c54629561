// The image and video options the model settings offer and store for a provider configuration:
// the option documents built from the built-in tables (every provider, its default endpoint or
// template, and per model the ratios and sizes, or the ratio and resolution pairs, durations,
// sound and defaults), the checks of a chosen set of options against a configuration's table row
// and model (or, for the maker's platform, the platform's own rules), and the model list of a
// local image engine.
//
// A check answers the values to store, or none when the options are not allowed; nothing here
// touches the vault. Texts are compared byte for byte after the surrounding white space of the
// chosen ratio, size and resolution is trimmed.
#pragma once

#include <cstdint>
#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "infra/providers/provider_record.h"

namespace lorvex::media {

// {"providers": [...]} of every image provider, in table order.
nlohmann::json image_options_document();
// {"providers": [...]} of every video provider, in table order.
nlohmann::json video_options_document();

struct ImageOptionRequest {
  std::string aspect_ratio;
  std::string size;
  std::optional<std::string> image_provider;  // a table row id
  std::optional<std::string> template_text;
};

struct StoredImageOptions {
  std::optional<std::string> aspect_ratio;
  std::optional<std::string> size;
  std::optional<std::string> image_provider;
  std::optional<std::string> workflow;
  bool operator==(const StoredImageOptions&) const = default;
};

// The platform relay: no ratio, no table row, no template, and a size of the relay's rule
// (`platform_image_size_allowed`; empty: none).
std::optional<StoredImageOptions> platform_image_options(const ImageOptionRequest& request);
// Any other provider: the row (the request's, else the stored one, else inferred from the model
// and endpoint) and its model must list the ratio and the size; a template only for a local
// engine, and only one that passes its check.
std::optional<StoredImageOptions> provider_image_options(const providers::ProviderRecord& config,
                                                         const ImageOptionRequest& request);

struct VideoOptionRequest {
  std::string aspect_ratio;
  std::string resolution;
  std::optional<std::string> video_provider;  // a table row id
  std::optional<std::uint32_t> duration;
  bool audio = false;
  std::optional<std::string> template_text;
};

struct StoredVideoOptions {
  std::optional<std::string> video_provider;
  std::optional<std::string> aspect_ratio;
  std::optional<std::string> resolution;
  std::optional<std::uint32_t> duration;
  bool audio = false;
  std::optional<std::string> template_text;
  bool operator==(const StoredVideoOptions&) const = default;
};

// The platform relay: no table row, no template, and options of the relay's rule
// (`platform_video_options_allowed` with the catalogue item's maximum duration, 0: none).
std::optional<StoredVideoOptions> platform_video_options(const VideoOptionRequest& request,
                                                         std::uint64_t max_duration_seconds);
// The sound flag is stored as asked, whatever the model can do.
std::optional<StoredVideoOptions> provider_video_options(const providers::ProviderRecord& config,
                                                         const VideoOptionRequest& request);

enum class LocalModelsFailure {
  invalid_input,   // not a local engine of the table, or an endpoint it does not accept
  unauthorized,    // 401 or 403
  provider_error,  // unreachable, another status, or an answer that is not JSON
};

// The checkpoints a local image engine lists ("/sdapi/v1/sd-models" titles of a WebUI,
// "/models/checkpoints" names of a ComfyUI server), in the engine's order. The key, when not
// empty, goes as HTTP Basic credential to a WebUI (split at its first ":") and as a bearer token
// to ComfyUI. Nothing is asked of a provider that is not a local engine.
std::expected<std::vector<std::string>, LocalModelsFailure> list_local_image_models(
    std::string_view provider_id, std::string_view endpoint, std::string_view key);

}  // namespace lorvex::media
