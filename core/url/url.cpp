// WHATWG-style absolute URL parser. The state machine of the standard is flattened into a few
// splitting steps (scheme, authority, path, query, fragment), which gives the same results for
// absolute URLs; relative references are out of scope because nothing here has a base URL.
//
// Host handling is the security-relevant part and follows the standard closely: special-scheme
// hosts are percent-decoded, mapped with UTS #46 (ICU), checked for forbidden code points and,
// when they end in a number, parsed as IPv4 with the legacy hex/octal/short forms.
#include "core/url/url.h"

#include <unicode/uidna.h>

#include <array>
#include <vector>

#include "core/base/utf8.h"

namespace lorvex::url {
namespace {

using helpers::IpAddress;

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Gives -1 for anything that is not a hex digit, so callers test the sign before using the value.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Which characters a URL part must escape. C0 is the smallest set; Query, SpecialQuery, Path and
// Userinfo are built on a shared list, while Fragment has its own.
enum class EncodeSet { C0, Fragment, Query, SpecialQuery, Path, Userinfo };

// The tests run from the smallest set upwards and return as soon as the requested one is settled.
// "%" is in no set, so escapes already in the input survive and encoding a second time changes
// nothing.
bool in_set(unsigned char c, EncodeSet set) {
  if (c < 0x20 || c > 0x7E) return true;
  if (set == EncodeSet::C0) return false;
  if (set == EncodeSet::Fragment) return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
  bool query = c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
  if (set == EncodeSet::Query) return query;
  if (set == EncodeSet::SpecialQuery) return query || c == '\'';
  bool path = query || c == '?' || c == '`' || c == '{' || c == '}';
  if (set == EncodeSet::Path) return path;
  return path || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || c == '[' ||
         c == '\\' || c == ']' || c == '^' || c == '|';
}

// Works byte by byte, so a character of several UTF-8 bytes becomes several escapes: "é" is C3 A9
// and gives "%C3%A9".
std::string percent_encode(std::string_view s, EncodeSet set) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    // Where char is signed, a byte of 0x80 or more would be negative, and the shift below would
    // index outside kHex.
    auto c = static_cast<unsigned char>(ch);
    if (in_set(c, set)) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += ch;
    }
  }
  return out;
}

// "%" is absent on purpose of the split with the domain check below: opaque hosts keep their
// escapes, whereas domains have been decoded by the time they are checked.
bool is_forbidden_host_char(unsigned char c) {
  switch (c) {
    case 0x00:
    case '\t':
    case '\n':
    case '\r':
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
      return true;
    default:
      return false;
  }
}

// A "%" still present after decoding refuses the host: "%2541" decodes once to "%41" and fails
// here.
bool is_forbidden_domain_char(unsigned char c) {
  return is_forbidden_host_char(c) || c < 0x20 || c == '%' || c == 0x7F;
}

// Returns at least one part even for empty text, which is why callers may use back() unchecked. A
// trailing dot gives an empty last part.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = s.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(s.substr(start));
      break;
    }
    parts.push_back(s.substr(start, dot - start));
    start = dot + 1;
  }
  return parts;
}

// One IPv4 number in decimal, octal (leading 0) or hex (0x); saturates far above 2^32 so that
// arbitrarily long digit runs cannot overflow.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int radix = 10;
  // A lone "0" is too short for either prefix and is read as decimal. "0x" with nothing after it
  // leaves no digits and counts as 0.
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    s.remove_prefix(2);
    radix = 16;
  } else if (s.size() >= 2 && s[0] == '0') {
    s.remove_prefix(1);
    radix = 8;
  }
  std::uint64_t value = 0;
  constexpr std::uint64_t kCap = std::uint64_t{1} << 40;
  for (char c : s) {
    int d = hex_value(c);
    // hex_value accepts up to 15, so the radix has to be tested too: "08" fails as octal and "1f"
    // as decimal.
    if (d < 0 || d >= radix) return std::nullopt;
    value = value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(d);
    // From the cap of 2^40, the next step reaches at most 2^40 * 16 + 15, which fits in 64 bits.
    // The cap also lies above the largest limit in parse_ipv4_host, 2^32, so a capped number is
    // still refused.
    if (value > kCap) value = kCap;
  }
  return value;
}

