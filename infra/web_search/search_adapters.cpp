// The keyed search services' requests and replies. Entries are mapped lazily in list order and
// mapping stops once enough results survived, so a long list costs no more than needed.
#include "infra/web_search/search_adapters.h"

#include <algorithm>
#include <charconv>
#include <functional>
#include <nlohmann/json.hpp>

#include "core/helpers/unicode_text.h"

namespace lorvex::web_search {
namespace {

using nlohmann::json;

// Takes a 64-bit value because it judges both HTTP statuses and the code inside a Bocha reply.
// Anything outside the listed ranges, such as 404 or 600, becomes bad_response.
WebSearchError kind_of_status(std::int64_t status) {
  if (status == 401 || status == 403) return WebSearchError::unauthorized;
  if (status == 429) return WebSearchError::rate_limited;
  if (status >= 500 && status <= 599) return WebSearchError::server_error;
  return WebSearchError::bad_response;
}

// A member that is a JSON string, else the empty text.
std::string_view text_of(const json& entry, const char* name) {
  // List entries come straight from the reply and may be numbers or null; these read as having no
  // members, so the mappers need no type check of their own.
  if (!entry.is_object()) return {};
  auto it = entry.find(name);
  if (it == entry.end() || !it->is_string()) return {};
  // The view points into the entry's own string, so it is valid only while the parsed reply lives
  // and is not changed.
  return it->get_ref<const std::string&>();
}

// A member that is a non-empty JSON string, else none.
std::optional<std::string_view> present_text(const json& entry, const char* name) {
  std::string_view text = text_of(entry, name);
  if (text.empty()) return std::nullopt;
  return text;
}

// A summary of nothing but white space counts as missing and gives way to the snippet. The
// trimming is only for the test; the chosen text is returned as it stands.
std::string_view summary_or_snippet(const json& entry) {
  std::string_view summary = text_of(entry, "summary");
  if (!helpers::trim_white_space(summary).empty()) return summary;
  return text_of(entry, "snippet");
}

// For example 0 becomes 1 and 80 becomes 50.
std::uint64_t clamp_count(std::uint64_t n) { return std::clamp<std::uint64_t>(n, 1, 50); }

// Bocha's "code": a JSON integer in the signed 64-bit range or a string of one; else none.
std::optional<std::int64_t> integer_code(const json& reply) {
  if (!reply.is_object()) return std::nullopt;
  auto it = reply.find("code");
  if (it == reply.end()) return std::nullopt;
  if (it->is_number_integer()) {
    // Values above INT64_MAX are held as unsigned and would wrap to a negative number in the
    // conversion below, so 9223372036854775808 gives none.
    if (it->is_number_unsigned() &&
        it->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
      return std::nullopt;
    }
    return it->get<std::int64_t>();
  }
  if (!it->is_string()) return std::nullopt;
  std::string_view text = helpers::trim_white_space(it->get_ref<const std::string&>());
  // from_chars accepts a minus sign but no plus sign, so " +200 " has to lose its plus before it
  // can be read as 200.
  if (text.starts_with("+")) text.remove_prefix(1);
  const bool negative = text.starts_with("-");
  std::string_view digits = negative ? text.substr(1) : text;
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), helpers::is_ascii_digit)) {
    return std::nullopt;
  }
  std::int64_t value = 0;
  // Reads from text rather than digits so that a minus sign counts. A number too large for 64 bits
  // sets ec and gives none instead of a clipped value.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

using Mapper = std::optional<WebSearchResult> (*)(const json&);

// Entries the mapper refuses do not use up the limit: with keep 2 and a list of good, bad, good,
// good, the first three are mapped and the fourth is never looked at. A value that is not an array
// gives an empty list, as does keep 0.
std::vector<WebSearchResult> map_entries(const json& list, Mapper map, std::uint64_t keep) {
  std::vector<WebSearchResult> out;
  if (!list.is_array()) return out;
  for (const auto& entry : list) {
    if (out.size() >= keep) break;
    if (auto r = map(entry)) out.push_back(std::move(*r));
  }
  return out;
}

