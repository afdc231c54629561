// Provider keys in the secret store; see the header.
#include "infra/providers/provider_secrets.h"

#include "core/helpers/unicode_text.h"
#include "infra/http/provider_agent.h"

namespace lorvex::providers {
namespace {

// The two fixed texts of the reference resolver, and the prefix of every reference failure.
constexpr std::string_view kReferenceLocked = "op:locked_or_denied";
constexpr std::string_view kReferenceToolMissing = "op:cli_not_found";
// Both fixed texts above begin with this prefix too, so resolve_provider_secret compares them in
// full before it tests the prefix.
constexpr std::string_view kReferenceFailurePrefix = "op:";

// Falls back to a general sentence when the store gives no detail, so callers get a description in
// either case.
std::string failure_text(const common::SecretReadError& error) {
  return error.detail.value_or("the secret store refused the request");
}

}  // namespace

// Decides in three steps: a stored entry wins, then a failed reference is reported, and what
// remains is judged by endpoint and provider type.
std::expected<std::string, ProviderSecretFailure> resolve_provider_secret(
    const common::SecretReader& secrets, const ProviderRecord& row) {
  auto stored = secrets.read_secret(common::kProviderSecretService, row.id);
  // The test is for presence, not content: an entry holding "" is returned here and does not reach
  // the host rule.
  if (stored && *stored) return std::move(**stored);
  if (!stored && stored.error().detail) {
    const std::string& detail = *stored.error().detail;
    if (detail == kReferenceLocked) return std::unexpected(ProviderSecretFailure::reference_locked);
    if (detail == kReferenceToolMissing) {
      return std::unexpected(ProviderSecretFailure::reference_tool_missing);
    }
    if (detail.starts_with(kReferenceFailurePrefix)) {
      return std::unexpected(ProviderSecretFailure::unavailable);
    }
  }
  // No entry, or the store itself failed: a provider that can do without a key gets none.
  if (row.endpoint && http::is_private_host(*row.endpoint)) return std::string();
  // Trimming makes an endpoint of "   " count as none.
  if (row.provider_type == kProviderLocal &&
      (!row.endpoint || helpers::trim_white_space(*row.endpoint).empty())) {
    return std::string();
  }
  return std::unexpected(ProviderSecretFailure::unavailable);
}

std::expected<void, std::string> store_provider_key(common::SecretStorage& secrets,
                                                    std::string_view provider_id,
                                                    std::string_view key) {
  auto written = secrets.write_secret(common::kProviderSecretService, provider_id, key);
  if (!written) return std::unexpected(failure_text(written.error()));
  return {};
}

std::expected<void, std::string> delete_provider_key(common::SecretStorage& secrets,
                                                     std::string_view provider_id) {
  auto removed = secrets.delete_secret(common::kProviderSecretService, provider_id);
  if (!removed) return std::unexpected(failure_text(removed.error()));
  return {};
}

bool provider_key_stored(const common::SecretReader& secrets, std::string_view provider_id) {
  auto stored = secrets.read_secret(common::kProviderSecretService, provider_id);
  // A failed read also gives false, so false does not prove that the entry is absent. An entry
  // with empty text gives true.
  return stored && stored->has_value();
}

}  // namespace lorvex::providers
