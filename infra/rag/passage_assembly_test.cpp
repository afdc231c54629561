// Tests of passage assembly and of the retriever's pure steps.
#include "infra/rag/passage_assembly.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "infra/rag/hybrid_retriever.h"

namespace lorvex::rag {
namespace {

// Feeds hand-made hits and candidates to passage assembly and to the retriever's helper steps, and
// checks exact results. The helper hit() derives end_byte from the start and the text size, so
// ranges and text agree unless a case overrides them. The tuner test keeps one RetrievalState
// through several phases; samples pile up from call to call, so the order and number of its calls
// matter, and its start lambda resets the state between phases.
RetrievalHit hit(std::string doc, std::int64_t ordinal, std::int64_t start, std::string text,
                 float score, std::uint32_t slot) {
  RetrievalHit h;
  h.id = doc + "#" + std::to_string(ordinal);
  h.document_id = doc;
  h.version_id = doc + "-v";
  h.title = doc;
  h.text = std::move(text);
  h.ordinal = ordinal;
  h.start_byte = start;
  h.end_byte = start + static_cast<std::int64_t>(h.text.size());
  h.score = score;
  h.slot = slot;
  return h;
}

TEST(PassageAssembly, OverlappingHitsMergeWithoutRepeatingBytes) {
  // Text "abcdefghij": chunks [0,6) "abcdef" and [4,10) "efghij" overlap by two bytes.
  std::vector<RetrievalHit> hits = {hit("d", 1, 4, "efghij", 0.9f, 2),
                                    hit("d", 0, 0, "abcdef", 0.5f, 1)};
  // The hits come in with ordinal 1 first and the better score on it, so this also covers the
  // return to ordinal order and the passage taking the higher score.
  auto p = assemble_passages(hits);
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(p[0].content, "abcdefghij");
  EXPECT_EQ(p[0].start_byte, 0u);
  EXPECT_EQ(p[0].end_byte, 10u);
  EXPECT_EQ(p[0].chunk_ids, (std::vector<std::string>{"d#0", "d#1"}));
  EXPECT_EQ(p[0].score, 0.9f);

  // A hit inside the passage adds only its chunk id; a gap opens a new passage.
  hits = {hit("d", 0, 0, "abcdef", 0.5f, 1), hit("d", 1, 2, "cd", 0.4f, 2),
          hit("d", 2, 20, "xyz", 0.7f, 3)};
  p = assemble_passages(hits);
  // The range [2,4) lies within [0,6) and merges, while 20 is past 6 and does not. The later text
  // comes first because 0.7 beats 0.5.
  ASSERT_EQ(p.size(), 2u);
  EXPECT_EQ(p[0].content, "xyz");
  EXPECT_EQ(p[1].chunk_ids, (std::vector<std::string>{"d#0", "d#1"}));
  EXPECT_EQ(p[1].content, "abcdef");

  // An overlap that would cut inside a character opens a passage of its own.
  hits = {hit("d", 0, 0, "ab中", 0.5f, 1), hit("d", 1, 3, "中文", 0.4f, 2)};
  hits[1].start_byte = 3;
  hits[1].end_byte = 9;
  hits[0].end_byte = 5;  // ends inside the first character of the second hit's text + 2
  // The overlap is 5 - 3 = 2 bytes, and byte 2 of the second text is the last byte of a three-byte
  // character, so merge_into refuses the hit.
  p = assemble_passages(hits);
  EXPECT_EQ(p.size(), 2u);
}

TEST(PassageAssembly, CapsPerDocumentAndOverall) {
  std::vector<RetrievalHit> hits;
  // One-byte texts 100 bytes apart never touch, so the number of passages equals the number of
  // accepted hits.
  for (int i = 0; i < 8; ++i) hits.push_back(hit("a", i, i * 100, "t", 1.0f - i * 0.01f, i));
  auto p = assemble_passages(hits);
  ASSERT_EQ(p.size(), 6u) << "at most six hits of one document";
  for (int d = 0; d < 15; ++d) {
    hits.push_back(hit("doc" + std::to_string(100 + d), 0, 0, "x", 0.1f, 100 + d));
  }
  // Six passages of "a" and fifteen single ones make 21 before the cut.
  EXPECT_EQ(assemble_passages(hits).size(), 12u);

  // Table-like hits of one document stop at 3000 estimated tokens.
  std::string table;
  for (int i = 0; i < 400; ++i) table += "| 一二三四 |\n";  // ~ 1,600 tokens
  hits = {hit("t", 0, 0, table, 0.9f, 1), hit("t", 1, 10000, table, 0.8f, 2),
          hit("t", 2, 20000, "plain text", 0.7f, 3)};
  // The second table would bring the tally to about 3,200 and is skipped, yet the plain hit after
  // it is still taken, since the token cap counts table-like hits alone.
  p = assemble_passages(hits);
  ASSERT_EQ(p.size(), 2u);
  EXPECT_EQ(p[1].content, "plain text");
}

TEST(PassageAssembly, TableLikeTest) {
  struct Case {
    const char* text;
    const char* context;
    bool table_like;
  };
  // The second and third cases sit on either side of the limit: 2 * 2 > 3 - 1 holds, 2 * 1 > 3 - 1
  // does not. The fourth is decided by its context alone, and the fifth has no non-empty line.
  for (const Case& c : std::vector<Case>{{"| a | b |\n| 1 | 2 |", "", true},
                                         {"intro\n| a |\n| b |", "", true},
                                         {"intro\nmore\n| a |", "", false},
                                         {"plain", "h1 | h2", true},
                                         {"\n  \n", "", false},
                                         {"  | a |  \r\n", "", true}}) {
    RetrievalHit h;
    h.text = c.text;
    h.context = c.context;
    EXPECT_EQ(is_table_like_hit(h), c.table_like) << c.text;
  }
}

TEST(RetrieverSteps, QueryTextTopKAndFilters) {
  RetrievalRequest r;
  r.query = "Q";
  EXPECT_EQ(embedding_query_text(r, 200), "Q");
  r.context = "   \n ";
  // A context of white space alone adds nothing, not even the line break.
  EXPECT_EQ(embedding_query_text(r, 200), "Q");
  r.context = std::string(50, 'x') + std::string(200, 'y');
  // The end of the context is kept, not its beginning, and the query follows on its own line.
  EXPECT_EQ(embedding_query_text(r, 200), std::string(200, 'y') + "\nQ");
  r.context = "上下文";
  // The limit counts characters, not bytes: two of the three remain, though each takes three bytes
  // in UTF-8.
  EXPECT_EQ(embedding_query_text(r, 2), "下文\nQ");

  EXPECT_TRUE(has_ascii_alnum("GPU"));
  EXPECT_FALSE(has_ascii_alnum("显卡？"));

  // Sequential and block-parallel scans agree and break ties by slot.
  for (std::size_t n : {std::size_t{1000}, std::size_t{50000}}) {
    auto score = [](std::uint32_t s) { return static_cast<float>(s % 97); };
    auto even = [](std::uint32_t s) { return s % 2 == 0; };
    // Even slots that score 96 are 96, 290, 484, 678 and 872, then 1066 and so on. The best five
    // therefore all tie at either size, and slot order alone picks them.
    auto top = top_k_scan(n, 5, even, score);
    ASSERT_EQ(top.size(), 5u);
    EXPECT_EQ(top[0].score, 96.0f);
    for (std::size_t i = 1; i < top.size(); ++i) {
      EXPECT_TRUE(top[i - 1].score > top[i].score ||
                  (top[i - 1].score == top[i].score && top[i - 1].slot < top[i].slot));
      EXPECT_EQ(top[i].slot % 2, 0u);
    }
  }
  EXPECT_TRUE(top_k_scan(
                  0, 5, [](std::uint32_t) { return true; }, [](std::uint32_t) { return 1.0f; })
                  .empty());

  const std::vector<FusedHit> candidates = {{1, 0.2f, 0.03f, std::nullopt},
                                            {2, 0.5f, 0.02f, std::nullopt},
                                            {3, std::nullopt, 0.01f, 1.0f}};
  // Slot 1 goes because 0.2 is under 0.3. Slot 3 has no dense score to judge and stays.
  auto kept = drop_weak_dense(candidates, 0.3f);
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].slot, 2u);
  EXPECT_EQ(kept[1].slot, 3u);

