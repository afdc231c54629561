// Fuzz entry for text extraction: the bytes are read as a whole PDF file, as a ToUnicode CMap
// and as a content stream, and the extracted text is judged; nothing may crash or hang.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "infra/parser/pdf/pdf_content_text.h"
#include "infra/parser/pdf/pdf_fonts.h"
#include "infra/parser/pdf/pdf_parser.h"

using namespace lorvex::parser::pdf;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  (void)parse_pdf("fuzz.pdf", std::span<const std::uint8_t>(data, size));

  auto cmap = std::make_shared<const ToUnicodeMap>(parse_to_unicode_cmap(bytes));
  PdfFontMap fonts;
  fonts.emplace("F1", PdfFontDecoder::mapped(cmap));
  fonts.emplace("F2", PdfFontDecoder::unmapped(2));
  ContentText text = extract_content_text(bytes, &fonts);
  (void)classify_pdf_text(text.text);
  (void)decode_pdf_text_string(bytes, &fonts.at("F1"));
  return 0;
}
