/*
 * Obtains an MCP access key for the connected account and picks the profile it belongs to.
 * request_mcp_key loads the session, takes the identity binding out of its permission snapshot,
 * sends the request and reads the key from the answer. An expired credential leads to one refresh
 * and one repeat. Nothing is stored here: the caller gets the key and asks mcp_key_target where it
 * goes.
 */
#include "infra/remote_knowledge/mcp_key_issue.h"

#include "core/helpers/unicode_text.h"
#include "infra/remote_knowledge/mcp_profile_store.h"

namespace lorvex::remote_knowledge {

using nlohmann::json;

namespace {

// Parsing is done without exceptions; unreadable text gives a discarded value, which is not an
// object and so ends in none like the other bad forms.
std::optional<std::string> binding_of(std::string_view snapshot) {
  const json parsed = json::parse(snapshot, nullptr, false);
  if (!parsed.is_object()) return std::nullopt;
  const auto it = parsed.find("identityBinding");
  if (it == parsed.end() || !it->is_string()) return std::nullopt;
  auto text = it->get<std::string>();
  if (!is_identity_binding(text)) return std::nullopt;
  return text;
}

}  // namespace

std::string mcp_key_name(const std::optional<std::string>& name) {
  if (name) {
    const auto trimmed = helpers::trim_white_space(*name);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return std::string(kDefaultKeyName);
}

bool is_identity_binding(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

std::optional<GeneratedMcpKey> read_generated_key(const json& answer) {
  if (!answer.is_object()) return std::nullopt;
  const auto raw = answer.find("rawKey");
  const auto prefix = answer.find("keyPrefix");
  // The end checks must stay ahead of the type checks, which dereference the iterators.
  if (raw == answer.end() || prefix == answer.end() || !raw->is_string() || !prefix->is_string())
    return std::nullopt;
  return GeneratedMcpKey{raw->get<std::string>(), prefix->get<std::string>()};
}

std::expected<GeneratedMcpKey, RemoteErrorCode> request_mcp_key(const AccountCallSide& side,
                                                                std::string_view key_name) {
  auto session = side.load_active_session();
  if (!session) return std::unexpected(session.error());
  auto binding = binding_of(session->permission_snapshot);
  // Without a valid binding no request is sent at all.
  if (!binding) return std::unexpected(RemoteErrorCode::IntegrityFailure);

  platform_client::RemoteRequest request;
  request.method = "POST";
  request.path = std::string(kMcpKeyPath);
  request.body = json{{"name", std::string(key_name)}}.dump();
  request.identity_binding = *binding;

  auto answer = side.send(*session, session->credential, request);
  // Only an expired credential is worth a repeat; other failures go straight to the caller.
  if (!answer && answer.error() == RemoteErrorCode::CredentialExpired) {
    auto fresh = side.refresh_credential(*session);
    if (!fresh) {
      side.handle_session_error(*session, RemoteErrorCode::CredentialExpired);
      return std::unexpected(RemoteErrorCode::CredentialExpired);
    }
    auto again = binding_of(session->permission_snapshot);
    if (!again) return std::unexpected(RemoteErrorCode::IntegrityFailure);
    request.identity_binding = *again;
    answer = side.send(*session, *fresh, request);
    // A second expiry is recorded on the session and returned, so the call sends at most two
    // requests.
    if (!answer && (answer.error() == RemoteErrorCode::CredentialExpired ||
                    answer.error() == RemoteErrorCode::AccountIdentityChanged)) {
      side.handle_session_error(*session, answer.error());
    }
  } else if (!answer && answer.error() == RemoteErrorCode::AccountIdentityChanged) {
    side.handle_session_error(*session, answer.error());
  }
  if (!answer) return std::unexpected(answer.error());
  auto key = read_generated_key(*answer);
  if (!key) return std::unexpected(RemoteErrorCode::RemoteFailure);
  return std::move(*key);
}

const config::McpServerProfile* mcp_key_target(
    const std::vector<config::McpServerProfile>& profiles, std::string_view key_name) {
  // An exact name wins even if that profile is disabled. The result points into `profiles` and is
  // valid only while that list is unchanged.
  for (const auto& p : profiles)
    if (p.name == key_name) return &p;
  // A key asked for under a built-in name must not land on some other profile, so these names skip
  // the fallback.
  if (key_name == "Default User DataSet" || key_name == "Default User Knowledge") return nullptr;
  return active_knowledge_profile(profiles);
}

}  // namespace lorvex::remote_knowledge
