// Which provider reads a page image: a chat provider that can be sent images now (the caller's
// own provider first, else the first configured one that can; see providers/vision_provider.h),
// with what a page call needs of it: the endpoint and model, or the platform relay, and the key.
//
// The key is read from the secret store only here, once a provider was chosen; it never enters a
// record that is stored or logged, and the holder wipes it when it is dropped. A provider whose
// key has gone between the choice and the read (one that needs a key) counts as none.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "infra/common/secret_reader.h"
#include "infra/providers/provider_record.h"

namespace lorvex::ocr {

struct OcrProvider {
  providers::ProviderRecord record;
  std::string endpoint;  // trimmed; empty with the platform relay
  std::string api_key;   // empty: none is needed (the platform relay, a private host)
  bool use_platform = false;

  OcrProvider() = default;
  OcrProvider(const OcrProvider&) = default;
  OcrProvider(OcrProvider&&) noexcept = default;
  OcrProvider& operator=(const OcrProvider&) = default;
  OcrProvider& operator=(OcrProvider&&) noexcept = default;
  ~OcrProvider();
};

// The provider that reads images for a turn or run on `current` (none: no chat provider of its
// own), or none when no configured provider can. Only the read of the providers can fail.
std::expected<std::optional<OcrProvider>, providers::VaultError> resolve_ocr_provider(
    providers::Vault& vault, const common::SecretReader& secrets,
    const std::optional<providers::ProviderRecord>& current);

}  // namespace lorvex::ocr
