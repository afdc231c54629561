// Tests of table extraction for the index and of its stored rows.
#include "infra/rag/table_index.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "infra/library/stored_text.h"
#include "infra/rag/sidecar.h"
#include "infra/testing/rag_fixture.h"

namespace lorvex::rag {
namespace {

using test::count;
using test::text;

// Sample with CRLF line ends and two tables. The first has three data rows and a total row, a
// number with a trailing zero, percentages, an "N/A" cell and booleans in mixed case, so that one
// text exercises the inference and the clean-up of cells.
constexpr std::string_view kSales =
    "# Report\r\n\r\n## Sales\r\n\r\n**表格标题: Quarterly sales**\r\n\r\n"
    "| Region | Amount | Share | Open |\r\n|---|---|---|---|\r\n"
    "| North | 10.50 | 5% | true |\r\n| South | 3 | 10% | false |\r\n"
    "| North | N/A | 1.5% | TRUE |\r\n| Total | 13.5 | 16.5% | |\r\n\r\n"
    "Text between.\r\n\r\n| k | v |\r\n|---|---|\r\n| x | 1 |\r\n";

// Checks one extracted table field by field, from its place in the text to the three JSON texts.
TEST(ExtractTablesForIndex, SerialisesColumnsProfileAndRows) {
  const auto tables = extract_tables_for_index(kSales);
  ASSERT_EQ(tables.size(), 2u);
  const TableIndexRow& t = tables[0];
  EXPECT_EQ(t.ordinal, 0u);
  EXPECT_EQ(tables[1].ordinal, 1u);
  // Headings are joined from the outermost inwards; the table's name is the nearest one.
  EXPECT_EQ(t.heading_path, "Report > Sales");
  EXPECT_EQ(t.name, "Sales");
  EXPECT_EQ(t.caption, "Quarterly sales");
  EXPECT_EQ(t.row_count, 3u);
  EXPECT_EQ(t.summary_row_count, 1u);
  // Amount has scale 2 because of "10.50", and "N/A" does not turn it into text. Share has scale 1
  // because of "1.5%".
  EXPECT_EQ(t.columns, R"([{"name":"Region","percent":false,"scale":0,"type":"text"},)"
                       R"({"name":"Amount","percent":false,"scale":2,"type":"number"},)"
                       R"({"name":"Share","percent":true,"scale":1,"type":"number"},)"
                       R"({"name":"Open","percent":false,"scale":0,"type":"bool"}])");
  // Offsets refer to the text with line endings normalised.
  const std::string normal = "# Report\n\n## Sales\n\n**表格标题: Quarterly sales**\n\n";
  // Counted in bytes, so the Chinese characters count for three each. The six CRLF pairs before
  // the table count as one byte each; offsets into the raw text would be 6 higher.
  EXPECT_EQ(t.start_byte, normal.size());
  EXPECT_LT(t.end_byte, tables[1].start_byte);

  const auto rows = nlohmann::json::parse(t.rows);
  // Three data rows plus the total row: summary rows are stored with the others and only flagged.
  ASSERT_EQ(rows.size(), 4u);
  // Row number 1, not a summary, then the cleaned cells: "10.50" loses its trailing zero, "5%" its
  // sign, and "true" becomes upper case.
  EXPECT_EQ(rows[0], nlohmann::json::parse(R"([1,0,["North","10.5","5","TRUE"]])"));
  EXPECT_EQ(rows[2][2][1], "");  // an empty marker reads as empty
  EXPECT_EQ(rows[3][1], 1);      // the total row
  // Parsed with the ordered type because the plain one sorts keys, which would hide a change of
  // their order.
  const auto profile = nlohmann::ordered_json::parse(t.profile);
  std::vector<std::string> keys;
  for (const auto& [k, _] : profile.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "caption", "headingPath", "rowCount",
                                            "summaryRowCount", "columns"}));
  // Values with their counts, most frequent first. "Total" is missing, so summary rows do not
  // enter the statistics.
  EXPECT_EQ(profile["columns"][0]["top"], nlohmann::json::parse(R"([["North",2],["South",1]])"));

  // A pipe inside a line makes no table when no delimiter row follows.
  EXPECT_TRUE(extract_tables_for_index("no tables | here\n\njust text").empty());
}

