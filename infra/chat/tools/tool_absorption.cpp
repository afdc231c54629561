// Result absorption; see tool_absorption.h.
#include "infra/chat/tools/tool_absorption.h"

#include <algorithm>
#include <limits>
#include <type_traits>

#include "core/rag/budget.h"
#include "infra/chat/tools/tool_notices.h"
#include "infra/rag/turn_context.h"

namespace lorvex::tools {
namespace {

constexpr std::size_t kMaxSameSiteLinks = 20;

// Saturates at the 32-bit maximum instead of wrapping.
std::uint32_t clamp_count(std::size_t n) {
  return static_cast<std::uint32_t>(
      std::min<std::size_t>(n, std::numeric_limits<std::uint32_t>::max()));
}

// Passages (kind passage) or table results (kind table_result): one citation each, in order,
// until a record does not fit the budget or the cited chunk cap.
std::uint32_t absorb_passages(TurnToolState& state, std::vector<ToolPassage>& records,
                              CitationKind kind, ResultBudget& budget) {
  std::uint32_t count = 0;
  for (ToolPassage& record : records) {
    // A reference into the record, so the record may be moved away only after the last use of ids.
    const auto& ids = record.passage.chunk_ids;
    const std::size_t fresh =
        static_cast<std::size_t>(std::count_if(ids.begin(), ids.end(), [&](const std::string& id) {
          return !state.seen_chunk_ids.contains(id);
        }));
    // A passage whose chunks were all seen before is skipped and costs nothing. Passages without
    // chunk ids cannot be tested this way and go on, as do table results, which may rest on chunks
    // already seen.
    if (kind == CitationKind::passage && !ids.empty() && fresh == 0) continue;
    TurnCitation citation = citation_from_passage(state.citations.size() + 1, record, kind);
    // The cost is that of the citation's excerpt, not of the whole passage text.
    const std::uint64_t tokens = rag::estimate_tokens(citation.citation.excerpt);
    // Both limits are tested before any state changes, so a refused record leaves no trace but the
    // flag. With a cap of 30 and 28 chunks cited, a record with 3 fresh chunks would make 31 and
    // stops the loop; later, smaller records are not tried.
    if (tokens > budget.free_tokens() ||
        fresh + state.cited_chunk_ids.size() > state.cited_chunk_cap) {
      budget.exhausted = true;
      break;
    }
    budget.used += tokens;
    state.cited_tokens += tokens;
    for (const std::string& id : ids) {
      // Only ids new to the seen set are appended, so a chunk shared by two records counts once
      // against the cap.
      if (state.seen_chunk_ids.insert(id).second) state.cited_chunk_ids.push_back(id);
    }
    state.citations.push_back(std::move(citation));
    state.passage_records.push_back(std::move(record));
    ++count;
  }
  return count;
}

AbsorbedOutcome absorb_web_results(TurnToolState& state, std::vector<WebResult>& results,
                                   ResultBudget& budget) {
  // Each result is fitted to what the earlier results of the outcome left free, so an outcome of
  // many long results stays within the class budget as a whole.
  std::vector<WebResult> fitted;
  // A scratch copy: the loop charges it, while budget.used stays untouched until
  // collect_web_sources receives it. With 100 used and a first result of 30 tokens, the second is
  // fitted against 130, yet 100 is what gets passed on. Charging budget itself here would hand
  // over a total that already includes these results.
  ResultBudget running = budget;
  for (const WebResult& r : results) {
    auto fit = fit_web_result(r, running);
    if (!fit) break;
    running.used += rag::estimate_tokens(fit->title) + rag::estimate_tokens(fit->snippet);
    fitted.push_back(std::move(*fit));
  }
  // The flag was raised on the copy, if at all, and has to be carried back; a flag set earlier
  // stays set.
  budget.exhausted = budget.exhausted || running.exhausted;
  AbsorbedOutcome out;
  out.web_items = collect_web_sources(state, std::move(fitted), budget.used);
  // Counts the items collect_web_sources returned, which need not equal the number fitted.
  out.item_count = clamp_count(out.web_items.size());
  return out;
}

AbsorbedOutcome absorb_fetched_page(TurnToolState& state, std::string_view tool,
                                    content::FetchedPage& page, ResultBudget& budget) {
  AbsorbedOutcome out;
  auto fit = fit_web_result(page.page, budget);
  // A page that does not fit yields an empty outcome, and its links are neither listed nor
  // allowed.
  if (!fit) return out;
  std::vector<WebResult> one;
  one.push_back(std::move(*fit));
  out.web_items = collect_web_sources(state, std::move(one), budget.used);
  out.item_count = clamp_count(out.web_items.size());
  std::vector<std::string> kept;
  for (std::string& link : page.links) {
    // The cap counts kept links, so links to other sites do not use it up.
    if (kept.size() >= kMaxSameSiteLinks) break;
    if (is_same_site(link, page.page.url)) kept.push_back(std::move(link));
  }
  // Links are offered only along with a page that produced a web item.
  if (out.web_items.empty() || kept.empty()) return out;
  std::string text = "页面内链接（可继续抓取）：";
  for (std::size_t i = 0; i < kept.size(); ++i) {
    // The allowed set holds the normalized form, while the text shows the link as the page gave
    // it.
    if (auto normalized = rag::normalize_http_url(kept[i])) {
      state.allowed_urls.insert(std::move(*normalized));
    }
    if (i > 0) text += ' ';
    text += kept[i];
  }
  append_result_text(state, tool, text, budget);
  return out;
}

std::uint32_t absorb_solutions(TurnToolState& state,
                               std::vector<chat_store::ChatSolution>& solutions) {
  // Copies go to the pending list first, because the next loop moves the solutions out.
  for (const auto& s : solutions) state.pending_solutions.push_back(s);
  for (auto& s : solutions) {
    // Keeps one solution per number, the later one winning. With 1 and 3 stored, incoming 3 and 2
    // replace the old 3 and append 2, and the sort below gives 1, 2, 3. Searching the live list
    // also merges repeats within the same batch.
    auto same = std::find_if(state.latest_solutions.begin(), state.latest_solutions.end(),
                             [&](const auto& l) { return l.number == s.number; });
    if (same != state.latest_solutions.end()) {
      *same = std::move(s);
    } else {
      state.latest_solutions.push_back(std::move(s));
    }
  }
  std::stable_sort(state.latest_solutions.begin(), state.latest_solutions.end(),
                   [](const auto& a, const auto& b) { return a.number < b.number; });
  // Moving the elements out left the vector's size unchanged, so this counts every incoming
  // solution, replacements included.
  return clamp_count(solutions.size());
}

}  // namespace

// Takes the outcome by value, so the branches can move its content into the turn state. Each
// branch handles one content variant; the note follows afterwards, whatever the variant.
AbsorbedOutcome absorb_outcome(ToolRunContext& context, std::string_view tool, ToolOutcome outcome,
                               ResultBudget& budget) {
  TurnToolState& state = context.state;
  AbsorbedOutcome out;
  const bool solutions = std::holds_alternative<content::Solutions>(outcome.content);
  std::visit(
      [&](auto& c) {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          // Empty content with status ok adds no text. Otherwise the model is told the reason
          // through a notice, with "internal" standing in for an absent code.
          if (outcome.status != ToolStatus::ok) {
            const std::string code = outcome.code.value_or("internal");
            append_result_text(state, tool, tool_notice_or_code(code), budget);
          }
        } else if constexpr (std::is_same_v<T, content::Text>) {
          append_result_text(state, tool, c.text, budget);
        } else if constexpr (std::is_same_v<T, content::Passages>) {
          out.item_count = absorb_passages(state, c.passages, CitationKind::passage, budget);
        } else if constexpr (std::is_same_v<T, content::TableResults>) {
          out.item_count = absorb_passages(state, c.passages, CitationKind::table_result, budget);
        } else if constexpr (std::is_same_v<T, content::WebResults>) {
          out = absorb_web_results(state, c.results, budget);
        } else if constexpr (std::is_same_v<T, content::FetchedPage>) {
          out = absorb_fetched_page(state, tool, c, budget);
        } else if constexpr (std::is_same_v<T, content::Documents>) {
          for (DocumentHandle& d : c.documents) {
            // A handle already known keeps its first entry, but item_count below still counts it.
            const bool known =
                std::any_of(state.documents.begin(), state.documents.end(),
                            [&](const DocumentHandle& k) { return k.handle == d.handle; });
            if (!known) state.documents.push_back(d);
          }
          append_result_text(state, tool, c.text, budget);
          out.item_count = clamp_count(c.documents.size());
        } else if constexpr (std::is_same_v<T, content::Image>) {
          // Images and files are stored without being charged to the budget here.
          state.images.push_back(std::move(c.image));
          out.item_count = 1;
        } else if constexpr (std::is_same_v<T, content::File>) {
          state.files.push_back(std::move(c.file));
          out.item_count = 1;
        } else if constexpr (std::is_same_v<T, content::Solutions>) {
          out.item_count = absorb_solutions(state, c.solutions);
        }
      },
      outcome.content);
  if (outcome.note) {
    if (solutions) {
      // A note on solutions is stored directly, without passing through the budget; all other
      // notes go through append_result_text with it.
      state.result_texts.push_back({std::string(tool), std::move(*outcome.note)});
    } else {
      append_result_text(state, tool, *outcome.note, budget);
    }
  }
  return out;
}

}  // namespace lorvex::tools
