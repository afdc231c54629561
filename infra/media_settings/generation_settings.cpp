// Media generation settings; see generation_settings.h.
#include "infra/media_settings/generation_settings.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "core/helpers/shared_helpers.h"
#include "core/helpers/unicode_text.h"
#include "infra/media_settings/image_models.h"
#include "infra/media_settings/video_models.h"
#include "infra/providers/vision_provider.h"

namespace lorvex::media {
namespace {

using providers::ProviderRecord;

constexpr std::string_view kVideoOperation = "video_generate";
constexpr std::string_view kImageOperation = "image_generate";

bool is_platform(const ProviderRecord& record) {
  return record.provider_type == providers::kProviderPlatform;
}

// Absent and whitespace-only text count alike, so a field cleared to spaces in the stored record
// is treated as not set.
bool blank(const std::optional<std::string>& text) {
  return !text || helpers::trim_white_space(*text).empty();
}

// The platform catalogue entry of the configured model; none without an account, when the
// catalogue does not list it, or when the catalogue cannot be read.
std::optional<PlatformMediaItem> platform_listing(const PlatformMediaCatalog* platform,
                                                  std::string_view operation,
                                                  const ProviderRecord& record) {
  if (platform == nullptr) return std::nullopt;
  // The catalogue is asked with the trimmed name, so a model stored as " relay-video " is looked
  // up as "relay-video".
  auto item = platform->lookup(operation, helpers::trim_white_space(record.model_name));
  // Two layers are folded into one here: this tests whether the lookup itself failed, while the
  // inner optional returned below may still be empty when the model is not listed.
  if (!item) return std::nullopt;
  return *item;
}

// The stored key when it is there and not blank; a read failure counts as none.
std::optional<SecretText> read_provider_key(const common::SecretReader& secrets,
                                            const ProviderRecord& record) {
  const common::SecretReference ref = common::provider_secret_reference(record.id);
  auto read = secrets.read_secret(ref.service, ref.account);
  // The first test catches a failed read, the second a successful read that found no entry.
  // Callers see the same empty result for both.
  if (!read || !*read) return std::nullopt;
  SecretText key(std::move(**read));
  // Moving a std::string can leave its bytes behind, because short text is usually held inside the
  // string object and copied on a move. The source buffer is therefore wiped as well as the one
  // owned by `key`.
  helpers::wipe_string_capacity(**read);
  if (helpers::trim_white_space(key.value).empty()) return std::nullopt;
  return key;
}

// For the platform, every option must be present up front, since no model defaults are applied
// there; an unset `video_audio` passes because an empty optional compares unequal to true.
// `video_generation_settings` relies on this check when it dereferences the ratio, resolution and
// duration. For other providers a table match is enough, as unsuitable options are replaced by
// defaults later.
bool usable_video_config(const ProviderRecord& r, const PlatformMediaCatalog* platform) {
  if (is_platform(r)) {
    return platform_listing(platform, kVideoOperation, r) && !blank(r.video_aspect_ratio) &&
           !blank(r.video_resolution) && r.video_duration && *r.video_duration != 0 &&
           r.video_audio != true;
  }
  return video_model_options(r.video_provider, r.model_name, r.endpoint).has_value();
}

bool usable_image_config(const ProviderRecord& r, const PlatformMediaCatalog* platform) {
  if (is_platform(r)) return platform_listing(platform, kImageOperation, r).has_value();
  return image_model_options(r.image_provider, r.model_name, r.endpoint).has_value();
}

// Shared by the video and image resolvers, which differ in the model type and the `usable` test. A
// storage failure is passed on as an error, whereas a missing configuration and an unusable one
// both give an empty optional, so callers cannot tell those two apart.
std::expected<std::optional<ProviderRecord>, vault::VaultError> resolve_media_provider(
    vault::Vault& vault, std::string_view model_type,
    bool (*usable)(const ProviderRecord&, const PlatformMediaCatalog*),
    const PlatformMediaCatalog* platform) {
  auto active = providers::get_active_provider_config(vault, model_type);
  if (!active) return std::unexpected(std::move(active.error()));
  if (!*active || !usable(**active, platform)) return std::optional<ProviderRecord>();
  return std::move(*active);
}

// A decimal number, whole text; none for anything else (and for non-finite values).
std::optional<double> read_decimal(std::string_view text) {
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The end check refuses trailing text such as "16 ", and empty text already fails with an error
  // code. The finite check is needed because from_chars also accepts "inf" and "nan".
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) {
    return std::nullopt;
  }
  return value;
}

// Splits at the first colon, so "16:9" gives 16 and 9. With "1:2:3" the right part is "2:3", which
// is not one whole number, and the result is none.
std::optional<std::pair<double, double>> read_ratio(std::string_view text) {
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto w = read_decimal(text.substr(0, colon));
  auto h = read_decimal(text.substr(colon + 1));
  if (!w || !h) return std::nullopt;
  return std::pair{*w, *h};
}

// The model's ratio nearest to the requested one on a logarithmic scale; the earlier on a tie.
std::optional<std::string_view> nearest_aspect_ratio(const ImageModel& model,
                                                     std::string_view requested) {
  auto want = read_ratio(requested);
  if (!want) return std::nullopt;
  // Logarithms turn proportions into distances, so 2:1 and 1:2 lie equally far from 1:1. For a
  // request of 2:1 the target is about 0.693; 16:9 is about 0.575, a distance of 0.118, while 4:3
  // is about 0.288, a distance of 0.405, so 16:9 is nearer.
  const double target = std::log(want->first / want->second);
  std::optional<std::string_view> best;
  double best_distance = std::numeric_limits<double>::infinity();
  for (std::string_view candidate : model.aspect_ratios) {
    auto r = read_ratio(candidate);
    if (!r) continue;
    const double distance = std::fabs(std::log(r->first / r->second) - target);
    // The `!best` test admits the first readable candidate whatever its distance. After that the
    // strict comparison keeps the earlier entry on a tie, which makes the order of the model's
    // table significant.
    if (!best || distance < best_distance) {
      best = candidate;
      best_distance = distance;
    }
  }
  return best;
}

// Compares exactly, without trimming or case folding. A true result also guarantees that `text`
// holds a value, which lets callers dereference it straight away.
bool lists(std::span<const std::string_view> values, const std::optional<std::string>& text) {
  if (!text) return false;
  for (std::string_view v : values) {
    if (v == *text) return true;
  }
  return false;
}

// Three or four ASCII digits, "*", three or four ASCII digits.
bool is_platform_pixel_size(std::string_view text) {
  const std::size_t star = text.find('*');
  if (star == std::string_view::npos) return false;
  auto digits = [](std::string_view part) {
    if (part.size() < 3 || part.size() > 4) return false;
    for (char c : part) {
      if (!helpers::is_ascii_digit(c)) return false;
    }
    return true;
  };
  // Only the first star splits the text, so a second one ends up in the right part and fails the
  // digit test. "1024*1024" passes, while "10*1024" and "12345*1024" fail on length.
  return digits(text.substr(0, star)) && digits(text.substr(star + 1));
}

}  // namespace

