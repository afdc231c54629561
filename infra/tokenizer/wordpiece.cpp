// WordPiece: greedy longest-match-first over the word, continuation pieces carrying a prefix
// ("##"); a word with an unmatched remainder, or longer than the character limit, becomes the
// single unknown token.
#include "infra/tokenizer/models.h"
#include "infra/tokenizer/unicode_props.h"

namespace lorvex::tokenizer {

WordPieceModel::WordPieceModel(Vocab vocab, std::string unk, std::string prefix,
                               std::size_t max_chars)
    : vocab_(std::move(vocab)),
      unk_(std::move(unk)),
      prefix_(std::move(prefix)),
      max_chars_(max_chars) {
  for (const auto& [k, v] : vocab_) {
    size_ = std::max<std::size_t>(size_, v + 1);
    if (k.starts_with(prefix_)) {
      longest_continuation_ = std::max(longest_continuation_, k.size() - prefix_.size());
    }
    longest_initial_ = std::max(longest_initial_, k.size());
  }
}

std::expected<void, std::string> WordPieceModel::tokenize(std::string_view word,
                                                          std::vector<std::uint32_t>& ids) const {
  if (word.empty()) return {};
  auto push_unk = [&]() -> std::expected<void, std::string> {
    auto it = vocab_.find(unk_);
    if (it == vocab_.end()) return std::unexpected("the unknown token is not in the vocabulary");
    ids.push_back(it->second);
    return {};
  };
  std::size_t chars = 0;
  for (std::size_t p = 0; p < word.size();
       p += uni::scalar_length(static_cast<unsigned char>(word[p]))) {
    ++chars;
  }
  if (chars > max_chars_) return push_unk();
  const std::size_t first_new = ids.size();
  std::string candidate;
  std::size_t start = 0;
  while (start < word.size()) {
    const std::size_t longest = start == 0 ? longest_initial_ : longest_continuation_;
    std::size_t end = word.size();
    if (end - start > longest) {
      end = start + longest;
      // Back to a scalar boundary.
      while (end > start && (static_cast<unsigned char>(word[end]) & 0xC0) == 0x80) --end;
    }
    bool found = false;
    while (start < end) {
      std::string_view sub = word.substr(start, end - start);
      const std::uint32_t* id = nullptr;
      if (start > 0) {
        candidate.assign(prefix_).append(sub);
        auto it = vocab_.find(std::string_view(candidate));
        if (it != vocab_.end()) id = &it->second;
      } else {
        auto it = vocab_.find(sub);
        if (it != vocab_.end()) id = &it->second;
      }
      if (id != nullptr) {
        ids.push_back(*id);
        found = true;
        break;
      }
      // Step back by the last scalar.
      do {
        --end;
      } while (end > start && (static_cast<unsigned char>(word[end]) & 0xC0) == 0x80);
    }
    if (!found) {
      ids.resize(first_new);
      return push_unk();
    }
    start = end;
  }
  return {};
}

std::optional<std::uint32_t> WordPieceModel::token_to_id(std::string_view token) const {
  auto it = vocab_.find(token);
  if (it == vocab_.end()) return std::nullopt;
  return it->second;
}

}  // namespace lorvex::tokenizer
