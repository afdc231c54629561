// The page reader's provider; see ocr_provider.h.
#include "infra/ocr/ocr_provider.h"

#include "core/helpers/shared_helpers.h"
#include "core/helpers/unicode_text.h"
#include "infra/http/provider_agent.h"
#include "infra/providers/vision_provider.h"

namespace lorvex::ocr {

// Turns the chat provider picked by resolve_chat_provider into what a page call needs, and reads
// the secret store only after that pick and only off the platform relay. Only a failed pick is an
// error. A failed, missing or blank secret read just leaves the key empty, and the host of the
// endpoint then decides whether the provider still counts or the result is none.
OcrProvider::~OcrProvider() { helpers::wipe_string_capacity(api_key); }

std::expected<std::optional<OcrProvider>, providers::VaultError> resolve_ocr_provider(
    providers::Vault& vault, const common::SecretReader& secrets,
    const std::optional<providers::ProviderRecord>& current) {
  auto chosen = providers::resolve_chat_provider(vault, secrets, current);
  if (!chosen) return std::unexpected(std::move(chosen.error()));
  if (!*chosen) return std::optional<OcrProvider>{};
  OcrProvider out;
  out.record = std::move(**chosen);
  if (out.record.provider_type == providers::kProviderPlatform) {
    out.use_platform = true;
    return out;
  }
  out.endpoint = std::string(helpers::trim_white_space(out.record.endpoint.value_or("")));
  const common::SecretReference ref = common::provider_secret_reference(out.record.id);
  auto secret = secrets.read_secret(ref.service, ref.account);
  if (secret && *secret && !helpers::trim_white_space(**secret).empty()) {
    out.api_key = std::move(**secret);
  } else if (secret && *secret) {
    // The blank text still came out of the secret store, so its buffer is wiped like a real key's.
    helpers::wipe_string_capacity(**secret);
  }
  // A public endpoint was chosen because it had a key; without one now it cannot be asked.
  if (out.api_key.empty() && !http::is_private_host(out.endpoint)) {
    return std::optional<OcrProvider>{};
  }
  return out;
}

}  // namespace lorvex::ocr