// Decides whether a host must be an IPv4 address, looking only at the last label and ignoring one
// trailing dot.
bool ends_in_a_number(std::string_view s) {
  auto parts = split_dots(s);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  if (!last.empty()) {
    bool digits = true;
    for (char c : last) digits = digits && is_digit(c);
    if (digits) return true;
  }
  return parse_ipv4_number(last).has_value();
}

std::optional<std::uint32_t> parse_ipv4_host(std::string_view s) {
  auto parts = split_dots(s);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    auto n = parse_ipv4_number(part);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return std::nullopt;
  // The last number fills all the bytes the earlier ones leave. With four numbers it must be below
  // 256, with one below 2^32. "127.1" has two, so the limit is 2^24 and the result is 127 * 2^24 +
  // 1, or 127.0.0.1.
  std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return std::nullopt;
  std::uint64_t ipv4 = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) ipv4 += numbers[i] << (8 * (3 - i));
  return static_cast<std::uint32_t>(ipv4);
}

// Turns a decoded domain into its lower-case ASCII form. Plain ASCII names skip ICU; names with
// other characters or an "xn--" label go through it, the latter because the encoded label has to
// be validated.
std::optional<std::string> domain_to_ascii(const std::string& domain) {
  bool ascii = true;
  for (char c : domain) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  if (ascii) {
    bool punycode = false;
    for (auto label : split_dots(domain))
      if (label.size() >= 4 && (label[0] == 'x' || label[0] == 'X') &&
          (label[1] == 'n' || label[1] == 'N') && label[2] == '-' && label[3] == '-')
        punycode = true;
    if (!punycode) {
      std::string out = domain;
      for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
      return out;
    }
  }
  UErrorCode err = U_ZERO_ERROR;
  // One UTS #46 object per thread: the ICU object is immutable after opening but cheap to keep.
  struct Idna {
    UIDNA* idna = nullptr;
    Idna() {
      UErrorCode e = U_ZERO_ERROR;
      idna = uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ |
                                 UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_NONTRANSITIONAL_TO_UNICODE,
                             &e);
      if (U_FAILURE(e)) idna = nullptr;
    }
    ~Idna() {
      if (idna) uidna_close(idna);
    }
  };
  thread_local Idna idna;
  // If opening failed, it is not tried again on this thread, and each host that needs ICU is
  // refused.
  if (!idna.idna) return std::nullopt;
  std::string out(domain.size() * 4 + 64, '\0');
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  int32_t len =
      uidna_nameToASCII_UTF8(idna.idna, domain.data(), static_cast<int32_t>(domain.size()),
                             out.data(), static_cast<int32_t>(out.size()), &info, &err);
  // On overflow ICU returns the length it needs, so the second call fits. The error code has to be
  // cleared first, because ICU functions do nothing when they are handed a failure.
  if (err == U_BUFFER_OVERFLOW_ERROR) {
    err = U_ZERO_ERROR;
    out.assign(static_cast<std::size_t>(len), '\0');
    info = UIDNA_INFO_INITIALIZER;
    len = uidna_nameToASCII_UTF8(idna.idna, domain.data(), static_cast<int32_t>(domain.size()),
                                 out.data(), static_cast<int32_t>(out.size()), &info, &err);
  }
  if (U_FAILURE(err)) return std::nullopt;
  // Hyphen placement and DNS lengths are not checked by browsers (CheckHyphens and
  // VerifyDnsLength are off); every other UTS #46 error rejects the host.
  constexpr std::uint32_t kIgnored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                     UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                     UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
  // Faults in the name itself are reported in info.errors and not through err, so both must be
  // checked.
  if ((info.errors & ~kIgnored) != 0) return std::nullopt;
  out.resize(static_cast<std::size_t>(len));
  // Mapping can remove characters altogether; a host made only of a soft hyphen ends up empty.
  if (out.empty()) return std::nullopt;
  return out;
}

// Both callers have already seen the opening bracket. The size test keeps size() - 2 from wrapping
// when that bracket is all there is. The host text is rebuilt from the parsed pieces, so the
// spelling in the input does not matter.
bool parse_ipv6_host(std::string_view input, Url& u) {
  if (input.size() < 2 || input.back() != ']') return false;
  auto pieces = helpers::parse_ipv6(input.substr(1, input.size() - 2));
  if (!pieces) return false;
  u.host_kind = HostKind::Ipv6;
  u.ip = IpAddress::from_v6(*pieces);
  u.host = "[" + helpers::format_ipv6(*pieces) + "]";
  return true;
}

