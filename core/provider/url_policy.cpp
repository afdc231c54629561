// Provider endpoint policy: the strict remote-provider gate, the yes/no URL tests of the preset
// lists, host and address classification, and the preset rule table.
//
// Deliberate tightening: a host name written with trailing dots ("localhost.", "printer.local.")
// names the same DNS host as without them, so the local-name tests compare the name with its
// trailing dots removed; otherwise a single "." would walk around the block.
#include "core/provider/url_policy.h"

#include "core/helpers/unicode_text.h"
#include "core/url/url.h"

namespace lorvex::provider {
namespace {

using helpers::IpAddress;

// Removes any run of either bracket from both ends, turning "[::1]" into "::1" for the literal
// parser. The result is a view into the argument, which must outlive it.
std::string_view strip_brackets(std::string_view s) {
  while (!s.empty() && (s.front() == '[' || s.front() == ']')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '[' || s.back() == ']')) s.remove_suffix(1);
  return s;
}

std::string_view strip_trailing_dots(std::string_view s) {
  while (!s.empty() && s.back() == '.') s.remove_suffix(1);
  return s;
}

// The length test must come first: with a shorter s the subtraction would wrap around and substr
// would throw.
bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Parses a URL the way the yes/no tests need: absent, blank or unparseable is "no".
std::optional<url::Url> parse_optional(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  std::string_view t = helpers::trim_white_space(*text);
  if (t.empty()) return std::nullopt;
  return url::parse_url(t);
}

bool has_nonempty_host(const url::Url& u) { return u.has_host() && !u.host.empty(); }

bool is_platform(const PresetProbe& p) {
  return p.preset_id == "corvane_platform" || p.preset_id == "remote_corvane";
}

// Requires the exact kind and a public https endpoint, and leaves out the two platform presets
// whatever their endpoint.
bool kind_rule(const PresetProbe& p, std::string_view kind) {
  return p.preset_kind == kind && !is_platform(p) && is_public_https_url(p.endpoint_text);
}

// The last field of each row equals its position, and preset_rule looks rows up by position, so a
// new or moved row needs its number adjusted. kPresetRuleCount must grow with the table.
const std::array<PresetRule, kPresetRuleCount> kPresetRules = {{
    {"chat_model", [](const PresetProbe& p) { return kind_rule(p, "chat"); }, 0},
    {"image_model",
     [](const PresetProbe& p) {
       // The style is tested for presence before it is dereferenced. Unlike the kind_rule rows,
       // this one does not exclude the platform presets.
       return p.image_api_style &&
              (*p.image_api_style == "interactions" || *p.image_api_style == "images_api") &&
              is_public_https_url(p.endpoint_text);
     },
     1},
    {"speech_model", [](const PresetProbe& p) { return kind_rule(p, "speech"); }, 2},
    {"decision_model", [](const PresetProbe& p) { return kind_rule(p, "decision"); }, 3},
    {"web_search", [](const PresetProbe& p) { return p.section_enabled; }, 4},
    {"knowledge_mcp",
     [](const PresetProbe& p) { return p.section_enabled && is_http_url(p.endpoint_text); }, 5},
    {"chat_defaults", [](const PresetProbe&) { return true; }, 6},
    {"custom_skills", [](const PresetProbe&) { return true; }, 7},
    {"decision_zaz", [](const PresetProbe& p) { return p.model_text == "zaz" || p.has_stored_key; },
     8},
    {"decision_zaz_113",
     [](const PresetProbe& p) { return p.model_text == "zaz-1.13" || p.has_stored_key; }, 9},
    {"decision_devazuvu",
     [](const PresetProbe& p) {
       // A stored key is enough by itself here and in the two rows above, so one probe with a key
       // satisfies all three decision rows whatever its model text.
       return p.model_text == "devazuvu-decision-27b" || p.has_stored_key;
     },
     10},
}};

}  // namespace

