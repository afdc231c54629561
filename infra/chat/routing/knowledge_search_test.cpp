// The turn's knowledge searches: the remote knowledge base with a scripted client, and the local
// index of a real vault.
#include "infra/chat/routing/knowledge_search.h"

#include <gtest/gtest.h>

#include "core/chat/routing_rules.h"
#include "infra/testing/chat_routing_fixture.h"
#include "infra/testing/rag_fixture.h"
#include "testing/temp_dir.h"

namespace lorvex::chat_routing {
namespace {

// Checks both knowledge searches by what they return and by what reaches a recording sink. The
// remote cases share one scripted client whose answer is replaced between calls, so reports pile
// up in the sink and the later checks read the last one. The client also records the query and
// limit of each call, which shows how the follow-up text was joined. The local case runs the index
// search on a new vault, then again after its rag database is detached.
class ScriptedKnowledge final : public RemoteKnowledgeClient {
 public:
  std::expected<RemoteKnowledgeAnswer, std::string> answer = RemoteKnowledgeAnswer{};
  // Mutable because search is const; the query is stored as an owned string, since the view may
  // not outlive the call.
  mutable std::vector<std::pair<std::string, std::size_t>> calls;
  std::expected<RemoteKnowledgeAnswer, std::string> search(std::string_view query,
                                                           std::size_t limit) const override {
    calls.emplace_back(query, limit);
    return answer;
  }
};

// The ids are built before the title is moved away, and the heading path then reads the moved-to
// field: "a" gives doc-a, ver-a and "# a".
rag::ContextPassage hit(std::string title, float score) {
  rag::ContextPassage p;
  p.document_id = "doc-" + title;
  p.version_id = "ver-" + title;
  p.title = std::move(title);
  p.heading_path = "# " + p.title;
  p.chunk_ids = {"c1", "c2"};
  p.score = score;
  return p;
}

// Four remote cases in sequence: hits marked as a miss, a blank context, a client error and no
// client.
TEST(RemoteKnowledgeSearch, FollowUpContextAndMarks) {
  ScriptedKnowledge client;
  client.answer = RemoteKnowledgeAnswer{{hit("a", 0.9f)}, true, false};
  test::RecordingSink sink;
  rag::RetrievalRequest request;
  request.query = "那上海呢";
  // With no verdict given, the question is short enough (4 characters) for the previous one to be
  // carried along as context.
  request.context = chat::followup_context(request.query, std::string("北京的人口是多少"),
                                           std::nullopt, std::nullopt);
  auto outcome = search_remote_knowledge(&client, request, sink);
  EXPECT_EQ(client.calls.at(0),
            (std::pair<std::string, std::size_t>{"北京的人口是多少\n那上海呢", 8}));
  // Hits with the miss mark set are a miss.
  EXPECT_TRUE(outcome.missed);
  EXPECT_EQ(outcome.hits.size(), 1u);
  ASSERT_EQ(sink.retrievals.size(), 1u);
  EXPECT_TRUE(sink.retrievals[0].no_hit);
  EXPECT_FALSE(sink.retrievals[0].degraded);
  EXPECT_EQ(sink.retrievals[0].timings, std::nullopt);
  EXPECT_EQ(sink.retrievals[0].references,
            (std::vector<RetrievalReference>{{"doc-a", "ver-a", "a", "# a", {"c1", "c2"}, 0.9f}}));

  client.answer = RemoteKnowledgeAnswer{{hit("b", 0.5f)}, false, true};
  // White space alone is no context, so the client must get the bare question without a leading
  // line break.
  request.context = std::string("   ");
  outcome = search_remote_knowledge(&client, request, sink);
  EXPECT_EQ(client.calls.back().first, "那上海呢");
  EXPECT_FALSE(outcome.missed);
  EXPECT_TRUE(sink.retrievals.back().degraded);
  EXPECT_FALSE(sink.retrievals.back().no_hit);

  client.answer = std::unexpected(std::string("gateway down"));
  outcome = search_remote_knowledge(&client, request, sink);
  EXPECT_TRUE(outcome.missed);
  EXPECT_TRUE(outcome.hits.empty());
  EXPECT_TRUE(sink.retrievals.back().no_hit);
  EXPECT_TRUE(sink.retrievals.back().degraded);
  EXPECT_TRUE(sink.retrievals.back().references.empty());

  // The count is taken first because a null client must add no report, while the outcome is still
  // a miss.
  const std::size_t reports = sink.retrievals.size();
  outcome = search_remote_knowledge(nullptr, request, sink);
  EXPECT_TRUE(outcome.missed);
  EXPECT_EQ(sink.retrievals.size(), reports);
}

TEST(LocalKnowledgeSearch, AnEmptyVaultIsAMissAndStorageFailuresEndTheTurn) {
  lorvex::testing::TempDir dir;
  rag::test::ScopedHome home(dir.path() / "home");
  auto vault = rag::test::new_vault(dir.path() / "v.vault");
  ASSERT_NE(vault, nullptr);
  auto state = rag::retrieval_state_for(vault);
  test::RecordingSink sink;
  rag::RetrievalRequest request;
  request.query = "报销制度";
  // Neither an embedder nor a reranker is passed; on an empty vault that is still a successful
  // search with a miss, not an error.
  auto outcome = search_turn_knowledge(*vault, nullptr, nullptr, *state, request, sink);
  ASSERT_TRUE(outcome.has_value()) << outcome.error();
  EXPECT_TRUE(outcome->missed);
  ASSERT_EQ(sink.retrievals.size(), 1u);
  EXPECT_TRUE(sink.retrievals[0].no_hit);
  EXPECT_TRUE(sink.retrievals[0].timings.has_value());

  // The sidecar is gone: a storage failure, reported as CHAT_STORAGE_FAILED and not to the window.
  rag::test::exec_sql(*vault, "DETACH DATABASE rag");
  // Drops the state obtained before the detach, so the second search works on one obtained
  // afterwards.
  rag::forget_retrieval_state(*vault);
  auto fresh = rag::retrieval_state_for(vault);
  auto failed = search_turn_knowledge(*vault, nullptr, nullptr, *fresh, request, sink);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "CHAT_STORAGE_FAILED");
  // Still the single report of the first search: the failed one emitted nothing.
  EXPECT_EQ(sink.retrievals.size(), 1u);
  rag::forget_retrieval_state(*vault);
}

}  // namespace
}  // namespace lorvex::chat_routing
