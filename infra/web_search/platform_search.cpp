// The platform's web search: start, poll, fetch the result document, decode and normalise.
#include "infra/web_search/platform_search.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "infra/common/ids.h"
#include "infra/platform_client/execution_view.h"
#include "infra/platform_client/platform_results.h"

namespace lorvex::web_search {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

// The pause before each poll. The deadline is tested before the pause, so a search can overrun its
// timeout by this much plus the time of one request.
constexpr std::chrono::milliseconds kPollInterval{250};

// Passes on both the code and the HTTP status: the status decides only when the code matches
// nothing known.
WebSearchFailure from_call(const platform_client::PlatformCallError& error) {
  return map_platform_error(error.code, error.http_status);
}

// A text member: missing gives the empty text, a string its text, anything else a failure.
bool read_text(const json* value, std::string& out) {
  // Only a null pointer means missing. A JSON null is not a string and fails here, unlike in
  // read_optional. On a missing member the output is left untouched, so it has to start out empty.
  if (value == nullptr) return true;
  if (!value->is_string()) return false;
  out = value->get<std::string>();
  return true;
}

// An optional text member: missing or null gives none.
bool read_optional(const json* value, std::optional<std::string>& out) {
  if (value == nullptr || value->is_null()) return true;
  if (!value->is_string()) return false;
  out = value->get<std::string>();
  return true;
}

// Brings both accepted shapes, an object with named members and an array read by position, to the
// same five slots, so that the type checks are written once.
std::expected<PlatformSource, std::string> decode_source(const json& v) {
  // Slots are title, url, snippet, site and publication date, in that order, which is also the
  // order of the array form. They point into the given JSON value, and a null slot means that the
  // member is missing.
  const json* fields[5] = {nullptr, nullptr, nullptr, nullptr, nullptr};
  if (v.is_object()) {
    static const std::pair<const char*, int> kNames[] = {
        {"title", 0},    {"url", 1},          {"snippet", 2},    {"site", 3},
        {"siteName", 3}, {"published_at", 4}, {"publishedAt", 4}};
    for (const auto& [name, index] : kNames) {
      auto it = v.find(name);
      if (it == v.end()) continue;
      // Two spellings of one member share a slot, so a source with both "site" and "siteName" is
      // refused even when the values are equal.
      if (fields[index] != nullptr) return std::unexpected("source member given twice");
      fields[index] = &*it;
    }
  } else if (v.is_array()) {
    if (v.size() > 5) return std::unexpected("source array longer than five values");
    for (std::size_t i = 0; i < v.size(); ++i) fields[i] = &v[i];
  } else {
    return std::unexpected("source is neither an object nor an array");
  }
  PlatformSource s;
  // A missing title or URL passes as empty text; whether such a source becomes a result is left to
  // the normalising step at the end of the search.
  if (!read_text(fields[0], s.title) || !read_text(fields[1], s.url) ||
      !read_text(fields[2], s.snippet) || !read_optional(fields[3], s.site) ||
      !read_optional(fields[4], s.published_at)) {
    return std::unexpected("source member of the wrong type");
  }
  return s;
}

// Parses JSON and fails when an object holds a member name twice.
std::optional<json> parse_without_duplicates(std::string_view text) {
  // One set of names per object still open, innermost last. A name may therefore recur in a nested
  // or neighbouring object: {"a":{"a":1}} is accepted, {"a":1,"a":2} is not.
  std::vector<std::set<std::string>> open;
  bool duplicate = false;
  json::parser_callback_t cb = [&](int, json::parse_event_t event, json& parsed) {
    switch (event) {
      case json::parse_event_t::object_start:
        open.emplace_back();
        break;
      case json::parse_event_t::object_end:
        if (!open.empty()) open.pop_back();
        break;
      case json::parse_event_t::key:
        // Inserting a name already in the innermost set reports false, which marks the repeat.
        if (!open.empty() && !open.back().insert(parsed.get<std::string>()).second) {
          duplicate = true;
        }
        break;
      default:
        break;
    }
    // Returning true keeps the value; false would drop it from the parsed document.
    return true;
  };
  // With exceptions turned off, malformed text gives a discarded value. The parser itself accepts
  // repeated names, so the flag set by the callback is tested as well.
  json value = json::parse(text, cb, false);
  if (value.is_discarded() || duplicate) return std::nullopt;
  return value;
}

}  // namespace

