// Post-processors: add the special tokens around one sequence or a pair and set the type ids
// (template processing, the BERT and RoBERTa shapes, byte-level, sequences of these).
// Immutable after construction; thread-safe.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

namespace lorvex::tokenizer {

struct Segment {
  std::vector<std::int64_t> ids;
  std::vector<std::int64_t> type_ids;
  std::vector<std::uint8_t> special;  // 1 for tokens the processor added
};

class PostProcessor {
 public:
  virtual ~PostProcessor() = default;
  // Number of tokens `process` adds for one sequence or a pair.
  virtual std::size_t added_tokens(bool pair) const = 0;
  // `segments` holds the first sequence and, for a pair, the second; the result may hold one
  // merged segment or several, which the caller concatenates. Without special tokens a template
  // still sets the type ids of its sequences.
  virtual void process(std::vector<Segment>& segments, bool add_special_tokens) const = 0;
};

std::expected<std::unique_ptr<PostProcessor>, std::string> make_post_processor(
    const nlohmann::json& j);

}  // namespace lorvex::tokenizer
