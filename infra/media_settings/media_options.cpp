// The image and video option documents and checks; see media_options.h.
#include "infra/media_settings/media_options.h"

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>

#include "core/helpers/shared_helpers.h"
#include "core/helpers/unicode_text.h"
#include "infra/http/provider_request.h"
#include "infra/media_settings/image_models.h"
#include "infra/media_settings/image_template.h"
#include "infra/media_settings/platform_relay_options.h"
#include "infra/media_settings/video_models.h"
#include "infra/media_settings/video_template.h"

namespace lorvex::media {
namespace {

using nlohmann::json;

// 16 MiB, the limit put on the answer of a local engine's model list.
constexpr std::uint64_t kLocalModelsMaxResponseBytes = 16777216;

std::string trimmed(std::string_view text) { return std::string(helpers::trim_white_space(text)); }

// A present, non-blank text trimmed; none otherwise.
std::optional<std::string> non_blank(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string t = trimmed(*text);
  if (t.empty()) return std::nullopt;
  return t;
}

// Starts as an explicit array so that an empty list becomes [] and not null.
json string_array(std::span<const std::string_view> values) {
  json out = json::array();
  for (std::string_view v : values) out.push_back(v);
  return out;
}

// An exact comparison: "1k" does not match "1K", and an empty text matches only if the list holds
// one.
bool listed(std::span<const std::string_view> values, std::string_view value) {
  for (std::string_view v : values) {
    if (v == value) return true;
  }
  return false;
}

// Replicate and fal accept any model id and take a request template.
bool is_templated(const VideoProvider& provider) { return provider.protocol >= 5; }

// Flattens the allowed pairs in two ways: `shapes` keeps each pair, while `ratios` and
// `resolutions` hold the distinct values in the order first met. Pairs 16:9/1080p, 1:1/1080p and
// 16:9/720p would give the resolutions ["1080p", "720p"]. The two lists alone can suggest a
// combination that is not allowed; `shapes` is what tells.
json video_model_json(const VideoModel& model) {
  const std::vector<VideoOptionPair> pairs = video_option_pairs(model.options);
  json ratios = json::array();
  json resolutions = json::array();
  json shapes = json::array();
  for (const VideoOptionPair& p : pairs) {
    if (std::find(ratios.begin(), ratios.end(), p.aspect_ratio) == ratios.end()) {
      ratios.push_back(p.aspect_ratio);
    }
    if (std::find(resolutions.begin(), resolutions.end(), p.resolution) == resolutions.end()) {
      resolutions.push_back(p.resolution);
    }
    shapes.push_back({{"ratio", p.aspect_ratio}, {"resolution", p.resolution}});
  }
  // The four members are present for each kind, so a reader finds the same layout whether the
  // model has a range, a set of values or no duration at all. A rule that is neither a range nor a
  // list stays "none".
  json durations = {
      {"kind", "none"}, {"min", nullptr}, {"max", nullptr}, {"values", json::array()}};
  if (const auto* range = std::get_if<duration_rule::Range>(&model.durations)) {
    durations["kind"] = "range";
    durations["min"] = range->min;
    durations["max"] = range->max;
  } else if (const auto* list = std::get_if<duration_rule::List>(&model.durations)) {
    durations["kind"] = "set";
    for (std::uint32_t v : list->values) durations["values"].push_back(v);
  }
  // Taken from its own function, not from the first pair, so the default resolution may differ
  // from that of `shapes[0]`.
  const VideoDefaults defaults = video_default_options(model);
  return {{"name", model.id},
          {"label", model.label},
          {"ratios", std::move(ratios)},
          {"resolutions", std::move(resolutions)},
          {"shapes", std::move(shapes)},
          {"durations", std::move(durations)},
          {"audio", model.audio},
          {"defaults",
           {{"ratio", defaults.aspect_ratio},
            {"resolution", defaults.resolution},
            {"duration", defaults.duration ? json(*defaults.duration) : json(nullptr)}}}};
}

}  // namespace

// Exactly one of `endpoint` and `endpointTemplate` is set per provider. Here everything but a
// fixed endpoint goes to the template, so a local engine's default address appears there as a
// suggestion to edit.
json image_options_document() {
  json providers = json::array();
  for (const ImageProvider& p : image_providers()) {
    const bool fixed = p.endpoint.form == MediaEndpointForm::fixed;
    json models = json::array();
    for (const ImageModel& m : p.models) {
      models.push_back({{"name", m.id},
                        {"ratios", string_array(m.aspect_ratios)},
                        {"sizes", string_array(m.size_presets)}});
    }
    // Stays null for the styles that take no template; the two kinds match the two styles
    // `check_image_template` accepts.
    json template_kind = nullptr;
    if (p.api.style == ImageApiStyle::sd_webui) template_kind = "extra";
    if (p.api.style == ImageApiStyle::comfyui) template_kind = "workflow";
    providers.push_back(
        {{"id", p.id},
         {"region", p.region},
         {"endpoint", fixed ? json(p.endpoint.default_address) : json(nullptr)},
         {"endpointTemplate", fixed ? json(nullptr) : json(p.endpoint.default_address)},
         {"customModel", p.is_local()},
         {"templateKind", std::move(template_kind)},
         {"models", std::move(models)}});
  }
  return {{"providers", std::move(providers)}};
}

json video_options_document() {
  json providers = json::array();
  for (const VideoProvider& p : video_providers()) {
    // Only a workspace address counts as a template here, unlike in the image document, where a
    // local address does too.
    const bool workspace = p.endpoint.form == MediaEndpointForm::workspace;
    json models = json::array();
    for (const VideoModel& m : p.models) models.push_back(video_model_json(m));
    providers.push_back(
        {{"id", p.id},
         {"region", p.region},
         {"endpoint", workspace ? json(nullptr) : json(p.endpoint.default_address)},
         {"endpointTemplate", workspace ? json(p.endpoint.default_address) : json(nullptr)},
         {"customModel", is_templated(p)},
         {"templateKind", is_templated(p) ? json("input") : json(nullptr)},
         {"models", std::move(models)}});
  }
  return {{"providers", std::move(providers)}};
}

// Absence is judged differently per field: a table row is refused if present at all, even as "",
// while a blank ratio or template counts as not given.
std::optional<StoredImageOptions> platform_image_options(const ImageOptionRequest& request) {
  if (request.image_provider || !trimmed(request.aspect_ratio).empty() ||
      non_blank(request.template_text)) {
    return std::nullopt;
  }
  if (!platform_image_size_allowed(request.size)) return std::nullopt;
  StoredImageOptions out;
  // An empty size stays none in the stored options, so a request without choices gives a value
  // whose members are all none, which is distinct from a refusal.
  if (std::string size = trimmed(request.size); !size.empty()) out.size = std::move(size);
  return out;
}

// Resolves the table row and model first, because the ratio, the size and the template can only be
// judged against them. The first test that fails ends the check with none.
std::optional<StoredImageOptions> provider_image_options(const providers::ProviderRecord& config,
                                                         const ImageOptionRequest& request) {
  // A blank id in the request falls back to the stored one. An id that is given but unknown does
  // not fall back; the lookup then decides on it as it stands.
  const std::optional<std::string> table_id =
      non_blank(request.image_provider) ? non_blank(request.image_provider) : config.image_provider;
  // The views point into `config` and `table_id`, which both outlive the lookup.
  const auto endpoint = config.endpoint ? std::optional<std::string_view>(*config.endpoint)
                                        : std::optional<std::string_view>();
  const auto resolved =
      image_model_options(table_id ? std::optional<std::string_view>(*table_id) : std::nullopt,
                          config.model_name, endpoint);
  if (!resolved) return std::nullopt;
  const auto& [provider, model] = *resolved;
  std::string ratio = trimmed(request.aspect_ratio);
  std::string size = trimmed(request.size);
  // An empty ratio or size is looked up like any other text, so leaving one out is refused unless
  // the model lists an empty entry.
  if (!listed(model->aspect_ratios, ratio) || !listed(model->size_presets, size)) {
    return std::nullopt;
  }
  // A blank template becomes none and so is allowed for a remote provider; any other text there
  // fails, because the check accepts local engines only.
  const std::optional<std::string> workflow = non_blank(request.template_text);
  if (workflow && !check_image_template(*provider, *workflow)) return std::nullopt;
  // Stores the id of the resolved row, not the requested text, so a row that was inferred from the
  // model is fixed from then on.
  return StoredImageOptions{std::move(ratio), std::move(size), std::string(provider->id), workflow};
}

// As with platform images, a present but empty table row is refused while a blank template is
// ignored. The relay's rule gets the trimmed texts together with the duration and the sound flag.
std::optional<StoredVideoOptions> platform_video_options(const VideoOptionRequest& request,
                                                         std::uint64_t max_duration_seconds) {
  if (request.video_provider || non_blank(request.template_text)) return std::nullopt;
  const std::string ratio = trimmed(request.aspect_ratio);
  const std::string resolution = trimmed(request.resolution);
  if (!platform_video_options_allowed(max_duration_seconds, ratio, resolution, request.duration,
                                      request.audio)) {
    return std::nullopt;
  }
  // No row and no template are stored, and sound is stored as off.
  return StoredVideoOptions{std::nullopt, ratio, resolution, request.duration, false, std::nullopt};
}

// Follows the steps of `provider_image_options`, but tests ratio and resolution as a pair: each
// may be valid for the model and their combination still refused.
std::optional<StoredVideoOptions> provider_video_options(const providers::ProviderRecord& config,
                                                         const VideoOptionRequest& request) {
  const std::optional<std::string> table_id =
      non_blank(request.video_provider) ? non_blank(request.video_provider) : config.video_provider;
  const auto endpoint = config.endpoint ? std::optional<std::string_view>(*config.endpoint)
                                        : std::optional<std::string_view>();
  const auto resolved =
      video_model_options(table_id ? std::optional<std::string_view>(*table_id) : std::nullopt,
                          config.model_name, endpoint);
  if (!resolved) return std::nullopt;
  const auto& [provider, model] = *resolved;
  std::string ratio = trimmed(request.aspect_ratio);
  std::string resolution = trimmed(request.resolution);
  if (!video_option_allowed(model->options, ratio, resolution)) return std::nullopt;
  // Gets the optional itself, so the model's rule also decides whether a missing duration is
  // acceptable.
  if (!video_duration_allowed(*model, request.duration)) return std::nullopt;
  const std::optional<std::string> template_text = non_blank(request.template_text);
  // Both conditions matter: a template needs a provider that takes one, and its text must pass the
  // template check. Even "{}" is refused for the other providers.
  if (template_text &&
      (!is_templated(*provider) || !is_valid_video_request_template(*template_text))) {
    return std::nullopt;
  }
  return StoredVideoOptions{std::string(provider->id), std::move(ratio), std::move(resolution),
                            request.duration,          request.audio,    template_text};
}

// The row and the address are settled before a request is built, so a refusal as `invalid_input`
// causes no traffic. After that, transport, status and body are judged in this order.
std::expected<std::vector<std::string>, LocalModelsFailure> list_local_image_models(
    std::string_view provider_id, std::string_view endpoint, std::string_view key) {
  const ImageProvider* provider = nullptr;
  for (const ImageProvider& p : image_providers()) {
    if (p.id == provider_id) provider = &p;
  }
  if (provider == nullptr) return std::unexpected(LocalModelsFailure::invalid_input);
  auto base = image_generation_endpoint(provider->endpoint, endpoint);
  // The local test is needed beside the address test, since a remote provider with an empty
  // endpoint still resolves to its default address.
  if (!base || !provider->is_local()) return std::unexpected(LocalModelsFailure::invalid_input);
  const bool webui = provider->api.style == ImageApiStyle::sd_webui;
  http::ProviderHttpRequest request;
  request.method = "GET";
  request.url = *base + (webui ? "/sdapi/v1/sd-models" : "/models/checkpoints");
  request.timeout = webui ? std::chrono::seconds(20) : std::chrono::seconds(30);
  request.credential = std::string(key);
  request.auth_style = webui ? http::ProviderAuthStyle::Basic : http::ProviderAuthStyle::Bearer;
  request.max_response_bytes = kLocalModelsMaxResponseBytes;
  auto answer = http::provider_request(request);
  // Done before the answer is looked at, so the failure returns below pass through it as well. It
  // concerns the copy in the request; the caller still owns its own key.
  helpers::wipe_string_capacity(request.credential);
  if (!answer) return std::unexpected(LocalModelsFailure::provider_error);
  // The status is judged before the body, so a 404 that carries a valid "[]" is still an error.
  if (answer->status < 200 || answer->status > 299) {
    return std::unexpected(answer->status == 401 || answer->status == 403
                               ? LocalModelsFailure::unauthorized
                               : LocalModelsFailure::provider_error);
  }
  const json parsed = json::parse(answer->body, nullptr, false);
  if (parsed.is_discarded()) return std::unexpected(LocalModelsFailure::provider_error);
  std::vector<std::string> names;
  // Valid JSON that is not an array means an engine with nothing to list, not a failure; only
  // unparsable text is a `provider_error`.
  if (!parsed.is_array()) return names;
  for (const json& item : parsed) {
    // Entries of an unexpected type are skipped one by one, so a single odd entry does not lose
    // the rest. Names are not made unique.
    if (webui) {
      if (!item.is_object()) continue;
      auto title = item.find("title");
      if (title != item.end() && title->is_string()) names.push_back(title->get<std::string>());
    } else if (item.is_string()) {
      names.push_back(item.get<std::string>());
    }
  }
  return names;
}

}  // namespace lorvex::media
