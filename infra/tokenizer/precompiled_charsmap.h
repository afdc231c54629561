// The SentencePiece "precompiled charsmap": a darts-clone double-array trie over UTF-8 keys whose
// values are offsets into a blob of NUL-terminated replacement texts. XLM-R style tokenizers
// carry it (base64) as their normaliser; it encodes NFKC plus SentencePiece's own cleanups.
//
// Lookup follows the reference tokenizer exactly, quirks included: a text is replaced by the
// replacement of its SHORTEST prefix that has one, and a grapheme is tried whole (when shorter
// than 6 bytes) before its scalars are tried one by one. The map is immutable after `parse`.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lorvex::tokenizer {

class PrecompiledCharsmap {
 public:
  // Reads the binary form; nothing for a truncated or inconsistent blob.
  static std::optional<PrecompiledCharsmap> parse(std::string_view bytes);

  // The replacement of the shortest prefix of `chunk` that has one.
  std::optional<std::string_view> transform(std::string_view chunk) const;

  // Applies the map to a whole UTF-8 text.
  std::string normalize(std::string_view text) const;

 private:
  std::vector<std::uint32_t> units_;
  std::string normalized_;
  // Replacement of each single ASCII scalar, precomputed: -1 none, else offset into normalized_.
  std::array<std::int32_t, 128> ascii_{};
};

}  // namespace lorvex::tokenizer