// The common path of the keyed searches. A key that cannot be sent fails before any request is
// made, and a body that is not JSON becomes bad_response; judging the shape of the document is
// left to the caller.
std::expected<json, WebSearchFailure> post_and_parse(const WebSearchClient& client,
                                                     std::string_view header_name,
                                                     std::string_view header_value,
                                                     const json& body) {
  auto header = make_auth_header(header_name, header_value);
  if (!header) return std::unexpected(header.error());
  auto text = post_search_json(*client.http, client.endpoint, *header, body);
  if (!text) return std::unexpected(text.error());
  // Parsing without exceptions reports bad text as a discarded value, which is tested next.
  json reply = json::parse(*text, nullptr, false);
  if (reply.is_discarded()) return std::unexpected(search_failure(WebSearchError::bad_response));
  return reply;
}

WebSearchResponse response(WebProviderKind kind, std::string query,
                           std::vector<WebSearchResult> results) {
  return WebSearchResponse{std::string(provider_kind_name(kind)), std::move(query),
                           std::move(results)};
}

}  // namespace

std::expected<std::pair<std::string, std::string>, WebSearchFailure> make_auth_header(
    std::string_view name, std::string_view value) {
  // The bytes are taken as unsigned because a signed char would make those from 128 up negative
  // and refuse them as control characters. Tab (9) is allowed; a line feed (10) in a pasted key is
  // refused, since it would end the header line.
  for (unsigned char c : value) {
    if ((c < 32 && c != 9) || c == 127) {
      return std::unexpected(search_failure(WebSearchError::unauthorized));
    }
  }
  return std::pair{std::string(name), std::string(value)};
}

std::expected<std::string, WebSearchFailure> post_search_json(
    const WebSearchHttpClient& http, std::string_view endpoint,
    const std::pair<std::string, std::string>& header, const json& body) {
  http::HttpRequest request;
  request.method = "POST";
  request.url = std::string(endpoint);
  request.headers.push_back(header);
  request.headers.emplace_back("Content-Type", "application/json");
  // The replace handler puts U+FFFD in place of invalid UTF-8. With the default handler, dump
  // would throw on a query holding such bytes.
  request.body = body.dump(-1, ' ', false, json::error_handler_t::replace);
  http.apply(request);

  std::string collected;
  bool cut = false;
  // Stays 0 until a response head arrives, so a failure before that carries status 0.
  int status = 0;
  http::StreamCallbacks callbacks;
  callbacks.on_head = [&](const http::ResponseHead& head) {
    status = head.status;
    return status >= 200 && status <= 299;  // an unsuccessful reply's body is not read
  };
  callbacks.on_body = [&](std::string_view piece) {
    // The room never reaches zero at this point: a piece that fills it exactly already takes the
    // branch below and ends the transfer. The subtraction therefore cannot wrap.
    const std::size_t room = kSearchReplyMaxBytes - collected.size();
    if (piece.size() >= room) {
      collected.append(piece.substr(0, room));
      // Marks the stop as this function's own, so the bytes collected so far are still returned. A
      // document cut short in the middle then fails to parse in post_and_parse.
      cut = true;
      return false;
    }
    collected.append(piece);
    return true;
  };
  auto head = http::send_streaming(request, callbacks);
  if (!head && !(cut && head.error().kind == http::HttpErrorKind::stopped)) {
    const http::HttpError& e = head.error();
    return std::unexpected(search_failure(
        is_http_timeout(e) ? WebSearchError::timeout : WebSearchError::network, status));
  }
  if (status < 200 || status > 299)
    return std::unexpected(search_failure(kind_of_status(status), status));
  return collected;
}

