// Route refinement by keyword rules. Pure functions over the text and the turn's flags.
#include "core/chat/route_refinement.h"

#include <algorithm>

#include "core/base/utf8.h"
#include "core/chat/intent_detectors.h"
#include "core/chat/intent_words.h"
#include "core/helpers/unicode_text.h"

namespace lorvex::chat {
namespace {

using words::contains_any;

// One detector is enough, so a pure create or delete request also counts as an edit here.
// refine_document_route tells the kinds apart again.
bool has_edit_words(std::string_view text) {
  return detect_edit_intent(text) || detect_create_intent(text) || detect_delete_intent(text);
}

// The whole name must match, case included.
bool lists_tool(std::span<const std::string> names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// The route when pending drafts or a short edit command apply.
ToolIntent pending_edit_route(std::string_view text, bool edit_words) {
  // Edit is the fallback: with drafts pending, "导出为PDF" goes to document, while a plain "好的，就这样"
  // with no keyword at all goes to edit.
  return detect_autofill_intent(text) && !edit_words ? ToolIntent::document : ToolIntent::edit;
}

}  // namespace

bool is_short_edit_command(std::string_view text, bool has_edit_focus) {
  if (!has_edit_focus) return false;
  // Trimming comes before the count, so surrounding blanks do not use up the 20 characters.
  const std::string lowered = helpers::unicode_lower(helpers::trim_white_space(text));
  if (base::utf8_char_count(lowered) > 20) return false;
  // A noun or question word only rules out the short command; refine_route_for_edits can still
  // choose edit through has_edit_words.
  return contains_any(lowered, words::EDIT_VERBS) && !contains_any(lowered, words::EDIT_NOUNS) &&
         !contains_any(lowered, words::QUESTION_WORDS);
}

ToolIntent refine_route_for_edits(ToolIntent route, std::string_view text, bool has_drafts,
                                  bool has_edit_focus) {
  const bool short_command = is_short_edit_command(text, has_edit_focus);
  const bool edit_words = has_edit_words(text);
  const bool pending = has_drafts || short_command;
  switch (route) {
    case ToolIntent::knowledge:
      // Must precede the plain edit-word test, since only pending_edit_route can turn an autofill
      // request into document.
      if (pending) return pending_edit_route(text, edit_words);
      return edit_words ? ToolIntent::edit : ToolIntent::knowledge;
    case ToolIntent::compute:
      // Drafts are deliberately not consulted: "1+1" stays compute while a draft waits.
      return short_command || edit_words ? ToolIntent::edit : ToolIntent::compute;
    case ToolIntent::direct:
      if (pending) return pending_edit_route(text, edit_words);
      // The length limit holds only when nothing is pending: 200 characters with edit words become
      // edit, 201 stay direct.
      return base::utf8_char_count(text) < 201 && edit_words ? ToolIntent::edit
                                                             : ToolIntent::direct;
    case ToolIntent::open:
      return short_command || edit_words ? ToolIntent::edit : ToolIntent::open;
    default:
      return route;
  }
}

ToolIntent refine_document_route(ToolIntent route, std::string_view text, bool remote_tools) {
  if (route != ToolIntent::document || !remote_tools) return route;
  if (detect_create_intent(text) || detect_delete_intent(text)) {
    // Create or delete alone gives edit; "新建并修改这个文档" also has edit words and stays document.
    return detect_edit_intent(text) ? ToolIntent::document : ToolIntent::edit;
  }
  return ToolIntent::document;
}

ToolIntent refine_route_for_fill(ToolIntent route, std::string_view text, bool fill_via_edits) {
  if (!fill_via_edits || !is_fill_request(text)) return route;
  switch (route) {
    case ToolIntent::knowledge:
    case ToolIntent::compute:
    case ToolIntent::open:
      return ToolIntent::edit;
    case ToolIntent::direct:
      // Same 200-character limit as for edit words on the direct route; the three routes above
      // have none.
      return base::utf8_char_count(text) < 201 ? ToolIntent::edit : ToolIntent::direct;
    default:
      return route;
  }
}

ToolIntent refine_route_for_solve(ToolIntent route, std::string_view text, bool has_images,
                                  bool has_documents, bool options_only) {
  // This rule runs after the edit and fill rules, so a route they moved to edit or document is not
  // pulled into solve.
  if (route == ToolIntent::image || route == ToolIntent::document || route == ToolIntent::edit) {
    return route;
  }
  // Some material is required first: an image, a document or option lines in the text.
  // options_only cannot bypass this.
  if (!has_images && !has_documents && !scan_text_lines(text)) return route;
  return detect_solve_intent(text, has_images) || options_only ? ToolIntent::solve : route;
}

bool solve_needs_agent(std::span<const SolveDocumentSummary> documents, std::uint64_t image_count) {
  std::uint64_t pages = 0;
  for (const SolveDocumentSummary& document : documents) {
    if (document.truncated) return true;
    // An unknown page count adds 0, so counts of 4, 5 and none total 9 and exceed the limit.
    pages += document.pdf_page_count.value_or(0);
  }
  return image_count > 4 || pages > 8;
}

bool is_exam_request(std::string_view text) {
  const std::string lowered = helpers::unicode_lower(text);
  return contains_any(lowered, words::SOLVE_PHRASES) || contains_any(lowered, words::ANSWER_WORDS);
}

bool is_fill_request(std::string_view text) {
  const std::string lowered = helpers::unicode_lower(text);
  // Autofill words veto the match, so "帮我填写这份合同并导出PDF" is no fill request.
  return contains_any(lowered, words::FILL_VERBS) && contains_any(lowered, words::FILL_OBJECTS) &&
         !detect_autofill_intent(lowered);
}

bool offers_pdf_read(std::span<const std::string> tool_names) {
  return lists_tool(tool_names, "pdf_read");
}

bool offers_dataset_lookup(std::span<const std::string> tool_names) {
  return lists_tool(tool_names, "dataset_lookup");
}

std::vector<std::string> add_default_chat_tools(std::span<const std::string> tool_names) {
  std::vector<std::string> out(tool_names.begin(), tool_names.end());
  for (std::string_view name :
       {std::string_view("generate_pptx"), std::string_view("dataset_lookup")}) {
    // Checks the growing copy and appends only what is absent, so existing names keep their order:
    // pdf_read, dataset_lookup gains just generate_pptx at the end.
    if (!lists_tool(out, name)) out.emplace_back(name);
  }
  return out;
}

}  // namespace lorvex::chat
