#include "core/rag/bm25.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <random>
#include <thread>

namespace lorvex::rag {
namespace {

// The term's list; a missing term fails the test and reads as empty.
PostingList postings_of(const PostingMap& postings, std::uint64_t term) {
  auto it = postings.find(term);
  if (it == postings.end()) {
    ADD_FAILURE() << "no postings for term " << term;
    return {};
  }
  return it->second;
}

constexpr std::uint64_t kA = 1, kB = 2, kC = 3, kD = 4;

TermRecord record(std::initializer_list<std::pair<std::uint64_t, std::uint16_t>> entries) {
  TermRecord r;
  for (auto [id, count] : entries) {
    r.entries.push_back({id, count});
    r.total += count;
  }
  return r;
}

// Slots and their terms (id: count):
//   0: A:2 B:1  (length 3)
//   1: A:1      (length 1)
//   2: B:2 C:2  (length 4)
//   3: C:4      (length 4)
//   4: A:5      (length 5, removed)
// Live: N = 4, total length 12, avgdl = 3.
Bm25Index sample_index() {
  Bm25Index index;
  EXPECT_TRUE(bm25_add_chunk(index, 0, record({{kA, 2}, {kB, 1}})));
  EXPECT_TRUE(bm25_add_chunk(index, 1, record({{kA, 1}})));
  EXPECT_TRUE(bm25_add_chunk(index, 2, record({{kB, 2}, {kC, 2}})));
  EXPECT_TRUE(bm25_add_chunk(index, 3, record({{kC, 4}})));
  EXPECT_TRUE(bm25_add_chunk(index, 4, record({{kA, 5}})));
  bm25_remove_chunk(index, 4);  // 4 * 1 dead is not more than 5 slots: postings stay
  return index;
}

const auto kAll = [](std::uint32_t) { return true; };

std::vector<Bm25Hit> score(const Bm25Index& index, std::vector<std::uint64_t> terms) {
  return bm25_score(index, terms, kAll);
}

std::vector<std::uint32_t> slots(const std::vector<Bm25Hit>& hits) {
  std::vector<std::uint32_t> out;
  for (const auto& h : hits) out.push_back(h.slot);
  return out;
}

TEST(Bm25Score, HandComputedScores) {
  const Bm25Index index = sample_index();
  ASSERT_EQ(postings_of(index.postings, kA).size(),
            3u);  // the removed chunk's posting is still there
  // Term A: n = 2 live chunks (slot 4 is removed), idf = ln((4 - 2 + 0.5) / (2 + 0.5) + 1) = ln 2.
  //   slot 0: tf 2, dl 3: den = ((3 * 0.75) / 3 + 0.25) * 1.2 + 2 = 3.2,
  //           num = ln2 * 2 * 2.2 = 3.0498476, s = 0.9530774
  //   slot 1: tf 1, dl 1: den = ((1 * 0.75) / 3 + 0.25) * 1.2 + 1 = 1.6,
  //           num = ln2 * 2.2 = 1.5249238,   s = 0.9530774 (the same: tie, lower slot first)
  const float ln2 = std::log(2.0f);
  auto a = score(index, {kA});
  ASSERT_EQ(a.size(), 2u);
  EXPECT_EQ(slots(a), (std::vector<std::uint32_t>{0, 1}));
  EXPECT_NEAR(a[0].score, 0.9530774f, 1e-6);
  EXPECT_EQ(a[0].score, a[1].score);

  // Term C: n = 2, idf = ln 2.
  //   slot 2: tf 2, dl 4: den = ((4 * 0.75) / 3 + 0.25) * 1.2 + 2 = 3.5, s = ln2 * 4.4 / 3.5
  //           = 0.8713852
  //   slot 3: tf 4, dl 4: den = 1.5 + 4 = 5.5, s = ln2 * 8.8 / 5.5 = 1.1090355
  auto c = score(index, {kC});
  ASSERT_EQ(c.size(), 2u);
  EXPECT_EQ(slots(c), (std::vector<std::uint32_t>{3, 2}));
  EXPECT_NEAR(c[0].score, 1.1090355f, 1e-6);
  EXPECT_NEAR(c[1].score, 0.8713852f, 1e-6);

  // Terms A and B (B: n = 2, idf = ln 2):
  //   slot 0: A 0.9530774 + B (tf 1, dl 3: den = 1.2 + 1 = 2.2, s = ln2) = 1.6462246
  //   slot 1: A only = 0.9530774
  //   slot 2: B (tf 2, dl 4: den 3.5, s = 0.8713852)
  auto ab = score(index, {kB, kA});
  ASSERT_EQ(ab.size(), 3u);
  EXPECT_EQ(slots(ab), (std::vector<std::uint32_t>{0, 1, 2}));
  EXPECT_NEAR(ab[0].score, 1.6462246f, 1e-6);
  EXPECT_NEAR(ab[1].score, 0.9530774f, 1e-6);
  EXPECT_NEAR(ab[2].score, 0.8713852f, 1e-6);
  EXPECT_NEAR(ab[0].score - ab[1].score, ln2, 1e-6);
}

TEST(Bm25Score, QueryTermsCountOnceInAnyOrder) {
  const Bm25Index index = sample_index();
  auto once = score(index, {kA, kB, kC});
  auto repeated = score(index, {kC, kA, kC, kB, kA, kA});
  ASSERT_EQ(once.size(), repeated.size());
  for (std::size_t i = 0; i < once.size(); ++i) {
    EXPECT_EQ(once[i].slot, repeated[i].slot);
    EXPECT_EQ(std::bit_cast<std::uint32_t>(once[i].score),
              std::bit_cast<std::uint32_t>(repeated[i].score));
  }
}

TEST(Bm25Score, EmptyResults) {
  const Bm25Index index = sample_index();
  EXPECT_TRUE(score(index, {}).empty());
  EXPECT_TRUE(score(index, {99, 100}).empty());
  // Only the removed chunk holds D: no live posting, the term is skipped. (Fillers keep the
  // removed slots at a quarter or less, so no compaction drops the posting.)
  Bm25Index removed = sample_index();
  ASSERT_TRUE(bm25_add_chunk(removed, 5, record({{kD, 1}})));
  for (std::uint32_t s = 6; s < 9; ++s) ASSERT_TRUE(bm25_add_chunk(removed, s, record({{kC, 1}})));
  bm25_remove_chunk(removed, 5);
  ASSERT_TRUE(removed.postings.contains(kD));
  EXPECT_TRUE(score(removed, {kD}).empty());

  // No live chunk at all, though postings remain.
  Bm25Index dead = sample_index();
  dead.live_docs = 0;
  EXPECT_TRUE(score(dead, {kA}).empty());
}

TEST(Bm25Score, ScopeLimitsScoresNotDocumentFrequency) {
  const Bm25Index index = sample_index();
  // Slot 1 is out of scope. Term A still has n = 2, so slot 0 keeps exactly its score
  // (n = 1 would give idf = ln(3.5 / 1.5 + 1) = 1.2039728 and a higher score).
  auto hits = bm25_score(index, std::vector<std::uint64_t>{kA},
                         [](std::uint32_t slot) { return slot != 1; });
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].slot, 0u);
  EXPECT_EQ(hits[0].score, score(index, {kA})[0].score);
}

