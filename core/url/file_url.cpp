// Local file paths from "file:" URLs: see file_url.h.
#include "core/url/file_url.h"

#include <algorithm>
#include <cctype>

#include "core/base/utf8.h"
#include "core/url/url.h"

namespace lorvex::url {
namespace {

// True if the text holds the escape "%" plus lower_hex, which must be two lower-case characters;
// the text may use either case. The text is not decoded first, so "%252f" does not match "2f": its
// only "%" is followed by "25".
bool has_encoded_byte(std::string_view text, std::string_view lower_hex) {
  for (std::size_t at = text.find('%'); at != std::string_view::npos; at = text.find('%', at + 1)) {
    // Skips a "%" with fewer than two characters after it, as in "a%2".
    if (at + 2 < text.size()) {
      const char a = static_cast<char>(std::tolower(static_cast<unsigned char>(text[at + 1])));
      const char b = static_cast<char>(std::tolower(static_cast<unsigned char>(text[at + 2])));
      if (a == lower_hex[0] && b == lower_hex[1]) return true;
    }
  }
  return false;
}

std::string_view trim_ascii_space(std::string_view s) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

std::optional<std::string> local_path_from_file_url(std::string_view text) {
  // "file:" followed by a path that is not absolute ("file:notes.md") names nothing here.
  const std::string_view trimmed = trim_ascii_space(text);
  // Matched against the raw text before parsing, so a relative "file:notes.md" is refused whatever
  // path the parser would make of it.
  constexpr std::string_view kPrefix = "file:/";
  if (trimmed.size() < kPrefix.size()) return std::nullopt;
  for (std::size_t i = 0; i < kPrefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(trimmed[i])) != kPrefix[i]) return std::nullopt;
  }
  auto parsed = parse_url(trimmed);
  if (!parsed || parsed->scheme != "file") return std::nullopt;
  // A host other than this machine (file://server/share) names a network share.
  if (parsed->host_kind != HostKind::Empty) return std::nullopt;
  if (parsed->query || parsed->fragment) return std::nullopt;
  const std::string& encoded = parsed->path;
  if (encoded.empty() || encoded.front() != '/') return std::nullopt;
  // Must run before decoding: afterwards the "/" from "a%2Fb" would look like a separator and name
  // another file.
  if (has_encoded_byte(encoded, "2f") || has_encoded_byte(encoded, "00")) return std::nullopt;
  std::string path = percent_decode(encoded);
  // Decoding can produce any byte, so the result is checked again: "%E9" alone gives a byte that
  // is not valid UTF-8.
  if (path.find('\0') != std::string::npos || !base::is_valid_utf8(path)) return std::nullopt;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

std::vector<std::string> local_paths_from_uri_list(std::string_view list) {
  std::vector<std::string> paths;
  while (!list.empty()) {
    const std::size_t end = list.find('\n');
    // Splitting at LF leaves the CR of a CR LF on the line; the trim removes it. Without a final
    // LF, end is npos and substr takes the rest.
    std::string_view line = trim_ascii_space(list.substr(0, end));
    // The list moves on before any continue, so a skipped line cannot stall the loop.
    list = end == std::string_view::npos ? std::string_view() : list.substr(end + 1);
    if (line.empty() || line.front() == '#') continue;
    auto path = local_path_from_file_url(line);
    // Repeats are compared as decoded paths, so two spellings of one path count once and the first
    // keeps its place. The search is linear in the paths kept so far.
    if (path && std::find(paths.begin(), paths.end(), *path) == paths.end()) {
      paths.push_back(std::move(*path));
    }
  }
  return paths;
}

}  // namespace lorvex::url
