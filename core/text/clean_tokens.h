// The token estimate shown before a document is sent to a model for cleaning: a count of CJK
// characters, ASCII words and other symbols turned into input and output token ranges. Pure;
// never fails.
#pragma once

#include <cstdint>
#include <string_view>

namespace lorvex::text {

struct CleanTokenEstimate {
  std::uint64_t input = 0;
  std::uint64_t output_min = 0;
  std::uint64_t output_max = 0;
};

// base = round(1.1 x CJK characters + 1.3 x words + 0.5 x symbols) (half away from zero);
// input = base + 250, output from round(0.8 x base) to round(1.1 x base). A CJK character or a
// symbol ends a word; white space only ends it; a run of ASCII letters and digits is one word.
CleanTokenEstimate estimate_clean_tokens(std::string_view text);

}  // namespace lorvex::text