TEST(Bm25Score, MemoryIndexScopeRule) {
  // The chunk table: document numbers and scope positions per slot; slot 1's chunk was removed
  // from its document, slot 3 points past the flag list.
  const std::uint32_t documents[] = {7, kRemovedDocument, 8, 9, 9};
  const std::uint32_t positions[] = {0, 0, 1, 5, 0};
  const std::vector<std::uint8_t> flags{1, 1};
  auto admits = [&](std::uint32_t slot) {
    return bm25_scope_admits(documents[slot], positions[slot], flags);
  };
  const Bm25Index index = sample_index();
  auto hits = bm25_score(index, std::vector<std::uint64_t>{kA, kC}, admits);
  EXPECT_EQ(slots(hits), (std::vector<std::uint32_t>{0, 2}));

  EXPECT_TRUE(bm25_scope_admits(1, 1, flags));
  EXPECT_FALSE(bm25_scope_admits(1, 2, flags));
  EXPECT_FALSE(bm25_scope_admits(kRemovedDocument, 0, flags));
  const std::vector<std::uint8_t> off{0, 2};
  EXPECT_FALSE(bm25_scope_admits(1, 0, off));
  EXPECT_FALSE(bm25_scope_admits(1, 1, off));  // only exactly 1 is in scope
}

