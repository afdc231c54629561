// A prefix index over a vocabulary's pieces: the pieces sorted by their bytes and laid end to
// end, so that "which pieces are prefixes of this text" is a walk down narrowing ranges of
// contiguous memory (two binary searches per byte). Unigram's lattice and WordPiece's longest
// match both ask that question at every position. Immutable after construction.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

namespace lorvex::tokenizer {

class PieceIndex {
 public:
  PieceIndex() = default;
  // `pieces`: (text, id) pairs; empty texts are ignored, texts must be distinct.
  explicit PieceIndex(std::vector<std::pair<std::string_view, std::uint32_t>> pieces);

  // Calls f(id, byte length) for every piece that is a prefix of `text`, shortest first.
  template <typename F>
  void common_prefixes(std::string_view text, F f) const {
    if (text.empty() || first_byte_range_.empty()) return;
    auto [lo, hi] = first_byte_range_[static_cast<unsigned char>(text[0])];
    const char* arena = arena_.data();
    const std::uint32_t* offsets = offsets_.data();
    std::size_t depth = 0;
    while (lo < hi) {
      // [lo, hi) holds the pieces that start with text[0..depth] and are longer than depth;
      // one of exactly depth + 1 bytes sorts first.
      if (offsets[lo + 1] - offsets[lo] == depth + 1) {
        f(ids_[lo], depth + 1);
        ++lo;
      }
      ++depth;
      if (depth >= text.size() || lo >= hi) break;
      if (depth <= 2) {
        // The pieces under a two- or three-byte prefix come from tables: the widest ranges
        // (all pieces after one lead byte, such as the word-start mark's) need no search.
        const auto b0 = static_cast<std::uint32_t>(static_cast<unsigned char>(text[0]));
        const auto b1 = static_cast<std::uint32_t>(static_cast<unsigned char>(text[1]));
        if (depth == 1) {
          std::tie(lo, hi) = two_byte_range_[b0 << 8 | b1];
        } else {
          const auto b2 = static_cast<std::uint32_t>(static_cast<unsigned char>(text[2]));
          const PrefixSlot* slot = find_three_byte_prefix(b0 << 16 | b1 << 8 | b2);
          if (slot == nullptr) break;
          lo = slot->lo;
          hi = slot->hi;
        }
        continue;
      }
      const auto byte = static_cast<unsigned char>(text[depth]);
      auto key = [&](std::uint32_t i) {
        return static_cast<unsigned char>(arena[offsets[i] + depth]);
      };
      std::uint32_t l = lo;
      for (std::uint32_t count = hi - lo; count > 0;) {  // first index with key >= byte
        std::uint32_t step = count / 2;
        if (key(l + step) < byte) {
          l += step + 1;
          count -= step + 1;
        } else {
          count = step;
        }
      }
      std::uint32_t u = l;
      for (std::uint32_t count = hi - l; count > 0;) {  // first index with key > byte
        std::uint32_t step = count / 2;
        if (key(u + step) <= byte) {
          u += step + 1;
          count -= step + 1;
        } else {
          count = step;
        }
      }
      lo = l;
      hi = u;
    }
  }

 private:
  std::vector<std::uint32_t> ids_;  // in sorted order
  std::string arena_;
  std::vector<std::uint32_t> offsets_;  // ids_.size() + 1 entries
  std::vector<std::pair<std::uint32_t, std::uint32_t>> first_byte_range_;
  // The pieces that start with a two- or three-byte prefix (the prefix itself first when it is a
  // piece), by the prefix's bytes, first byte in the high bits; a missing prefix has none.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> two_byte_range_;
  // The three-byte prefixes are kept in an open-addressing table (linear probing, power-of-two
  // size, at most half full): the look-up is made at nearly every position of a text.
  struct PrefixSlot {
    std::uint32_t key = kNoPrefix;  // prefixes use 24 bits, so this is never one
    std::uint32_t lo = 0;
    std::uint32_t hi = 0;
  };
  static constexpr std::uint32_t kNoPrefix = ~std::uint32_t{0};
  static std::size_t prefix_slot(std::uint32_t key, int shift) {
    return static_cast<std::size_t>((key * 0x9E3779B1u) >> shift);
  }
  const PrefixSlot* find_three_byte_prefix(std::uint32_t key) const {
    if (three_byte_slots_.empty()) return nullptr;
    const std::size_t mask = three_byte_slots_.size() - 1;
    for (std::size_t i = prefix_slot(key, three_byte_shift_);; i = (i + 1) & mask) {
      const PrefixSlot& slot = three_byte_slots_[i];
      if (slot.key == key) return &slot;
      if (slot.key == kNoPrefix) return nullptr;
    }
  }
  std::vector<PrefixSlot> three_byte_slots_;
  int three_byte_shift_ = 32;
};

}  // namespace lorvex::tokenizer
