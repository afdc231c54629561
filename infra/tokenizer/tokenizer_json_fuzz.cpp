// Fuzz entry point of the tokenizer.json loader: any document builds a tokenizer or is refused
// with a tokenizer error, never a crash; a tokenizer that builds encodes a few texts (and the
// bytes after the document, when a NUL byte separates them) alone, in pairs and in a padded,
// truncated batch, and every encoding keeps its four sequences of one length.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "infra/tokenizer/tokenizer.h"

namespace {

void check(const lorvex::tokenizer::Encoding& e) {
  const std::size_t n = e.ids.size();
  if (e.type_ids.size() != n || e.attention_mask.size() != n || e.special_tokens_mask.size() != n) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t nul = input.find('\0');
  const std::string_view json = input.substr(0, nul);
  const std::string_view extra = nul == std::string_view::npos ? "" : input.substr(nul + 1);

  auto built = lorvex::tokenizer::Tokenizer::from_json(json);
  if (!built) return 0;
  lorvex::tokenizer::Tokenizer& tok = *built;
  const std::vector<std::string_view> texts = {"Hello, world! unaffable", "中文测试 café", "  \t\n",
                                               extra};
  for (const std::string_view t : texts) {
    for (const bool special : {false, true}) {
      if (auto e = tok.encode(t, special)) check(*e);
    }
  }
  if (auto e = tok.encode_pair(texts[0], extra, true)) check(*e);

  tok.set_truncation(lorvex::tokenizer::TruncationParams{
      8, lorvex::tokenizer::TruncationStrategy::LongestFirst, lorvex::tokenizer::Direction::Left});
  tok.set_padding(lorvex::tokenizer::PaddingParams{});
  if (auto batch = tok.encode_batch(texts, true)) {
    for (const auto& e : *batch) {
      check(e);
      if (e.ids.size() != (*batch)[0].ids.size()) std::abort();  // padded to one length
    }
  }
  const std::vector<std::pair<std::string_view, std::string_view>> pairs = {{texts[0], texts[1]},
                                                                            {extra, texts[2]}};
  if (auto batch = tok.encode_pair_batch(pairs, true)) {
    for (const auto& e : *batch) check(e);
  }
  return 0;
}