TEST(Bm25Score, TermInEveryChunkAndShortAverage) {
  // Three chunks of length 1, each holding D once: N = 3, avgdl = 1, n = 3,
  // idf = ln((3 - 3 + 0.5) / (3 + 0.5) + 1) = ln(8 / 7) = 0.1335314 > 0;
  // den = ((1 * 0.75) / 1 + 0.25) * 1.2 + 1 = 2.2, so s = idf.
  Bm25Index everywhere;
  for (std::uint32_t s = 0; s < 3; ++s) {
    ASSERT_TRUE(bm25_add_chunk(everywhere, s, record({{kD, 1}})));
  }
  auto hits = score(everywhere, {kD});
  ASSERT_EQ(hits.size(), 3u);
  EXPECT_EQ(slots(hits), (std::vector<std::uint32_t>{0, 1, 2}));
  EXPECT_NEAR(hits[0].score, 0.1335314f, 1e-6);

  // total_len 1 over N = 2 gives a mean of 0.5, raised to 1.0. Slot 0 holds A once with dl 1:
  // n = 1, idf = ln(1.5 / 1.5 + 1) = ln 2, den = 2.2, s = ln 2 = 0.6931472
  // (with avgdl 0.5 it would be ln2 * 2.2 / 3.1 = 0.4919109).
  Bm25Index short_docs;
  TermRecord one = record({{kA, 1}});
  TermRecord none;  // a record claiming no occurrences (total 0) though it lists B
  none.entries.push_back({kB, 1});
  ASSERT_TRUE(bm25_add_chunk(short_docs, 0, one));
  ASSERT_TRUE(bm25_add_chunk(short_docs, 1, none));
  ASSERT_EQ(short_docs.total_len, 1u);
  auto floor_hits = score(short_docs, {kA});
  ASSERT_EQ(floor_hits.size(), 1u);
  EXPECT_NEAR(floor_hits[0].score, 0.6931472f, 1e-6);
}

TEST(Bm25Score, KeepsTheBestThirty) {
  struct Case {
    const char* name;
    std::uint32_t chunks;
    std::uint32_t weak_slot;  // gets a longer chunk, hence a lower score; >= chunks for none
    std::vector<std::uint32_t> dropped;
  };
  const Case cases[] = {
      {"31 equal: the highest slot goes", 31, 99, {30}},
      {"31 with one weaker: it goes", 31, 5, {5}},
      {"30: all kept", 30, 99, {}},
      {"100 equal: slots 30 and up go", 100, 99, {}},
  };
  for (const auto& c : cases) {
    Bm25Index index;
    for (std::uint32_t s = 0; s < c.chunks; ++s) {
      TermRecord r = record({{kA, 1}});
      if (s == c.weak_slot) r.total = 9;
      ASSERT_TRUE(bm25_add_chunk(index, s, r));
    }
    auto hits = score(index, {kA});
    ASSERT_EQ(hits.size(), std::min<std::size_t>(c.chunks, 30)) << c.name;
    std::vector<std::uint32_t> expected;
    for (std::uint32_t s = 0; s < c.chunks && expected.size() < 30; ++s) {
      if (std::find(c.dropped.begin(), c.dropped.end(), s) == c.dropped.end()) {
        expected.push_back(s);
      }
    }
    EXPECT_EQ(slots(hits), expected) << c.name;
  }
}

TEST(Bm25Score, TotalOrderOfScores) {
  // Scores are only zero or negative when the index disagrees with itself, but the order must
  // still be the IEEE total order. Here live_docs says 1 while three live chunks hold A:
  // idf(A) = ln((1 - 3 + 0.5) / 3.5 + 1) = ln(0.5714286) < 0, so slot 0 (tf 0) scores
  // (idf * 0) * 2.2 / den = -0.0 and slots 1 and 2 (tf 1) the same negative value. P is held by
  // slot 3 alone with tf 0: idf(P) = ln(0.5 / 1.5 + 1) > 0, and its score is +0.0.
  constexpr std::uint64_t kP = 5;
  Bm25Index index;
  index.live = {1, 1, 1, 1};
  index.doc_len = {1, 1, 1, 1};
  index.total_len = 4;
  index.live_docs = 1;
  index.postings[kA] = {{0, 0}, {1, 1}, {2, 1}};
  index.postings[kP] = {{3, 0}};
  auto hits = score(index, {kA, kP});
  EXPECT_EQ(slots(hits), (std::vector<std::uint32_t>{3, 0, 1, 2}));
  ASSERT_EQ(hits.size(), 4u);
  EXPECT_FALSE(std::signbit(hits[0].score));
  EXPECT_TRUE(std::signbit(hits[1].score));
  EXPECT_EQ(hits[1].score, 0.0f);
  EXPECT_LT(hits[2].score, 0.0f);
}

