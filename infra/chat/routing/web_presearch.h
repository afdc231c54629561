// The web pre-search of a chat turn: a web search started on a thread of its own
// ("lorvex-web-search") while the turn retrieves knowledge, reported to the window like a call of
// the web_search tool, and joined before the model is called. A failed search never fails the
// turn: it becomes a failed tool step with its error code and no results.
//
// The thread owns a copy of the query and a shared reference to the search service. A turn that
// ends early drops its handle without waiting: the thread finishes on its own and its result is
// discarded. At most one search runs per turn ("pre-search", or "pre-search-miss" after a
// knowledge miss when none ran).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/chat/web_snippet.h"
#include "infra/chat/routing/routing_events.h"
#include "infra/web_search/web_search_service.h"

namespace lorvex::chat_routing {

inline constexpr std::string_view kPreSearchCallId = "pre-search";
inline constexpr std::string_view kPreSearchMissCallId = "pre-search-miss";
inline constexpr std::string_view kWebSearchThreadName = "lorvex-web-search";

struct PreSearchState;  // the channel between the search thread and the turn

struct PreSearch {
  std::string argument_preview;
  std::string call_id;
  std::uint8_t provider_index = 0;         // 0 "bocha" (Chinese interface), 1 "serper"
  std::shared_ptr<PreSearchState> thread;  // none when the thread could not be started
};

struct PreSearchResult {
  std::vector<chat::WebSnippet> results;  // numbered from 1 in the service's order
  std::string tool = "web_search";
  std::string argument_preview;
  std::vector<chat::WebSnippet> web_items;  // a copy for the stored tool step
  std::optional<std::string> error_code;
  std::uint32_t result_count = 0;
  bool failed = false;
};

// The query trimmed and cut to 80 characters.
std::string pre_search_preview(std::string_view query);

// Announces the step and starts the search with the locale of the interface language ("en-US"
// for English, else "zh-CN").
PreSearch start_pre_search(const web_search::SharedWebSearchService& service, std::string query,
                           std::string call_id, RoutingEventSink& sink);

// Waits for the search, announces the finished step and returns it; none without a search. A
// thread that could not start or ended abnormally counts as "network".
std::optional<PreSearchResult> finish_pre_search(std::optional<PreSearch> search,
                                                 RoutingEventSink& sink);

}  // namespace lorvex::chat_routing
