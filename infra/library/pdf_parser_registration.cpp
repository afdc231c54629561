// The PDF parser's entry in the parse dispatch registry (idempotent: registering again installs
// the same function).
#include "infra/library/pdf_parser_registration.h"

#include "infra/library/parse_dispatch.h"
#include "infra/parser/pdf/pdf_parser.h"

namespace lorvex::library {

void register_pdf_parser() { register_format_parser(DocumentFormat::Pdf, &parser::pdf::parse_pdf); }

}  // namespace lorvex::library
