// Building the sorted prefix index.
#include "infra/tokenizer/piece_index.h"

#include <algorithm>

namespace lorvex::tokenizer {

// Sorts the pieces bytewise, lays their texts end to end and records, for each one-, two- and
// three-byte prefix, the run of sorted positions that start with it. common_prefixes begins with
// the one-byte run, takes its next two steps from the tables and only then searches the arena, so
// the order built here has to agree with its unsigned byte comparisons.
PieceIndex::PieceIndex(std::vector<std::pair<std::string_view, std::uint32_t>> pieces) {
  // The code below reads first[0] of each piece, so empty texts have to go first.
  std::erase_if(pieces, [](const auto& p) { return p.first.empty(); });
  std::sort(pieces.begin(), pieces.end());
  ids_.reserve(pieces.size());
  offsets_.reserve(pieces.size() + 1);
  for (const auto& [text, id] : pieces) {
    offsets_.push_back(static_cast<std::uint32_t>(arena_.size()));
    arena_ += text;
    ids_.push_back(id);
  }
  // The closing offset gives the last piece an end, as lengths are read as offsets[i + 1] -
  // offsets[i].
  offsets_.push_back(static_cast<std::uint32_t>(arena_.size()));
  first_byte_range_.assign(256, {0, 0});
  std::size_t i = 0;
  while (i < pieces.size()) {
    auto b = static_cast<unsigned char>(pieces[i].first[0]);
    std::size_t j = i;
    while (j < pieces.size() && static_cast<unsigned char>(pieces[j].first[0]) == b) ++j;
    first_byte_range_[b] = {static_cast<std::uint32_t>(i), static_cast<std::uint32_t>(j)};
    i = j;
  }
  // Pieces are sorted bytewise, so the pieces under one prefix are consecutive.
  two_byte_range_.assign(std::size_t{1} << 16, {0, 0});
  auto prefix_key = [&](std::size_t k, std::size_t length) {
    std::uint32_t key = 0;
    for (std::size_t b = 0; b < length; ++b) {
      key = key << 8 | static_cast<unsigned char>(pieces[k].first[b]);
    }
    return key;
  };
  std::vector<PrefixSlot> three_byte;
  for (std::size_t length : {std::size_t{2}, std::size_t{3}}) {
    std::size_t k = 0;
    while (k < pieces.size()) {
      // A piece shorter than the prefix sorts before its extensions, so skipping it splits no run:
      // for "a", "ab", "abc", "b" the range of "ab" is [1, 3).
      if (pieces[k].first.size() < length) {
        ++k;
        continue;
      }
      const std::uint32_t key = prefix_key(k, length);
      std::size_t end = k + 1;
      while (end < pieces.size() && pieces[end].first.size() >= length &&
             prefix_key(end, length) == key) {
        ++end;
      }
      const std::pair range{static_cast<std::uint32_t>(k), static_cast<std::uint32_t>(end)};
      if (length == 2) {
        two_byte_range_[key] = range;
      } else {
        three_byte.push_back({key, range.first, range.second});
      }
      k = end;
    }
  }
  if (!three_byte.empty()) {
    std::size_t size = 16;
    int shift = 28;
    // The shift stays 32 minus log2 of the size, so the hash's top bits index the table exactly: 9
    // prefixes need 32 slots and shift 27. The free half ends every probe.
    while (size < 2 * three_byte.size()) {
      size *= 2;
      --shift;
    }
    three_byte_slots_.assign(size, PrefixSlot{});
    three_byte_shift_ = shift;
    for (const PrefixSlot& entry : three_byte) {  // each prefix comes once
      std::size_t i = prefix_slot(entry.key, shift);
      while (three_byte_slots_[i].key != kNoPrefix) i = (i + 1) & (size - 1);
      three_byte_slots_[i] = entry;
    }
  }
}

}  // namespace lorvex::tokenizer