TEST(Bm25Index, AddRemoveAndCompact) {
  Bm25Index index;
  ASSERT_TRUE(bm25_add_chunk(index, 0, record({{kA, 1}, {kB, 2}})));
  ASSERT_TRUE(bm25_add_chunk(index, 1, record({{kA, 3}})));
  // Slot 2 is skipped: it is filled with an empty, removed entry.
  ASSERT_TRUE(bm25_add_chunk(index, 3, record({{kC, 1}})));
  EXPECT_EQ(index.live, (std::vector<std::uint8_t>{1, 1, 0, 1}));
  EXPECT_EQ(index.doc_len, (std::vector<std::uint32_t>{3, 3, 0, 1}));
  EXPECT_EQ(index.total_len, 7u);
  EXPECT_EQ(index.live_docs, 3u);
  EXPECT_EQ(postings_of(index.postings, kA).size(), 2u);
  EXPECT_EQ(postings_of(index.postings, kA)[1].slot, 1u);
  EXPECT_EQ(postings_of(index.postings, kA)[1].tf, 3);

  // A slot in use is refused and nothing changes.
  EXPECT_FALSE(bm25_add_chunk(index, 1, record({{kD, 1}})));
  EXPECT_FALSE(index.postings.contains(kD));
  EXPECT_EQ(index.live_docs, 3u);

  // Removing: 4 * 1 dead is not more than 4 slots, postings stay.
  bm25_remove_chunk(index, 1);
  EXPECT_EQ(index.live[1], 0);
  EXPECT_EQ(index.total_len, 4u);
  EXPECT_EQ(index.live_docs, 2u);
  EXPECT_EQ(index.dead_docs, 1u);
  EXPECT_EQ(postings_of(index.postings, kA).size(), 2u);
  // Removing it again, a never-filled slot or an unknown one changes nothing.
  bm25_remove_chunk(index, 1);
  bm25_remove_chunk(index, 2);
  bm25_remove_chunk(index, 40);
  EXPECT_EQ(index.live_docs, 2u);
  EXPECT_EQ(index.dead_docs, 1u);

  // A second removal makes 4 * 2 > 4: the postings of removed slots go, and so do empty lists.
  bm25_remove_chunk(index, 3);
  EXPECT_EQ(index.dead_docs, 0u);
  EXPECT_EQ(index.live_docs, 1u);
  EXPECT_EQ(index.total_len, 3u);
  ASSERT_EQ(postings_of(index.postings, kA).size(), 1u);
  EXPECT_EQ(postings_of(index.postings, kA)[0].slot, 0u);
  EXPECT_FALSE(index.postings.contains(kC));
  EXPECT_TRUE(index.postings.contains(kB));
  // Slots are never reused: the next chunk goes after the last one.
  EXPECT_FALSE(bm25_add_chunk(index, 3, record({{kC, 1}})));
  EXPECT_TRUE(bm25_add_chunk(index, 4, record({{kC, 1}})));
}

TEST(Bm25Score, RanksRealTexts) {
  const char* texts[] = {
      "The vault keeps every version of a document.",
      "BM25 ranks chunks by keyword overlap with the question.",
      "向量检索和关键词检索一起使用。",
      "Keyword search uses BM25; vector search uses embeddings.",
  };
  Bm25Index index;
  for (std::uint32_t s = 0; s < std::size(texts); ++s) {
    ASSERT_TRUE(bm25_add_chunk(index, s, build_term_record(texts[s])));
  }
  // Slot 1 holds all three query words, slot 3 only "bm25" (case folded).
  auto hits = score(index, extract_terms("BM25 ranks chunks?"));
  EXPECT_EQ(slots(hits), (std::vector<std::uint32_t>{1, 3}));
  auto cjk = score(index, extract_terms("关键词检索"));
  ASSERT_EQ(cjk.size(), 1u);
  EXPECT_EQ(cjk[0].slot, 2u);
}

