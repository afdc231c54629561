// The pre-search thread and its hand-over. The thread and the turn share only PreSearchState.
#include "infra/chat/routing/web_presearch.h"

#include <pthread.h>

#include <condition_variable>
#include <expected>
#include <limits>
#include <mutex>
#include <system_error>
#include <thread>

#include "core/base/utf8.h"
#include "core/helpers/unicode_text.h"
#include "infra/i18n/language.h"

namespace lorvex::chat_routing {

// Both sides hold this through a shared_ptr, so it lives until the later of them lets go. The
// mutex guards done and result: the worker sets both under it, and the turn reads them under it.
struct PreSearchState {
  std::mutex mutex;
  std::condition_variable done_cv;
  // Kept apart from result, because an abnormal end leaves result empty and the waiting turn must
  // still wake up.
  bool done = false;
  // None when the search ended abnormally.
  std::optional<std::expected<std::vector<chat::WebSnippet>, web_search::WebSearchError>> result;
};

namespace {

constexpr std::size_t kPreviewChars = 80;
// Indexed by provider_index and used only as the label of the finished step; the service is told
// the locale, not the provider.
constexpr std::string_view kPreSearchProviders[] = {"bocha", "serper"};

}  // namespace

std::string pre_search_preview(std::string_view query) {
  // Trimming first keeps leading blanks from using up the limit, and cutting by characters never
  // splits a multi-byte one.
  return std::string(base::utf8_prefix_chars(helpers::trim_white_space(query), kPreviewChars));
}

PreSearch start_pre_search(const web_search::SharedWebSearchService& service, std::string query,
                           std::string call_id, RoutingEventSink& sink) {
  const bool english = i18n::current_language() == i18n::Language::English;
  PreSearch search;
  // Has to be taken before the query is moved into the worker below.
  search.argument_preview = pre_search_preview(query);
  search.call_id = std::move(call_id);
  search.provider_index = english ? 1 : 0;

  ToolStepEvent start;
  start.call_id = search.call_id;
  start.tool = "web_search";
  start.argument_preview = search.argument_preview;
  // Sent before the thread is started, so the finished step has a matching start even when no
  // thread can be created.
  sink.emit_chat_tool(start);

  auto state = std::make_shared<PreSearchState>();
  try {
    // Captures only values and shared references, never the sink or the handle, so the worker can
    // outlive the turn.
    std::thread worker([state, service, query = std::move(query),
                        locale = std::string(english ? "en-US" : "zh-CN")]() {
      // Linux allows 15 characters plus the terminator for a thread name, so the worker shows up
      // as "lorvex-web-sear".
      const std::string name(kWebSearchThreadName.substr(0, 15));
      (void)pthread_setname_np(pthread_self(), name.c_str());
      std::optional<std::expected<std::vector<chat::WebSnippet>, web_search::WebSearchError>>
          result;
      // An exception leaving a thread function would end the process; caught here, it just leaves
      // result empty.
      try {
        if (service) {
          result.emplace(service->search(query, locale));
        } else {
          result.emplace(std::unexpected(web_search::WebSearchError::disabled));
        }
      } catch (...) {  // an abnormal end counts as a network failure
      }
      std::lock_guard lock(state->mutex);
      state->result = std::move(result);
      state->done = true;
      state->done_cv.notify_all();
    });
    worker.detach();
    // Set only once the thread exists. Otherwise finish_pre_search would wait for a done that
    // nobody sets.
    search.thread = std::move(state);
  } catch (const std::system_error&) {
    // No thread: the search finishes as a network failure.
  }
  return search;
}

std::optional<PreSearchResult> finish_pre_search(std::optional<PreSearch> search,
                                                 RoutingEventSink& sink) {
  if (!search) return std::nullopt;
  // Stays in force when there is no thread or no result; an error from the service replaces it.
  web_search::WebSearchError error = web_search::WebSearchError::network;
  std::optional<std::vector<chat::WebSnippet>> snippets;
  if (search->thread) {
    std::unique_lock lock(search->thread->mutex);
    // The predicate covers a worker that finished before the wait began as well as spurious
    // wake-ups.
    search->thread->done_cv.wait(lock, [&] { return search->thread->done; });
    if (search->thread->result) {
      if (search->thread->result->has_value()) {
        snippets = std::move(**search->thread->result);
      } else {
        error = search->thread->result->error();
      }
    }
  }

  PreSearchResult out;
  out.argument_preview = search->argument_preview;
  if (snippets) {
    // Overwrites the service's own numbers, and runs before the copy into web_items so that both
    // lists agree.
    for (std::size_t i = 0; i < snippets->size(); ++i) (*snippets)[i].ref = i + 1;
    out.results = std::move(*snippets);
    out.result_count = static_cast<std::uint32_t>(
        std::min<std::size_t>(out.results.size(), std::numeric_limits<std::uint32_t>::max()));
  } else {
    out.error_code = std::string(web_search::web_search_error_code(error));
    out.failed = true;
  }
  out.web_items = out.results;

  ToolStepEvent finished;
  finished.call_id = search->call_id;
  finished.tool = out.tool;
  finished.argument_preview = out.argument_preview;
  finished.finished = true;
  finished.status = out.failed ? "failed" : "ok";
  finished.error_code = out.error_code;
  finished.result_count = out.result_count;
  finished.provider_label = std::string(kPreSearchProviders[search->provider_index % 2]);
  finished.web_items = out.results;
  sink.emit_chat_tool(finished);
  return out;
}

}  // namespace lorvex::chat_routing
