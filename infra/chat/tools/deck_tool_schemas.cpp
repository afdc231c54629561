// Descriptions and parameter schemas of revise_pptx and read_deck_slide. The slide itself is the
// deck model's schema (core/deck/deck_schemas.h), the one generate_pptx offers for its slides;
// generate_pptx holds its own spec, whose description carries the configured slide limit.
#include <array>

#include "core/deck/deck_schemas.h"
#include "infra/chat/tools/schema_builder.h"
#include "infra/chat/tools/tool_schemas.h"

namespace lorvex::tools {
namespace {

using namespace schema;

// Only op is required, because each operation uses a different set of the other properties. Which
// ones belong to which op is stated in the descriptions alone, so a delete without a page still
// satisfies this schema. The minimums follow from the cover being page 1: page, from and to start
// at 2, while after starts at 1, where the inserted slide becomes page 2.
nlohmann::json revise_pptx_parameters() {
  nlohmann::json out =
      object()
          .properties({
              {"op",
               string()
                   .enumeration({"replace", "insert", "delete", "move", "cover", "notes"})
                   .description("replace (the default): rewrite page `page` with `slide`. "
                                "insert: add `slide` after page `after`. delete: drop page "
                                "`page`. move: move page `from` to position `to`. cover: set the "
                                "deck `title`, `subtitle` and/or `cover_image`. notes: set the "
                                "speaker script of page `page`.")},
              {"page",
               integer().minimum(2).description("PowerPoint page number; the cover is page 1.")},
              {"after", integer().minimum(1).description(
                            "insert: the page the new slide follows; 1 puts it right after the "
                            "cover.")},
              {"from", integer().minimum(2).description("move: the page to move.")},
              {"to", integer().minimum(2).description("move: the position the page takes.")},
              {"notes", string().max_length(120).description(
                            "notes: one or two sentences of speaker script for page `page`.")},
              {"title", string().description("cover: the deck title.")},
              {"subtitle", string().description("cover: the cover subtitle.")},
              {"cover_image",
               object().description("cover: the cover picture, `{\"ref\": \"deck-page-1\"}` "
                                    "to keep the one it has; `{}` takes it away.")},
          })
          .required({"op"})
          .build();
  // The slide schema comes as finished JSON, so it is added to the built object and not through
  // the builder. It stays out of the required list because operations such as delete and move
  // carry no slide.
  out["properties"]["slide"] = deck::slide_args_schema();
  return out;
}

// The minimum is 1 here, unlike the page of revise_pptx: the cover can be read by number although
// it is changed only through op=cover.
nlohmann::json read_deck_slide_parameters() {
  return object()
      .properties({{"page", integer().minimum(1).description(
                                "PowerPoint page number; the cover is page 1.")}})
      .required({"page"})
      .build();
}

// Each entry names the function that builds its parameters instead of holding the JSON, which lets
// the table be constexpr. The array size is written out, so a new tool needs it raised as well.
// The operations named in the first description must stay in step with the op enumeration above.
constexpr std::array<ToolSchemaEntry, 2> kDeckToolSchemas = {{
    {"revise_pptx",
     "Revise the deck generated earlier in this conversation: replace one page, insert a page "
     "after another, delete or move a page, change the cover, or write one page's speaker notes "
     "\xE2\x80\x94 `op` names which. Call it when the user asks to redo, fix, add, remove or "
     "reorder pages (for example \xE7\xAC\xAC 7 \xE9\xA1\xB5). Read a page with `read_deck_slide` "
     "first when you do not remember its content. Page 1 is the cover and is changed with "
     "op=cover, never by page number. Everything the edit does not name stays as it was, and the "
     "new file is attached to this answer.",
     revise_pptx_parameters},
    {"read_deck_slide",
     "Read one slide of the deck generated earlier in this conversation, as the outline object "
     "you can send back to revise_pptx. Call it before revising a page you do not remember. Page "
     "1 is the cover.",
     read_deck_slide_parameters},
}};

}  // namespace

// The span points into the constant table, which has static storage, so callers may keep it for
// the life of the program.
std::span<const ToolSchemaEntry> deck_tool_schemas() { return kDeckToolSchemas; }

}  // namespace lorvex::tools
