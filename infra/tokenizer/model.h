// Subword models: turn one pre-tokenised word into token ids. WordPiece (BERT), Unigram
// (SentencePiece / XLM-R), BPE (byte-level GPT-style and classic) and WordLevel. A model is
// immutable after construction and may be used from several threads at once.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace lorvex::tokenizer {

struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept {
    return std::hash<std::string_view>{}(s);
  }
};
using Vocab = std::unordered_map<std::string, std::uint32_t, TextHash, std::equal_to<>>;

class Model {
 public:
  virtual ~Model() = default;
  // Appends the ids of one word; an error text when the word cannot be encoded (for example an
  // unknown piece while the model has no unknown token).
  virtual std::expected<void, std::string> tokenize(std::string_view word,
                                                    std::vector<std::uint32_t>& ids) const = 0;
  virtual std::optional<std::uint32_t> token_to_id(std::string_view token) const = 0;
  // Number of ids the model itself assigns (the largest id + 1).
  virtual std::size_t vocab_size() const = 0;
};

}  // namespace lorvex::tokenizer