// Runs for moved-from objects too, so bytes left behind in a short string's own storage are wiped
// when that object goes.
SecretText::~SecretText() { helpers::wipe_string_capacity(value); }

std::string_view video_error_code(const VideoGenError& error) {
  // There is no default case, so compilers that check switches over enums can point out a newly
  // added kind. The return after the switch covers values outside the enumerators.
  switch (error.kind) {
    case MediaGenErrorKind::UnsupportedModel:
      return "video_model";
    case MediaGenErrorKind::EndpointMismatch:
      return "video_endpoint";
    case MediaGenErrorKind::Unauthorized:
      return "video_unauthorized";
    case MediaGenErrorKind::Failed:
      return "video_failed";
    case MediaGenErrorKind::Blocked:
      return "video_blocked";
    case MediaGenErrorKind::Cancelled:
      return "video_cancelled";
    case MediaGenErrorKind::TooLarge:
      return "video_too_large";
  }
  return "video_failed";
}

std::string_view image_error_code(const ImageGenError& error) {
  switch (error.kind) {
    case MediaGenErrorKind::UnsupportedModel:
      return "image_model";
    case MediaGenErrorKind::EndpointMismatch:
      return "image_endpoint";
    case MediaGenErrorKind::Unauthorized:
      return "image_unauthorized";
    case MediaGenErrorKind::Blocked:
      return "image_blocked";
    // Failed, Cancelled and TooLarge all end here, as images have no separate codes for the last
    // two.
    default:
      return "image_failed";
  }
}

