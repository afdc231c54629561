// web_search and web_fetch; see web_tools.h.
#include "infra/chat/tools/web_tools.h"

#include <nlohmann/json.hpp>

#include "core/helpers/unicode_text.h"
#include "core/url/http_url.h"
#include "infra/chat/tools/tool_argument_record.h"
#include "infra/chat/tools/tool_run_context.h"

namespace lorvex::tools {
namespace {

using nlohmann::json;

// Turns the model's JSON arguments into a web search or a page fetch and the result into a tool
// outcome. Small parsers first reduce the arguments to a trimmed string or nothing; the argument
// summaries and the execute methods share them, so both read a call the same way. Execution then
// checks in a fixed order, and each failure returns early with its code and a degraded or rejected
// status. For a fetch, one address test guards both the requested address and the targets the
// fetcher asks about. The two usage strings show the expected argument shape when parsing fails.
constexpr std::string_view kSearchUsage = R"({"query": "搜索关键词"})";
constexpr std::string_view kFetchUsage = R"({"url": "https://example.com/article"})";

std::optional<std::string> search_query(const json& arguments) {
  std::string_view raw;
  if (arguments.is_object()) {
    auto q = arguments.find("query");
    // An object must carry a string under this key; a number or a missing key counts as no query.
    if (q == arguments.end() || !q->is_string()) return std::nullopt;
    raw = q->get_ref<const std::string&>();
  } else if (arguments.is_string()) {
    raw = arguments.get_ref<const std::string&>();
    // A bare string is accepted as the query itself, but one that opens with a brace looks like
    // JSON that was never parsed, and searching for it literally would be useless.
    if (raw.starts_with("{")) return std::nullopt;
  } else {
    return std::nullopt;
  }
  std::string_view query = helpers::trim_white_space(raw);
  // A query of white space only is refused like a missing one.
  if (query.empty()) return std::nullopt;
  // Copies the text, because the view points into the caller's arguments.
  return std::string(query);
}

std::optional<std::string> fetch_url(const json& arguments) {
  auto record = read_argument_record(arguments, {"url"});
  if (!record) return std::nullopt;
  auto url = record->find("url");
  if (url == record->end() || !url->is_string()) return std::nullopt;
  return std::string(helpers::trim_white_space(url->get_ref<const std::string&>()));
}

// Whether the turn may fetch this address: normalised, and in its set unless it admits any.
bool fetchable(const TurnToolState& state, std::string_view url) {
  auto normal = url::normalize_http_url(url);
  if (!normal) return false;
  // The lookup uses the normalised form, so the set has to hold normalised addresses to match. The
  // flag skips the set, not the normalisation above.
  return state.web_flag || state.allowed_urls.contains(*normal);
}

// Compares only the part before the first hyphen or underscore, ignoring ASCII case: "zh-CN" and
// "ZH_tw" both give a match, "en-US" does not. Without a separator the whole string is compared.
bool is_chinese(std::string_view locale) {
  const std::size_t end = locale.find_first_of("-_");
  return helpers::ascii_iequals(locale.substr(0, end), "zh");
}

}  // namespace

std::string WebSearchTool::summarize_arguments(const json& arguments) const {
  auto query = search_query(arguments);
  return query ? tool_text_preview(*query) : std::string();
}

std::optional<std::string_view> WebSearchTool::provider(std::string_view locale) const {
  return is_chinese(locale) ? "bocha" : "serper";
}

ToolOutcome WebSearchTool::execute(const ToolCallContext& context, const json& arguments) const {
  auto query = search_query(arguments);
  if (!query) return invalid_arguments(kSearchUsage);
  // Checked after the arguments, so a malformed call gets the usage hint even when no service is
  // set up.
  if (!service_) {
    ToolOutcome out = ToolOutcome::failure("disabled", ToolStatus::degraded);
    out.content = content::Text{"联网搜索失败（disabled）"};
    return out;
  }
  auto results = service_->search(*query, context.locale);
  if (!results) {
    const std::string code(web_search::web_search_error_code(results.error()));
    ToolOutcome out = ToolOutcome::failure(code, ToolStatus::degraded);
    out.content = content::Text{"联网搜索失败（" + code + "）"};
    return out;
  }
  content::WebResults web;
  for (auto& r : *results) {
    // Moves the strings out of the service's results, which are not read again.
    web.results.push_back(WebResult{std::move(r.title), std::move(r.url), std::move(r.snippet),
                                    std::move(r.source_name), std::move(r.published_date)});
  }
  ToolOutcome out;
  out.content = std::move(web);
  return out;
}

std::string WebFetchTool::summarize_arguments(const json& arguments) const {
  auto url = fetch_url(arguments);
  return url ? tool_text_preview(*url) : std::string();
}

ToolOutcome WebFetchTool::execute(const ToolCallContext& context, const json& arguments) const {
  auto url = fetch_url(arguments);
  if (!url) return invalid_arguments(kFetchUsage);
  const TurnToolState& state = context.run.state;
  // Tested before the fetcher's presence, so a disallowed address is rejected even when fetching
  // is disabled.
  if (!fetchable(state, *url)) return ToolOutcome::failure("blocked_url", ToolStatus::rejected);
  if (!fetcher_) return ToolOutcome::failure("disabled", ToolStatus::degraded);
  auto page = fetcher_->fetch_page(
      *url, [&state](std::string_view target) { return fetchable(state, target); });
  if (!page) {
    using K = web_search::FetchErrorKind;
    // Blocked addresses and redirects are rejected; other errors are degraded, and those without a
    // case of their own keep the fetcher's error name as the code.
    switch (page.error()) {
      case K::ssrf_blocked:
        return ToolOutcome::failure("ssrf_blocked", ToolStatus::rejected);
      case K::redirect_blocked:
        return ToolOutcome::failure("redirect_blocked", ToolStatus::rejected);
      case K::invalid_url:
        return ToolOutcome::failure("invalid_arguments", ToolStatus::degraded);
      default:
        return ToolOutcome::failure(std::string(web_search::fetch_error_name(page.error())),
                                    ToolStatus::degraded);
    }
  }
  // The fetcher names an untitled page by its address; the model gets the site name instead.
  std::string title(helpers::trim_white_space(page->title));
  // The site is copied, not moved, because it is used again below as the source name.
  if (title.empty() || title == page->url) title = page->site;
  ToolOutcome out;
  out.content = content::FetchedPage{
      WebResult{std::move(title), page->url, std::move(page->text), page->site, std::nullopt},
      std::move(page->links)};
  return out;
}

}  // namespace lorvex::tools
