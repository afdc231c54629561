// Fuzz entry point of the pptx package parser: any bytes must end in a document or a rejection,
// within the package limits, without a crash, a hang or unbounded memory.
#include <cstddef>
#include <cstdint>
#include <span>

#include "infra/parser/pptx/pptx_parser.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto result =
      lorvex::parser::pptx::parse_pptx("fuzz.pptx", std::span<const std::uint8_t>(data, size));
  (void)result;
  return 0;
}
