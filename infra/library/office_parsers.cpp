// Registration of the Office and image parsers. The parsers are pure functions, so the registry
// holds plain function pointers and any number of parses may run while this runs.
#include "infra/library/office_parsers.h"

#include "infra/library/parse_dispatch.h"
#include "infra/parser/docx/docx_parser.h"
#include "infra/parser/image/image_document.h"
#include "infra/parser/pptx/pptx_parser.h"
#include "infra/parser/xlsx/xlsx_parser.h"

namespace lorvex::library {

void install_office_parsers() {
  register_format_parser(DocumentFormat::Docx, &parser::docx::parse_docx);
  register_format_parser(DocumentFormat::Pptx, &parser::pptx::parse_pptx);
  register_format_parser(DocumentFormat::Xlsx, &parser::xlsx::parse_xlsx);
  register_format_parser(DocumentFormat::Image, &parser::image::parse_image);
}

}  // namespace lorvex::library
