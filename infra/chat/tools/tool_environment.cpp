// The media resolvers of a turn; see tool_environment.h. Each resolver holds shared handles, so
// a tool may call it on its own worker thread while the turn goes on.
#include "infra/chat/tools/tool_environment.h"

namespace lorvex::tools {

MediaResolvers bind_media_resolvers(std::shared_ptr<vault::Vault> vault,
                                    std::shared_ptr<const common::SecretReader> secrets,
                                    std::shared_ptr<const media::PlatformMediaCatalog> platform,
                                    std::optional<providers::ProviderRecord> chat_override) {
  MediaResolvers out;
  out.image_settings = [vault, secrets, platform](std::string_view scope) {
    return media::image_generation_settings(media::MediaSources{*vault, *secrets, platform.get()},
                                            scope, std::nullopt);
  };
  out.video_settings = [vault, secrets, platform](std::string_view scope) {
    return media::video_generation_settings(media::MediaSources{*vault, *secrets, platform.get()},
                                            scope);
  };
  out.chat_provider = [vault, secrets, platform, chat_override = std::move(chat_override)] {
    return media::chat_provider_access(media::MediaSources{*vault, *secrets, platform.get()},
                                       chat_override);
  };
  return out;
}

}  // namespace lorvex::tools