// The order matters. Decoding and mapping can both produce characters that were not in the input,
// such as a slash from "%2F" or ASCII digits from full-width ones, so the forbidden characters and
// the IPv4 form are tested on the final text.
bool parse_special_host(std::string_view input, Url& u) {
  if (!input.empty() && input[0] == '[') return parse_ipv6_host(input, u);
  std::string decoded = percent_decode(input);
  // Invalid UTF-8 turns into U+FFFD, which UTS #46 refuses.
  std::string domain = base::is_valid_utf8(decoded) ? decoded : base::utf8_lossy(decoded);
  auto ascii = domain_to_ascii(domain);
  if (!ascii) return false;
  for (char c : *ascii)
    if (is_forbidden_domain_char(static_cast<unsigned char>(c))) return false;
  if (ends_in_a_number(*ascii)) {
    auto v4 = parse_ipv4_host(*ascii);
    if (!v4) return false;
    u.host_kind = HostKind::Ipv4;
    u.ip = IpAddress::from_v4(*v4);
    u.host = helpers::format_ipv4(*v4);
    return true;
  }
  u.host_kind = HostKind::Domain;
  u.host = std::move(*ascii);
  return true;
}

// Hosts of other schemes are neither decoded nor lower-cased, and a numeric one is not read as
// IPv4.
bool parse_opaque_host(std::string_view input, Url& u) {
  if (!input.empty() && input[0] == '[') return parse_ipv6_host(input, u);
  for (char c : input)
    if (is_forbidden_host_char(static_cast<unsigned char>(c))) return false;
  u.host = percent_encode(input, EncodeSet::C0);
  u.host_kind = u.host.empty() ? HostKind::Empty : HostKind::Opaque;
  return true;
}

// Splits "user:password@host:port" into u. The scheme must already be set in lower case, because
// the default port is looked up from it.
bool parse_authority(std::string_view auth, bool special, Url& u) {
  std::string_view hostport = auth;
  // The last "@" ends the credentials, so "a@b@host" has the user name "a%40b" and the host
  // "host".
  std::size_t at = auth.rfind('@');
  if (at != std::string_view::npos) {
    std::string_view userinfo = auth.substr(0, at);
    hostport = auth.substr(at + 1);
    if (hostport.empty()) return false;
    // The first colon splits the credentials and later ones belong to the password. Without a
    // colon, the substr below takes the whole text as user name.
    std::size_t colon = userinfo.find(':');
    u.username = percent_encode(userinfo.substr(0, colon), EncodeSet::Userinfo);
    if (colon != std::string_view::npos)
      u.password = percent_encode(userinfo.substr(colon + 1), EncodeSet::Userinfo);
  }
  // Colons inside brackets belong to an IPv6 address: in "[::1]:8080" the port starts at the colon
  // at index 5.
  bool in_brackets = false;
  std::size_t colon = std::string_view::npos;
  for (std::size_t i = 0; i < hostport.size(); ++i) {
    char c = hostport[i];
    if (c == '[') in_brackets = true;
    if (c == ']') in_brackets = false;
    if (c == ':' && !in_brackets) {
      colon = i;
      break;
    }
  }
  std::string_view host = hostport.substr(0, colon);
  if (host.empty()) {
    // No host at all: a special URL cannot exist without one, and nothing may carry
    // credentials or a port without a host.
    if (special || colon != std::string_view::npos || at != std::string_view::npos) return false;
    u.host_kind = HostKind::Empty;
  } else if (!(special ? parse_special_host(host, u) : parse_opaque_host(host, u))) {
    return false;
  }
  if (colon != std::string_view::npos) {
    std::string_view port = hostport.substr(colon + 1);
    // A colon with no digits after it is accepted and leaves the port unset.
    if (!port.empty()) {
      std::uint32_t value = 0;
      for (char c : port) {
        if (!is_digit(c)) return false;
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        // Testing after each digit keeps value at 655359 or less, so a long run of digits cannot
        // overflow it.
        if (value > 65535) return false;
      }
      if (default_port(u.scheme) != value) u.port = static_cast<std::uint16_t>(value);
    }
  }
  return true;
}

