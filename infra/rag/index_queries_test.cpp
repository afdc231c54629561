// Tests of the shared read-side queries over the sidecar.
#include "infra/rag/index_queries.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "infra/rag/index_writes.h"
#include "infra/rag/retrieval_state.h"
#include "infra/rag/sidecar.h"
#include "infra/testing/rag_fixture.h"

namespace lorvex::rag {
namespace {

using test::exec_sql;

// The clause only works if the ids land behind the parameters already collected: with "before"
// bound to the first placeholder of a statement, "c1" and "c2" fill the second and third. No ids
// must leave both the text and the parameters alone, or the later placeholders would shift.
TEST(CategoryScopeClause, PlaceholdersAndParameters) {
  std::vector<std::string> params{"before"};
  EXPECT_EQ(category_scope_clause({}, params), "");
  EXPECT_EQ(params, std::vector<std::string>{"before"});
  const std::vector<std::string> ids{"c1", "c2"};
  EXPECT_EQ(category_scope_clause(ids, params), " AND d.category_id IN (?,?)");
  EXPECT_EQ(params, (std::vector<std::string>{"before", "c1", "c2"}));
}

// Traced: B gives 2, A gives 1, C has no entry and is skipped, and the second A finds its entry
// already taken out of the map. The result is {2, 1} and only Z, which was not asked for, is left
// behind.
TEST(TakeInIdOrder, FollowsIdsOnceEach) {
  std::unordered_map<std::string, int> loaded{{"A", 1}, {"B", 2}, {"Z", 26}};
  const std::vector<std::string> ids{"B", "A", "C", "A"};
  EXPECT_EQ(take_in_id_order(std::span<const std::string>(ids), loaded), (std::vector<int>{2, 1}));
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_TRUE(loaded.contains("Z"));
}

// Gives each test a fresh vault in its own temporary directory, with helpers that write chunks
// through the real write path instead of inserting rows by hand.
class IndexQueriesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = std::make_unique<test::ScopedHome>(dir_ / "home");
    vault_ = test::new_vault(dir_ / "v.vault");
    // A fatal failure in SetUp keeps the test body from running, so v() does not dereference a
    // null pointer.
    ASSERT_NE(vault_, nullptr);
  }
  vault::Vault& v() { return *vault_; }
  // Odd chunks are long enough to be stored deflated.
  static std::string content_of(int i) {
    // The text depends on the ordinal alone, so a test can recompute what a decoded chunk must
    // contain. Even ordinals get only the short first part, odd ones 40 repeats on top of it.
    std::string text = "chunk number " + std::to_string(i);
    if (i % 2 == 1) {
      for (int k = 0; k < 40; ++k) text += " 重复的文字 repeated words";
    }
    return text;
  }
  // A version with chunks of ordinals 0..n-1.
  std::string chunked(const std::string& doc, int n) {
    const std::string ver = test::add_version(v(), doc, "text");
    std::vector<ChunkToWrite> chunks;
    for (int i = 0; i < n; ++i) {
      ChunkToWrite c;
      c.content = content_of(i);
      // The empty heading of chunk 0 is stored as NULL, the others as "H"; a window that starts
      // later therefore expects "H" in every row.
      c.heading_path = i == 0 ? "" : "H";
      c.ordinal = i;
      // Made-up ranges, not measured from the text: chunk 3 gets bytes 30 to 39, whatever its
      // length.
      c.start_byte = 10 * i;
      c.end_byte = 10 * i + 9;
      // Terms come last because they are built from the content and heading set above; the write
      // stores them as given and does not build them itself.
      c.terms = build_chunk_terms(c);
      chunks.push_back(std::move(c));
    }
    // EXPECT and not ASSERT, since the fatal form returns without a value and does not compile in
    // a function that returns a string.
    EXPECT_TRUE(write_document_chunks(v(), doc, ver, chunks, {}).has_value());
    return ver;
  }

  // Members are destroyed in reverse order: the vault goes first, then the home, and the directory
  // that holds both goes last.
  lorvex::testing::TempDir dir_;
  std::unique_ptr<test::ScopedHome> home_;
  std::shared_ptr<vault::Vault> vault_;
};

// Covers the three outcomes of the lookup: versions without a usable outline, two usable ones
// where the newer wins, and a newest one that cannot be parsed. Having no outline is a success
// without a value, so the outer and the inner result are checked separately.
TEST_F(IndexQueriesTest, OutlineOfNewestUsableVersion) {
  const std::string a = test::add_document(v(), "a");
  test::add_version(v(), a, "x");
  test::add_version(v(), a, "y");
  auto none = latest_outline(v(), a);
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());

  const std::string b = test::add_document(v(), "b");
  test::add_version(v(), b, "x", R"([{"title":"old"}])");
  test::add_version(v(), b, "y", R"([{"title":"new"}])");
  auto outline = latest_outline(v(), b);
  ASSERT_TRUE(outline.has_value() && outline->has_value());
  EXPECT_EQ((**outline)[0]["title"], "new");

  // The newest non-empty outline is not JSON: none, even though an older one is.
  test::add_version(v(), b, "z", "[{broken");
  auto broken = latest_outline(v(), b);
  ASSERT_TRUE(broken.has_value());
  EXPECT_FALSE(broken->has_value());
}

