// The keyword rules that correct a turn's route after the routing decision: edit and document
// requests, fill requests and exam or exercise requests are recognised in the user's own words
// and move the route to the edit, document or solve family, whatever the decision engine said
// (or when it said nothing). Also the small operations over the turn's tool names.
//
// The turn applies them in this order: `refine_route_for_edits`, `refine_document_route`,
// `refine_route_for_fill`, and, when the solve checks apply, `refine_route_for_solve` and
// `solve_needs_agent`. Every rule is a pure function; character counts are Unicode scalar
// values.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/chat/decision_vocabulary.h"

namespace lorvex::chat {

// With an edit focus, a short order such as "改成红色": at most 20 characters after trimming, an
// edit verb, no document noun and no question word.
bool is_short_edit_command(std::string_view text, bool has_edit_focus);

ToolIntent refine_route_for_edits(ToolIntent route, std::string_view text, bool has_drafts,
                                  bool has_edit_focus);
// Only a document route on a remote provider with tools changes: a create or delete request
// becomes an edit unless it is also an edit request.
ToolIntent refine_document_route(ToolIntent route, std::string_view text, bool remote_tools);
// `fill_via_edits`: a remote provider with tools, "fill_apply" or "template_apply" offered and
// "dataset_lookup" not configured.
ToolIntent refine_route_for_fill(ToolIntent route, std::string_view text, bool fill_via_edits);
ToolIntent refine_route_for_solve(ToolIntent route, std::string_view text, bool has_images,
                                  bool has_documents, bool options_only);

// A document attachment as the solve rule reads it.
struct SolveDocumentSummary {
  bool truncated = false;
  std::optional<std::uint64_t> pdf_page_count;
};

// A solving request is too big for one answer: a truncated document, more than 4 images, or more
// than 8 PDF pages in all.
bool solve_needs_agent(std::span<const SolveDocumentSummary> documents, std::uint64_t image_count);

// An exam word or an answer word.
bool is_exam_request(std::string_view text);
// A fill verb and a fill object, and no autofill words.
bool is_fill_request(std::string_view text);

bool offers_pdf_read(std::span<const std::string> tool_names);
bool offers_dataset_lookup(std::span<const std::string> tool_names);
// A copy with "generate_pptx", then "dataset_lookup", appended when missing.
std::vector<std::string> add_default_chat_tools(std::span<const std::string> tool_names);

}  // namespace lorvex::chat