TEST(Bm25Score, OneThreadsQueriesLeaveNothingBehindForTheNext) {
  // The per-thread scratch is restored two ways: a query touching most slots sweeps it whole,
  // one touching few resets what it touched. A sequence mixing both on one thread must give
  // what each query gives on a fresh thread.
  Bm25Index index;
  constexpr std::uint64_t kRare = 77;
  for (std::uint32_t s = 0; s < 400; ++s) {
    TermRecord r = record({{kA, static_cast<std::uint16_t>(1 + s % 3)}});
    if (s % 9 == 0) r = record({{kA, 1}, {kB, static_cast<std::uint16_t>(1 + s % 4)}});
    if (s % 97 == 5) r = record({{kRare, 2}, {kC, 1}});
    ASSERT_TRUE(bm25_add_chunk(index, s, r));
  }
  const std::vector<std::vector<std::uint64_t>> queries = {{kA},     {kRare}, {kB},    {kRare, kC},
                                                           {kA, kB}, {kC},    {kRare}, {kB, kC}};
  auto odd_slots = [](std::uint32_t s) { return s % 2 == 1; };
  std::vector<std::vector<Bm25Hit>> fresh(queries.size());
  for (std::size_t q = 0; q < queries.size(); ++q) {
    std::thread([&] { fresh[q] = bm25_score(index, queries[q], odd_slots); }).join();
  }
  for (int round = 0; round < 2; ++round) {
    for (std::size_t q = 0; q < queries.size(); ++q) {
      const auto hits = bm25_score(index, queries[q], odd_slots);
      ASSERT_EQ(hits.size(), fresh[q].size()) << "query " << q;
      for (std::size_t i = 0; i < hits.size(); ++i) {
        EXPECT_EQ(hits[i].slot, fresh[q][i].slot) << "query " << q;
        EXPECT_EQ(hits[i].score, fresh[q][i].score) << "query " << q;
      }
    }
  }
}

TEST(Bm25Score, FlagBytesScopeAdmitsLikeTheEquivalentTest) {
  // Bit 1 set on every third slot, bit 2 elsewhere; the bytes stop short of the last slots,
  // which are then not admitted.
  Bm25Index index;
  for (std::uint32_t s = 0; s < 90; ++s) {
    ASSERT_TRUE(bm25_add_chunk(index, s, record({{kA, static_cast<std::uint16_t>(1 + s % 5)}})));
  }
  std::vector<std::uint8_t> flags(80);
  for (std::uint32_t s = 0; s < flags.size(); ++s) flags[s] = s % 3 == 0 ? 1 : 2;
  const std::vector<std::uint64_t> query = {kA};
  for (std::uint8_t bit : {std::uint8_t{1}, std::uint8_t{2}, std::uint8_t{4}}) {
    auto test = [&](std::uint32_t s) { return s < flags.size() && (flags[s] & bit) != 0; };
    const auto expected = bm25_score(index, query, test);
    const auto got = bm25_score(index, query, Bm25Scope::slot_flags(flags, bit));
    EXPECT_EQ(slots(got), slots(expected)) << int(bit);
    for (std::size_t i = 0; i < got.size() && i < expected.size(); ++i) {
      EXPECT_EQ(got[i].score, expected[i].score);
      EXPECT_LT(got[i].slot, 80u);
    }
    EXPECT_EQ(got.empty(), bit == 4);
  }
}

TEST(Bm25Score, FlagScopeMatchesTheTestAcrossRemovalsAndQueries) {
  // The flag road keeps no per-slot state and, with nothing removed since the last compaction,
  // counts document frequencies without looking at `live`; scores and order must still be those
  // of the callable road bit for bit: with removed slots whose postings linger, after the
  // compaction that drops them, for queries touching most slots or a few, one after another on
  // one thread (so each query starts from what the last one restored).
  Bm25Index index;
  constexpr std::uint64_t kRare = 91;
  for (std::uint32_t s = 0; s < 600; ++s) {
    TermRecord r = record(
        {{kA, static_cast<std::uint16_t>(1 + s % 4)}, {kB, static_cast<std::uint16_t>(1 + s % 7)}});
    if (s % 5 == 0) r = record({{kC, static_cast<std::uint16_t>(1 + s % 3)}, {kA, 2}});
    if (s % 61 == 7) r = record({{kRare, 3}, {kD, 1}});
    ASSERT_TRUE(bm25_add_chunk(index, s, r));
  }
  std::vector<std::uint8_t> flags(600);
  for (std::uint32_t s = 0; s < flags.size(); ++s) flags[s] = (s % 3 != 1) ? 1 : 0;
  auto test = [&](std::uint32_t s) { return s < flags.size() && (flags[s] & 1) != 0; };
  const std::vector<std::vector<std::uint64_t>> queries = {
      {kA}, {kRare}, {kA, kB, kC}, {kRare, kD}, {kB}, {kC, kD}, {kRare}, {kA, kB}};
  auto compare_all = [&](const char* stage) {
    for (int round = 0; round < 2; ++round) {
      for (std::size_t q = 0; q < queries.size(); ++q) {
        const auto expected = bm25_score(index, queries[q], test);
        const auto got = bm25_score(index, queries[q], Bm25Scope::slot_flags(flags, 1));
        ASSERT_EQ(slots(got), slots(expected)) << stage << " query " << q;
        for (std::size_t i = 0; i < got.size(); ++i) {
          EXPECT_EQ(got[i].score, expected[i].score) << stage << " query " << q;
        }
      }
    }
  };
  compare_all("all live");
  for (std::uint32_t s = 0; s < 600; s += 11) bm25_remove_chunk(index, s);
  ASSERT_GT(index.dead_docs, 0u);
  compare_all("removed, postings kept");
  for (std::uint32_t s = 1; s < 600; s += 3) bm25_remove_chunk(index, s);
  bm25_compact(index);
  ASSERT_EQ(index.dead_docs, 0u);
  compare_all("compacted");
}

}  // namespace
}  // namespace lorvex::rag