std::optional<WebSearchResult> map_bocha_result(const json& entry) {
  // The publication date is preferred; the crawl date stands in when it is missing, empty or not a
  // string.
  std::optional<std::string_view> date = present_text(entry, "datePublished");
  if (!date) date = present_text(entry, "dateLastCrawled");
  return normalize_search_result(text_of(entry, "name"), text_of(entry, "url"),
                                 summary_or_snippet(entry), present_text(entry, "siteName"), date);
}

std::optional<WebSearchResult> map_serper_result(const json& entry) {
  return normalize_search_result(text_of(entry, "title"), text_of(entry, "link"),
                                 text_of(entry, "snippet"), std::nullopt,
                                 present_text(entry, "date"));
}

std::optional<WebSearchResult> map_deepseek_result(const json& entry) {
  return normalize_search_result(text_of(entry, "title"), text_of(entry, "url"),
                                 summary_or_snippet(entry), present_text(entry, "site_name"),
                                 present_text(entry, "date"));
}

std::optional<WebSearchResult> map_exa_result(const json& entry) {
  std::string snippet;
  if (entry.is_object()) {
    auto it = entry.find("highlights");
    if (it != entry.end() && it->is_array()) {
      // Trims each highlight and joins them with single spaces, skipping empty ones and values
      // that are not strings: [" a ", "", 7, "b"] gives "a b".
      for (const auto& h : *it) {
        if (!h.is_string()) continue;
        std::string_view t = helpers::trim_white_space(h.get_ref<const std::string&>());
        if (t.empty()) continue;
        if (!snippet.empty()) snippet.push_back(' ');
        snippet.append(t);
      }
    }
  }
  const std::string_view title = text_of(entry, "title");
  // With no usable highlight the title doubles as the snippet.
  if (snippet.empty()) snippet = std::string(title);
  return normalize_search_result(title, text_of(entry, "url"), snippet,
                                 present_text(entry, "author"),
                                 present_text(entry, "publishedDate"));
}

WebSearchOutcome search_bocha(const WebSearchClient& client, std::string_view query,
                              std::uint64_t max_results) {
  const json body = {
      {"query", query}, {"freshness", "noLimit"}, {"summary", true}, {"count", max_results}};
  auto reply = post_and_parse(client, "Authorization", "Bearer " + client.api_key, body);
  if (!reply) return std::unexpected(reply.error());
  // The service can report a failure inside a successful HTTP reply, so a code of 429, as number
  // or string, becomes rate_limited here. A reply without a readable code is not refused for that
  // and goes on to the page check.
  if (auto code = integer_code(*reply); code && *code != 200) {
    return std::unexpected(search_failure(kind_of_status(*code), *code));
  }
  const json* pages = nullptr;
  // The pages are looked for under data first and then at the top level. Testing with contains
  // before indexing matters because operator[] on a mutable object would insert a missing member.
  static const json::json_pointer kPagesPointer("/data/webPages");
  if (reply->contains(kPagesPointer)) {
    pages = &(*reply)[kPagesPointer];
  } else if (reply->is_object() && reply->contains("webPages")) {
    pages = &(*reply)["webPages"];
  }
  if (pages == nullptr) return std::unexpected(search_failure(WebSearchError::bad_response));
  std::vector<WebSearchResult> results;
  // Pages that are present but null, or have no "value", mean a successful search without results,
  // unlike the missing pages refused above.
  if (pages->is_object()) {
    auto it = pages->find("value");
    if (it != pages->end()) results = map_entries(*it, &map_bocha_result, max_results);
  }
  return response(WebProviderKind::bocha, std::string(query), std::move(results));
}