std::expected<std::optional<ProviderRecord>, vault::VaultError> resolve_video_provider(
    vault::Vault& vault, const PlatformMediaCatalog* platform) {
  return resolve_media_provider(vault, "video", usable_video_config, platform);
}

std::expected<std::optional<ProviderRecord>, vault::VaultError> resolve_image_provider(
    vault::Vault& vault, const PlatformMediaCatalog* platform) {
  return resolve_media_provider(vault, "image", usable_image_config, platform);
}

std::expected<VideoGenerationSettings, VideoGenError> video_generation_settings(
    const MediaSources& sources, std::string_view request_scope) {
  auto resolved = resolve_video_provider(sources.vault, sources.platform);
  // The vault's own error is dropped, and the caller gets Failed with an empty message.
  if (!resolved) return std::unexpected(VideoGenError{MediaGenErrorKind::Failed, {}});
  if (!*resolved) return std::unexpected(VideoGenError{MediaGenErrorKind::UnsupportedModel, {}});
  const ProviderRecord& r = **resolved;
  VideoGenerationSettings out;
  out.model = std::string(helpers::trim_white_space(r.model_name));
  out.request_scope = std::string(request_scope);
  if (is_platform(r)) {
    // The resolver has already looked this entry up but returns only the record, so it is fetched
    // again for its duration limit. The second lookup may fail or find nothing even though the
    // first succeeded, hence the repeated check.
    auto item = platform_listing(sources.platform, kVideoOperation, r);
    if (!item) return std::unexpected(VideoGenError{MediaGenErrorKind::UnsupportedModel, {}});
    const std::uint32_t limit = item->video_max_duration_seconds.value_or(0);
    // The limit is inclusive: with a limit of 8, a duration of 8 passes and 10 is refused.
    if (limit != 0 && limit < *r.video_duration) {
      return std::unexpected(VideoGenError{
          MediaGenErrorKind::Failed, "unsupported duration " + std::to_string(*r.video_duration)});
    }
    out.aspect_ratio = std::string(helpers::trim_white_space(*r.video_aspect_ratio));
    out.resolution = std::string(helpers::trim_white_space(*r.video_resolution));
    out.duration = r.video_duration;
    // A platform record that asks for audio was already rejected by `usable_video_config`, so
    // nothing requested is lost here.
    out.audio = false;
    out.platform = true;
    return out;
  }
  auto options = video_model_options(r.video_provider, r.model_name, r.endpoint);
  if (!options) return std::unexpected(VideoGenError{MediaGenErrorKind::UnsupportedModel, {}});
  // The key is read after the model check, so an unknown model is reported as UnsupportedModel
  // even when the key is missing too.
  auto key = read_provider_key(sources.secrets, r);
  if (!key) return std::unexpected(VideoGenError{MediaGenErrorKind::Unauthorized, {}});
  const VideoModel& model = *options->second;
  const VideoDefaults defaults = video_default_options(model);
  out.aspect_ratio = std::string(defaults.aspect_ratio);
  out.resolution = std::string(defaults.resolution);
  // Ratio and resolution are accepted as a pair or not at all, because what is allowed depends on
  // the combination. If either is absent, both defaults stay.
  if (r.video_aspect_ratio && r.video_resolution &&
      video_option_allowed(model.options, *r.video_aspect_ratio, *r.video_resolution)) {
    out.aspect_ratio = *r.video_aspect_ratio;
    out.resolution = *r.video_resolution;
  }
  out.duration = defaults.duration;
  // Checked apart from the ratio and resolution, so a refused duration falls back to the default
  // without discarding an accepted pair.
  if (r.video_duration && video_duration_allowed(model, r.video_duration)) {
    out.duration = r.video_duration;
  }
  // Unset audio means on here, in contrast to the platform branch, where it is off.
  out.audio = r.video_audio.value_or(true);
  out.endpoint = r.endpoint.value_or("");
  out.template_text = r.video_template.value_or("");
  out.api_key = std::move(*key);
  out.provider = r.video_provider;
  out.platform = false;
  return out;
}

