// The web pre-search thread: results, failures, the announced steps, and a dropped handle.
#include "infra/chat/routing/web_presearch.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "infra/i18n/language.h"
#include "infra/testing/chat_routing_fixture.h"
#include "testing/eventually.h"

namespace lorvex::chat_routing {
namespace {

using web_search::WebSearchError;

// Answers from a script; may hold every search until released.
class ScriptedSearch final : public web_search::WebSearchService {
 public:
  // An empty list is a success with no hits, not a failure; tests that want an error assign one.
  std::expected<std::vector<chat::WebSnippet>, WebSearchError> answer =
      std::vector<chat::WebSnippet>{};
  // Set before the search starts. Afterwards only release() changes it, under the mutex, because
  // the worker reads it.
  bool hold = false;
  bool throw_instead = false;
  // Mutable because search() is const in the interface but has to record its calls.
  mutable std::vector<std::pair<std::string, std::string>> calls;  // query, locale
  mutable int finished = 0;

  std::expected<std::vector<chat::WebSnippet>, WebSearchError> search(
      std::string_view query, std::string_view locale) const override {
    std::unique_lock lock(mutex_);
    calls.emplace_back(query, locale);
    // Held until the test releases it (at most the wait limit).
    cv_.wait_for(lock, lorvex::testing::kWaitLimit, [&] { return !hold; });
    // Counted before the throw, so wait_finished() also sees searches that end abnormally.
    ++finished;
    cv_.notify_all();
    if (throw_instead) throw std::runtime_error("search blew up");
    return answer;
  }
  void release() {
    std::lock_guard lock(mutex_);
    hold = false;
    cv_.notify_all();
  }
  // Gives up after the wait limit and fails the test instead of hanging it.
  void wait_finished(int n) const {
    std::unique_lock lock(mutex_);
    if (!cv_.wait_for(lock, lorvex::testing::kWaitLimit, [&] { return finished >= n; })) {
      ADD_FAILURE() << "only " << finished << " of " << n << " searches finished";
    }
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
};

// Sets the interface language for one test and puts the old one back on exit. It must be created
// before start_pre_search, which picks the locale and provider index from the current language.
class LanguageGuard {
 public:
  explicit LanguageGuard(i18n::Language l) : old_(i18n::current_language()) {
    i18n::set_current_language(l);
  }
  ~LanguageGuard() { i18n::set_current_language(old_); }

 private:
  i18n::Language old_;
};

chat::WebSnippet snippet(std::string title) {
  chat::WebSnippet s;
  s.title = std::move(title);
  s.url = "https://example.com/" + s.title;
  // A value no result here should end up with, so the test notices if the renumbering is skipped.
  s.ref = 99;
  return s;
}

TEST(WebPreSearch, ResultsAreNumberedAndAnnounced) {
  LanguageGuard chinese(i18n::Language::Chinese);
  auto service = std::make_shared<ScriptedSearch>();
  service->answer = std::vector<chat::WebSnippet>{snippet("a"), snippet("b")};
  test::RecordingSink sink;
  // The blanks at both ends are trimmed from the preview, but the service still receives the query
  // exactly as typed.
  std::string query = "  今天的金价是多少  ";
  auto search = start_pre_search(service, query, std::string(kPreSearchCallId), sink);
  EXPECT_EQ(search.argument_preview, "今天的金价是多少");
  EXPECT_EQ(search.provider_index, 0);
  auto result = finish_pre_search(std::move(search), sink);
  ASSERT_TRUE(result);
  EXPECT_FALSE(result->failed);
  EXPECT_EQ(result->result_count, 2u);
  ASSERT_EQ(result->results.size(), 2u);
  EXPECT_EQ(result->results[0].ref, 1u);
  EXPECT_EQ(result->results[1].ref, 2u);
  EXPECT_EQ(result->web_items, result->results);
  // Reading calls without the lock is fine here, as finish_pre_search has already waited for the
  // worker to leave search().
  EXPECT_EQ(service->calls.at(0), (std::pair<std::string, std::string>{query, "zh-CN"}));
  ASSERT_EQ(sink.tools.size(), 2u);
  EXPECT_FALSE(sink.tools[0].finished);
  EXPECT_EQ(sink.tools[0].tool, "web_search");
  EXPECT_EQ(sink.tools[0].call_id, "pre-search");
  EXPECT_TRUE(sink.tools[1].finished);
  EXPECT_EQ(sink.tools[1].status, "ok");
  EXPECT_EQ(sink.tools[1].provider_label, "bocha");
  EXPECT_EQ(sink.tools[1].result_count, 2u);
  EXPECT_EQ(sink.tools[1].web_items.size(), 2u);
}

TEST(WebPreSearch, FailuresBecomeFailedSteps) {
  LanguageGuard english(i18n::Language::English);
  auto service = std::make_shared<ScriptedSearch>();
  service->answer = std::unexpected(WebSearchError::timeout);
  test::RecordingSink sink;
  std::string long_query(200, 'q');
  auto search = start_pre_search(service, long_query, std::string(kPreSearchMissCallId), sink);
  // 200 single-byte letters are cut to 80, so bytes and characters agree in this case.
  EXPECT_EQ(search.argument_preview.size(), 80u);
  EXPECT_EQ(search.provider_index, 1);
  auto result = finish_pre_search(std::move(search), sink);
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->failed);
  EXPECT_EQ(result->error_code, "timeout");
  EXPECT_EQ(result->result_count, 0u);
  EXPECT_EQ(service->calls.at(0).second, "en-US");
  EXPECT_EQ(sink.tools.back().status, "failed");
  EXPECT_EQ(sink.tools.back().error_code, "timeout");
  EXPECT_EQ(sink.tools.back().provider_label, "serper");

  // A search that ends abnormally counts as a network failure.
  service->throw_instead = true;
  // The scripted answer is still a timeout, so "network" can only come from the exception path.
  result = finish_pre_search(start_pre_search(service, "q", "pre-search", sink), sink);
  EXPECT_EQ(result->error_code, "network");
  EXPECT_EQ(finish_pre_search(std::nullopt, sink), std::nullopt);
}

TEST(WebPreSearch, ADroppedHandleLetsTheSearchFinishAlone) {
  auto service = std::make_shared<ScriptedSearch>();
  // Keeps the worker from completing its search while the handle is dropped, so the drop is really
  // tested against an unfinished search.
  service->hold = true;
  test::RecordingSink sink;
  { auto dropped = start_pre_search(service, "q", "pre-search", sink); }
  // Works whether or not the worker has reached its wait yet: if it arrives later, hold is already
  // false and it goes straight on.
  service->release();
  service->wait_finished(1);
  // The worker has no access to the sink, and finish_pre_search was never called, so no second
  // step can appear.
  EXPECT_EQ(sink.tools.size(), 1u);  // the start only; nobody reports the end
}

}  // namespace
}  // namespace lorvex::chat_routing
