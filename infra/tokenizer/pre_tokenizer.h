// Pre-tokenisers: split a normalised text into the words the model encodes one by one (BERT
// white space and punctuation, plain white space, Metaspace, byte-level, pattern splits, digits,
// punctuation, sequences of these). A pre-tokeniser is immutable after construction and may be
// used from several threads at once.
#pragma once

#include <expected>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

namespace lorvex::tokenizer {

struct Piece {
  std::string text;
  // The piece begins the whole input (its first scalar is the input's first): Metaspace's
  // "first" prepend scheme adds its marker only there.
  bool at_start = false;
};

class PreTokenizer {
 public:
  virtual ~PreTokenizer() = default;
  // Replaces every piece by its splits; empty splits are dropped.
  virtual void pre_tokenize(std::vector<Piece>& pieces) const = 0;
};

std::expected<std::unique_ptr<PreTokenizer>, std::string> make_pre_tokenizer(
    const nlohmann::json& j);

// The byte-to-scalar table of byte-level models: every byte value is shown as one printable
// scalar, encoded here as UTF-8.
const std::string& byte_level_char(unsigned char byte);

}  // namespace lorvex::tokenizer