std::expected<ImageGenerationSettings, ImageGenError> image_generation_settings(
    const MediaSources& sources, std::string_view request_scope,
    std::optional<std::string_view> requested_aspect_ratio) {
  auto resolved = resolve_image_provider(sources.vault, sources.platform);
  if (!resolved) return std::unexpected(ImageGenError{MediaGenErrorKind::Failed, {}});
  if (!*resolved) return std::unexpected(ImageGenError{MediaGenErrorKind::UnsupportedModel, {}});
  const ProviderRecord& r = **resolved;
  ImageGenerationSettings out;
  out.model = std::string(helpers::trim_white_space(r.model_name));
  out.request_scope = std::string(request_scope);
  if (is_platform(r)) {
    // A blank size is not an error and leaves `out.size` empty. Neither the requested nor the
    // stored aspect ratio is used in this branch.
    if (!blank(r.image_size)) {
      const std::string_view size = helpers::trim_white_space(*r.image_size);
      if (!is_platform_pixel_size(size)) {
        return std::unexpected(
            ImageGenError{MediaGenErrorKind::Failed, "unsupported size " + std::string(size)});
      }
      out.size = std::string(size);
    }
    out.platform = true;
    return out;
  }
  auto options = image_model_options(r.image_provider, r.model_name, r.endpoint);
  if (!options) return std::unexpected(ImageGenError{MediaGenErrorKind::UnsupportedModel, {}});
  const ImageProvider& provider = *options->first;
  const ImageModel& model = *options->second;
  auto key = read_provider_key(sources.secrets, r);
  // A local engine may run without a key, so a missing one is an error just for remote providers.
  if (!key && !provider.is_local()) {
    return std::unexpected(ImageGenError{MediaGenErrorKind::Unauthorized, {}});
  }
  std::optional<std::string_view> ratio;
  // `ratio` stays empty when the request cannot be read as "W:H", for example "wide", and the
  // stored ratio is then tried as if nothing had been requested.
  if (requested_aspect_ratio) ratio = nearest_aspect_ratio(model, *requested_aspect_ratio);
  if (ratio) {
    out.aspect_ratio = std::string(*ratio);
  } else {
    out.aspect_ratio = lists(model.aspect_ratios, r.image_aspect_ratio) ? *r.image_aspect_ratio
                                                                        : std::string("1:1");
  }
  // An unlisted or absent size falls back to the first preset, so the order of the presets decides
  // the default. Each model needs at least one preset, because front() on an empty sequence is
  // undefined.
  out.size = lists(model.size_presets, r.image_size) ? *r.image_size
                                                     : std::string(model.size_presets.front());
  out.endpoint = r.endpoint.value_or("");
  out.workflow = r.image_workflow.value_or("");
  if (key) out.api_key = std::move(*key);
  out.provider = r.image_provider;
  out.platform = false;
  return out;
}

std::optional<ChatProviderAccess> chat_provider_access(
    const MediaSources& sources, const std::optional<ProviderRecord>& chat_override) {
  auto chosen = providers::resolve_chat_provider(sources.vault, sources.secrets, chat_override);
  // A failed resolution and the absence of a qualifying provider both become none, so the caller
  // gets no reason.
  if (!chosen || !*chosen) return std::nullopt;
  const ProviderRecord& r = **chosen;
  ChatProviderAccess out;
  out.provider_id = r.id;
  out.endpoint = r.endpoint.value_or("");
  out.model = std::string(helpers::trim_white_space(r.model_name));
  // A key that is missing or unreadable at this point does not fail the call; `api_key` just stays
  // empty.
  if (auto key = read_provider_key(sources.secrets, r)) out.api_key = std::move(*key);
  out.platform = is_platform(r);
  return out;
}

}  // namespace lorvex::media
