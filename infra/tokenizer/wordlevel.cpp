// WordLevel: a whole word is one token, its id looked up in the vocabulary; a word not in it
// becomes the unknown token.
#include <algorithm>

#include "infra/tokenizer/models.h"

namespace lorvex::tokenizer {

WordLevelModel::WordLevelModel(Vocab vocab, std::string unk)
    : vocab_(std::move(vocab)), unk_(std::move(unk)) {
  for (const auto& [k, v] : vocab_) size_ = std::max<std::size_t>(size_, v + 1);
}

std::expected<void, std::string> WordLevelModel::tokenize(std::string_view word,
                                                          std::vector<std::uint32_t>& ids) const {
  if (auto it = vocab_.find(word); it != vocab_.end()) {
    ids.push_back(it->second);
    return {};
  }
  if (auto it = vocab_.find(unk_); it != vocab_.end()) {
    ids.push_back(it->second);
    return {};
  }
  return std::unexpected("the unknown token is not in the vocabulary");
}

std::optional<std::uint32_t> WordLevelModel::token_to_id(std::string_view token) const {
  auto it = vocab_.find(token);
  if (it == vocab_.end()) return std::nullopt;
  return it->second;
}

}  // namespace lorvex::tokenizer
