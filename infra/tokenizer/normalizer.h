// Normalisers of the subword tokenizer: the text transformations applied before pre-tokenising
// (BERT cleaning, CJK spacing, accent stripping and lower-casing; the precompiled charsmap;
// Unicode normal forms; replace, strip, prepend; sequences of these).
//
// A normaliser is immutable after construction and may be used from several threads at once.
// Inputs and outputs are valid UTF-8. The tokenizer keeps no character offsets, so a normaliser
// simply produces a new text.
#pragma once

#include <expected>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>

namespace lorvex::tokenizer {

class Normalizer {
 public:
  virtual ~Normalizer() = default;
  virtual void normalize(std::string& text) const = 0;
};

// Builds a normaliser from its "normalizer" JSON object; an error text for an unknown type or
// a malformed description.
std::expected<std::unique_ptr<Normalizer>, std::string> make_normalizer(const nlohmann::json& j);

}  // namespace lorvex::tokenizer
