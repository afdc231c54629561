// The image and video generation settings of one request, and the chat provider access that some
// tools need: resolved at the moment of use from the vault's active "image" or "video" provider
// configuration, the built-in media tables (or, for the maker's platform, the connected account's
// model catalogue) and the secret store. Nothing is cached between calls, so a changed
// configuration takes effect at the next call.
//
// Keys: a provider key is read through `common::SecretReader` (service
// "com.corvane.lorvex.provider", account = the configuration's id) and travels only inside the
// returned record, whose buffer is wiped when the record goes. No error value, message or log
// line carries a key.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "infra/common/secret_reader.h"
#include "infra/providers/provider_record.h"

namespace lorvex::media {

// What the settings need of the maker's platform: the connected account's model catalogue.
struct PlatformMediaItem {
  std::optional<std::uint32_t> video_max_duration_seconds;  // absent or 0: no limit
};

class PlatformMediaCatalog {
 public:
  virtual ~PlatformMediaCatalog() = default;
  // The catalogue entry of the model under the operation ("image_generate", "video_generate"),
  // none when the catalogue does not list it, or the failure of the catalogue fetch.
  virtual std::expected<std::optional<PlatformMediaItem>, std::string> lookup(
      std::string_view operation, std::string_view model) const = 0;
};

// The vault, the secret store and the platform catalogue (null: no platform account connected).
struct MediaSources {
  vault::Vault& vault;
  const common::SecretReader& secrets;
  const PlatformMediaCatalog* platform = nullptr;
};

// A text holding a key: its buffer is wiped when the text goes.
struct SecretText {
  std::string value;
  SecretText() = default;
  explicit SecretText(std::string v) : value(std::move(v)) {}
  SecretText(const SecretText&) = default;
  SecretText(SecretText&&) noexcept = default;
  SecretText& operator=(const SecretText&) = default;
  SecretText& operator=(SecretText&&) noexcept = default;
  ~SecretText();
};

struct VideoGenerationSettings {
  std::string model;
  std::string endpoint;  // as stored; empty for the platform
  SecretText api_key;    // empty for the platform
  std::string template_text;
  std::string aspect_ratio;
  std::string resolution;
  std::string request_scope;
  std::optional<std::string> provider;  // the stored video provider id; none for the platform
  std::optional<std::uint32_t> duration;
  bool audio = false;
  bool platform = false;
};

struct ImageGenerationSettings {
  std::string model;
  std::string endpoint;
  SecretText api_key;  // empty for the platform and for a local engine without a key
  std::string workflow;
  std::string aspect_ratio;  // empty for the platform
  std::string size;          // a preset of the model; for the platform a pixel size or empty
  std::string request_scope;
  std::optional<std::string> provider;
  bool platform = false;
};

// The failures of media settings and generation; the settings produce only UnsupportedModel,
// Unauthorized and Failed (with a message that never holds a key).
enum class MediaGenErrorKind {
  UnsupportedModel,
  EndpointMismatch,
  Unauthorized,
  Failed,
  Blocked,
  Cancelled,
  TooLarge,
};

struct VideoGenError {
  MediaGenErrorKind kind = MediaGenErrorKind::Failed;
  std::string message;
};

// Image failures have no Cancelled and no TooLarge.
struct ImageGenError {
  MediaGenErrorKind kind = MediaGenErrorKind::Failed;
  std::string message;
};

// The tool failure code of an error: "video_model", "video_endpoint", "video_unauthorized",
// "video_failed", "video_blocked", "video_cancelled", "video_too_large" (and the "image_" ones).
std::string_view video_error_code(const VideoGenError& error);
std::string_view image_error_code(const ImageGenError& error);

struct ChatProviderAccess {
  std::string provider_id;
  std::string endpoint;  // as stored, empty when absent
  std::string model;     // trimmed
  SecretText api_key;    // empty when none
  bool platform = false;
};

// The active "video" configuration when it can be used, else none; storage failures returned.
std::expected<std::optional<providers::ProviderRecord>, vault::VaultError> resolve_video_provider(
    vault::Vault& vault, const PlatformMediaCatalog* platform);
// The same for "image".
std::expected<std::optional<providers::ProviderRecord>, vault::VaultError> resolve_image_provider(
    vault::Vault& vault, const PlatformMediaCatalog* platform);

std::expected<VideoGenerationSettings, VideoGenError> video_generation_settings(
    const MediaSources& sources, std::string_view request_scope);

// `requested_aspect_ratio` ("W:H") picks the model's nearest ratio; otherwise the configured one
// when the model has it, else "1:1".
std::expected<ImageGenerationSettings, ImageGenError> image_generation_settings(
    const MediaSources& sources, std::string_view request_scope,
    std::optional<std::string_view> requested_aspect_ratio);

// The turn's chat provider (the override when it qualifies) with its key; none when no provider
// qualifies or the read fails.
std::optional<ChatProviderAccess> chat_provider_access(
    const MediaSources& sources, const std::optional<providers::ProviderRecord>& chat_override);

}  // namespace lorvex::media
