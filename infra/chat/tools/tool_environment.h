// What a chat turn or agent step hands through the runner to its tools: the open vault, the
// secret reader, and the three media resolvers through which the image and video tools (and the
// tools that call the turn's chat model) learn their provider, model, options and key at the
// moment of the call. Nothing is cached between calls.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "infra/common/secret_reader.h"
#include "infra/media_settings/generation_settings.h"

namespace lorvex::tools {

struct MediaResolvers {
  // Image settings for a request scope, with no requested aspect ratio.
  std::function<std::expected<media::ImageGenerationSettings, media::ImageGenError>(
      std::string_view request_scope)>
      image_settings;
  std::function<std::expected<media::VideoGenerationSettings, media::VideoGenError>(
      std::string_view request_scope)>
      video_settings;
  std::function<std::optional<media::ChatProviderAccess>()> chat_provider;
};

struct ToolEnvironment {
  std::shared_ptr<vault::Vault> vault;
  std::shared_ptr<const common::SecretReader> secrets;
  MediaResolvers media;
};

// The resolvers bound to the vault, the secret reader, the platform catalogue (null: no account)
// and the turn's chat-provider override.
MediaResolvers bind_media_resolvers(std::shared_ptr<vault::Vault> vault,
                                    std::shared_ptr<const common::SecretReader> secrets,
                                    std::shared_ptr<const media::PlatformMediaCatalog> platform,
                                    std::optional<providers::ProviderRecord> chat_override);

}  // namespace lorvex::tools
