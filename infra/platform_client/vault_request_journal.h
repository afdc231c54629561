// The platform request journal over an open vault (table "platform_requests"): the id of each
// relayed request is stored before the call, keyed by kind and batch key, so that a repeated or
// resumed call sends the same attempt id and the platform recognises it instead of charging
// twice. Rows move pending -> in_flight -> succeeded / failed / unknown (or released).
//
// The journal holds the vault weakly: once the vault is closed every call fails with
// "PLATFORM_VAULT_CLOSED". Storage failures are "PLATFORM_REQUEST_LOG_FAILED". Each operation
// takes the vault's connection mutex for its own statements only.
#pragma once

#include <memory>

#include "infra/platform_client/platform_client.h"
#include "infra/vault/vault.h"

namespace lorvex::platform_client {

class VaultPlatformRequestJournal final : public PlatformRequestJournal {
 public:
  explicit VaultPlatformRequestJournal(std::weak_ptr<vault::Vault> vault)
      : vault_(std::move(vault)) {}

  std::expected<std::string, PlatformCallError> find_or_create_platform_request(
      std::string_view kind, std::string_view batch_key) override;
  std::expected<std::string, PlatformCallError> reset_platform_request(
      std::string_view kind, std::string_view batch_key) override;
  std::expected<void, PlatformCallError> set_platform_request_state(
      std::string_view id, PlatformRequestState state) override;

 private:
  std::weak_ptr<vault::Vault> vault_;
};

}  // namespace lorvex::platform_client
