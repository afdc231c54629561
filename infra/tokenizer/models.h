// The concrete subword models behind `Model` (see model.h). Internal to the tokenizer module.
#pragma once

#include <memory>
#include <utility>

#include "infra/tokenizer/model.h"
#include "infra/tokenizer/piece_index.h"

namespace lorvex::tokenizer {

class WordPieceModel final : public Model {
 public:
  WordPieceModel(Vocab vocab, std::string unk, std::string prefix, std::size_t max_chars);
  std::expected<void, std::string> tokenize(std::string_view word,
                                            std::vector<std::uint32_t>& ids) const override;
  std::optional<std::uint32_t> token_to_id(std::string_view token) const override;
  std::size_t vocab_size() const override { return size_; }

 private:
  Vocab vocab_;
  std::string unk_;
  std::string prefix_;
  std::size_t max_chars_;
  std::size_t size_ = 0;
  // Word-initial pieces, and continuation pieces without their prefix: the longest match at
  // a position is the last prefix the index reports.
  PieceIndex initial_;
  PieceIndex continuation_;
};

class WordLevelModel final : public Model {
 public:
  WordLevelModel(Vocab vocab, std::string unk);
  std::expected<void, std::string> tokenize(std::string_view word,
                                            std::vector<std::uint32_t>& ids) const override;
  std::optional<std::uint32_t> token_to_id(std::string_view token) const override;
  std::size_t vocab_size() const override { return size_; }

 private:
  Vocab vocab_;
  std::string unk_;
  std::size_t size_ = 0;
};

class UnigramModel final : public Model {
 public:
  struct Entry {
    std::string piece;
    double score;
  };
  static std::expected<std::unique_ptr<UnigramModel>, std::string> create(
      std::vector<Entry> pieces, std::optional<std::uint32_t> unk_id, bool byte_fallback);
  std::expected<void, std::string> tokenize(std::string_view word,
                                            std::vector<std::uint32_t>& ids) const override;
  std::optional<std::uint32_t> token_to_id(std::string_view token) const override;
  std::size_t vocab_size() const override { return pieces_.size(); }

 private:
  UnigramModel() = default;

  std::vector<Entry> pieces_;
  std::vector<double> scores_;  // pieces_[id].score, packed: the lattice reads it at random
  Vocab ids_;
  std::optional<std::uint32_t> unk_id_;
  bool byte_fallback_ = false;
  double unk_score_ = 0;
  PieceIndex index_;
};

class BpeModel final : public Model {
 public:
  struct Options {
    std::optional<std::string> unk;
    std::optional<std::string> continuing_prefix;
    std::optional<std::string> end_suffix;
    bool fuse_unk = false;
    bool byte_fallback = false;
    bool ignore_merges = false;
  };
  static std::expected<std::unique_ptr<BpeModel>, std::string> create(
      Vocab vocab, const std::vector<std::pair<std::string, std::string>>& merges, Options options);
  std::expected<void, std::string> tokenize(std::string_view word,
                                            std::vector<std::uint32_t>& ids) const override;
  std::optional<std::uint32_t> token_to_id(std::string_view token) const override;
  std::size_t vocab_size() const override { return size_; }
  // `tokenize` with every word merged through the priority queue, the order the reference
  // defines; the tests hold the short-word scan to it.
  std::expected<void, std::string> tokenize_by_queue(std::string_view word,
                                                     std::vector<std::uint32_t>& ids) const;

 private:
  BpeModel() = default;
  std::expected<void, std::string> encode_word(std::string_view word,
                                               std::vector<std::uint32_t>& ids,
                                               bool allow_scan) const;
  // Merge a word's symbols in place, lowest rank first and leftmost among equal ranks.
  void merge_by_scan(std::vector<std::uint32_t>& symbols) const;
  void merge_by_queue(std::vector<std::uint32_t>& symbols) const;
  Vocab vocab_;
  // (left id << 32 | right id) -> (rank, merged id), in an open-addressing table (linear
  // probing, power-of-two size, at most half full): merge lookups are the hot loop of BPE.
  struct MergeSlot {
    std::uint64_t key = kEmptyKey;
    std::uint32_t rank = 0;
    std::uint32_t merged = 0;
  };
  static constexpr std::uint64_t kEmptyKey = ~std::uint64_t{0};
  const MergeSlot* find_merge(std::uint32_t left, std::uint32_t right) const;
  void put_merge(std::uint64_t key, std::uint32_t rank, std::uint32_t merged);
  std::vector<MergeSlot> merges_;
  Options options_;
  std::size_t size_ = 0;
  // The id of each character below U+0800 that is a whole vocabulary entry, -1 for the others;
  // empty when a (non-empty) prefix or suffix makes a word's first symbols differ from its
  // characters.
  static constexpr std::size_t kSmallScalars = 0x800;
  std::vector<std::int64_t> small_scalar_ids_;
  // Words of at most this many symbols are merged by scanning their pairs for the lowest rank
  // instead of through a priority queue, when every symbol's token is exactly the text it covers
  // (no prefix, suffix, unknown token or byte fallback) and no two tokens share an id: then a
  // queued pair that has since changed can never pass the queue's check again, so both orders
  // are the same.
  static constexpr std::size_t kScanSymbols = 64;
  bool scan_short_words_ = false;
};

}  // namespace lorvex::tokenizer
