// Word body conversion: one forward pass over "word/document.xml" that writes the body as
// Markdown (paragraphs, headings by style, fenced code by style or monospace runs, pipe tables,
// pictures) and, alongside, the outline, the location objects, the counters of the structure
// record and the binding of media files to the places that show them.
//
// Lists, numbering, hyperlink targets, footnotes, fields and layout are not interpreted: their
// text, where it sits in the body, comes out as paragraph text. Content nested where the body
// normally has one level (a text box paragraph inside a run, a table inside a table cell) is
// written once, before the paragraph or table that encloses it; of a markup-compatibility block
// only the preferred branch is read, so a text box is not written twice.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "infra/parser/office/code_text.h"
#include "infra/parser/parsed_document.h"

namespace lorvex::parser::docx {

struct WordBody {
  std::string markdown;  // untrimmed
  helpers::JsonBox outline = helpers::JsonBox::array();
  helpers::JsonBox locations = helpers::JsonBox::array();
  std::set<std::string> referenced_assets;
  bool has_content = false;
  std::int32_t last_body_paragraph = 0;
  std::int32_t table_count = 0;
  // The body holds more outline entries and locations than kMaxStructureEntries: the walk
  // stopped there, and the document is to be refused.
  bool over_structure_limit = false;
};

// Converts the body. Updates the source location of every asset the body shows and, for the
// first "Title" paragraph of a document whose title is still its file stem, the title. Fails with
// the XML reader's error text when document.xml is not well formed (a part that merely ends with
// elements open is converted up to there).
std::expected<WordBody, std::string> convert_word_body(
    std::string_view document_xml, const office::CodeStyleSet& code_styles,
    const std::map<std::string, std::string>& relationship_targets,
    std::vector<ParsedAsset>& assets, std::string& title, std::string_view file_stem);

}  // namespace lorvex::parser::docx
