// Descriptions and parameter schemas of the knowledge tools: knowledge_search, find_documents,
// document_outline, read_document, vault_summary and answer_question. None closes its objects
// with additionalProperties; vault_summary's empty schema is shared with assemble_deck.
#include <array>
#include <nlohmann/json.hpp>

#include "infra/chat/tools/schema_builder.h"
#include "infra/chat/tools/tool_schemas.h"

namespace lorvex::tools {
namespace {

using namespace schema;

// Builds the JSON parameter schemas of six knowledge tools and pairs each with its name and the
// description the model reads. The builder functions assemble a fresh object on each call; the
// table holds the functions themselves, and `knowledge_tool_schemas` hands that table out as a
// view. The tools check arguments again with readers of their own, so a key, default or bound
// changed here has to be changed there as well. `table_query` and `kb_read_section` have no entry
// in this table.
constexpr std::string_view kCategoriesDescription =
    "Category names to search in; omit to use the conversation's own scope";

// The default 5 and the maximum 8 mirror `kDefaultSearchLimit` and `kMaxSearchLimit` in the search
// tool. A call that reaches the tool with 20 is clamped to 8, so a mismatch would change the count
// without any error.
nlohmann::json knowledge_search_parameters() {
  return object()
      .properties({
          {"query", string().description("What to look for, as a short question or keywords")},
          {"categories", array().description(kCategoriesDescription).items(string())},
          {"limit", integer().description("Passages to return, default 5").minimum(1).maximum(8)},
      })
      .required({"query"})
      .build();
}

// Nothing is required, because one filter of several is enough and a plain `required` list cannot
// say that. The description asks for a filter, and the tool itself refuses `{"limit":3}`.
nlohmann::json find_documents_parameters() {
  return object()
      .properties({
          {"query",
           string().description("Text the title or category name contains, ignoring case")},
          {"category", string().description("Exact category name")},
          {"status", string().enumeration({"parsed", "draft"})},
          {"updated_after", string().description("YYYY-MM-DD: updated on or after this day")},
          {"limit", integer().description("Default 10").minimum(1).maximum(20)},
      })
      .build();
}

// One string serves both ways of naming a document; the tool tells a handle such as `D1` from a
// title, and a piece of a title can be enough.
nlohmann::json document_outline_parameters() {
  return object()
      .properties({
          {"document", string().description("Document handle (e.g. D1) from a previous "
                                            "find_documents or knowledge_search call, or the "
                                            "document title")},
      })
      .required({"document"})
      .build();
}

// Holds two ways of reading in one object: `passage` with `before` and `after`, or `document` with
// `start` and `count`. The choice is left to the tool, which refuses a call with both `passage`
// and `document` or with neither. `passage` counts from 1 but `start` from 0, so after reading two
// passages from the beginning the next `start` is 2.
nlohmann::json read_document_parameters() {
  return object()
      .properties({
          {"passage", integer().description("The [n] number of a reference passage").minimum(1)},
          {"before", integer()
                         .description("Neighbouring passages before it, default 1")
                         .minimum(0)
                         .maximum(3)},
          {"after", integer()
                        .description("Neighbouring passages after it, default 1")
                        .minimum(0)
                        .maximum(3)},
          {"document", string().description("A handle from find_documents, such as D1")},
          {"start",
           integer().description("Index of the first passage to read, default 0").minimum(0)},
          {"count", integer().description("Passages to read, default 3").minimum(1).maximum(4)},
      })
      .build();
}

// Options may be left out, as for a short-answer question, but an option that is given needs both
// fields: `{"key":"A"}` alone is refused.
nlohmann::json answer_question_parameters() {
  return object()
      .properties({
          {"question", string().description("The stem of the question, exactly as given")},
          {"options", array().max_items(8).items(object()
                                                     .properties({
                                                         {"key", string()},
                                                         {"text", string()},
                                                     })
                                                     .required({"key", "text"}))},
          {"categories", array().description(kCategoriesDescription).items(string())},
      })
      .required({"question"})
      .build();
}

// The size is part of the type: a seventh entry does not compile until the 6 is raised. The last
// field names the builder without calling it, so no schema is built when the table is set up.
const std::array<ToolSchemaEntry, 6> kKnowledgeToolSchemas = {{
    {"knowledge_search",
     "Search the user's knowledge base by meaning and return the most relevant passages, numbered "
     "like the reference passages already given. Use it when the passages already given do not "
     "cover the question, or to look in another category. Results are limited to the categories "
     "of this conversation.",
     knowledge_search_parameters},
    {"find_documents",
     "Find documents in the knowledge base by title, category, status or update date, without "
     "reading them. Returns handles such as D1 that read_document or document_outline can "
     "inspect. Give at least one filter.",
     find_documents_parameters},
    {"document_outline",
     "Return the heading structure (table of contents) of a document in the knowledge base. Use "
     "it before read_document when the document is long: the outline tells you which section to "
     "open instead of reading the whole file. Pass a document handle (D1, D2 …) or a title. "
     "Returns heading level, title, and position (line, paragraph, slide, page or sheet index "
     "depending on the source format).",
     document_outline_parameters},
    {"read_document",
     "Read more of a document. Either give `passage`, the [n] number of a reference passage, to "
     "read the text just before and after it; or give `document`, a handle such as D1 returned by "
     "find_documents, to read it from the start or from passage index `start`. For long "
     "documents, call document_outline first to discover section titles and positions before "
     "reading. Only documents in this conversation's scope can be read.",
     read_document_parameters},
    {"vault_summary",
     "Return a compact overview of the knowledge base: total document count, documents per "
     "category, the 5 most recently updated documents, and the total number of extracted tables. "
     "Call it when the user asks a global or overview question about the library (how many "
     "documents, what categories exist, what was imported lately). Do not call it when you need "
     "to search or read a specific document — use find_documents or knowledge_search instead.",
     empty_object_parameters},
    {"answer_question",
     "Look up the evidence for a multiple-choice, true/false or short-answer question in the "
     "user's knowledge base. Pass the stem and the options exactly as given. The result lists "
     "numbered passages: answer only from them. If they do not state the answer, say the "
     "knowledge base does not contain it; do not guess. For a negative question (\"which is NOT "
     "correct\") check every option against the passages. For a multi-select question give every "
     "supported letter. If a calculation is needed, read the rule first and then use calculator.",
     answer_question_parameters},
}};

}  // namespace

// Stands outside the unnamed namespace so that `assemble_deck` can share it; the table above names
// it through its declaration in the header.
nlohmann::json empty_object_parameters() { return schema::object().properties({}).build(); }

// The view points at a table with static storage, so it copies nothing and stays valid after the
// call.
std::span<const ToolSchemaEntry> knowledge_tool_schemas() { return kKnowledgeToolSchemas; }

}  // namespace lorvex::tools
