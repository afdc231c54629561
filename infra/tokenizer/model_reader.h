// Reading the "model" object of tokenizer.json: its "type" (or, in older files that leave it
// out, its members) chooses WordPiece, WordLevel, Unigram or BPE, and the model is built from its
// vocabulary, merges and options. An unsupported type or a malformed member is an error text.
#pragma once

#include <expected>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>

#include "infra/tokenizer/model.h"

namespace lorvex::tokenizer {

std::expected<std::unique_ptr<Model>, std::string> make_model(const nlohmann::json& j);

}  // namespace lorvex::tokenizer
