// Asking the platform of the connected account to issue an MCP access key: the request to
// "/api/v1/lorvex/wiki/mcp/key" with the session's identity binding, one credential refresh on
// expiry, the reading of the answer, and the profile that receives the key.
//
// The account side (the active session with its stored credential, the credential refresh, the
// recording of a session failure and the signed request) is handed in, so the rules here are
// independent of where the session and the credential are kept.
#pragma once

#include <expected>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/chat/enumeration_words.h"
#include "infra/config/global_config.h"
#include "infra/platform_client/platform_credential.h"
#include "infra/platform_client/platform_transport.h"

namespace lorvex::remote_knowledge {

using chat::RemoteErrorCode;

inline constexpr std::string_view kMcpKeyPath = "/api/v1/lorvex/wiki/mcp/key";
inline constexpr std::string_view kDefaultKeyName = "Default User Knowledge";

// The connected session as the request needs it.
struct ActiveAccountSession {
  std::string endpoint;             // the platform server the session belongs to
  std::string permission_snapshot;  // JSON text
  platform_client::PlatformCredential credential;
  std::string session_id;  // names the stored credential
};

struct AccountCallSide {
  std::function<std::expected<ActiveAccountSession, RemoteErrorCode>()> load_active_session;
  // A new credential (saved), or none when there is none to refresh with or the refresh failed.
  std::function<std::optional<platform_client::PlatformCredential>(const ActiveAccountSession&)>
      refresh_credential;
  // Records CREDENTIAL_EXPIRED or ACCOUNT_IDENTITY_CHANGED on the session.
  std::function<void(const ActiveAccountSession&, RemoteErrorCode)> handle_session_error;
  std::function<std::expected<nlohmann::json, RemoteErrorCode>(
      const ActiveAccountSession&, const platform_client::PlatformCredential&,
      const platform_client::RemoteRequest&)>
      send;
};

struct GeneratedMcpKey {
  std::string raw_key;
  std::string key_prefix;
};

// The trimmed name, or "Default User Knowledge" when absent or blank.
std::string mcp_key_name(const std::optional<std::string>& name);

// Exactly 64 characters of 0-9 and a-f.
bool is_identity_binding(std::string_view text);

// {rawKey, keyPrefix}, both strings; none otherwise.
std::optional<GeneratedMcpKey> read_generated_key(const nlohmann::json& answer);

// The request and its one repeat after a refreshed credential; the remote error code of the
// first failure that ends it.
std::expected<GeneratedMcpKey, RemoteErrorCode> request_mcp_key(const AccountCallSide& side,
                                                                std::string_view key_name);

// The profile that receives the key: the first of that exact name; none for the two built-in
// names without such a profile; else the active knowledge profile.
const config::McpServerProfile* mcp_key_target(
    const std::vector<config::McpServerProfile>& profiles, std::string_view key_name);

}  // namespace lorvex::remote_knowledge
