// Canonical http/https URLs and choice splitting. Reference resolution builds the absolute text
// the reference stands for and lets the URL parser normalise it (dot segments, encoding), so one
// parser decides what every resolved URL means.
#include "core/url/http_url.h"

#include "core/helpers/unicode_text.h"

namespace lorvex::url {
namespace {

// The first character of a scheme must be a letter, while later ones may also be digits, "+", "-"
// or ".".
bool is_scheme_char(char c, bool first) {
  const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  if (first) return alpha;
  return alpha || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// True when the reference starts with "scheme:".
bool has_scheme(std::string_view ref) {
  // The scan ends at the first colon or at the first character a scheme cannot hold, so the slash
  // in "a/b:c" settles it as relative before the colon is seen. A colon at index 0 has no name
  // before it and gives false.
  for (std::size_t i = 0; i < ref.size(); ++i) {
    if (ref[i] == ':') return i > 0;
    if (!is_scheme_char(ref[i], i == 0)) return false;
  }
  return false;
}

// Tabs and line breaks are ignored anywhere in a URL; leading and trailing C0 controls and
// spaces are dropped.
std::string clean_reference(std::string_view ref) {
  while (!ref.empty() && static_cast<unsigned char>(ref.front()) <= 0x20) ref.remove_prefix(1);
  while (!ref.empty() && static_cast<unsigned char>(ref.back()) <= 0x20) ref.remove_suffix(1);
  std::string out;
  out.reserve(ref.size());
  for (char c : ref) {
    if (c != '\t' && c != '\n' && c != '\r') out.push_back(c);
  }
  return out;
}

// Rebuilds the front of the base from its parsed fields, which are already percent-encoded.
// Parsing them again does not encode them twice, because "%" is in none of the parser's encode
// sets.
std::string authority_of(const Url& base) {
  std::string out = base.scheme + "://";
  if (!base.username.empty() || !base.password.empty()) {
    out += base.username;
    if (!base.password.empty()) out += ":" + base.password;
    out += "@";
  }
  out += base.host;
  if (base.port) out += ":" + std::to_string(*base.port);
  return out;
}

}  // namespace

std::optional<std::string> normalize_http_url(std::string_view text) {
  auto parsed = parse_url(helpers::trim_white_space(text));
  if (!parsed) return std::nullopt;
  if (parsed->scheme != "http" && parsed->scheme != "https") return std::nullopt;
  if (!parsed->has_host() || parsed->host.empty()) return std::nullopt;
  // Needed even for a bare trailing "#", which the parser keeps as a present but empty fragment
  // and would write back out.
  parsed->fragment.reset();
  return parsed->serialize();
}

std::optional<Url> resolve_url_reference(const Url& base, std::string_view reference) {
  std::string ref = clean_reference(reference);
  if (base.is_special()) {
    // Special schemes read a backslash as a slash.
    for (char& c : ref) {
      if (c == '\\') c = '/';
    }
  }
  // Runs after the cleaning, so a line break inside "ht\ntp:" does not hide the scheme.
  if (has_scheme(ref)) {
    const std::string scheme = helpers::ascii_lower(ref.substr(0, ref.find(':')));
    const std::string_view rest = std::string_view(ref).substr(scheme.size() + 1);
    // "http:path" with the base's own special scheme is a relative reference.
    if (scheme == base.scheme && base.is_special() && !rest.starts_with("/")) {
      // rest points into ref, so a separate string is built before ref is overwritten. With an
      // https base, "https:other" goes on as "other".
      ref = std::string(rest);
    } else {
      return parse_url(ref);
    }
  }
  if (!base.has_host() || base.opaque_path) {
    // A base with an opaque path, such as a mailto address, has no directories to resolve against,
    // so the only reference it takes is a fragment. The raw fragment is stored first and encoded
    // by parsing the text again.
    if (ref.starts_with("#") && base.opaque_path) {
      Url copy = base;
      copy.fragment = ref.substr(1);
      return parse_url(copy.serialize());
    }
    return std::nullopt;
  }
  std::string absolute;
  if (ref.starts_with("//")) {
    // Only the scheme comes from the base here; host, port and credentials are replaced.
    absolute = base.scheme + ":" + ref;
  } else if (ref.starts_with("/")) {
    absolute = authority_of(base) + ref;
  } else {
    std::string prefix = authority_of(base);
    // The base's own fragment is never copied: "#top" on "/dir/page?x=1" gives
    // "/dir/page?x=1#top", and an empty reference gives the base without its fragment.
    if (ref.empty() || ref.starts_with("#")) {
      prefix += base.path;
      if (base.query) prefix += "?" + *base.query;
      absolute = prefix + ref;
    } else if (ref.starts_with("?")) {
      absolute = prefix + base.path + ref;
    } else {
      // Everything after the last slash is replaced: "/dir/page" leaves "/dir/", so "../up"
      // becomes "/dir/../up", which the parser reduces to "/up".
      const std::size_t slash = base.path.rfind('/');
      const std::string dir = slash == std::string::npos ? "/" : base.path.substr(0, slash + 1);
      absolute = prefix + dir + ref;
    }
  }
  return parse_url(absolute);
}

std::vector<std::string_view> split_trimmed_pieces(std::string_view text,
                                                   std::string_view separator) {
  std::vector<std::string_view> out;
  // An empty separator is found at every position without moving start, so the loop below would
  // never end.
  if (separator.empty()) {
    const std::string_view whole = helpers::trim_white_space(text);
    if (!whole.empty()) out.push_back(whole);
    return out;
  }
  std::size_t start = 0;
  for (;;) {
    const std::size_t at = text.find(separator, start);
    const std::string_view piece = helpers::trim_white_space(
        text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    // The piece is stored before the end test, so the text after the last separator is kept too.
    if (!piece.empty()) out.push_back(piece);
    if (at == std::string_view::npos) break;
    start = at + separator.size();
  }
  return out;
}

std::vector<std::string_view> split_choice_values(std::string_view text) {
  constexpr std::string_view kIdeographicComma = "\xE3\x80\x81";  // U+3001
  // The ASCII comma wins when both kinds occur, so an ideographic comma then stays inside its
  // item.
  if (text.find(',') != std::string_view::npos) return split_trimmed_pieces(text, ",");
  if (text.find(kIdeographicComma) != std::string_view::npos) {
    return split_trimmed_pieces(text, kIdeographicComma);
  }
  return {helpers::trim_white_space(text)};
}

}  // namespace lorvex::url