bool is_public_ip_address(const IpAddress& ip) {
  // Everything the shared rule refuses (6to4 and the other IPv4-carrying forms included), then
  // the provider endpoints' own narrower limits.
  if (!helpers::is_public_address(ip)) return false;
  // IPv4 addresses are settled by the shared rule and must return before the IPv6 groups are
  // examined.
  if (ip.kind == IpAddress::Kind::V4) return true;
  if (ip.ipv4_mapped()) return true;  // judged by the IPv4 address it carries above
  const auto& p = ip.v6;
  // The mask keeps the top three bits: 0x2606 gives 0x2000 and passes, while 0xfec0 gives 0xe000
  // and 0x0064 gives 0.
  if ((p[0] & 0xE000) != 0x2000) return false;         // outside 2000::/3
  if (p[0] == 0x2001 && p[1] == 0x0000) return false;  // 2001:0::/32 (Teredo)
  return true;
}

bool is_public_ipv4(std::uint32_t address) {
  return helpers::ipv4_scope(address) == helpers::AddressScope::public_address;
}

// Names are matched without their trailing dots, so "Printer.Local." counts as local. The suffixes
// begin with a dot, so a bare "lan" does not match. Anything else must be a literal in a private
// or loopback range.
bool is_local_host_name(std::string_view host) {
  std::string h = helpers::ascii_lower(strip_brackets(host));
  std::string_view name = strip_trailing_dots(h);
  if (name == "localhost" || ends_with(name, ".local") || ends_with(name, ".lan") ||
      ends_with(name, ".home.arpa"))
    return true;
  auto ip = helpers::parse_ip_literal(h);
  return ip && helpers::is_private_or_local_address(*ip);
}

bool is_loopback_host_name(std::string_view host) {
  std::string h = helpers::ascii_lower(strip_brackets(host));
  if (strip_trailing_dots(h) == "localhost") return true;
  auto ip = helpers::parse_ip_literal(h);
  return ip && helpers::address_scope(*ip) == helpers::AddressScope::loopback;
}

std::expected<std::string, std::string> validate_provider_url(std::string_view text) {
  std::string_view trimmed = helpers::trim_white_space(text);
  auto parsed = url::parse_url(trimmed);
  if (!parsed) return std::unexpected(std::string(kInvalidProviderUrl));
  const url::Url& u = *parsed;
  if (u.scheme != "https" || !u.username.empty() || !u.password.empty() ||
      u.port_or_default() != 443 || u.fragment)
    return std::unexpected(std::string(kProviderRequiresHttps443));
  if (!u.has_host()) return std::unexpected(std::string(kProviderHostnameMissing));
  std::string_view host = strip_trailing_dots(u.host);
  if (helpers::ascii_iequals(host, "localhost") || ends_with(host, ".local"))
    return std::unexpected(std::string(kLocalProviderHostnameBlocked));
  // Only literals are judged here; a DNS name is not resolved and passes this step.
  if (auto ip = helpers::parse_ip_literal(strip_brackets(u.host)); ip && !is_public_ip_address(*ip))
    return std::unexpected(std::string(kNonPublicProviderIpBlocked));
  return u.serialize();
}

bool is_public_https_url(std::optional<std::string_view> text) {
  auto u = parse_optional(text);
  return u && u->scheme == "https" && has_nonempty_host(*u) && u->username.empty() &&
         u->password.empty() && !u->fragment && !is_local_host_name(u->host);
}

bool is_http_url(std::optional<std::string_view> text) {
  auto u = parse_optional(text);
  return u && (u->scheme == "https" || u->scheme == "http") && has_nonempty_host(*u) &&
         u->username.empty() && u->password.empty() && !u->fragment;
}

const std::array<PresetRule, kPresetRuleCount>& preset_rules() { return kPresetRules; }

// An index past the end gives null. Otherwise the pointer refers to the constant table, stays
// valid for the whole run and must not be freed.
const PresetRule* preset_rule(std::size_t index) {
  return index < kPresetRules.size() ? &kPresetRules[index] : nullptr;
}

}  // namespace lorvex::provider
