// Result normalisation shared by every web search service.
#include "infra/web_search/search_results.h"

#include <algorithm>

#include "core/base/utf8.h"
#include "core/helpers/unicode_text.h"
#include "core/url/url.h"

namespace lorvex::web_search {
namespace {

// Turns raw fields from a search service into uniform records, or drops them.
// normalize_search_result() judges the URL first, then passes each text through
// collapse_and_cut_text(), which relies on this test for what separates words: white space and the
// control ranges 0..0x1F and 0x7F..0x9F. A missing site is taken from the URL, and
// to_web_snippets() numbers the finished records. Nothing is kept between calls.
bool is_break(char32_t c) {
  return helpers::is_white_space(c) || c <= 0x1F || (c >= 0x7F && c <= 0x9F);
}

}  // namespace

// The clamp comes before the narrowing cast, which would otherwise wrap: 70000 would turn into
// 4464 instead of 65535.
WebSearchFailure search_failure(WebSearchError kind, long long status) {
  return WebSearchFailure{kind,
                          static_cast<std::uint16_t>(std::clamp<long long>(status, 0, 65535))};
}

// A break writes nothing and only notes that a space is due; the space is written when the next
// kept character arrives. Runs thus shrink to one space and none leads or trails. For "ab cd", a
// limit of 3 gives "ab" and 4 gives "ab c".
std::string collapse_and_cut_text(std::string_view text, std::size_t max_chars) {
  const std::string valid = base::is_valid_utf8(text) ? std::string(text) : base::utf8_lossy(text);
  std::string out;
  std::size_t count = 0;
  bool pending_space = false;
  std::size_t pos = 0;
  while (pos < valid.size() && count < max_chars) {
    const std::size_t start = pos;
    const char32_t c = base::utf8_next(valid, pos).value_or(U'\uFFFD');
    if (is_break(c)) {
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) {
      // A space that would end the cut text is left out: no trailing space.
      if (count + 1 == max_chars) break;
      out.push_back(' ');
      ++count;
      pending_space = false;
    }
    // Copies the character's own bytes, while count goes up by one per character, however many
    // bytes it has.
    out.append(valid, start, pos - start);
    ++count;
  }
  return out;
}

std::optional<std::string> site_name_of_url(std::string_view url_text) {
  auto parsed = url::parse_url(url_text);
  if (!parsed || !parsed->has_host() || parsed->host.empty()) return std::nullopt;
  std::string host = parsed->host;
  if (host.starts_with("www.")) host.erase(0, 4);
  return host;
}

std::optional<WebSearchResult> normalize_search_result(std::string_view title,
                                                       std::string_view url_text,
                                                       std::string_view snippet,
                                                       std::optional<std::string_view> site,
                                                       std::optional<std::string_view> date) {
  auto parsed = url::parse_url(helpers::trim_white_space(url_text));
  if (!parsed || (parsed->scheme != "http" && parsed->scheme != "https")) return std::nullopt;
  if (!parsed->has_host() || parsed->host.empty()) return std::nullopt;
  if (!parsed->username.empty() || !parsed->password.empty()) return std::nullopt;
  WebSearchResult result;
  result.url = parsed->serialize();
  result.title = collapse_and_cut_text(title, 200);
  result.snippet = collapse_and_cut_text(snippet, 500);
  // Checked before the title falls back to the site, which would hide that the entry had no text.
  if (result.title.empty() && result.snippet.empty()) return std::nullopt;
  if (site) {
    std::string cut = collapse_and_cut_text(*site, 80);
    if (!cut.empty()) result.site = std::move(cut);
  }
  if (!result.site) result.site = site_name_of_url(result.url);
  if (date) {
    std::string cut = collapse_and_cut_text(*date, 80);
    if (!cut.empty()) result.published_at = std::move(cut);
  }
  // Comes last because the site, given or derived, must be settled first.
  if (result.title.empty()) result.title = result.site.value_or(result.url);
  return result;
}

std::vector<chat::WebSnippet> to_web_snippets(const std::vector<WebSearchResult>& results) {
  std::vector<chat::WebSnippet> out;
  out.reserve(results.size());
  for (const auto& r : results) {
    // The size before the push gives the number, so the first is 1.
    out.push_back(
        chat::WebSnippet{out.size() + 1, r.title, r.url, r.snippet, r.site, r.published_at});
  }
  return out;
}

}  // namespace lorvex::web_search
