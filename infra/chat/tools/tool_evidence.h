// Evidence of a turn: how much of a tool result fits its result budget, how passages become
// numbered citations, how web results become numbered web sources without duplicates, which
// URLs a conversation makes fetchable, and when a link lies on the same site as a page. (The URLs
// written in a conversation are found by `rag::extract_conversation_urls`, beside the turn's
// other context operations.)
//
// Budgets are estimated tokens (`rag::estimate_tokens`). Nothing here fails: texts that do not
// fit are cut or replaced by the "budget_exhausted" notice, results that do not fit are dropped,
// and URLs that do not parse fall back to their trimmed text (keys) or are skipped.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "infra/chat/tools/turn_tool_state.h"

namespace lorvex::tools {

// The budget of one outcome in its result class.
struct ResultBudget {
  std::uint64_t budget = 0;  // tokens allowed for the class
  std::uint64_t used = 0;    // tokens already spent in the class
  bool exhausted = false;    // something had to be cut or dropped

  // budget - used, 0 when used exceeds budget.
  std::uint64_t free_tokens() const { return used >= budget ? 0 : budget - used; }
};

// The text when it fits, else its longest prefix (on a character boundary) that does.
std::string_view cut_to_token_budget(std::string_view text, std::uint64_t budget);

// Appends (tool, text) to the result texts under the budget: cut to the free tokens; a cut that
// leaves nothing or fewer than 100 tokens becomes the "budget_exhausted" notice; any cut sets
// exhausted; used grows by what was appended (the notice too). An empty text adds nothing.
void append_result_text(TurnToolState& state, std::string_view tool, std::string_view text,
                        ResultBudget& budget);

// The result when its snippet fits beside its title in the free tokens; a snippet cut to the
// room when at least 100 tokens are left (exhausted set); else none (exhausted set).
std::optional<WebResult> fit_web_result(const WebResult& result, ResultBudget& budget);

// New web sources from fitted results, under the source cap and without repeated keys; each new
// source's title and snippet tokens are added to `used` and its normalized URL is allowed.
std::vector<chat::WebSnippet> collect_web_sources(TurnToolState& state,
                                                  std::vector<WebResult> results,
                                                  std::uint64_t& used);

TurnCitation citation_from_passage(std::uint64_t number, const ToolPassage& passage,
                                   CitationKind kind);

// Both parse with a host, and the hosts are equal once a leading "www." is removed from each.
bool is_same_site(std::string_view a, std::string_view b);

}  // namespace lorvex::tools
