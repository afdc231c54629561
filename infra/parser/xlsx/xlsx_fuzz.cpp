// Fuzz entry point of the xlsx package parser: any bytes must end in a document or a rejection,
// within the package limits, without a crash, a hang or unbounded memory.
#include <cstddef>
#include <cstdint>
#include <span>

#include "infra/parser/xlsx/xlsx_parser.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto result =
      lorvex::parser::xlsx::parse_xlsx("fuzz.xlsx", std::span<const std::uint8_t>(data, size));
  (void)result;
  return 0;
}
