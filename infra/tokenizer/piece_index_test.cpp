#include "infra/tokenizer/piece_index.h"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>
#include <vector>

namespace lorvex::tokenizer {
namespace {

// Every piece that is a prefix of the text, shortest first, by scanning them all.
std::vector<std::pair<std::uint32_t, std::size_t>> prefixes_by_scan(
    const std::vector<std::string>& pieces, std::string_view text) {
  std::vector<std::pair<std::uint32_t, std::size_t>> out;
  for (std::uint32_t id = 0; id < pieces.size(); ++id) {
    if (!pieces[id].empty() && text.starts_with(pieces[id]))
      out.emplace_back(id, pieces[id].size());
  }
  std::sort(out.begin(), out.end(),
            [](const auto& a, const auto& b) { return a.second < b.second; });
  return out;
}

// Random vocabularies over a few bytes (ASCII, a lead byte shared by many pieces as the
// word-start mark's is, bytes above 0x7F): the index reports exactly the prefixes a scan finds,
// for texts of every length, pieces of one to eight bytes included.
TEST(PieceIndex, ReportsEveryPrefixPieceShortestFirst) {
  const std::string alphabet = "ab\xE2\x96\x81\xFF";
  std::mt19937 rng(17);
  auto random_text = [&](std::size_t length) {
    std::string s;
    for (std::size_t i = 0; i < length; ++i) s += alphabet[rng() % alphabet.size()];
    return s;
  };
  for (int vocabulary = 0; vocabulary < 20; ++vocabulary) {
    std::set<std::string> distinct;
    while (distinct.size() < 300) distinct.insert(random_text(1 + rng() % 8));
    if (vocabulary % 2 == 0) distinct.insert("\xE2\x96\x81");  // the mark alone as a piece
    const std::vector<std::string> pieces(distinct.begin(), distinct.end());
    std::vector<std::pair<std::string_view, std::uint32_t>> entries;
    for (std::uint32_t id = 0; id < pieces.size(); ++id) entries.emplace_back(pieces[id], id);
    const PieceIndex index(entries);
    for (int t = 0; t < 300; ++t) {
      const std::string text = random_text(rng() % 12);
      std::vector<std::pair<std::uint32_t, std::size_t>> found;
      index.common_prefixes(
          text, [&](std::uint32_t id, std::size_t length) { found.emplace_back(id, length); });
      ASSERT_EQ(found, prefixes_by_scan(pieces, text)) << "vocabulary " << vocabulary;
    }
  }
}

}  // namespace
}  // namespace lorvex::tokenizer
