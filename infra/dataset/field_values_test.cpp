// Field kinds and value texts: each renderer by its edge cases, and the display records of a
// record listing.
#include "infra/dataset/field_values.h"

#include <gtest/gtest.h>

namespace lorvex::dataset {
namespace {

using nlohmann::json;

// Flattens the three-way result into one string so a single table can compare every case. The
// bracketed markers keep the states apart: a renderer that returned an empty string instead of the
// monostate would give "" and fail against "<empty>".
std::string shown(const RenderedValue& r) {
  if (const auto* s = std::get_if<std::string>(&r)) return *s;
  if (std::holds_alternative<std::monostate>(r)) return "<empty>";
  return "<not renderable>";
}

// Only the type and the options vary between cases; the code, name and remaining members stay
// fixed.
DatasetField field_of_type(std::string type, std::vector<FieldChoice> choices = {}) {
  return DatasetField{"f", "F", std::move(type), std::move(choices), 0, false, false};
}

TEST(FieldValues, EachKindRendersItsShapes) {
  // The option value "7" is a string while one case passes the number 7 as an id, so the id has to
  // become text before it is matched. The last option has an empty value, which a blank id or an
  // empty text must not pick up.
  const std::vector<FieldChoice> options = {{"A1", "选项一"}, {"7", "七"}, {"B", "乙"}, {"", "无"}};
  struct Case {
    std::string type;
    json value;
    std::string want;
  };
  // Neighbouring rows differ in one detail. 3.0 stays "3.0" as text but becomes "3" as a decimal,
  // and decimals are written out without an exponent. Date texts that are not accepted come back
  // unchanged, such as month 13, hour 25 or a space separator without seconds. A zone offset is
  // dropped, not converted: 08:07+08:00 reads 08:07.
  const Case cases[] = {
      {"text", json(3.0), "3.0"},
      {"decimal", json(3.0), "3"},
      {"text", json(42), "42"},
      {"integer", json(42), "42"},
      {"decimal", json(-0.125), "-0.125"},
      {"decimal", json(1e21), "1000000000000000000000"},
      {"decimal", json(1e-20), "0.00000000000000000001"},
      {"phone", json("  "), "<empty>"},
      {"email", json(true), "<not renderable>"},
      {"boolean", json("TRUE"), "<not renderable>"},
      {"boolean", json(" true "), "是"},
      {"boolean", json(false), "否"},
      {"date", json("2026-03-05"), "2026年3月5日"},
      {"date", json("2026-03-05T10:00:00"), "2026年3月5日"},
      {"date", json("2026/03/05"), "2026/03/05"},
      {"date", json(20260305), "<not renderable>"},
      {"datetime", json("2026-03-05T08:07:00+08:00"), "2026年3月5日 08:07"},
      {"datetime", json("2026-03-05 18:07:09"), "2026年3月5日 18:07"},
      {"datetime", json("2026-03-05T18:07"), "2026年3月5日 18:07"},
      {"datetime", json("2026-03-05 08:07"), "2026-03-05 08:07"},
      {"datetime", json("2026-03-05 08:07:00+08:00"), "2026年3月5日 08:07"},
      {"datetime", json("2026-13-05T08:07:00Z"), "2026-13-05T08:07:00Z"},
      {"datetime", json("2026-03-05T25:07"), "2026-03-05T25:07"},
      {"datetime", json("2026-03-05t08:07"), "2026-03-05t08:07"},
      {"select", json("A1"), "选项一"},
      {"select", json("not an option"), "not an option"},
      {"select", json({{"id", 7}}), "七"},
      {"select", json({{"label", " 标 "}}), "标"},
      {"select", json({{"name", "x"}}), "<empty>"},
      {"select", json({{"id", " "}}), "<empty>"},  // a blank id matches no option
      {"select", json(1), "<not renderable>"},
      {"multi_select", json("A1,B"), "选项一、乙"},
      {"multi_select", json("A1、C"), "选项一、C"},
      {"multi_select", json::array({"A1", 7}), "<not renderable>"},
      {"multi_select", json::array({"B", {{"id", "7"}}}), "乙、七"},
      {"multi_select", json::array(), "<empty>"},
      {"user", json({{"id", "u1"}}), "<empty>"},
      {"department", json({{"label", "研发部"}}), "研发部"},
      {"user", json(" 张三 "), "张三"},
      {"upload", json({{"name", "a.pdf"}}), "<not renderable>"},
      {"Text", json("x"), "<not renderable>"},
  };
  // All cases share the same options, including kinds that take none. The message prints type and
  // value because the cases carry no names.
  for (const auto& c : cases) {
    EXPECT_EQ(shown(render_field_value(c.value, field_of_type(c.type, options))), c.want)
        << c.type << " " << c.value.dump();
  }
  // An upload has a row in the kind table even though its value renders as not renderable, so the
  // pointer may be dereferenced here; "Text" differs only in case and has no row.
  EXPECT_FALSE(field_kind_of("upload")->fillable);
  EXPECT_TRUE(field_kind_of("department")->fillable);
  EXPECT_EQ(field_kind_of("Text"), nullptr);
  // Empty stays empty although the options hold an entry with an empty value, whose label would
  // otherwise be returned.
  EXPECT_EQ(option_label_of("", options), "");
  EXPECT_EQ(option_label_of("乙", options), "乙");  // by label
}

TEST(DatasetRecordValues, RowsBecomeCellsPerField) {
  // Each field covers one path: a blank name, a padded name on an upload, a type with no kind, and
  // a boolean that will get an unreadable value.
  const std::vector<DatasetField> fields = {
      DatasetField{"name", "  ", "text", {}, 0, false, false},
      DatasetField{"file", " 附件 ", "upload", {}, 0, false, false},
      DatasetField{"odd", "Odd", "geo", {}, 0, false, false},
      DatasetField{"flag", "Flag", "boolean", {}, 0, false, false}};
  // The numeric id 345 must come out as text. The upload and the unknown type have no renderer for
  // their objects, so their cells come from the "original" and "name" members.
  auto record = dataset_record_from_row(json{{"id", 345},
                                             {"displayValue", "张三"},
                                             {"updatedAt", "2026-03-01"},
                                             {"data",
                                              {{"name", "   "},
                                               {"file", {{"original", "o.pdf"}}},
                                               {"odd", {{"name", "Here"}}},
                                               {"flag", "maybe"}}}},
                                        fields);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->id, "345");
  EXPECT_EQ(record->display_value, "张三");
  EXPECT_EQ(record->updated_at, "2026-03-01");
  // Fields with nothing to show keep an empty cell instead of being left out: the blank text and
  // the boolean "maybe" both give "".
  EXPECT_EQ(record->cells, (std::map<std::string, std::string>{
                               {"name", ""}, {"file", "o.pdf"}, {"odd", "Here"}, {"flag", ""}}));
  // Without "data" the row still counts, and it still gets one cell for each of the four fields.
  auto bare = dataset_record_from_row(json{{"id", "9"}}, fields);
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->cells.size(), 4u);
  EXPECT_FALSE(bare->updated_at);
  // A boolean id is not usable, while the number and the string above are.
  EXPECT_FALSE(dataset_record_from_row(json{{"id", true}}, fields));
  EXPECT_FALSE(dataset_record_from_row(json::object(), fields));
  EXPECT_FALSE(dataset_record_from_row(json::array({1}), fields));
  const auto columns = dataset_record_columns(fields);
  // The blank name gives way to the code; the padded one below is kept with its spaces, so
  // blankness is tested without trimming the result.
  EXPECT_EQ(columns[0].name, "name");
  EXPECT_EQ(columns[1].name, " 附件 ");
}

}  // namespace
}  // namespace lorvex::dataset