// Escaped dots count as dots, so "%2e" cannot carry a dot segment past the path clean-up.
bool is_single_dot(std::string_view s) { return s == "." || s == "%2e" || s == "%2E"; }

bool is_double_dot(std::string_view s) {
  if (s == "..") return true;
  // Four characters mean one plain and one escaped dot in either order; six mean that both are
  // escaped.
  if (s.size() == 4)
    return (s.substr(0, 1) == "." && (s.substr(1) == "%2e" || s.substr(1) == "%2E")) ||
           ((s.substr(0, 3) == "%2e" || s.substr(0, 3) == "%2E") && s[3] == '.');
  return s.size() == 6 && (s.substr(0, 3) == "%2e" || s.substr(0, 3) == "%2E") &&
         (s.substr(3) == "%2e" || s.substr(3) == "%2E");
}

// Parses a hierarchical path (starting with "/" or empty) into its serialised form.
std::string parse_path(std::string_view in, bool special) {
  // Acts as a stack: "/a/./b/../c" pushes a, skips the dot, pushes b, pops it again and pushes c,
  // giving "/a/c".
  std::vector<std::string> segments;
  if (in.empty()) return special ? "/" : "";
  // The first slash is skipped because the output loop writes one before each segment. A file URL
  // may arrive without it, as in "file:a".
  std::size_t pos = (in[0] == '/' || (special && in[0] == '\\')) ? 1 : 0;
  while (true) {
    std::size_t end = pos;
    while (end < in.size() && in[end] != '/' && !(special && in[end] == '\\')) ++end;
    std::string_view seg = in.substr(pos, end - pos);
    bool at_end = end >= in.size();
    if (is_double_dot(seg)) {
      // At the root there is nothing to remove, so "/../x" becomes "/x".
      if (!segments.empty()) segments.pop_back();
      // The empty segment keeps the trailing slash: "/a/b/.." gives "/a/", not "/a".
      if (at_end) segments.emplace_back();
    } else if (is_single_dot(seg)) {
      if (at_end) segments.emplace_back();
    } else {
      segments.push_back(percent_encode(seg, EncodeSet::Path));
    }
    if (at_end) break;
    pos = end + 1;
  }
  std::string out;
  for (auto& s : segments) {
    out += '/';
    out += s;
  }
  return out;
}

}  // namespace

// Makes a single pass and never looks at its own output again. An incomplete or invalid escape,
// such as "%4" or "%zz", is copied unchanged.
std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

bool Url::is_special() const {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
         scheme == "ftp" || scheme == "file";
}

// The parser leaves a default port unset, so code that needs the actual number has to ask here.
// Schemes without a default can still give none.
std::optional<std::uint16_t> Url::port_or_default() const {
  if (port) return port;
  return default_port(scheme);
}

