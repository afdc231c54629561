// The subword tokenizer: reads a `tokenizer.json` document (the format of the Hugging Face
// tokenizers library) and encodes texts and text pairs into token ids, type ids and attention
// masks for the embedding and rerank models.
//
// Supported: BERT WordPiece (BertNormalizer, BertPreTokenizer), SentencePiece Unigram (the
// precompiled charsmap normaliser, Metaspace), byte-level and classic BPE, WordLevel; added
// tokens; template, BERT, RoBERTa and byte-level post-processing; truncation and padding.
// Offsets, decoding and training are not part of it.
//
// A Tokenizer is immutable once configured: encoding is const and safe from many threads at
// once. Configure truncation and padding before sharing it.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lorvex::tokenizer {

struct TokenizerError {
  std::string message;  // English detail for logs and tests
};

struct Encoding {
  std::vector<std::int64_t> ids;
  std::vector<std::int64_t> type_ids;
  std::vector<std::int64_t> attention_mask;
  std::vector<std::uint8_t> special_tokens_mask;
};

enum class Direction { Left, Right };
enum class TruncationStrategy { LongestFirst, OnlyFirst, OnlySecond };

struct TruncationParams {
  std::size_t max_length = 512;  // counts the special tokens the post-processor adds
  TruncationStrategy strategy = TruncationStrategy::LongestFirst;
  Direction direction = Direction::Right;
};

struct PaddingParams {
  std::optional<std::size_t> fixed_length;  // none: pad each batch to its longest encoding
  Direction direction = Direction::Right;
  std::size_t pad_to_multiple_of = 0;  // 0: no rounding
  std::int64_t pad_id = 0;
  std::int64_t pad_type_id = 0;
  std::string pad_token = "[PAD]";
};

class Tokenizer {
 public:
  // Builds a tokenizer from the text of a tokenizer.json document. Its own "truncation" and
  // "padding" members are applied as written; callers that impose their own settings replace
  // them with set_truncation / set_padding.
  static std::expected<Tokenizer, TokenizerError> from_json(std::string_view json_text);

  Tokenizer(Tokenizer&&) noexcept;
  Tokenizer& operator=(Tokenizer&&) noexcept;
  ~Tokenizer();

  void set_truncation(std::optional<TruncationParams> params);
  void set_padding(std::optional<PaddingParams> params);
  const std::optional<TruncationParams>& truncation() const;
  const std::optional<PaddingParams>& padding() const;

  std::expected<Encoding, TokenizerError> encode(std::string_view text,
                                                 bool add_special_tokens) const;
  std::expected<Encoding, TokenizerError> encode_pair(std::string_view first,
                                                      std::string_view second,
                                                      bool add_special_tokens) const;
  // Encodes every text (in parallel for larger batches) and pads the batch.
  std::expected<std::vector<Encoding>, TokenizerError> encode_batch(
      std::span<const std::string_view> texts, bool add_special_tokens) const;
  std::expected<std::vector<Encoding>, TokenizerError> encode_pair_batch(
      std::span<const std::pair<std::string_view, std::string_view>> pairs,
      bool add_special_tokens) const;

  // Id of a token of the model's vocabulary or of the added tokens.
  std::optional<std::int64_t> token_to_id(std::string_view token) const;

 private:
  struct Impl;
  explicit Tokenizer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace lorvex::tokenizer