// An object without "sources" and an empty array both succeed with no sources, but {"sources":
// null} fails because the member is there and is not an array.
std::expected<std::vector<PlatformSource>, std::string> decode_platform_sources(const json& value) {
  const json* list = nullptr;
  if (value.is_object()) {
    auto it = value.find("sources");
    if (it != value.end()) list = &*it;
  } else if (value.is_array()) {
    // The outer array only wraps the list: [[s1, s2]] gives two sources, while [s1] with an object
    // inside fails further down as not being an array.
    if (value.size() > 1) return std::unexpected("result array holds more than one list");
    if (value.size() == 1) list = &value[0];
  } else {
    return std::unexpected("result is neither an object nor an array");
  }
  std::vector<PlatformSource> out;
  if (list == nullptr) return out;
  if (!list->is_array()) return std::unexpected("sources is not an array");
  for (const auto& element : *list) {
    auto source = decode_source(element);
    // One bad source fails the whole list; no partial result is returned.
    if (!source) return std::unexpected(source.error());
    out.push_back(std::move(*source));
  }
  return out;
}

// Repeated members have to be caught while the text is parsed, since a finished JSON value no
// longer shows them.
std::expected<std::vector<PlatformSource>, std::string> decode_platform_sources_text(
    std::string_view text) {
  auto value = parse_without_duplicates(text);
  if (!value) return std::unexpected("result is not JSON, or repeats a member");
  return decode_platform_sources(*value);
}

// The code is tested before the status, and the order of the tests matters where a code fits
// several: one that contains both NETWORK and TIMEOUT counts as a timeout.
WebSearchFailure map_platform_error(std::string_view code, std::optional<std::uint16_t> status) {
  const auto contains = [&](std::string_view part) {
    return code.find(part) != std::string_view::npos;
  };
  if (code == "PLATFORM_CREDENTIAL_INVALID" || code == "PLATFORM_LOGIN_REQUIRED") {
    return search_failure(WebSearchError::login_required);
  }
  if (code == "PLATFORM_MODEL_UNAVAILABLE")
    return search_failure(WebSearchError::platform_unavailable);
  if (contains("TIMEOUT")) return search_failure(WebSearchError::timeout);
  if (contains("NETWORK") || contains("OFFLINE")) return search_failure(WebSearchError::network);
  if (contains("RESPONSE_INVALID") || contains("RESULT_MISMATCH") || contains("REQUEST_INVALID")) {
    return search_failure(WebSearchError::bad_response);
  }
  if (status) {
    const std::uint16_t s = *status;
    // The default stands for statuses from 500 up, as the last branch moves every other status
    // below 500 to bad_response: 503 stays server_error, 404 becomes bad_response.
    WebSearchError kind = WebSearchError::server_error;
    if (s == 401 || s == 403) {
      kind = WebSearchError::login_required;
    } else if (s == 402) {
      kind = WebSearchError::quota_exceeded;
    } else if (s == 408) {
      kind = WebSearchError::timeout;
    } else if (s == 429) {
      kind = WebSearchError::rate_limited;
    } else if (s < 500) {
      kind = WebSearchError::bad_response;
    }
    return WebSearchFailure{kind, s};
  }
  return search_failure(WebSearchError::network);
}

// Prefixes are tested before the word "timeout", so "auth.timeout" means login_required while
// "model.timeout" means timeout. A missing or unknown code counts as a network failure.
WebSearchError classify_platform_execution_code(std::optional<std::string_view> code) {
  if (!code) return WebSearchError::network;
  const std::string_view c = *code;
  if (c.starts_with("credit.") || c.starts_with("billing.")) return WebSearchError::quota_exceeded;
  if (c.starts_with("auth.")) return WebSearchError::login_required;
  if (c.find("timeout") != std::string_view::npos) return WebSearchError::timeout;
  if (c == "result.expired" || c == "request.invalid" || c == "model.not_found" ||
      c == "result.unavailable" || c == "request.unsupported_input") {
    return WebSearchError::bad_response;
  }
  return WebSearchError::network;
}

WebSearchOutcome PlatformSearchProvider::search(std::string_view query,
                                                std::uint64_t max_results) const {
  // Without a session the search fails before any request is made.
  if (!session_) return std::unexpected(search_failure(WebSearchError::login_required));
  return run_platform_web_search(*this, *session_, query, max_results);
}

