// Added tokens: texts (mostly special tokens such as "[CLS]" or "<s>") that are cut out of the
// input before the model sees it and map straight to their ids. Tokens marked "normalized" are
// looked for in the normalised text, the others in the raw input; leftmost-longest matching,
// with the single-word and strip rules of the reference. Immutable after construction.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "infra/tokenizer/regex_pattern.h"

namespace lorvex::tokenizer {

class Normalizer;

struct AddedToken {
  std::string content;
  std::uint32_t id = 0;
  bool single_word = false;
  bool lstrip = false;
  bool rstrip = false;
  bool normalized = false;
  bool special = false;
};

struct Split {
  Range range;
  std::optional<std::uint32_t> token;  // set when the range is an added token
};

class AddedVocabulary {
 public:
  AddedVocabulary() = default;
  // `normalizer` (may be null) normalises the contents of "normalized" tokens.
  AddedVocabulary(std::vector<AddedToken> tokens, const Normalizer* normalizer);

  bool empty() const { return tokens_.empty(); }
  std::optional<std::uint32_t> token_to_id(std::string_view content) const;

  // Splits `text` at the matches of the raw (normalized = false) or normalised tokens.
  std::vector<Split> split(std::string_view text, bool normalized_set) const;

 private:
  struct Matcher {
    std::vector<std::size_t> tokens;  // indexes into tokens_
    std::vector<std::string> patterns;
    bool first_byte[256] = {};
  };
  std::vector<Split> find(std::string_view text, const Matcher& m) const;

  std::vector<AddedToken> tokens_;
  Matcher raw_;
  Matcher normalized_;
};

}  // namespace lorvex::tokenizer
