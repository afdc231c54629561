// The built-in tool table; see builtin_tools.h. The order of `kBuiltinTools` is the catalogue
// order and the enum's order.
#include "infra/chat/tools/builtin_tools.h"

#include <array>
#include <string>

#include "infra/chat/tools/tool_schemas.h"

namespace lorvex::tools {
namespace {

using C = ToolCategory;
using I = BuiltinToolId;

// Columns are id, name, category, external flag and call cap. Row i must hold the enumerator of
// value i, since builtin_tool_info uses the id as an index: web_fetch has value 1 and sits in row
// 1. With two rows swapped, that lookup would return the wrong tool while builtin_tool_id, which
// reads the id in the row, would still be right. A new tool needs an enumerator, a row at the same
// position and a higher kBuiltinToolCount. A missing row still compiles and leaves a last row with
// an empty name and the id of web_search.
constexpr std::array<BuiltinToolInfo, kBuiltinToolCount> kBuiltinTools = {{
    {I::web_search, "web_search", C::web, true, 6},
    {I::web_fetch, "web_fetch", C::web, true, 3},
    {I::knowledge_search, "knowledge_search", C::knowledge, false, 3},
    {I::read_document, "read_document", C::knowledge, false, 4},
    {I::find_documents, "find_documents", C::knowledge, false, 3},
    {I::document_outline, "document_outline", C::knowledge, false, 4},
    {I::vault_summary, "vault_summary", C::knowledge, false, 1},
    {I::answer_question, "answer_question", C::knowledge, false, 2},
    {I::table_query, "table_query", C::knowledge, false, 3},
    {I::kb_read_section, "kb_read_section", C::edit, false, 10},
    {I::kb_edit, "kb_edit", C::edit, false, 6},
    {I::kb_create, "kb_create", C::edit, false, 4},
    {I::kb_delete, "kb_delete", C::edit, false, 4},
    {I::current_datetime, "current_datetime", C::compute, false, 2},
    {I::calculator, "calculator", C::compute, false, 4},
    {I::unit_convert, "unit_convert", C::compute, false, 4},
    {I::text_codec, "text_codec", C::compute, false, 6},
    {I::json_query, "json_query", C::compute, false, 4},
    {I::generate_pptx, "generate_pptx", C::document, false, 1},
    {I::revise_pptx, "revise_pptx", C::document, false, 1},
    {I::read_deck_slide, "read_deck_slide", C::document, false, 3},
    {I::assemble_deck, "assemble_deck", C::deck, false, 1},
    {I::generate_pdf, "generate_pdf", C::document, false, 2},
    {I::ocr_recognize, "ocr_recognize", C::attachment, true, 2},
    {I::pdf_read, "pdf_read", C::attachment, true, 2},
    {I::qr_scan, "qr_scan", C::attachment, false, 1},
    {I::generate_image, "generate_image", C::image, true, 1},
    {I::generate_video, "generate_video", C::video, true, 1},
    {I::submit_solution, "submit_solution", C::solution, false, 8},
    {I::dataset_lookup, "dataset_lookup", C::edit, true, 4},
    {I::fill_scan, "fill_scan", C::edit, false, 4},
    {I::fill_apply, "fill_apply", C::edit, false, 3},
    {I::crawler_plan, "crawler_plan", C::crawler, true, 2},
    {I::crawler_status, "crawler_status", C::crawler, false, 4},
    {I::crawler_stop, "crawler_stop", C::crawler, false, 1},
    {I::template_lookup, "template_lookup", C::edit, false, 4},
    {I::template_apply, "template_apply", C::edit, false, 3},
}};

// Walks the table in order, so specs[i] belongs to the tool of value i and builtin_tool_spec can
// index by id as well.
std::array<ToolSpec, kBuiltinToolCount> make_builtin_specs() {
  std::array<ToolSpec, kBuiltinToolCount> specs;
  for (std::size_t i = 0; i < kBuiltinTools.size(); ++i) {
    const BuiltinToolInfo& info = kBuiltinTools[i];
    ToolSpec& spec = specs[i];
    spec.name = std::string(info.name);
    spec.call_cap = info.call_cap;
    // A missing entry is not reported. The spec then keeps its name and call cap, has no
    // description and gets a builder for an empty object, so a misspelt name in a schema table
    // shows up only as a tool without description or parameters.
    if (const ToolSchemaEntry* entry = find_tool_schema(info.name)) {
      spec.description = std::string(entry->description);
      spec.builder = entry->builder;
    } else {
      // generate_pptx: its description and schema come with the slide limit it is built with.
      spec.builder = empty_object_parameters;
    }
  }
  return specs;
}

}  // namespace

std::span<const BuiltinToolInfo> builtin_tool_table() { return kBuiltinTools; }

// The id must be one of the enumerators, as the index is not checked.
const BuiltinToolInfo& builtin_tool_info(BuiltinToolId id) {
  return kBuiltinTools[static_cast<std::size_t>(id)];
}

// Compares the whole name with case, so "web_search" is found and "Web_Search" gives nullopt.
std::optional<BuiltinToolId> builtin_tool_id(std::string_view name) {
  for (const BuiltinToolInfo& info : kBuiltinTools) {
    if (info.name == name) return info.id;
  }
  return std::nullopt;
}

const ToolSpec& builtin_tool_spec(BuiltinToolId id) {
  // Built on the first call and kept until the program ends, so returned references stay valid.
  // The language makes this first call thread-safe. Building it here and not at namespace scope
  // also keeps it from depending on the order in which the schema tables of other source files are
  // initialized.
  static const std::array<ToolSpec, kBuiltinToolCount> specs = make_builtin_specs();
  return specs[static_cast<std::size_t>(id)];
}

}  // namespace lorvex::tools
