// Descriptions and parameter schemas of the knowledge-base edit tools: kb_edit, kb_create,
// kb_delete and kb_read_section. kb_create and kb_delete close their roots; kb_edit closes only its
// edit objects; kb_read_section closes nothing. The 32000-character limits stand in the
// descriptions only.
#include <array>
#include <nlohmann/json.hpp>

#include "infra/chat/tools/schema_builder.h"
#include "infra/chat/tools/tool_schemas.h"

namespace lorvex::tools {
namespace {

using namespace schema;

// Shared by kb_edit and kb_read_section; kb_delete uses the wording that also allows a title. It
// is narrower than the code of kb_edit, whose resolve_target_document accepts titles as well.
constexpr std::string_view kEditHandleDescription = "A handle from find_documents, such as D1";

// One object type describes both edit forms, so only new_text, the key they have in common, is
// required. The schema alone therefore admits an edit with no position, or with old_text and
// from_line together; read_edit_args in kb_draft_tools.cpp refuses both, because such an entry
// fits neither of its two readers.
nlohmann::json kb_edit_parameters() {
  Schema edit =
      object()
          .properties({
              {"old_text",
               string()
                   .description("Exact text to replace; must occur exactly once in the document")
                   .min_length(1)},
              {"new_text",
               string().description("Replacement; empty string deletes the text or the lines")},
              {"from_line",
               integer()
                   .description("First line to replace, as numbered by kb_read_section")
                   .minimum(1)},
              {"to_line",
               integer()
                   .description("Last line to replace, inclusive; must not be before from_line")
                   .minimum(1)},
          })
          .required({"new_text"})
          .closed();
  // The bound of 20 edits repeats kMaxEditsPerCall in kb_draft_tools.cpp, and the two must change
  // together. revision is not in the required list because edits by text work without it;
  // KbEditTool::execute asks for it once it sees line edits.
  return object()
      .properties({
          {"document", string().description(kEditHandleDescription)},
          {"edits", array().min_items(1).max_items(20).items(std::move(edit))},
          {"revision", integer()
                           .description("Required for line edits: the r number of the "
                                        "kb_read_section result the line numbers came from (0 for "
                                        "a committed version)")
                           .minimum(0)},
      })
      .required({"document", "edits"})
      .build();
}

// The title bound repeats kMaxTitleChars, but the tool counts after trimming white space, so a
// title of blanks meets min_length here and is still refused there. markdown gets no max_length;
// the tool checks that limit itself and answers with advice to continue by append. Leaving append
// out means false, which replaces the draft.
nlohmann::json kb_create_parameters() {
  return object()
      .properties({
          {"title",
           string().description("Title of the new document").min_length(1).max_length(120)},
          {"markdown",
           string()
               .description("The body in Markdown; the part to append when append is true")
               .min_length(1)},
          {"category", string().description(kExistingCategoryText)},
          {"append", boolean().description(
                         "Add markdown after the draft of the same title instead of replacing it")},
      })
      .required({"title", "markdown"})
      .closed()
      .build();
}

// The bound of 300 on reason repeats kMaxReasonChars in kb_draft_tools.cpp, which
// KbDeleteTool::execute enforces again on its own, so a change has to be made in both places.
nlohmann::json kb_delete_parameters() {
  return object()
      .properties({
          {"document", string().description(kDocumentHandleOrTitleText).min_length(1)},
          {"reason",
           string().description("Optional reason for proposing deletion").max_length(300)},
      })
      .required({"document"})
      .closed()
      .build();
}

// The defaults 1 and 120 are only told to the model in the descriptions; the schema sets no
// default values, so the tool has to supply them when the keys are absent. A single call can ask
// for at most 300 lines, and a longer document is read by moving start_line: 1, 301, 601 and so
// on.
nlohmann::json kb_read_section_parameters() {
  return object()
      .properties({
          {"document", string().description(kEditHandleDescription)},
          {"start_line", integer().description("First line to read; default 1").minimum(1)},
          {"line_count",
           integer().description("Lines to read; default 120").minimum(1).maximum(300)},
          {"find",
           string().description(
               "Literal text to look for; returns the numbers of the lines that contain it")},
      })
      .required({"document"})
      .build();
}

// Each entry holds the tool name, the description for the model and the builder function, which is
// named here but not called. The array size has to follow the number of entries: one entry too
// many does not compile, while one too few leaves an empty entry at the end. Limits quoted in the
// prose, such as 32000 characters for kb_create, are not derived from the constants that enforce
// them and must be edited by hand.
const std::array<ToolSchemaEntry, 4> kEditToolSchemas = {{
    {"kb_edit",
     "Edit a document of the knowledge base. Read the lines first with kb_read_section. Two "
     "forms, never mixed in one call. (1) By text: each edit replaces `old_text`, which must "
     "occur exactly once in the document, with `new_text`; to insert text, put a nearby unique "
     "line in `old_text` and repeat it in `new_text` with the addition. (2) By lines, for a long "
     "document or a long passage: each edit replaces lines `from_line` to `to_line` (both "
     "inclusive, numbers as printed by kb_read_section) with `new_text`, an empty `new_text` "
     "deletes them, and to insert you replace the neighbouring line with itself plus the "
     "addition; ranges of one call must not overlap, one range or `new_text` holds at most 32000 "
     "characters, and `revision` (the number after r in the kb_read_section result) is required. "
     "All edits of one call are applied in order, or none is. The result is saved as an "
     "uncommitted draft only: nothing in the knowledge base changes until the user confirms it "
     "in the conversation, so say that to the user. Put several changes of one document into one "
     "call.",
     kb_edit_parameters},
    {"kb_create",
     "Draft a NEW document for the knowledge base. Nothing is created until the user confirms in "
     "the card under the conversation. `title` names the document; `markdown` is its complete "
     "body (at most 32000 characters per call). For a longer document write the first part, then "
     "call again with the same `title`, `append: true` and the next part. Calling again with the "
     "same `title` without `append` replaces the draft. `category` is the name of an existing "
     "category and may be left out. It fails when a document with that title already exists: "
     "change that one with kb_read_section and kb_edit instead (get its handle from "
     "find_documents). Do not repeat the text in your answer.",
     kb_create_parameters},
    {"kb_delete",
     "Propose DELETING a document from the knowledge base. Nothing is deleted until the user "
     "confirms in the card under the conversation. `document` is a handle from find_documents "
     "(such as D1) or the exact title of the document. `reason` is an optional explanation of "
     "why this document is proposed for deletion. In your answer, concisely state in 1-2 natural "
     "sentences that a deletion proposal has been prepared and remind the user to confirm or "
     "cancel in the card below. Do not output verbose bullet points or disclaimers.",
     kb_delete_parameters},
    {"kb_read_section",
     "Read a document of the knowledge base with line numbers, before editing it. `document` is "
     "a handle such as D1 returned by find_documents. To locate text in a long document, pass "
     "`find` (a literal string, case-sensitive): the result lists the matching line numbers "
     "instead of text, then read around them with start_line. If the conversation has an "
     "uncommitted edit draft for this document, the draft is what you read. The same arguments "
     "can be used only once per turn: kb_edit already returns the changed lines, so do not "
     "re-read to verify. The result names the revision (the number after r) its line numbers "
     "belong to.",
     kb_read_section_parameters},
}};

}  // namespace

// The span points into the static table, so it copies nothing and stays valid for the rest of the
// program.
std::span<const ToolSchemaEntry> edit_tool_schemas() { return kEditToolSchemas; }

}  // namespace lorvex::tools
