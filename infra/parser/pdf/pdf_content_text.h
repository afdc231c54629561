// Text recovery from one decoded PDF content stream: a single forward pass that follows BT/ET,
// font selection (Tf, saved and restored with q/Q), the string operands of Tj, TJ, ' and ", and
// the line moves (Td, TD, Tm, T*). Strings are decoded through the page's font map.
//
// The pass visits every byte once (string and number runs are consumed whole), keeps at most
// eight operands, and its output grows only by decoded strings and line feeds.
#pragma once

#include <string>
#include <string_view>

#include "infra/parser/pdf/pdf_fonts.h"

namespace lorvex::parser::pdf {

struct ContentText {
  std::string text;
  bool unmapped = false;  // a string was shown in a font without a usable map
};

// `fonts` is the font map of the page the stream belongs to, or null.
ContentText extract_content_text(std::string_view content, const PdfFontMap* fonts);

}  // namespace lorvex::parser::pdf