// Gives the storage tests a vault with its own home, and a write() that attaches the sidecar and
// stores one version's tables.
class TableIndexTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = std::make_unique<test::ScopedHome>(dir_ / "home");
    vault_ = test::new_vault(dir_ / "v.vault");
    ASSERT_NE(vault_, nullptr);
  }
  std::expected<void, vault::VaultError> write(const std::string& doc, const std::string& ver,
                                               const std::vector<TableIndexRow>& tables) {
    // The connection is given back on return, so the tests can query through the vault straight
    // afterwards.
    auto db = attach_rag_sidecar(*vault_);
    if (!db) return std::unexpected(db.error());
    return write_table_index(db->conn(), doc, ver, tables);
  }
  lorvex::testing::TempDir dir_;
  std::unique_ptr<test::ScopedHome> home_;
  std::shared_ptr<vault::Vault> vault_;
};

// Writes two tables for one version, then one table for a later version of the same document, and
// checks that only the later set is left.
TEST_F(TableIndexTest, StoredRowsReplaceEarlierVersions) {
  vault::Vault& v = *vault_;
  const std::string doc = test::add_document(v, "d");
  const std::string va = test::add_version(v, doc, "a");
  // Stores two rows under the first version; they are what the second write has to remove.
  ASSERT_TRUE(write(doc, va, extract_tables_for_index(kSales)));
  EXPECT_EQ(count(v, "SELECT COUNT(*) FROM rag.rag_table WHERE version_id = '" + va +
                         "' AND extractor_version = 'lorvex-table-v1'"),
            2);
  EXPECT_EQ(count(v, "SELECT table_count FROM rag.rag_table_state"), 2);
  // No heading and no caption: NULL columns, empty texts inside the profile.
  const auto untitled = extract_tables_for_index("| k | v |\n|---|---|\n| x | 1 |\n");
  ASSERT_EQ(untitled.size(), 1u);
  const std::string vb = test::add_version(v, doc, "b");
  ASSERT_TRUE(write(doc, vb, untitled));
  // Counted without a version filter: 2 + 1 would be 3 if the delete looked at the version instead
  // of the document.
  EXPECT_EQ(count(v, "SELECT COUNT(*) FROM rag.rag_table"), 1);
  EXPECT_EQ(count(v,
                  "SELECT COUNT(*) FROM rag.rag_table WHERE heading_path IS NULL AND caption "
                  "IS NULL AND name = ''"),
            1);
  EXPECT_EQ(count(v, "SELECT COUNT(*) FROM rag.rag_table_state"), 1);
  // Taken only after the counting helpers are done, since it holds the connection until the test
  // ends.
  auto db = attach_rag_sidecar(v);
  ASSERT_TRUE(db.has_value());
  auto row = db->conn().query_row("SELECT profile, rows, columns FROM rag.rag_table");
  ASSERT_TRUE(row.has_value());
  // Profile and rows go through the stored-text encoding and have to be decoded before comparing;
  // columns are compared as read.
  auto profile = library::decode_stored_text(*row->get_blob(0));
  ASSERT_TRUE(profile.has_value());
  EXPECT_EQ(*profile, untitled[0].profile);
  EXPECT_NE(profile->find(R"("caption":"","headingPath":"")"), std::string::npos);
  EXPECT_EQ(*library::decode_stored_text(*row->get_blob(1)), untitled[0].rows);
  EXPECT_EQ(*row->get_text(2), untitled[0].columns);
}

// An empty list must still clear the earlier tables and leave a state row.
TEST_F(TableIndexTest, VersionWithoutTablesIsMarkedDone) {
  vault::Vault& v = *vault_;
  const std::string doc = test::add_document(v, "d");
  const std::string va = test::add_version(v, doc, "a");
  ASSERT_TRUE(write(doc, va, extract_tables_for_index(kSales)));
  const std::string vb = test::add_version(v, doc, "b");
  ASSERT_TRUE(write(doc, vb, {}));
  EXPECT_EQ(count(v, "SELECT COUNT(*) FROM rag.rag_table"), 0);
  // Version and count in one text show that the state row now belongs to the new version with 0
  // tables.
  EXPECT_EQ(text(v, "SELECT version_id || ':' || table_count FROM rag.rag_table_state"), vb + ":0");
}

}  // namespace
}  // namespace lorvex::rag
