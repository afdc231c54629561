// Installs the Word, PowerPoint, Excel and image parsers into the parse dispatch.
//
// The dispatch then routes .docx, .pptx, .xlsx and the image extensions to them, and, for a name
// without a known extension, ZIP packages by their top folder and images by their signature.
// Programs call this once at start-up; calling it again is harmless.
#pragma once

namespace lorvex::library {

void install_office_parsers();

}  // namespace lorvex::library