TEST_F(IndexQueriesTest, ChunkLookupsAndWindows) {
  const std::string doc = test::add_document(v(), "Title");
  const std::string ver = chunked(doc, 7);
  EXPECT_EQ(*count_version_chunks(v(), ver), 7);
  // Relabelling the rows shows that the count looks at the chunker version and not just at the
  // version id: 7 falls to 0 although no row was deleted. The label is put back below because the
  // window queries ask for it.
  exec_sql(v(), "UPDATE rag.rag_chunk SET chunker_version = 'lorvex-rag-v5'");
  EXPECT_EQ(*count_version_chunks(v(), ver), 0);
  exec_sql(v(), "UPDATE rag.rag_chunk SET chunker_version = 'lorvex-rag-v6'");

  auto window = load_chunk_window(v(), ver, "lorvex-rag-v6", 3, 5);
  ASSERT_TRUE(window.has_value()) << window.error().message();
  // Both bounds are inclusive, so 3 to 5 out of ordinals 0 to 6 gives three rows. The fatal check
  // protects the indexing in the loop below.
  ASSERT_EQ(window->size(), 3u);
  // Confirms that the two long odd chunks really are stored in the other form, so that this
  // window, with the short chunk 4 between them, exercises the decoding of both.
  EXPECT_EQ(test::count(v(),
                        "SELECT COUNT(*) FROM rag.rag_chunk WHERE hex(substr(content, 1, "
                        "1)) = '01' AND ordinal IN (3, 5)"),
            2);
  for (int i = 0; i < 3; ++i) {
    const ChunkRow& row = (*window)[i];
    EXPECT_EQ(row.ordinal, 3 + i);
    EXPECT_EQ(row.text, content_of(3 + i));
    EXPECT_TRUE(row.content.empty());
    EXPECT_EQ(row.title, "Title");
    EXPECT_EQ(row.heading_path, std::optional<std::string>("H"));
    // chunked() sets no context; the empty text is stored as NULL and comes back as no value, not
    // as an empty string.
    EXPECT_EQ(row.context, std::nullopt);
  }
  // A reversed range is an empty result, not an error.
  EXPECT_TRUE(load_chunk_window(v(), ver, "lorvex-rag-v6", 5, 3)->empty());

  // Chunk ids are random, so the id has to come from a row read earlier; the first row of the
  // window is ordinal 3.
  auto loc = find_chunk_location(v(), (*window)[0].id);
  ASSERT_TRUE(loc.has_value() && loc->has_value());
  EXPECT_EQ(**loc, (ChunkLocation{doc, ver, "lorvex-rag-v6", 3}));
  EXPECT_FALSE(find_chunk_location(v(), "no-such-chunk")->has_value());

  // A damaged stored text fails the whole window.
  exec_sql(v(), "UPDATE rag.rag_chunk SET content = x'02' WHERE ordinal = 4");
  auto damaged = load_chunk_window(v(), ver, "lorvex-rag-v6", 3, 5);
  ASSERT_FALSE(damaged.has_value());
  EXPECT_EQ(damaged.error().message(), "integrity violation: stored text is corrupted");
  // A title stored as bytes where a text must be is an error, not an empty value.
  exec_sql(v(), "UPDATE rag.rag_chunk SET content = x'00' WHERE ordinal = 4");
  // SQLite does not turn a blob into text when it stores one, so the reader meets a title of the
  // wrong type.
  exec_sql(v(), "UPDATE local_document SET title = x'41'");
  auto wrong_type = load_chunk_window(v(), ver, "lorvex-rag-v6", 3, 5);
  EXPECT_FALSE(wrong_type.has_value());
}