namespace lorvex::rag {
namespace {

// The flag scope's road (no per-slot state, the scope read per posting) against the callable
// scope's, bit for bit, on random indexes large enough for the whole-array sweeps (where the
// flag road takes no branch on a slot's first posting): long and
// short lists in one query, large counts, lengths of 0, many equal scores (so ties go by slot),
// removed slots with and without compaction, flag bytes that stop short of the last slots, and
// chunks that list a term twice (two postings of one slot, which must both count).
TEST(Bm25Score, FlagScopeMatchesTheTestOnLargeRandomIndexes) {
  std::mt19937 rng(23);
  constexpr std::uint64_t kCommon = 1, kHalf = 2, kTenth = 3, kRare = 4, kAbsent = 5;
  for (std::uint32_t longest : {40u, 80u, 5000u}) {
    Bm25Index index;
    constexpr std::uint32_t kSlots = 12000;
    for (std::uint32_t s = 0; s < kSlots; ++s) {
      TermRecord r;
      auto add = [&](std::uint64_t term, std::uint32_t per_mille) {
        if (rng() % 1000 >= per_mille) return;
        // Mostly small counts, some large, now and then 0.
        const std::uint32_t pick = rng() % 40;
        const auto count = static_cast<std::uint16_t>(pick == 0  ? 0
                                                      : pick < 4 ? 16 + rng() % 30
                                                                 : 1 + rng() % 6);
        r.entries.push_back({term, count});
        r.total += count;
      };
      add(kCommon, 900);
      if (s % 997 == 5) add(kCommon, 1000);  // the term twice in one chunk
      add(kHalf, 500);
      add(kTenth, 100);
      add(kRare, 3);
      // Lengths not tied to the counts: the other terms of the chunk, up to the longest.
      r.total = rng() % 9 == 0 ? 0 : static_cast<std::uint32_t>(rng() % (longest + 1));
      if (s == 77) r.total = longest;
      ASSERT_TRUE(bm25_add_chunk(index, s, r));
    }
    std::vector<std::uint8_t> flags(kSlots - 50);  // the last slots have no flag byte
    for (auto& f : flags) f = rng() % 4 == 0 ? 0 : 1;
    auto test = [&](std::uint32_t s) { return s < flags.size() && (flags[s] & 1) != 0; };
    const std::vector<std::vector<std::uint64_t>> queries = {
        {kCommon},        {kCommon, kHalf},         {kHalf, kTenth, kRare},
        {kRare, kAbsent}, {kCommon, kHalf, kTenth}, {kTenth, kCommon, kCommon}};
    auto compare_all = [&](const char* stage) {
      for (std::size_t q = 0; q < queries.size(); ++q) {
        const auto expected = bm25_score(index, queries[q], test);
        const auto got = bm25_score(index, queries[q], Bm25Scope::slot_flags(flags, 1));
        ASSERT_EQ(slots(got), slots(expected)) << stage << " longest " << longest << " query " << q;
        for (std::size_t i = 0; i < got.size(); ++i) {
          ASSERT_EQ(std::bit_cast<std::uint32_t>(got[i].score),
                    std::bit_cast<std::uint32_t>(expected[i].score))
              << stage << " longest " << longest << " query " << q << " at " << i;
        }
      }
    };
    compare_all("all live");
    for (std::uint32_t s = 0; s < kSlots; s += 7) bm25_remove_chunk(index, s);
    ASSERT_GT(index.dead_docs, 0u);
    compare_all("removed, postings kept");
    bm25_compact(index);
    compare_all("compacted");
  }
}

}  // namespace
}  // namespace lorvex::rag
