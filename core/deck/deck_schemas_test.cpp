/*
 * Pins the schema the model sees: the exact member names and numeric limits of a slide, and how
 * the generate_pptx parameters and description follow the slide limit passed in. Member lists are
 * compared whole, so an added, dropped or renamed member fails here. Long texts are pinned by
 * character count rather than quoted, so an edit that changes their length needs a new number.
 */
#include "core/deck/deck_schemas.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/base/utf8.h"

namespace lorvex::deck {
namespace {

using nlohmann::json;

// A json object iterates in sorted key order by default, so the expected lists must be written
// alphabetically.
std::vector<std::string> keys(const json& object) {
  std::vector<std::string> out;
  for (auto it = object.begin(); it != object.end(); ++it) out.push_back(it.key());
  return out;
}

TEST(DeckSchemas, SlideSchemaMembersAndLimits) {
  const json s = slide_args_schema();
  EXPECT_EQ(keys(s), (std::vector<std::string>{"description", "properties", "required", "type"}));
  EXPECT_EQ(keys(s["properties"]),
            (std::vector<std::string>{"bullets", "cards", "chart", "image", "notes", "quote",
                                      "source", "stats", "table", "title", "two_column"}));
  EXPECT_EQ(s["required"], json::array({"title"}));
  EXPECT_EQ(s["properties"]["bullets"]["maxItems"], 12);
  EXPECT_EQ(s["properties"]["table"]["properties"]["rows"]["maxItems"], 15);
  EXPECT_EQ(s["properties"]["cards"]["minItems"], 2);
  EXPECT_EQ(s["properties"]["stats"]["maxItems"], 4);
  EXPECT_EQ(s["properties"]["notes"]["maxLength"], 120);
  EXPECT_EQ(s["properties"]["source"]["maxLength"], 40);
  // A picture can be named by ref or by index, so neither member is mandatory.
  EXPECT_FALSE(s["properties"]["image"].contains("required"));
  EXPECT_EQ(s["properties"]["image"]["properties"]["index"]["minimum"], 1);
  const json& chart = s["properties"]["chart"];
  EXPECT_EQ(chart["properties"]["type"]["enum"],
            json::array({"bar", "stackedBar", "line", "area", "pie"}));
  EXPECT_EQ(chart["properties"]["series"]["items"]["properties"]["values"]["items"]["minimum"], 0);
  EXPECT_EQ(chart["properties"]["categories"]["maxItems"], 8);
  EXPECT_EQ(s["properties"]["two_column"]["properties"]["left"], column_args_schema());
  EXPECT_EQ(column_args_schema()["properties"]["bullets"]["minItems"], 1);
  // A fresh value each time, which the caller may change.
  json copy = slide_args_schema();
  // The key must be one the schema lacks, or the check on the second call would prove nothing.
  copy["properties"]["video"] = json::object();
  EXPECT_FALSE(slide_args_schema()["properties"].contains("video"));
}

TEST(DeckSchemas, GeneratePptxParametersFollowTheSlideLimit) {
  // At limit 1 minItems and maxItems meet, which is the smallest range the schema can express.
  for (std::uint64_t limit : {1u, 12u, 30u, 200u}) {
    const json p = deck_tool_parameters(limit);
    EXPECT_EQ(p["properties"]["slides"]["maxItems"], limit);
    EXPECT_EQ(p["properties"]["slides"]["minItems"], 1);
    EXPECT_EQ(p["properties"]["slides"]["items"], slide_args_schema());
    EXPECT_EQ(p["required"], json::array({"title", "slides"}));
    const std::string d = generate_pptx_description(limit);
    EXPECT_TRUE(d.ends_with("otherwise leave it out. Create at most " + std::to_string(limit) +
                            " slides in total."))
        << d;
  }
  const json p = deck_tool_parameters(30);
  EXPECT_EQ(keys(p["properties"]),
            (std::vector<std::string>{"cover_image", "look", "palette", "slides", "subtitle",
                                      "theme", "title"}));
  EXPECT_EQ(p["properties"]["theme"]["enum"], json::array({"business", "tech", "warm"}));
  EXPECT_EQ(p["properties"]["palette"]["required"], json::array({"primary", "accent", "text"}));
  // The long texts are the fixed ones, whole.
  EXPECT_EQ(base::utf8_char_count(p["properties"]["palette"]["description"].get<std::string>()),
            470u);
  EXPECT_EQ(base::utf8_char_count(p["properties"]["look"]["description"].get<std::string>()), 760u);
  const std::string base = generate_pptx_description(30);
  // The limit sentence is plain ASCII, so its byte size equals its character count; its leading
  // space is subtracted too, leaving only the fixed part.
  EXPECT_EQ(base::utf8_char_count(base) - std::string(" Create at most 30 slides in total.").size(),
            985u);
}

}  // namespace
}  // namespace lorvex::deck
