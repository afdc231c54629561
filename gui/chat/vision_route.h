// How images attached to a chat message reach a model, decided from the active chat provider:
// "direct" (the chat model reads them), "ocr" (another configured provider reads them) or
// "none". `chat_accepts_images` is the yes/no form the document staging asks when a long PDF
// could be kept whole and read later as page images.
//
// Both may wait for the vault connection and, for a platform provider, for the platform
// catalogue (a network fetch when its cache is cold), so no caller holds a staging mutex while
// it asks.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "gui/app_state.h"
#include "gui/command_error.h"
#include "infra/common/secret_reader.h"
#include "infra/providers/provider_record.h"
#include "infra/vault/vault.h"

namespace lorvex::gui {

struct VisionRoute {
  std::string mode;                     // "none", "direct" or "ocr"
  std::optional<std::string> provider;  // the name of the provider that reads the images
};

// Fails only when the provider configurations cannot be read.
std::expected<VisionRoute, CommandError> resolve_vision_route(
    const common::SecretReader& secrets, vault::Vault& vault,
    const std::optional<providers::ProviderRecord>& chat_provider);

// VAULT_NOT_OPEN without a vault; the mapped store error when the providers cannot be read.
std::expected<bool, CommandError> chat_accepts_images(const AppState& state);

}  // namespace lorvex::gui
