// The display texts of stored record values by field type, record rows, column order, and the
// reading of an upload answer, as tables of cases.
#include "infra/dataset/dataset_records.h"

#include <gtest/gtest.h>

namespace lorvex::dataset {
namespace {

using nlohmann::json;

// Every case uses the code "c", so the table test can read its result from one cell; the row test
// below sets its own codes.
DatasetField field(std::string type, std::vector<FieldChoice> choices = {}) {
  DatasetField f;
  f.code = "c";
  f.type = std::move(type);
  f.choices = std::move(choices);
  return f;
}

TEST(DatasetRecordTexts, CellsRenderByFieldType) {
  const std::vector<FieldChoice> choices = {{"1", "One"}, {"2", "Two"}};
  struct Case {
    DatasetField field;
    json value;
    std::string cell;  // values no renderer shows fall back to an upload's name, else ""
  };
  // The cases pin the edges of each type. 1e-7 has to come out as 0.0000001, not in exponent form,
  // and 3.0 loses its fraction. A datetime keeps the clock time of its own offset, so 01:30 at
  // +08:00 stays 01:30, while hour 24 is out of range and leaves the text as it was. In a
  // multi-select array one unusable element, here the number 2, empties the whole cell.
  const std::vector<Case> cases = {
      {field("text"), " a ", "a"},
      {field("text"), 5, "5"},
      {field("text"), true, ""},
      {field("integer"), -12, "-12"},
      {field("decimal"), 2.5, "2.5"},
      {field("decimal"), 3.0, "3"},
      {field("decimal"), 1e-7, "0.0000001"},
      {field("boolean"), false, "否"},
      {field("boolean"), " true ", "是"},
      {field("boolean"), "yes", ""},
      {field("date"), "2026-05-01T00:00:00Z", "2026年5月1日"},
      {field("date"), " soon ", "soon"},
      {field("datetime"), "2026-05-21T01:30:00+08:00", "2026年5月21日 01:30"},
      {field("datetime"), "2026-05-21 09:30:00", "2026年5月21日 09:30"},
      {field("datetime"), "2026-05-21T09:30", "2026年5月21日 09:30"},
      {field("datetime"), "2026-05-21T24:30", "2026-05-21T24:30"},
      {field("select", choices), " 2 ", "Two"},
      {field("select", choices), "Three", "Three"},
      {field("select", choices), json({{"id", 1}}), "One"},
      {field("select", choices), json({{"label", " Uno "}}), "Uno"},
      {field("multi_select", choices), "1、2", "One、Two"},
      {field("multi_select", choices), "1, x", "One、x"},
      {field("multi_select", choices), json::array({"1", 2}), ""},
      {field("user"), json({{"label", " Ann "}}), "Ann"},
      {field("upload"), json({{"name", "f"}}), "f"},
      {field("people"), "x", ""},
  };
  for (const auto& c : cases) {
    const std::vector<DatasetField> fields = {c.field};
    const auto row = record_row_from_value({{"id", "r"}, {"data", {{"c", c.value}}}}, fields);
    ASSERT_TRUE(row);
    EXPECT_EQ((*row)["cells"]["c"], c.cell) << c.field.type << " " << c.value.dump();
  }
}

TEST(DatasetRecordTexts, RowsColumnsAndUploadAnswers) {
  // The sort values run against the order of the vector, so -1 has to move "f" ahead of "t", which
  // has 3.
  std::vector<DatasetField> fields = {field("text"), field("upload")};
  fields[0].code = "t";
  fields[0].sort = 3;
  fields[1].code = "f";
  fields[1].sort = -1;
  const auto ordered = fields_in_sort_order(fields);
  EXPECT_EQ(ordered[0].code, "f");
  auto row = record_row_from_value(
      {{"id", 7}, {"data", {{"t", "  "}, {"f", {{"original", "a.png"}}}}}}, ordered);
  ASSERT_TRUE(row);
  // A numeric id becomes text. A missing display value turns into an empty string, but a missing
  // update time stays null.
  EXPECT_EQ(*row, json({{"id", "7"},
                        {"displayValue", ""},
                        {"updatedAt", nullptr},
                        {"cells", {{"f", "a.png"}, {"t", ""}}}}));
  EXPECT_FALSE(record_row_from_value({{"id", true}}, ordered));
  EXPECT_FALSE(record_row_from_value(json::array(), ordered));

  // The answer's fields may sit under "data" or at the top level. A negative size becomes 0, and
  // the second argument stands in for a missing original name.
  EXPECT_EQ(
      *read_upload_reply({{"data", {{"filename", "n"}, {"size", -3}, {"mimeType", "m"}}}}, "x"),
      json({{"name", "n"}, {"original", "x"}, {"size", 0}, {"mime", "m"}}));
  // An original name in the answer wins over the argument and keeps its spaces.
  EXPECT_EQ(
      (*read_upload_reply({{"name", "n"}, {"size", 1.5}, {"original", " o "}}, "x"))["original"],
      " o ");
  // An empty "filename" fails the reading even though "name" is usable.
  EXPECT_FALSE(read_upload_reply({{"filename", ""}, {"name", "n"}}, "x"));
  EXPECT_FALSE(read_upload_reply({{"filename", 3}}, "x"));
}

TEST(DatasetRecordTexts, ProbeReasonsFromErrorCodes) {
  // The prefix must be upper case, the rest is lowered, and the result must be a known code:
  // DATA_OTHER gives nothing.
  EXPECT_EQ(dataset_code_of_error_code("DATA_TIMEOUT"), "timeout");
  EXPECT_EQ(dataset_code_of_error_code("DATA_Dataset_Failed"), "dataset_failed");
  EXPECT_FALSE(dataset_code_of_error_code("data_timeout"));
  EXPECT_FALSE(dataset_code_of_error_code("VAULT_BUSY"));
  EXPECT_FALSE(dataset_code_of_error_code("DATA_OTHER"));
}

}  // namespace
}  // namespace lorvex::dataset
