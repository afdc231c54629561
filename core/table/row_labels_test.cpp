// Wide table row labels over small chunks.
#include "core/table/row_labels.h"

#include <gtest/gtest.h>

namespace lorvex::table {
namespace {

// The header text the chunker records: non-empty cells joined with " | ".
const std::string kTen = "日期 | 金额 | c3 | c4 | c5 | c6 | c7 | c8 | c9 | c10";
const std::string kEight = "日期 | 金额 | c3 | c4 | c5 | c6 | c7 | c8";

TEST(RowLabels, LabelsRowsOfWideTables) {
  struct Case {
    const char* label;
    std::string chunk;
    std::string header;
    std::string expected;
  };
  const Case cases[] = {
      {"one row", "| 2024-01-05 | 100 |\n", kTen, "日期 : 2024-01-05 |  金额 : 100"},
      {"the header row labels itself", "| 日期 | 金额 |", kTen, "日期 : 日期 |  金额 : 金额"},
      {"empty, dash and triple-dash cells are skipped", "| 2024-01-05 | - | --- |  | x |", kTen,
       "日期 : 2024-01-05 |  c5 : x"},
      {"separator row dropped once a row changes", "| --- | --- |\n| 2024-01-05 | 100 |", kTen,
       "日期 : 2024-01-05 |  金额 : 100"},
      // A row of only pipes, dashes and blanks is a separator row; one with an ideographic space
      // is a data row without values and stays.
      {"prose and rows without values stay", "前言\n| \u3000 | - |\n| - |  |\n| 1 | 2 |\n\n后记",
       kTen, "前言\n| \u3000 | - |\n日期 : 1 |  金额 : 2\n\n后记"},
      {"cells beyond the header are ignored",
       "| 1 | 2 | 3 | 4 | 5 | 6 | 7 | 8 | 9 | 10 | 11 | 12 |", kTen,
       "日期 : 1 |  金额 : 2 |  c3 : 3 |  c4 : 4 |  c5 : 5 |  c6 : 6 |  c7 : 7 |  c8 : 8 |  c9 : 9 "
       "|  c10: 10"},
      {"CRLF endings become LF", "| a | b |\r\n| --- | --- |\r\n  | c | d |  \r\n", kTen,
       "日期 : a |  金额 : b\n日期 : c |  金额 : d"},
      {"a last line keeps a lone CR cell trimmed", "| a |\r", kTen, "日期 : a"},
      // Unchanged texts come back byte for byte.
      {"eight header pieces", "| --- | --- |\n| 1 | 2 |\n", kEight, "| --- | --- |\n| 1 | 2 |\n"},
      {"empty header", "| 1 | 2 |", "", "| 1 | 2 |"},
      {"only a separator and prose", "| --- | --- |\r\nprose\r\n", kTen,
       "| --- | --- |\r\nprose\r\n"},
      {"rows without values", "|  | - |\n| --- |\n", kTen, "|  | - |\n| --- |\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(label_wide_table_rows(c.chunk, c.header), c.expected) << c.label;
  }
}

}  // namespace
}  // namespace lorvex::table
