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

constexpr std::uint32_t v4(std::uint32_t a, std::uint32_t b, std::uint32_t c, std::uint32_t d) {
  return a << 24 | b << 16 | c << 8 | d;
}

bool in_v4(std::uint32_t v, std::uint32_t net, int prefix) {
  std::uint32_t mask = prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix);
  return (v & mask) == (net & mask);
}

std::string_view strip_brackets(std::string_view s) {
  while (!s.empty() && (s.front() == '[' || s.front() == ']')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '[' || s.back() == ']')) s.remove_suffix(1);
  return s;
}

std::string_view strip_trailing_dots(std::string_view s) {
  while (!s.empty() && s.back() == '.') s.remove_suffix(1);
  return s;
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

bool public_ipv4(std::uint32_t a) {
  if (in_v4(a, v4(0, 0, 0, 0), 8) || in_v4(a, v4(10, 0, 0, 0), 8) ||
      in_v4(a, v4(100, 64, 0, 0), 10) || in_v4(a, v4(127, 0, 0, 0), 8) ||
      in_v4(a, v4(169, 254, 0, 0), 16) || in_v4(a, v4(172, 16, 0, 0), 12) ||
      in_v4(a, v4(192, 0, 0, 0), 24) || in_v4(a, v4(192, 0, 2, 0), 24) ||
      in_v4(a, v4(192, 168, 0, 0), 16) || in_v4(a, v4(198, 18, 0, 0), 15) ||
      in_v4(a, v4(198, 51, 100, 0), 24) || in_v4(a, v4(203, 0, 113, 0), 24))
    return false;
  return a < v4(224, 0, 0, 0);
}

bool is_local_ipv4(std::uint32_t a) {
  return in_v4(a, v4(10, 0, 0, 0), 8) || in_v4(a, v4(127, 0, 0, 0), 8) ||
         in_v4(a, v4(100, 64, 0, 0), 10) || in_v4(a, v4(169, 254, 0, 0), 16) ||
         in_v4(a, v4(172, 16, 0, 0), 12) || in_v4(a, v4(192, 168, 0, 0), 16);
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

bool kind_rule(const PresetProbe& p, std::string_view kind) {
  return p.preset_kind == kind && !is_platform(p) && is_public_https_url(p.endpoint_text);
}

const std::array<PresetRule, kPresetRuleCount> kPresetRules = {{
    {"chat_model", [](const PresetProbe& p) { return kind_rule(p, "chat"); }, 0},
    {"image_model",
     [](const PresetProbe& p) {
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
       return p.model_text == "devazuvu-decision-27b" || p.has_stored_key;
     },
     10},
}};

}  // namespace

bool is_public_ip_address(const IpAddress& ip) {
  // Everything the shared rule refuses (6to4 and the other IPv4-carrying forms included), then
  // the provider endpoints' own narrower limits.
  if (!is_public_address(ip)) return false;
  if (ip.kind == IpAddress::Kind::V4) return true;
  if (ip.ipv4_mapped()) return true;  // judged by the IPv4 address it carries above
  const auto& p = ip.v6;
  if ((p[0] & 0xE000) != 0x2000) return false;         // outside 2000::/3
  if (p[0] == 0x2001 && p[1] == 0x0000) return false;  // 2001:0::/32 (Teredo)
  return true;
}

bool is_public_ipv4(std::uint32_t address) { return public_ipv4(address); }

bool is_public_address(const IpAddress& ip) {
  if (ip.kind == IpAddress::Kind::V4) return public_ipv4(ip.v4);
  const auto& p = ip.v6;
  const std::uint32_t last32 = (std::uint32_t{p[6]} << 16) | p[7];
  bool upper_zero = true;  // the first 80 bits
  for (int i = 0; i < 5; ++i) upper_zero = upper_zero && p[i] == 0;
  if (upper_zero && p[5] == 0 && last32 <= 1) return false;  // :: and ::1
  if (upper_zero && (p[5] == 0xFFFF || p[5] == 0))
    return public_ipv4(last32);  // mapped, compatible
  if (p[0] == 0x0064 && p[1] == 0xFF9B) {
    if (p[2] == 0x0001) return false;  // local-use NAT64, 64:ff9b:1::/48
    bool well_known = p[2] == 0 && p[3] == 0 && p[4] == 0 && p[5] == 0;
    if (well_known) return public_ipv4(last32);  // NAT64, 64:ff9b::/96
  }
  if (p[0] == 0x2001 && p[1] == 0x0000) {  // Teredo: the server, then the obfuscated client
    const std::uint32_t server = (std::uint32_t{p[2]} << 16) | p[3];
    return public_ipv4(server) && public_ipv4(~last32);
  }
  if (p[0] == 0x2002) return public_ipv4((std::uint32_t{p[1]} << 16) | p[2]);  // 6to4
  if ((p[0] & 0xFFC0) == 0xFE80) return false;                                 // link-local
  if ((p[0] & 0xFE00) == 0xFC00) return false;                                 // unique local
  if (p[0] == 0x2001 && p[1] == 0x0DB8) return false;                          // documentation
  if (p[0] == 0x2001 && p[1] == 0x0002 && p[2] == 0) return false;             // benchmarking
  if (p[0] == 0x2001 && (p[1] & 0xFFF0) == 0x0010) return false;               // ORCHID
  if (p[0] == 0x2001 && (p[1] & 0xFFF0) == 0x0020) return false;               // ORCHIDv2
  if ((p[0] & 0xFF00) == 0xFF00) return false;                                 // multicast
  return true;
}

bool is_local_host_name(std::string_view host) {
  std::string h = helpers::ascii_lower(strip_brackets(host));
  std::string_view name = strip_trailing_dots(h);
  if (name == "localhost" || ends_with(name, ".local") || ends_with(name, ".lan") ||
      ends_with(name, ".home.arpa"))
    return true;
  if (auto a = helpers::parse_ipv4_dotted(h)) return is_local_ipv4(*a);
  if (h.find(':') != std::string::npos) {
    if (auto pieces = helpers::parse_ipv6(h)) {
      IpAddress ip = IpAddress::from_v6(*pieces);
      if (auto mapped = ip.ipv4_mapped()) return is_local_ipv4(*mapped);
      const auto& p = *pieces;
      bool loopback = p[7] == 1;
      for (int i = 0; i < 7; ++i) loopback = loopback && p[i] == 0;
      return loopback || (p[0] & 0xFE00) == 0xFC00 || (p[0] & 0xFFC0) == 0xFE80;
    }
  }
  return false;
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

const PresetRule* preset_rule(std::size_t index) {
  return index < kPresetRules.size() ? &kPresetRules[index] : nullptr;
}

}  // namespace lorvex::provider
