// Fuzz entry for the quality gate's Markdown reading: any two texts give a report whose outcome
// is consistent, and every fact span lies inside its text.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/quality/fact_spans.h"
#include "core/quality/quality_gate.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view all(reinterpret_cast<const char*>(data), size);
  // The first NUL (if any) separates source and candidate.
  std::size_t cut = all.find('\0');
  std::string_view source = cut == std::string_view::npos ? all : all.substr(0, cut);
  std::string_view candidate = cut == std::string_view::npos ? all : all.substr(cut + 1);
  auto r = lorvex::quality::quality_gate(source, candidate);
  if (r.passed != (r.eligibility == "clean")) std::abort();
  if (r.passed && !r.errors.empty()) std::abort();
  for (const auto& span : lorvex::quality::extract_fact_spans(candidate))
    if (span.start > span.end || span.end > candidate.size() ||
        candidate.substr(span.start, span.end - span.start) != span.text)
      std::abort();
  lorvex::quality::quality_gate_result_to_json(r);
  return 0;
}
