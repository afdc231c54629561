// Descriptions and parameter schemas of the fill, dataset and template tools: fill_apply,
// dataset_lookup, fill_scan, template_apply and template_lookup. All five roots are closed, and so
// is the assignment object of fill_apply.
#include <array>
#include <nlohmann/json.hpp>

#include "infra/chat/tools/schema_builder.h"
#include "infra/chat/tools/tool_schemas.h"

namespace lorvex::tools {
namespace {

using namespace schema;

// field and value are two ways to fill one blank, the first naming a dataset field and the second
// giving the text itself. The schema requires only blank, so it does not by itself make the caller
// pick one of them. The 200 characters allowed for value are repeated in the fill_apply
// description and have to stay equal to it.
nlohmann::json fill_apply_parameters() {
  Schema assignment =
      object()
          .properties({
              {"blank", integer().description("Blank number from fill_scan").minimum(1)},
              {"field", string().description("Field code of the dataset")},
              {"value", string()
                            .description("Literal text for content the dataset does not hold")
                            .max_length(200)},
          })
          .required({"blank"})
          .closed();
  // assign is optional because the tool description promises that {{name}} placeholders are
  // matched to fields without it. Its bound of 200 counts assignments and is unrelated to the
  // character limit on value.
  return object()
      .properties({
          {"document", string().description(kDocumentHandleOrTitleText).min_length(1)},
          {"record", string().description(
                         "Record handle objectId/recordId from dataset_lookup, such as 12/345")},
          {"assign", array().max_items(200).items(std::move(assignment))},
          {"title", string().description("Title of the new document; defaults to the original "
                                         "title and the record's display value")},
          {"category", string().description(kExistingCategoryText)},
      })
      .required({"document", "record"})
      .closed()
      .build();
}

// Nothing is required, because an empty call is meaningful: it lists the datasets. The usual order
// is a call without dataset, then one with dataset and keyword, whose objectId/recordId handle
// goes into fill_apply as record.
nlohmann::json dataset_lookup_parameters() {
  return object()
      .properties({
          {"dataset", string().description("Dataset name or code; omit to list datasets")},
          {"keyword", string().description("Words of the record to find, e.g. a customer name")},
          {"page", integer().minimum(1)},
      })
      .closed()
      .build();
}

// start serves paging by blank number rather than by page. With the 40 blanks per call that the
// description states, a document with 95 blanks is read with no start, then start 41, then start
// 81, which shows the last 15.
nlohmann::json fill_scan_parameters() {
  return object()
      .properties({
          {"document", string().description(kDocumentHandleOrTitleText).min_length(1)},
          {"start", integer().description("The blank number to continue from").minimum(1)},
      })
      .required({"document"})
      .closed()
      .build();
}

// Both identifiers come from template_lookup and are typed as strings, so a numeric record id has
// to be sent as "345" and not as 345. There is no assign list as in fill_apply, since the caller
// chooses only the template and the record and has no say over single blanks.
nlohmann::json template_apply_parameters() {
  return object()
      .properties({
          {"template", string().description("Template id or title from template_lookup")},
          {"record", string().description("Record id from template_lookup")},
          {"title", string().description(
                        "Title of the new document; defaults to the template render title")},
          {"category", string().description(kExistingCategoryText)},
      })
      .required({"template", "record"})
      .closed()
      .build();
}

// As in dataset_lookup nothing is required: without template the call lists templates, and with it
// the records for that template. keyword therefore filters templates in the first case and records
// in the second.
nlohmann::json template_lookup_parameters() {
  return object()
      .properties({
          {"template",
           string().description("Template id or title; omit to list available templates")},
          {"keyword", string().description("Keyword to filter templates or records")},
          {"page", integer().minimum(1)},
      })
      .closed()
      .build();
}

// Every description sits beside the builder of the same tool, and the two repeat some facts, such
// as the 200 characters of value, so they need to be changed as a pair. The lookups state that
// field values are never returned; that is why fill_apply takes field codes and copies the values
// itself. The size 5 has to match the entries.
const std::array<ToolSchemaEntry, 5> kFillToolSchemas = {{
    {"fill_apply",
     "Fill the blanks of a document from ONE dataset record and draft the result as a NEW "
     "document; the original is never changed and nothing is created until the user confirms in "
     "the card under the conversation. `document` is a handle such as D1 or the title. `record` "
     "is a handle `objectId/recordId` from dataset_lookup. `assign` maps blank numbers (from "
     "fill_scan) to `field` (a field code of the dataset; the program copies the value, you never "
     "see it) or to `value` (literal text, only for content the dataset does not hold, such as "
     "today's date; at most 200 characters). {{name}} placeholders you do not assign are matched "
     "to fields by code or name automatically. Blanks that match nothing stay as they are and are "
     "reported. `title` and `category` are optional.",
     fill_apply_parameters},
    {"dataset_lookup",
     "Find what to fill a document with, in the user's Corvane custom datasets (needs a signed-in "
     "account). Without `dataset` it lists the datasets. With `dataset` (a name or code) it "
     "returns the dataset's fields and finds records: `keyword` matches a record's display value "
     "and its searchable fields. Every record has a handle `objectId/recordId`. Field values are "
     "never returned: fill_apply copies them by field code. If several records match, ask the "
     "user which one; never guess.",
     dataset_lookup_parameters},
    {"fill_scan",
     "List the blanks of a knowledge-base document that fill_apply can write into: {{name}} "
     "placeholders, runs of three or more underscores, and empty 【】 （） ［］. `document` is a "
     "handle such as D1 or the document's title. Blanks are numbered in document order and shown "
     "with the text around them. At most 40 blanks are shown per call; pass `start` (a blank "
     "number) to continue.",
     fill_scan_parameters},
    {"template_apply",
     "Render a server knowledge-base template with ONE record and draft the result as a NEW "
     "document; the original template is never changed and nothing is created until the user "
     "confirms in the card under the conversation. `template` is the template id or title from "
     "template_lookup. `record` is the record id from template_lookup. `title` and `category` are "
     "optional.",
     template_apply_parameters},
    {"template_lookup",
     "Find server knowledge-base templates and their dataset records (needs a connected Corvane "
     "account). Without `template` it lists available templates. With `template` (id or title) "
     "it lists records that can be rendered with this template: `keyword` matches record titles "
     "or search keywords. Record handles are numeric ids. Field values are never returned. If "
     "several records match, ask the user which one; never guess.",
     template_lookup_parameters},
}};

}  // namespace

// Returns a view of the static table, in the order written there, without calling the builders.
std::span<const ToolSchemaEntry> fill_tool_schemas() { return kFillToolSchemas; }

}  // namespace lorvex::tools
