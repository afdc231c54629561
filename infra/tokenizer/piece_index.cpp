// Building the sorted prefix index.
#include "infra/tokenizer/piece_index.h"

#include <algorithm>

namespace lorvex::tokenizer {

PieceIndex::PieceIndex(std::vector<std::pair<std::string_view, std::uint32_t>> pieces) {
  std::erase_if(pieces, [](const auto& p) { return p.first.empty(); });
  std::sort(pieces.begin(), pieces.end());
  ids_.reserve(pieces.size());
  offsets_.reserve(pieces.size() + 1);
  for (const auto& [text, id] : pieces) {
    offsets_.push_back(static_cast<std::uint32_t>(arena_.size()));
    arena_ += text;
    ids_.push_back(id);
  }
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
}

}  // namespace lorvex::tokenizer
