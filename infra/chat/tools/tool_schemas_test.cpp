/*
 * Holds the built-in tool definitions to fixed texts, so any change in a name, description or
 * schema shows up as a test failure. The catalogue supplies the tools, and each definition is
 * rendered and compared with a JSON file named after the tool. Further tests pin the written
 * member order for chosen schemas and compare each spec with its row in the catalogue table.
 * generate_pptx has no reference file and is checked only against the table.
 */
#include "infra/chat/tools/tool_schemas.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "infra/chat/tools/tool_catalogue.h"
#include "infra/chat/tools/tool_selection.h"
#include "testing/temp_dir.h"

namespace lorvex::tools {
namespace {

namespace fs = std::filesystem;

fs::path schema_dir() { return testing::source_dir() / "testdata" / "tool_schemas"; }

// The file holds one object with `name`, `description` and `parameters`. Malformed JSON makes
// parse throw, which fails the calling test.
nlohmann::json read_definition(std::string_view name) {
  const std::string text = testing::read_file(schema_dir() / (std::string(name) + ".json"));
  return nlohmann::json::parse(text);
}

// Every built-in tool except generate_pptx, whose description comes with its slide limit.
std::vector<const BuiltinToolInfo*> described_tools() {
  // The pointers lead into the catalogue table itself, since the loop below binds by reference; a
  // loop over copies would leave them dangling.
  std::vector<const BuiltinToolInfo*> out;
  for (const BuiltinToolInfo& info : builtin_tool_table()) {
    if (info.name == "generate_pptx") continue;
    out.push_back(&info);
  }
  return out;
}

// Adding a built-in tool means adding its reference file and raising the count of 36.
TEST(ToolSchemas, EveryDefinitionEqualsTheReferenceText) {
  std::size_t files = 0;
  for (const auto& entry : fs::directory_iterator(schema_dir()))
    files += entry.path().extension() == ".json";
  const auto tools = described_tools();
  // Catches a reference file left behind by a removed or renamed tool, which the loop over the
  // tools would not open.
  EXPECT_EQ(files, tools.size());
  EXPECT_EQ(tools.size(), 36u);
  for (const BuiltinToolInfo* info : tools) {
    SCOPED_TRACE(std::string(info->name));
    const nlohmann::json expected = read_definition(info->name);
    const ToolSpec* spec = &builtin_tool_spec(info->id);
    // The renderer takes a span of spec pointers, so a span of length 1 over the local pointer
    // renders just this tool, and [0] is its only definition.
    const nlohmann::json rendered = render_tool_definitions(std::span(&spec, 1))[0]["function"];
    EXPECT_EQ(rendered["name"], expected["name"]);
    EXPECT_EQ(rendered["description"], expected["description"]);
    EXPECT_EQ(rendered["parameters"], expected["parameters"]);
    // Written compactly, both give the same bytes: members in key order, arrays as listed.
    EXPECT_EQ(rendered.dump(), expected.dump());
    // A fresh, equal value at every call.
    EXPECT_EQ(spec->parameters(), spec->parameters());
  }
}

TEST(ToolSchemas, SerializedMemberOrder) {
  auto params = [](BuiltinToolId id) { return builtin_tool_spec(id).parameters(); };
  // Shows both ordering rules at once: the properties come out sorted as from, to, value, while
  // `required` keeps its listed order of value, from, to.
  EXPECT_EQ(params(BuiltinToolId::unit_convert).dump(),
            R"({"properties":{"from":{"description":"Source unit","type":"string"},)"
            R"("to":{"description":"Target unit","type":"string"},"value":{"type":"number"}},)"
            R"("required":["value","from","to"],"type":"object"})");
  EXPECT_EQ(params(BuiltinToolId::vault_summary).dump(), R"({"properties":{},"type":"object"})");
  // The line before fixes the text for vault_summary, so equality is enough to fix it for
  // assemble_deck too.
  EXPECT_EQ(params(BuiltinToolId::assemble_deck), params(BuiltinToolId::vault_summary));
  EXPECT_EQ(params(BuiltinToolId::qr_scan), params(BuiltinToolId::ocr_recognize));
  const std::string fill = params(BuiltinToolId::fill_apply).dump();
  EXPECT_LT(fill.find("\"assign\""), fill.find("\"category\""));
  EXPECT_LT(fill.find("\"category\""), fill.find("\"document\""));
  // Position 0 means the text begins this way: "additionalProperties" sorts ahead of "properties".
  EXPECT_EQ(fill.find("{\"additionalProperties\":false,\"properties\":"), 0u);
  const std::string crawl = params(BuiltinToolId::crawler_plan)["properties"]["goal"].dump();
  EXPECT_EQ(crawl, R"({"description":"What to collect, in the user's own terms","maxLength":2000,)"
                   R"("minLength":1,"type":"string"})");
  const nlohmann::json solution = params(BuiltinToolId::submit_solution);
  std::vector<std::string> entry_keys;
  // The first "items" is the argument of that name, and the second is the schema keyword for the
  // elements of its array. The keys collected are therefore the fields of one solution entry, in
  // sorted order.
  for (const auto& [k, v] : solution["properties"]["items"]["items"]["properties"].items()) {
    entry_keys.push_back(k);
  }
  EXPECT_EQ(entry_keys, (std::vector<std::string>{"answer", "explanation", "number", "options",
                                                  "question", "refs", "source"}));
  EXPECT_EQ(solution["properties"]["items"]["items"]["required"],
            nlohmann::json::array({"number", "question", "answer", "source"}));
  // revise_pptx offers the deck model's slide schema unchanged.
  const nlohmann::json revise = params(BuiltinToolId::revise_pptx);
  std::vector<std::string> revise_keys;
  for (const auto& [k, v] : revise["properties"].items()) revise_keys.push_back(k);
  EXPECT_EQ(revise_keys, (std::vector<std::string>{"after", "cover_image", "from", "notes", "op",
                                                   "page", "slide", "subtitle", "title", "to"}));
  // An enum is an array, so the operations must appear in this listed order, unlike the sorted
  // property keys above.
  EXPECT_EQ(revise["properties"]["op"]["enum"],
            nlohmann::json::array({"replace", "insert", "delete", "move", "cover", "notes"}));
}

TEST(ToolSchemas, OnlyGeneratePptxLacksAStaticDescription) {
  for (const BuiltinToolInfo& info : builtin_tool_table()) {
    // Comparing the two booleans tests both directions: generate_pptx must have an empty
    // description, and every other tool must have a filled one.
    EXPECT_EQ(builtin_tool_spec(info.id).description.empty(), info.name == "generate_pptx")
        << info.name;
    EXPECT_EQ(builtin_tool_spec(info.id).name, info.name);
    EXPECT_EQ(builtin_tool_spec(info.id).call_cap, info.call_cap);
  }
}

}  // namespace
}  // namespace lorvex::tools
