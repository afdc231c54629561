// Which endpoints a key, a document or a prompt may be sent to.
//
// `validate_provider_url` is the gate for remote provider endpoints: public HTTPS on port 443,
// no credentials in the URL, no fragment, no local host name and no non-public IP literal. It
// never admits a local endpoint; callers that may also reach a local server decide that case
// with their own local-host test first. Host names are judged after WHATWG parsing (IDNA
// mapping, percent-decoding, legacy IPv4 forms), so the text that is checked is the host that a
// request would actually go to; the addresses a name resolves to are judged by the caller at
// connection time with `is_public_ip_address`.
#pragma once

#include <array>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/helpers/ip_address.h"

namespace lorvex::provider {

inline constexpr std::string_view kInvalidProviderUrl = "invalid provider URL";
inline constexpr std::string_view kProviderRequiresHttps443 =
    "provider requires HTTPS port 443 without user information or fragment";
inline constexpr std::string_view kProviderHostnameMissing = "provider hostname missing";
inline constexpr std::string_view kLocalProviderHostnameBlocked = "local provider hostname blocked";
inline constexpr std::string_view kNonPublicProviderIpBlocked = "non-public provider IP blocked";

// The normalised URL (the parser's serialisation), or one of the five messages above.
std::expected<std::string, std::string> validate_provider_url(std::string_view text);
bool is_public_https_url(std::optional<std::string_view> text);
bool is_http_url(std::optional<std::string_view> text);
// "localhost" or a name ending in ".local", ".lan" or ".home.arpa" (any letter case, trailing
// dots ignored), or an address literal that the shared address rule calls loopback or local
// network (`helpers::is_private_or_local_address`).
bool is_local_host_name(std::string_view host);
// "localhost" (any letter case, trailing dots ignored) or an address literal that the shared
// address rule calls loopback: the hosts plain http may reach where only this machine may be.
bool is_loopback_host_name(std::string_view host);
// IPv4 outside this network, private, shared, loopback, link-local, protocol-assignment,
// documentation and benchmarking blocks, and below 224.0.0.0.
bool is_public_ipv4(std::uint32_t address);
// The provider endpoints' rule: what the shared address rule calls public
// (`helpers::is_public_address`, which the page fetcher uses as it is), and of IPv6 (other than
// IPv4-mapped forms) only 2000::/3 without Teredo (2001::/32).
bool is_public_ip_address(const helpers::IpAddress& ip);

// What a preset rule looks at; the caller fills it from the record it judges.
struct PresetProbe {
  std::optional<std::string_view> image_api_style;
  std::optional<std::string_view> endpoint_text;
  std::string_view preset_id;
  std::string_view preset_kind;
  std::string_view model_text;
  bool section_enabled = false;
  bool has_stored_key = false;
};

struct PresetRule {
  std::string_view name;
  bool (*predicate)(const PresetProbe&);
  std::size_t index;
};

inline constexpr std::size_t kPresetRuleCount = 11;
const std::array<PresetRule, kPresetRuleCount>& preset_rules();
// The rule at `index`, or nothing for an index past the table.
const PresetRule* preset_rule(std::size_t index);

}  // namespace lorvex::provider