  std::vector<RetrievalHit> hits(4);
  for (std::uint32_t i = 0; i < 4; ++i) hits[i].slot = i;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Four hits meet three scores: the NaN hit and the hit without a score are both dropped, leaving
  // slots 0 and 2.
  auto scored = apply_rerank_scores(hits, std::vector<float>{0.6f, nan, 0.9f}, 0.3f);
  ASSERT_EQ(scored.size(), 2u);
  sort_hits_by_rerank(scored);
  EXPECT_EQ(scored[0].slot, 2u);
  hits = {RetrievalHit{}, RetrievalHit{}, RetrievalHit{}};
  hits[0].score = 0.9f;
  hits[1].score = 0.7f;
  hits[2].score = 0.6f;
  // The floor works out at 0.63, so 0.7 stays and 0.6 goes.
  auto floor = retain_rerank_floor(hits, std::max(0.7f * 0.9f, 0.3f));
  ASSERT_EQ(floor.size(), 2u);
  EXPECT_EQ(floor[1].score, 0.7f);
}

TEST(RetrieverSteps, RerankPoolTuner) {
  RetrievalState state;
  auto start = [&state](std::uint64_t pool, std::uint64_t max_pool) {
    std::lock_guard lock(state.tuner_mutex);
    // An engaged samples list is what turns tuning on; the call above ran without one and left it
    // unset.
    state.tuner.samples.emplace();
    state.tuner.pool = pool;
    state.tuner.max_pool = max_pool;
    state.tuner.tokens_per_passage = 300;
    state.tuner.fast_streak = 0;
    state.tuner.skip_next_sample = true;
    state.rerank_pool = pool;
  };
  // Off: nothing changes.
  tune_rerank_pool(state, 1000, 4000, 20, false, true);
  EXPECT_FALSE(state.tuner.samples.has_value());

  start(20, 30);
  tune_rerank_pool(state, 1000, 4000, 20, false, true);  // skipped: first after the start
  EXPECT_TRUE(state.tuner.samples->empty());
  // 250 microseconds per token: 300 * 250 * 20 / 1000 = 1500 ms predicted -> shrink to 15.
  for (int i = 0; i < 4; ++i) tune_rerank_pool(state, 1000, 4000, 20, false, true);
  // Four samples are not enough for a decision; the fifth, further down, triggers it.
  EXPECT_EQ(state.rerank_pool.load(), 20u);
  // Each of these four calls fails one condition for a sample. Had any been counted, it would have
  // been the fifth.
  tune_rerank_pool(state, 2.0, 4000, 2, false, true);    // two passages: no sample
  tune_rerank_pool(state, 2.0, 0, 20, false, true);      // remote reranker: no sample
  tune_rerank_pool(state, 2.0, 4000, 20, true, true);    // device busy: no sample
  tune_rerank_pool(state, 2.0, 4000, 20, false, false);  // failed: no sample
  EXPECT_EQ(state.rerank_pool.load(), 20u);
  tune_rerank_pool(state, 1000, 4000, 20, false, true);
  EXPECT_EQ(state.rerank_pool.load(), 15u);
  // A change of pool size empties the samples, so old timings do not drive the next decision.
  EXPECT_TRUE(state.tuner.samples->empty());

  start(7, 30);
  // With the skip cleared, the first call counts and five calls are enough.
  state.tuner.skip_next_sample = false;
  // 1,000 microseconds per token: 300 * 1000 * 7 / 1000 = 2100 ms -> floor(5.25), at least 6.
  for (int i = 0; i < 5; ++i) tune_rerank_pool(state, 4000, 4000, 20, false, true);
  EXPECT_EQ(state.rerank_pool.load(), 6u);

  // Fast reranks: ten predictions under 600 ms grow the pool by 2 up to max_pool.
  start(20, 22);
  state.tuner.skip_next_sample = false;
  // Each prediction is 300 * 0.00025 * 20 = 1.5 ms. The first comes with the fifth sample, so 13
  // calls make nine fast predictions and the 14th makes the tenth.
  for (int i = 0; i < 13; ++i) tune_rerank_pool(state, 1.0, 4000, 20, false, true);
  EXPECT_EQ(state.rerank_pool.load(), 20u);
  tune_rerank_pool(state, 1.0, 4000, 20, false, true);
  EXPECT_EQ(state.rerank_pool.load(), 22u);
}

}  // namespace
}  // namespace lorvex::rag
