// Evidence and budgets; see tool_evidence.h. The budget cut measures O(log n) prefixes: the
// estimate never decreases as a prefix grows, so a binary search over character starts finds the
// longest prefix that fits.
#include "infra/chat/tools/tool_evidence.h"

#include <limits>

#include "core/base/utf8.h"
#include "core/helpers/unicode_text.h"
#include "core/rag/budget.h"
#include "core/url/url.h"
#include "infra/chat/tools/tool_notices.h"
#include "infra/rag/turn_context.h"

namespace lorvex::tools {
namespace {

std::string_view strip_www(std::string_view host) {
  if (host.size() > 3 && host.starts_with("www.")) host.remove_prefix(4);
  return host;
}

}  // namespace

// The result is a view into the text, so the caller must keep that text alive while using it.
std::string_view cut_to_token_budget(std::string_view text, std::uint64_t budget) {
  if (rag::estimate_tokens(text) <= budget) return text;
  std::vector<std::size_t> starts;
  for (std::size_t pos = 0; pos < text.size();) {
    starts.push_back(pos);
    (void)base::utf8_next(text, pos);
  }
  // starts[0] = 0 always fits (the empty prefix); find the last start that still fits.
  std::size_t lo = 0;
  std::size_t hi = starts.size() - 1;
  while (lo < hi) {
    // The midpoint rounds up so that lo = mid always advances. With lo 3 and hi 4, rounding down
    // would pick 3 again and loop forever.
    const std::size_t mid = lo + (hi - lo + 1) / 2;
    if (rag::estimate_tokens(text.substr(0, starts[mid])) <= budget) {
      lo = mid;
    } else {
      hi = mid - 1;
    }
  }
  return text.substr(0, starts[lo]);
}

// With 250 tokens free, a 400-token text is appended as its longest prefix within 250. With 60
// free, the cut is under 100 tokens and the notice goes in instead.
void append_result_text(TurnToolState& state, std::string_view tool, std::string_view text,
                        ResultBudget& budget) {
  if (text.empty()) return;
  const std::string_view notice = tool_notice_or_code("budget_exhausted");
  const std::string_view cut = cut_to_token_budget(text, budget.free_tokens());
  std::string_view appended = text;
  if (cut.empty()) {
    appended = notice;
    budget.exhausted = true;
  } else if (cut.size() < text.size()) {
    budget.exhausted = true;
    appended = rag::estimate_tokens(cut) >= 100 ? cut : notice;
  }
  // The notice is charged even when it doesn't fit, so used can pass budget; free_tokens then
  // reports 0.
  budget.used += rag::estimate_tokens(appended);
  state.result_texts.push_back({std::string(tool), std::string(appended)});
}

// The title is charged first and never cut. With 300 tokens free and a 20-token title, a 500-token
// snippet is cut to 280; with 110 free the room is 90 and the result is dropped. The budget's used
// count is left unchanged here.
std::optional<WebResult> fit_web_result(const WebResult& result, ResultBudget& budget) {
  const std::uint64_t t = rag::estimate_tokens(result.title);
  const std::uint64_t s = rag::estimate_tokens(result.snippet);
  const std::uint64_t free = budget.free_tokens();
  const std::uint64_t room = t > free ? 0 : free - t;
  if (s <= room) return result;
  budget.exhausted = true;
  if (room < 100) return std::nullopt;
  WebResult fitted = result;
  fitted.snippet = std::string(cut_to_token_budget(result.snippet, room));
  return fitted;
}

std::vector<chat::WebSnippet> collect_web_sources(TurnToolState& state,
                                                  std::vector<WebResult> results,
                                                  std::uint64_t& used) {
  std::vector<chat::WebSnippet> added;
  for (WebResult& r : results) {
    // The cap is tested before the key is inserted, so a result turned away by the cap leaves no
    // key behind.
    if (state.web_sources.size() >= state.web_source_cap) continue;
    if (!state.web_source_keys.insert(web_source_key(r.url)).second) continue;
    chat::WebSnippet source;
    // Taken after both checks, so dropped results use up no number.
    source.ref = state.next_web_number++;
    source.title = std::move(r.title);
    source.url = std::move(r.url);
    source.snippet = std::move(r.snippet);
    source.source_name = std::move(r.source_name);
    source.published_date = std::move(r.published_date);
    state.web_sources.push_back(source);
    added.push_back(std::move(source));
  }
  for (const chat::WebSnippet& source : added) {
    used += rag::estimate_tokens(source.snippet) + rag::estimate_tokens(source.title);
    // A source whose URL can't be normalized stays in the list, but its URL isn't added to the
    // allowed set.
    if (auto normalized = rag::normalize_http_url(source.url)) {
      state.allowed_urls.insert(std::move(*normalized));
    }
  }
  return added;
}

TurnCitation citation_from_passage(std::uint64_t number, const ToolPassage& passage,
                                   CitationKind kind) {
  const rag::ContextPassage& p = passage.passage;
  const std::string_view source = base::utf8_prefix_chars(p.content, 4000);
  TurnCitation out;
  out.kind = kind;
  chat_store::Citation& c = out.citation;
  c.ref = number;
  c.document_id = p.document_id;
  c.version_id = p.version_id;
  c.chunk_ids = p.chunk_ids;
  c.title = p.title;
  c.heading_path = p.heading_path;
  c.start_byte = p.start_byte;
  // The range covers the prefix of at most 4000 characters, counted in bytes, even when a separate
  // excerpt is stored. From start 1200, 5000 two-byte characters give 8000 bytes and an end of
  // 9200.
  c.end_byte = p.start_byte + source.size();
  c.excerpt = passage.excerpt ? *passage.excerpt : std::string(source);
  constexpr float kLargest = std::numeric_limits<float>::max();
  // Positive infinity and NaN both fail the comparison and become the largest finite float.
  c.score = p.score < kLargest ? p.score : kLargest;
  return out;
}

// Only hosts are compared, so scheme, port and path may differ. Other subdomains count:
// "docs.example.org" and "example.org" are different sites.
bool is_same_site(std::string_view a, std::string_view b) {
  auto ua = url::parse_url(a);
  auto ub = url::parse_url(b);
  if (!ua || !ub || !ua->has_host() || !ub->has_host() || ua->host.empty() || ub->host.empty()) {
    return false;
  }
  return strip_www(ua->host) == strip_www(ub->host);
}

}  // namespace lorvex::tools
