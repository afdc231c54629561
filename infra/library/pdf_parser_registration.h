// Installs the PDF parser in the parse dispatch, so files named *.pdf or starting with "%PDF-"
// are parsed as PDF. Programs call it once at start-up, before any import.
#pragma once

namespace lorvex::library {

void register_pdf_parser();

}  // namespace lorvex::library
