#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>
#include <vector>

#include "infra/tokenizer/models.h"

namespace lorvex::tokenizer {
namespace {

// Random merge lists over a few characters of one, two and three bytes: merges of pieces that
// already exist, several pairs giving the same piece ("ab" + "c" and "a" + "bc"), repeated pairs
// and pieces left out of the vocabulary. Short words are merged by a scan of their pairs, long
// ones and the reference's own order through the priority queue; both must give the same ids for
// words of every length around the scan's limit, unknown characters included.
TEST(BpeModel, ShortWordScanMergesAsThePriorityQueue) {
  const std::vector<std::string> chars = {"a", "b", "c", "d", "\xC3\xA9", "\xE4\xB8\xAD"};
  std::mt19937 rng(7);
  std::size_t merged_words = 0;
  for (int vocabulary = 0; vocabulary < 40; ++vocabulary) {
    Vocab vocab;
    std::vector<std::string> pieces;
    for (const auto& c : chars) {
      if (vocabulary % 4 == 3 && c == "d") continue;  // a character the vocabulary lacks
      vocab.emplace(c, static_cast<std::uint32_t>(vocab.size()));
      pieces.push_back(c);
    }
    std::vector<std::pair<std::string, std::string>> merges;
    const std::size_t wanted = 20 + rng() % 200;
    while (merges.size() < wanted) {
      const std::string& a = pieces[rng() % pieces.size()];
      const std::string& b = pieces[rng() % pieces.size()];
      if (a.size() + b.size() > 12) continue;
      merges.emplace_back(a, b);
      if (vocab.emplace(a + b, static_cast<std::uint32_t>(vocab.size())).second) {
        pieces.push_back(a + b);
      }
    }
    auto model = BpeModel::create(vocab, merges, {});
    ASSERT_TRUE(model) << model.error();
    for (int w = 0; w < 300; ++w) {
      const std::size_t length = 1 + rng() % 90;
      std::string word;
      for (std::size_t i = 0; i < length; ++i) word += chars[rng() % chars.size()];
      std::vector<std::uint32_t> by_scan, by_queue;
      ASSERT_TRUE((*model)->tokenize(word, by_scan));
      ASSERT_TRUE((*model)->tokenize_by_queue(word, by_queue));
      ASSERT_EQ(by_scan, by_queue) << "vocabulary " << vocabulary << ", word " << word;
      if (by_queue.size() < length) ++merged_words;
    }
  }
  EXPECT_GT(merged_words, 5000u);  // the merges did apply
}

}  // namespace
}  // namespace lorvex::tokenizer
