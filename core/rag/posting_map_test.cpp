/*
 * Checks the posting list and the sharded map by giving the same operations to a standard
 * container and comparing contents. The list test compares after each append, then covers copies,
 * moves, filtered removal and assignment. The map test mixes random operations with an erasing
 * walk and a compaction, comparing with the model after each phase. Both read lists through one
 * helper that turns postings into plain pairs.
 */
#include "core/rag/posting_map.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <unordered_map>
#include <vector>

namespace lorvex::rag {
namespace {

std::vector<std::pair<std::uint32_t, std::uint16_t>> pairs_of(const PostingList& list) {
  std::vector<std::pair<std::uint32_t, std::uint16_t>> out;
  for (const Bm25Posting& p : list) out.emplace_back(p.slot, p.tf);
  return out;
}

TEST(PostingList, GrowsFromOneInsideAndKeepsOrderThroughCopiesMovesAndRemovals) {
  PostingList list;
  EXPECT_TRUE(list.empty());
  std::vector<std::pair<std::uint32_t, std::uint16_t>> expected;
  // The first posting fits inside the list and the second forces the first `grow()`, because the
  // capacity starts at 1. Comparing after each append shows that no growth loses or reorders
  // postings.
  for (std::uint32_t i = 0; i < 37; ++i) {
    list.push_back({i * 3, static_cast<std::uint16_t>(i % 7)});
    expected.emplace_back(i * 3, static_cast<std::uint16_t>(i % 7));
    ASSERT_EQ(pairs_of(list), expected) << "after " << i + 1;
  }
  const PostingList copy = list;
  EXPECT_EQ(pairs_of(copy), expected);
  PostingList moved = std::move(list);
  EXPECT_EQ(pairs_of(moved), expected);
  EXPECT_TRUE(list.empty());  // NOLINT(bugprone-use-after-move): a moved-from list is empty
  list.push_back({1, 1});     // and usable again
  EXPECT_EQ(pairs_of(list), (std::vector<std::pair<std::uint32_t, std::uint16_t>>{{1, 1}}));

  // Slots are i * 3 for i from 0 to 36, so a slot is odd exactly when i is odd: 18 postings go and
  // 19 stay.
  EXPECT_EQ(moved.erase_if([](const Bm25Posting& p) { return p.slot % 2 == 1; }), 18u);
  std::erase_if(expected, [](const auto& p) { return p.first % 2 == 1; });
  EXPECT_EQ(pairs_of(moved), expected);

  // A single posting stays inside; copies and assignments of both forms agree.
  PostingList one{{9, 2}};
  PostingList assigned;
  assigned = one;
  EXPECT_EQ(assigned, one);
  // Here a list with its posting inside takes over 19 postings, which need the heap; the next
  // assignment replaces that heap list from a temporary.
  assigned = moved;
  EXPECT_EQ(assigned, moved);
  assigned = PostingList{{4, 4}, {5, 5}};
  EXPECT_EQ(pairs_of(assigned),
            (std::vector<std::pair<std::uint32_t, std::uint16_t>>{{4, 4}, {5, 5}}));
}

// Random insertions, appends, look-ups and erasures (erasures during a full iteration too, as
// compaction does) against a standard map: the same terms with the same lists after every step.
TEST(PostingMap, BehavesLikeAStandardMapUnderRandomUse) {
  std::mt19937_64 rng(11);
  PostingMap map;
  std::unordered_map<std::uint64_t, std::vector<std::pair<std::uint32_t, std::uint16_t>>> model;
  // The walk finds entries the model lacks, and the look-ups find entries that iteration reaches
  // but probing does not. The visit count exposes repeated entries.
  auto check_same = [&](const char* when) {
    SCOPED_TRACE(when);
    ASSERT_EQ(map.size(), model.size());
    std::size_t visited = 0;
    for (const auto& entry : map) {
      ++visited;
      auto it = model.find(entry.first);
      ASSERT_NE(it, model.end()) << entry.first;
      ASSERT_EQ(pairs_of(entry.second), it->second);
    }
    ASSERT_EQ(visited, model.size());
    for (const auto& [term, list] : model) {
      ASSERT_TRUE(map.contains(term));
      ASSERT_EQ(pairs_of(map.find(term)->second), list);
    }
  };
  // Terms alike in their low bits, high bits or both, and a plain random spread.
  auto term = [&](int round) -> std::uint64_t {
    // Only 3000 values are drawn, so steps often hit terms already present. `r << 40` and plain
    // `r` both give shard 0, as (5 << 40) >> 32 is 1280, a multiple of 64; the multiplied terms
    // spread over the shards.
    const std::uint64_t r = rng() % 3000;
    switch (round % 3) {
      case 0:
        return r << 40;
      case 1:
        return r;
      default:
        return r * 0x9E3779B97F4A7C15ULL;
    }
  };
  for (int round = 0; round < 6; ++round) {
    for (int step = 0; step < 20000; ++step) {
      const std::uint64_t t = term(round);
      const std::uint32_t slot = static_cast<std::uint32_t>(rng() % 100000);
      switch (rng() % 4) {
        case 0:
        case 1:
          map[t].push_back({slot, 1});
          model[t].emplace_back(slot, 1);
          break;
        case 2: {
          // On a term already present this must leave its list alone; on a new one it leaves an
          // empty list that still counts as an entry.
          auto [it, added] = map.try_emplace(t);
          EXPECT_EQ(added, !model.contains(t));
          model.try_emplace(t);
          break;
        }
        default: {
          auto it = map.find(t);
          ASSERT_EQ(it != map.end(), model.contains(t));
          if (it != map.end()) {
            map.erase(it);
            model.erase(t);
          }
        }
      }
    }
    check_same("after random steps");
    // Erase about half of the terms while walking the whole table.
    for (auto it = map.begin(); it != map.end();) {
      // The model is updated first because the key is read through `it`, which `erase` then
      // replaces with the next entry; advancing again would skip one.
      if (it->first % 2 == 0) {
        model.erase(it->first);
        it = map.erase(it);
      } else {
        ++it;
      }
    }
    check_same("after erasing while walking");
    map.compact();
    check_same("after dropping erased entries");
  }
  const PostingMap copy = map;
  EXPECT_TRUE(copy == map);
  // Whether or not the term was present, its list grows in the original only, so the copy must
  // differ.
  map[12345].push_back({1, 1});
  EXPECT_FALSE(copy == map);
  map.clear();
  EXPECT_TRUE(map.empty());
  EXPECT_FALSE(map.contains(12345));
  EXPECT_EQ(map.begin(), map.end());
}

TEST(PostingMap, AnEmptyMapFindsNothing) {
  const PostingMap map;
  // Term 0 is an ordinary key: the control byte marks an entry as empty, not the id.
  EXPECT_EQ(map.find(0), map.end());
  EXPECT_FALSE(map.contains(~std::uint64_t{0}));
  EXPECT_EQ(map.size(), 0u);
}

}  // namespace
}  // namespace lorvex::rag
