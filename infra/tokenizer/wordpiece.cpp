// WordPiece: greedy longest-match-first over the word, continuation pieces carrying a prefix
// ("##"); a word with an unmatched remainder, or longer than the character limit, becomes the
// single unknown token.
#include "infra/tokenizer/models.h"
#include "infra/tokenizer/unicode_props.h"

namespace lorvex::tokenizer {

// Splits a word into vocabulary ids using two prefix indexes built once from the same vocabulary.
// One holds the full texts and serves the start of a word; the other holds the prefixed texts with
// the prefix cut off and serves the rest. tokenize alternates between looking up the remaining
// text and advancing by the longest hit, and replaces the whole word by the unknown token if it
// gets stuck.
WordPieceModel::WordPieceModel(Vocab vocab, std::string unk, std::string prefix,
                               std::size_t max_chars)
    : vocab_(std::move(vocab)),
      unk_(std::move(unk)),
      prefix_(std::move(prefix)),
      max_chars_(max_chars) {
  std::vector<std::pair<std::string_view, std::uint32_t>> initial;
  std::vector<std::pair<std::string_view, std::uint32_t>> continuation;
  for (const auto& [k, v] : vocab_) {
    // One above the highest id, not the number of entries: ids 0 and 7 alone give 8.
    size_ = std::max<std::size_t>(size_, v + 1);
    initial.emplace_back(k, v);
    // A prefixed piece is in both indexes, so "##ing" matches those literal characters at the
    // start of a word and "ing" later on.
    if (k.starts_with(prefix_))
      continuation.emplace_back(std::string_view(k).substr(prefix_.size()), v);
  }
  initial_ = PieceIndex(std::move(initial));
  continuation_ = PieceIndex(std::move(continuation));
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
  // Counts scalars, not bytes, so a two-byte letter uses up one of max_chars_.
  for (std::size_t p = 0; p < word.size();
       p += uni::scalar_length(static_cast<unsigned char>(word[p]))) {
    ++chars;
  }
  if (chars > max_chars_) return push_unk();
  // The vector may already hold ids of earlier words; this mark limits the rollback to the current
  // one.
  const std::size_t first_new = ids.size();
  std::size_t start = 0;
  while (start < word.size()) {
    // Greedy longest match: the longest piece that is a prefix of the rest.
    std::size_t best_len = 0;
    std::uint32_t best_id = 0;
    (start == 0 ? initial_ : continuation_)
        .common_prefixes(word.substr(start), [&](std::uint32_t id, std::size_t len) {
          // Each hit overwrites the one before, so the longest wins only because hits are expected
          // from short to long.
          best_len = len;
          best_id = id;
        });
    if (best_len == 0) {
      // With only "un" and "##aff" matching in "unaffx", both ids are taken back at "x" and one
      // unknown id replaces them.
      ids.resize(first_new);
      return push_unk();
    }
    ids.push_back(best_id);
    start += best_len;
  }
  return {};
}

std::optional<std::uint32_t> WordPieceModel::token_to_id(std::string_view token) const {
  auto it = vocab_.find(token);
  if (it == vocab_.end()) return std::nullopt;
  return it->second;
}

}  // namespace lorvex::tokenizer
