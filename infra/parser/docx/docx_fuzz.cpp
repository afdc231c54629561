// Fuzz entry point of the docx package parser: any bytes must end in a document or a rejection,
// within the package limits, without a crash, a hang or unbounded memory.
#include <cstddef>
#include <cstdint>
#include <span>

#include "infra/parser/docx/docx_parser.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto result =
      lorvex::parser::docx::parse_docx("fuzz.docx", std::span<const std::uint8_t>(data, size));
  (void)result;
  return 0;
}
