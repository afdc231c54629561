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
bool is_local_host_name(std::string_view host);
// IPv4 outside this network, private, shared, loopback, link-local, protocol-assignment,
// documentation and benchmarking blocks, and below 224.0.0.0.
bool is_public_ipv4(std::uint32_t address);
// The provider endpoints' rule: what `is_public_address` admits, and of IPv6 (other than
// IPv4-mapped forms) only 2000::/3 without Teredo (2001::/32).
bool is_public_ip_address(const helpers::IpAddress& ip);
// The rule every address guard starts from (the page fetcher uses it as it is): IPv4 as above;
// IPv6 other than ::, ::1, fe80::/10, fc00::/7, 2001:db8::/32, benchmarking 2001:2::/48, ORCHID
// 2001:10::/28 and 2001:20::/28, and ff00::/8. Forms that carry an IPv4 address to a relay or
// translator (NAT64 64:ff9b::/96, Teredo 2001::/32, 6to4 2002::/16, IPv4-compatible ::/96 and
// IPv4-mapped) are public only when the IPv4 addresses they carry are; the local-use NAT64 prefix
// 64:ff9b:1::/48, whose IPv4 position depends on the local prefix length, never is.
bool is_public_address(const helpers::IpAddress& ip);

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