WebSearchOutcome run_platform_web_search(const PlatformSearchProvider& provider,
                                         const platform_client::PlatformClient& session,
                                         std::string_view query, std::uint64_t max_results) {
  namespace pc = platform_client;
  // Made once per search and used again for each poll, the download and the acknowledgement, which
  // ties them all to the execution started here.
  const std::string attempt_id = common::new_uuid_v4();
  // The requested count is held between 1 and 50, so a max_results of 0 still asks for one source,
  // though the loop at the end then returns none.
  const json body = {{"attemptId", attempt_id},
                     {"catalogId", provider.catalog_id()},
                     {"query", query},
                     {"count", std::clamp<std::uint64_t>(max_results, 1, 50)},
                     {"freshness", "noLimit"}};
  std::string text;
  // Serialising throws when the query is not valid UTF-8; the search then fails before anything is
  // sent.
  try {
    text = body.dump();
  } catch (const json::exception&) {
    return std::unexpected(search_failure(WebSearchError::bad_response));
  }
  auto answer = pc::platform_json_call(session, "POST", kPlatformWebSearchPath, text);
  if (!answer) return std::unexpected(from_call(answer.error()));
  auto view = pc::parse_execution_view(answer->body);
  if (!view) return std::unexpected(search_failure(WebSearchError::bad_response));

  // The clock starts once the start call has been answered, so the time of that call is not part
  // of the timeout.
  const auto deadline = Clock::now() + provider.timeout();
  for (;;) {
    // A reference into the current view, valid only until the view is replaced at the end of the
    // round; it is bound afresh each time.
    const std::string& state = view->execution_state;
    if (state == "succeeded") break;
    if (state == "outcome_unknown") return std::unexpected(search_failure(WebSearchError::network));
    // Tested whatever the state is, so this code ends the polling even for an execution that has
    // not reached a final state.
    if (view->error_code == "usage_unknown")
      return std::unexpected(search_failure(WebSearchError::network));
    if (state == "failed" || state == "cancelled") {
      std::optional<std::string_view> code;
      if (view->error_code) code = *view->error_code;
      return std::unexpected(search_failure(classify_platform_execution_code(code)));
    }
    // Comes after the state tests, so an execution that finished by the last poll still counts
    // even if the deadline has passed meanwhile.
    if (Clock::now() >= deadline) return std::unexpected(search_failure(WebSearchError::timeout));
    std::this_thread::sleep_for(kPollInterval);
    auto next = pc::fetch_execution_view(session, attempt_id, kPlatformWebSearchOperation);
    if (!next) return std::unexpected(from_call(next.error()));
    view = std::move(*next);
  }

  std::expected<std::vector<PlatformSource>, std::string> sources;
  // A result carried in the view itself is used directly, with no download and no acknowledgement.
  if (view->result && !view->result->is_null()) {
    sources = decode_platform_sources(*view->result);
  } else {
    std::optional<std::string> result_id;
    // The first entry of the list takes precedence; the single reference is used only when the
    // list is empty, and if that is missing too the answer is unusable.
    if (!view->result_refs.empty()) {
      result_id = view->result_refs.front();
    } else {
      result_id = view->result_ref;
    }
    if (!result_id) return std::unexpected(search_failure(WebSearchError::bad_response));
    const pc::PlatformResultRef ref{attempt_id, attempt_id, *result_id,
                                    std::string(kPlatformWebSearchOperation)};
    auto file = pc::download_platform_result(session, ref);
    if (!file) return std::unexpected(from_call(file.error()));
    // Tests the syntax before acknowledging, so a document that is not JSON is never acknowledged.
    // Repeated members and wrong shapes are found only by the decoding after the acknowledgement.
    if (json::parse(file->bytes, nullptr, false).is_discarded()) {
      return std::unexpected(search_failure(WebSearchError::bad_response));
    }
    auto acked = pc::ack_platform_result(session, ref, common::new_uuid_v4(), file->sha256);
    // A failed acknowledgement fails the search, even though the document has already been
    // downloaded.
    if (!acked) return std::unexpected(from_call(acked.error()));
    sources = decode_platform_sources_text(file->bytes);
  }
  if (!sources) return std::unexpected(search_failure(WebSearchError::bad_response));

  WebSearchResponse out{"platform", std::string(query), {}};
  for (const auto& s : *sources) {
    // Counts results kept, not sources read: with a limit of 3 and a second source that cannot be
    // normalised, sources 1, 3 and 4 are returned.
    if (out.results.size() >= max_results) break;
    // These views point into the source's own strings, which stay alive in the list for the whole
    // loop.
    std::optional<std::string_view> site;
    std::optional<std::string_view> date;
    if (s.site) site = *s.site;
    if (s.published_at) date = *s.published_at;
    if (auto r = normalize_search_result(s.title, s.url, s.snippet, site, date)) {
      out.results.push_back(std::move(*r));
    }
  }
  return out;
}

}  // namespace lorvex::web_search