TEST_F(IndexQueriesTest, FailedJobsListAndClear) {
  const std::string a = test::add_document(v(), "four times");
  const std::string va = test::add_version(v(), a, "x");
  const std::string b = test::add_document(v(), "five times");
  const std::string vb = test::add_version(v(), b, "x");
  const std::string c = test::add_document(v(), "six times");
  const std::string vc = test::add_version(v(), c, "x");
  // Four, five and six failures lie just below, at and just above the limit of kMaxIndexAttempts.
  // Each call adds one attempt to the same job row, so there are three rows in the end, not
  // fifteen.
  for (int i = 0; i < 4; ++i)
    ASSERT_TRUE(record_index_failure(v(), a, va, "RAG_SOURCE_UNAVAILABLE"));
  for (int i = 0; i < 5; ++i)
    ASSERT_TRUE(record_index_failure(v(), b, vb, "RAG_DOCUMENT_TOO_LARGE"));
  for (int i = 0; i < 6; ++i)
    ASSERT_TRUE(record_index_failure(v(), c, vc, "RAG_SOURCE_UNAVAILABLE"));
  // The failures are recorded too close together for their real times to give a dependable order.
  // Deriving the time from the attempt count makes the job with six attempts the newest, ahead of
  // the one with five.
  exec_sql(v(), "UPDATE rag.rag_index_job SET updated_at = '2024-01-0' || attempts");

  auto jobs = list_failed_index_jobs(v());
  ASSERT_TRUE(jobs.has_value()) << jobs.error().message();
  ASSERT_EQ(jobs->size(), 2u);
  EXPECT_EQ((*jobs)[0].document_id, c);
  EXPECT_EQ((*jobs)[0].attempts, 6);
  EXPECT_EQ((*jobs)[1].title, "five times");
  EXPECT_EQ((*jobs)[1].error_code, std::optional<std::string>("RAG_DOCUMENT_TOO_LARGE"));
  EXPECT_EQ((*jobs)[1].updated_at, "2024-01-05");

  ASSERT_TRUE(clear_failed_index_jobs(v(), b).has_value());
  EXPECT_EQ(list_failed_index_jobs(v())->size(), 1u);
  // A document whose job succeeded: nothing to delete, no error.
  const std::string d = test::add_document(v(), "fine");
  // Writing chunks leaves a succeeded job row behind, which the clearing must pass over.
  chunked(d, 1);
  ASSERT_TRUE(clear_failed_index_jobs(v(), d).has_value());
  EXPECT_EQ(
      test::count(v(), "SELECT COUNT(*) FROM rag.rag_index_job WHERE document_id = '" + d + "'"),
      1);
}

TEST_F(IndexQueriesTest, ClearingAllFailedJobsKeepsTheOthers) {
  const std::string few = test::add_document(v(), "two failures");
  const std::string vf = test::add_version(v(), few, "x");
  const std::string many = test::add_document(v(), "six failures");
  const std::string vm = test::add_version(v(), many, "x");
  const std::string fine = test::add_document(v(), "fine");
  chunked(fine, 1);
  for (int i = 0; i < 2; ++i)
    ASSERT_TRUE(record_index_failure(v(), few, vf, "RAG_SOURCE_UNAVAILABLE"));
  for (int i = 0; i < 6; ++i)
    ASSERT_TRUE(record_index_failure(v(), many, vm, "RAG_SOURCE_UNAVAILABLE"));
  // The document with two failures has a failed row too but is below the limit, so only the other
  // one is listed. Clearing works on the status alone and removes both.
  ASSERT_EQ(list_failed_index_jobs(v())->size(), 1u);

  ASSERT_TRUE(clear_all_failed_index_jobs(v()).has_value());
  // Every failed row went, whatever its attempt count; the succeeded job stayed.
  EXPECT_EQ(test::count(v(), "SELECT COUNT(*) FROM rag.rag_index_job WHERE status = 'failed'"), 0);
  EXPECT_EQ(test::count(v(), "SELECT COUNT(*) FROM rag.rag_index_job"), 1);
  EXPECT_TRUE(list_failed_index_jobs(v())->empty());
  // Nothing left to clear is no error.
  EXPECT_TRUE(clear_all_failed_index_jobs(v()).has_value());
}

TEST_F(IndexQueriesTest, CountsCacheServesRepeatsAndNoticesWrites) {
  RetrievalState state;
  const std::string doc = test::add_document(v(), "d");
  chunked(doc, 2);
  auto first = cached_index_counts(v(), state, "s");
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->total_chunks, 2u);
  // Kept as a copy because the cache entry is replaced later. An unchanged time means the counts
  // were not computed again.
  const auto computed_at = state.index_counts_cache->computed_at;

  // Nothing written in between: served from the cache.
  ASSERT_TRUE(cached_index_counts(v(), state, "s").has_value());
  EXPECT_EQ(state.index_counts_cache->computed_at, computed_at);

  // Another space computes again.
  ASSERT_TRUE(cached_index_counts(v(), state, "t").has_value());
  EXPECT_EQ(state.index_counts_cache->space_id, "t");

  // A write to the sidecar through the vault connection is seen at once.
  const auto before_write = state.index_counts_cache->computed_at;
  chunked(test::add_document(v(), "e"), 3);
  auto after = cached_index_counts(v(), state, "t");
  ASSERT_TRUE(after.has_value());
  // 2 chunks from the first document and 3 from the second. The total does not depend on the
  // space, so it is the same question for "t" as for "s".
  EXPECT_EQ(after->total_chunks, 5u);
  EXPECT_NE(state.index_counts_cache->computed_at, before_write);
}

}  // namespace
}  // namespace lorvex::rag