std::optional<Url> parse_url(std::string_view raw) {
  std::string input = base::is_valid_utf8(raw) ? std::string(raw) : base::utf8_lossy(raw);
  // Leading and trailing C0 controls and spaces go; tabs and newlines go everywhere.
  std::size_t b = 0, e = input.size();
  while (b < e && static_cast<unsigned char>(input[b]) <= 0x20) ++b;
  while (e > b && static_cast<unsigned char>(input[e - 1]) <= 0x20) --e;
  std::string s;
  s.reserve(e - b);
  for (std::size_t i = b; i < e; ++i)
    if (input[i] != '\t' && input[i] != '\n' && input[i] != '\r') s += input[i];

  // Text without a scheme is refused: in "example.com/path" the scan stops at the slash instead of
  // a colon. "example.com:80" does parse, with "example.com" as its scheme, since dots are allowed
  // there.
  if (s.empty() || !is_alpha(s[0])) return std::nullopt;
  std::size_t i = 1;
  while (i < s.size() &&
         (is_alpha(s[i]) || is_digit(s[i]) || s[i] == '+' || s[i] == '-' || s[i] == '.'))
    ++i;
  if (i >= s.size() || s[i] != ':') return std::nullopt;
  Url u;
  u.scheme = s.substr(0, i);
  // Must come before is_special and default_port, which compare with lower-case names only.
  for (char& c : u.scheme)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  // This and the views cut from it point into s, which must not change from here on.
  std::string_view rest = std::string_view(s).substr(i + 1);
  bool special = u.is_special();
  auto is_slash = [&](char c) { return c == '/' || (special && c == '\\'); };

  // Split off fragment and query first: they never contain structure we parse further.
  std::string_view before_fragment = rest;
  // The fragment goes first because it may contain "?": in "/a#b?c" there is no query and the
  // fragment is "b?c".
  if (std::size_t hash = rest.find('#'); hash != std::string_view::npos) {
    u.fragment = percent_encode(rest.substr(hash + 1), EncodeSet::Fragment);
    before_fragment = rest.substr(0, hash);
  }
  std::string_view hier = before_fragment;
  // Optional so that "?" with nothing after it stays different from no query at all; serialize
  // writes the mark back.
  std::optional<std::string_view> raw_query;
  if (std::size_t q = before_fragment.find('?'); q != std::string_view::npos) {
    raw_query = before_fragment.substr(q + 1);
    hier = before_fragment.substr(0, q);
  }

  // Cuts at the first slash, which stays with the path. Fragment and query are already gone, so
  // nothing else can end the authority.
  auto take_authority = [&](std::string_view h) -> std::pair<std::string_view, std::string_view> {
    std::size_t end = 0;
    while (end < h.size() && !is_slash(h[end])) ++end;
    return {h.substr(0, end), h.substr(end)};
  };

  if (u.scheme == "file") {
    if (hier.size() >= 2 && is_slash(hier[0]) && is_slash(hier[1])) {
      auto [host, path] = take_authority(hier.substr(2));
      if (host.empty()) {
        u.host_kind = HostKind::Empty;
      } else {
        // File URLs skip parse_authority, so a port or credentials are not split off; their ":" or
        // "@" makes the host check fail.
        if (!parse_special_host(host, u)) return std::nullopt;
        if (u.host == "localhost") {
          u.host.clear();
          u.host_kind = HostKind::Empty;
        }
      }
      u.path = parse_path(path, true);
    } else {
      u.host_kind = HostKind::Empty;
      u.path = parse_path(hier, true);
    }
  } else if (special) {
    std::size_t skip = 0;
    while (skip < hier.size() && is_slash(hier[skip])) ++skip;
    auto [auth, path] = take_authority(hier.substr(skip));
    if (!parse_authority(auth, true, u)) return std::nullopt;
    u.path = parse_path(path, true);
  } else if (hier.size() >= 2 && hier[0] == '/' && hier[1] == '/') {
    auto [auth, path] = take_authority(hier.substr(2));
    if (!parse_authority(auth, false, u)) return std::nullopt;
    u.path = parse_path(path, false);
  } else if (!hier.empty() && hier[0] == '/') {
    u.path = parse_path(hier, false);
  } else {
    // No slash follows the scheme, as in a mailto address, so the rest is kept as one text without
    // splitting it or resolving dots.
    u.opaque_path = true;
    u.path = percent_encode(hier, EncodeSet::C0);
  }
  if (raw_query)
    u.query = percent_encode(*raw_query, special ? EncodeSet::SpecialQuery : EncodeSet::Query);
  return u;
}

// Joins the stored parts as they are, since parsing has already encoded them.
std::string Url::serialize() const {
  std::string out = scheme;
  out += ':';
  // An empty host still writes "//"; only a URL that never had an authority leaves it out.
  if (host_kind != HostKind::None) {
    out += "//";
    if (!username.empty() || !password.empty()) {
      out += username;
      if (!password.empty()) {
        out += ':';
        out += password;
      }
      out += '@';
    }
    out += host;
    if (port) {
      out += ':';
      out += std::to_string(*port);
    }
  } else if (!opaque_path && path.size() >= 2 && path[0] == '/' && path[1] == '/') {
    // Without a host, a path such as "//bar" would be read back as the host "bar". Written as
    // "/.//bar" it stays a path, and parsing drops the dot segment to give "//bar" again.
    out += "/.";
  }
  out += path;
  if (query) {
    out += '?';
    out += *query;
  }
  if (fragment) {
    out += '#';
    out += *fragment;
  }
  return out;
}

}  // namespace lorvex::url