WebSearchOutcome search_serper(const WebSearchClient& client, std::string_view query,
                               std::uint64_t max_results) {
  const json body = {{"q", query}, {"num", max_results}};
  auto reply = post_and_parse(client, "x-api-key", client.api_key, body);
  if (!reply) return std::unexpected(reply.error());
  // One of these members is enough to recognise the reply, so {"searchParameters":{}} succeeds
  // with no results while {"message":"x"} is a bad response.
  if (!reply->is_object() || !(reply->contains("organic") || reply->contains("searchParameters") ||
                               reply->contains("answerBox") || reply->contains("knowledgeGraph"))) {
    return std::unexpected(search_failure(WebSearchError::bad_response));
  }
  std::vector<WebSearchResult> results;
  if (auto it = reply->find("organic"); it != reply->end()) {
    results = map_entries(*it, &map_serper_result, max_results);
  }
  return response(WebProviderKind::serper, std::string(query), std::move(results));
}

namespace {

// The shared search behind search_deepseek and search_exa, which differ in the query limit, the
// request body and the entry mapper.
WebSearchOutcome search_results_list(
    const WebSearchClient& client, WebProviderKind kind, std::size_t query_cut,
    std::string_view query, std::uint64_t max_results,
    const std::function<json(const std::string&, std::uint64_t)>& make_body, Mapper map) {
  std::string q = collapse_and_cut_text(query, query_cut);
  // A query with nothing left after collapsing is answered with an empty success, without sending
  // a request.
  if (q.empty()) return response(kind, std::string(), {});
  // The same clamped count goes into the request and limits the mapping, so a maximum of 0 still
  // asks for and keeps up to one result.
  const std::uint64_t count = clamp_count(max_results);
  auto reply =
      post_and_parse(client, "Authorization", "Bearer " + client.api_key, make_body(q, count));
  if (!reply) return std::unexpected(reply.error());
  if (!reply->is_object()) return std::unexpected(search_failure(WebSearchError::bad_response));
  auto it = reply->find("results");
  // A missing or mistyped list is a failure here; only an actual empty array means that nothing
  // was found.
  if (it == reply->end() || !it->is_array()) {
    return std::unexpected(search_failure(WebSearchError::bad_response));
  }
  // The response carries the collapsed and cut query, the text that was really sent, not the
  // caller's original.
  return response(kind, std::move(q), map_entries(*it, map, count));
}

}  // namespace

WebSearchOutcome search_deepseek(const WebSearchClient& client, std::string_view query,
                                 std::uint64_t max_results) {
  return search_results_list(
      client, WebProviderKind::deepseek, 128, query, max_results,
      [](const std::string& q, std::uint64_t n) {
        return json{{"query", q}, {"count", n}};
      },
      &map_deepseek_result);
}

WebSearchOutcome search_exa(const WebSearchClient& client, std::string_view query,
                            std::uint64_t max_results) {
  return search_results_list(
      client, WebProviderKind::exa, 400, query, max_results,
      [](const std::string& q, std::uint64_t n) {
        // The highlights have to be requested, because map_exa_result builds its snippets from
        // them.
        return json{{"query", q},
                    {"type", "auto"},
                    {"numResults", n},
                    {"contents", json{{"highlights", true}}}};
      },
      &map_exa_result);
}

KeyedSearchProvider::~KeyedSearchProvider() {
  // The key leaves memory with the provider.
  std::fill(client_.api_key.begin(), client_.api_key.end(), '\0');
}

WebSearchOutcome KeyedSearchProvider::search(std::string_view query,
                                             std::uint64_t max_results) const {
  switch (kind_) {
    case WebProviderKind::bocha:
      return search_bocha(client_, query, max_results);
    case WebProviderKind::serper:
      return search_serper(client_, query, max_results);
    case WebProviderKind::deepseek:
      return search_deepseek(client_, query, max_results);
    case WebProviderKind::exa:
      return search_exa(client_, query, max_results);
    // The platform kind has no keyed request, so it leaves the switch and ends as bad_response
    // without any network traffic.
    case WebProviderKind::platform:
      break;
  }
  return std::unexpected(search_failure(WebSearchError::bad_response));
}

}  // namespace lorvex::web_search
