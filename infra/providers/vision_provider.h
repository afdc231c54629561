// Choosing a chat provider that can be sent images: the caller's own provider when it can read
// images, otherwise the first configured chat provider that can (active or not).
//
// A provider counts as usable only when it can be sent images now:
// - openai_compatible: its vision flag is set and it has an endpoint; an endpoint on this machine
//   or a private network needs no key, any other needs a stored key that is not blank;
// - corvane_platform: a platform account is connected and the platform's chat catalogue entry
//   for the provider's catalogue id (its model name) has the vision capability;
// - any other type (local included): never.
// A missing key, a failing secret store, a disconnected platform or an unreadable catalogue
// only make a provider unusable; they are never reported. A key read for the check is wiped
// from memory right after it; it is not returned, logged or kept.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "infra/common/secret_reader.h"
#include "infra/providers/provider_record.h"

namespace lorvex::providers {

// What the vision check needs of the maker's platform. The chat service installs the program's
// implementation (over the connected account's session and its cached model catalogue); until
// one is installed, platform providers count as unusable.
class PlatformChatCatalog {
 public:
  virtual ~PlatformChatCatalog() = default;
  // Whether a platform account is connected now.
  virtual bool connected() const = 0;
  // The vision capability of the catalogue entry whose operation is "chat" and whose catalogue
  // id is `catalog_id`; none when no entry matches; an error text when the catalogue cannot be
  // read.
  virtual std::expected<std::optional<bool>, std::string> chat_vision(
      std::string_view catalog_id) const = 0;
};

// Replaces the process-wide platform catalogue (none: unusable platform providers).
void install_platform_chat_catalog(std::shared_ptr<const PlatformChatCatalog> catalog);

bool is_usable_vision_provider(const common::SecretReader& secrets, const ProviderRecord& record);

// The explicit record when it is usable (nothing is read from the vault then); else the first
// usable chat provider by creation time, then name; none when no provider is usable. Only the
// read of the providers can fail.
std::expected<std::optional<ProviderRecord>, VaultError> resolve_chat_provider(
    Vault& vault, const common::SecretReader& secrets,
    const std::optional<ProviderRecord>& explicit_record);

}  // namespace lorvex::providers
