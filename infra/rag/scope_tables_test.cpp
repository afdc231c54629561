// Tests of loading the scope's tables from a real vault whose tables the indexing writes put into
// the sidecar: scope by category, newest indexed version only, content status, order, and a
// corrupt profile failing the whole call.
#include "infra/rag/scope_tables.h"

#include <gtest/gtest.h>

#include "infra/rag/index_writes.h"
#include "infra/rag/table_index.h"
#include "infra/testing/rag_fixture.h"

namespace lorvex::rag {
namespace {

// Each test builds documents in a temporary vault through the fixture's helpers, which add a
// version and write its chunk and extracted tables, then loads the scope and compares
// "title/table" names. Later steps change rows directly with SQL to reach states the helpers do
// not produce, such as a failed job or a damaged profile. The Markdown samples fix the expected
// names, since each table is named after the heading above it.
const std::string kTwoTables =
    "# Orders\n\n| Region | Amount |\n|---|---|\n| East | 10 |\n| West | 5 |\n\n"
    "## Staff\n\n| Name | Team |\n|---|---|\n| Ann | A |\n| Bob | B |\n";
const std::string kOneTable = "# Stock\n\n| Item | Count |\n|---|---|\n| Pen | 3 |\n";

class ScopeTablesLoad : public ::testing::Test {
 protected:
  // The categories are inserted before a test adds documents that refer to them. A failed
  // ASSERT_NE here is fatal, so the test body is skipped instead of dereferencing a null vault.
  void SetUp() override {
    home_ = std::make_unique<test::ScopedHome>(dir_.path() / "home");
    vault_ = test::new_vault(dir_.path() / "v.vault");
    ASSERT_NE(vault_, nullptr);
    test::exec_sql(*vault_,
                   "INSERT INTO document_category(id,name,name_digest,created_at,updated_at) "
                   "VALUES ('cat-a','A','da','t','t'),('cat-b','B','db','t','t')");
  }
  // A document with one indexed version holding `markdown`.
  std::string indexed(const std::string& title, const std::string& markdown,
                      const std::string& category, const std::string& status = "parsed") {
    const std::string doc = test::add_document(*vault_, title, status, category);
    index_version(doc, markdown);
    return doc;
  }
  std::string index_version(const std::string& doc, const std::string& markdown) {
    const std::string ver = test::add_version(*vault_, doc, markdown);
    ChunkToWrite c;
    c.content = markdown;
    // The single chunk ends at the end of the text. The sidecar's rag_chunk table demands end_byte
    // > start_byte >= 0, so empty markdown could not be stored.
    c.end_byte = markdown.size();
    c.terms = build_chunk_terms(c);
    EXPECT_TRUE(write_document_chunks(*vault_, doc, ver, std::vector<ChunkToWrite>{c},
                                      extract_tables_for_index(markdown))
                    .has_value());
    return ver;
  }
  static std::vector<std::string> names(const std::vector<ScopeTable>& tables) {
    std::vector<std::string> out;
    for (const auto& t : tables) out.push_back(t.title + "/" + t.name);
    return out;
  }
  // Members are destroyed in reverse order: the fixture drops its vault reference first, then the
  // home, and the directory holding both goes last.
  lorvex::testing::TempDir dir_;
  std::unique_ptr<test::ScopedHome> home_;
  std::shared_ptr<vault::Vault> vault_;
};

TEST_F(ScopeTablesLoad, CategoriesAndOrder) {
  const std::string a = indexed("Ledger", kTwoTables, "cat-a");
  const std::string b = indexed("Store", kOneTable, "cat-b");
  // The query orders by document id, not by insertion, so the expected order is worked out from
  // the ids. Comparing std::string byte by byte matches SQLite's default text collation.
  const bool a_first = a < b;
  const std::vector<std::string> ledger = {"Ledger/Orders", "Ledger/Staff"};
  const std::vector<std::string> store = {"Store/Stock"};
  std::vector<std::string> all = a_first ? ledger : store;
  // Both iterators use the same condition, so they come from the same vector.
  all.insert(all.end(), (a_first ? store : ledger).begin(), (a_first ? store : ledger).end());

  struct Case {
    std::vector<std::string> categories;
    std::vector<std::string> expected;
  };
  // Listing cat-b before cat-a does not change the order of the result, and an unknown category
  // gives an empty list, not an error.
  const Case cases[] = {
      {{}, all},
      {{"cat-a"}, ledger},
      {{"cat-b"}, store},
      {{"cat-b", "cat-a"}, all},
      {{"no-such-category"}, {}},
  };
  for (const Case& c : cases) {
    auto loaded = load_scope_tables(*vault_, c.categories);
    ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
    EXPECT_EQ(names(*loaded), c.expected) << ::testing::PrintToString(c.categories);
  }

  auto ledger_tables = load_scope_tables(*vault_, std::vector<std::string>{"cat-a"});
  ASSERT_TRUE(ledger_tables.has_value());
  const ScopeTable& orders = (*ledger_tables)[0];
  EXPECT_EQ(orders.document_id, a);
  EXPECT_FALSE(orders.version_id.empty());
  EXPECT_LT(orders.start_byte, orders.end_byte);
  EXPECT_LE(orders.end_byte, static_cast<std::int64_t>(kTwoTables.size()));
  // East and West are the two data rows; the header and the delimiter line are not counted.
  EXPECT_EQ(orders.row_count, 2);
  EXPECT_NE(orders.columns.find("Region"), std::string::npos);
  EXPECT_EQ(orders.profile.front(), '{') << "the profile is decoded from its stored form";
  EXPECT_LT((*ledger_tables)[0].start_byte, (*ledger_tables)[1].start_byte);
}

TEST_F(ScopeTablesLoad, NewestIndexedVersionOfDraftOrParsedDocumentsOnly) {
  const std::string doc = indexed("Ledger", kTwoTables, "cat-a");
  indexed("Drafted", kOneTable, "cat-b", "draft");
  const std::string failed = indexed("Broken", kOneTable, "cat-b");
  // The document is indexed as parsed and only then marked failed, so its tables and succeeded job
  // remain and the status filter alone must hide it.
  test::exec_sql(*vault_,
                 "UPDATE local_document SET content_status = 'failed' WHERE id = '" + failed + "'");
  // Sorting makes the result independent of the document ids. A failed load is recorded and gives
  // an empty list, so the later steps still run.
  auto names_now = [&] {
    auto loaded = load_scope_tables(*vault_, std::vector<std::string>{});
    EXPECT_TRUE(loaded.has_value());
    std::vector<std::string> out = loaded ? names(*loaded) : std::vector<std::string>{};
    std::sort(out.begin(), out.end());
    return out;
  };
  EXPECT_EQ(names_now(),
            (std::vector<std::string>{"Drafted/Stock", "Ledger/Orders", "Ledger/Staff"}));

  // A newer version without a succeeded index job hides the older version's tables.
  test::add_version(*vault_, doc, kOneTable);
  EXPECT_EQ(names_now(), (std::vector<std::string>{"Drafted/Stock"}));
  // Once indexed, its own tables come.
  index_version(doc, kOneTable);
  // index_version adds a further version instead of indexing the pending one, so Stock comes from
  // the third version, and Orders and Staff from the first stay hidden.
  EXPECT_EQ(names_now(), (std::vector<std::string>{"Drafted/Stock", "Ledger/Stock"}));
  // This marks every job of the document failed but leaves its rag_table rows in place, which
  // shows that the job status decides, not the presence of tables.
  test::exec_sql(
      *vault_, "UPDATE rag.rag_index_job SET status = 'failed' WHERE document_id = '" + doc + "'");
  EXPECT_EQ(names_now(), (std::vector<std::string>{"Drafted/Stock"}));
}

TEST_F(ScopeTablesLoad, CorruptProfileFailsTheWholeCall) {
  indexed("Ledger", kTwoTables, "cat-a");
  indexed("Store", kOneTable, "cat-b");
  // Only the table in cat-b is damaged. The blob satisfies the NOT NULL column, so the update
  // succeeds and the damage appears at load time.
  test::exec_sql(*vault_, "UPDATE rag.rag_table SET profile = x'00ff00ff' WHERE name = 'Stock'");
  auto loaded = load_scope_tables(*vault_, std::vector<std::string>{});
  ASSERT_FALSE(loaded.has_value());
  EXPECT_TRUE(loaded.error().is(vault::VaultError::Kind::Integrity)) << loaded.error().message();
  // The other category is still readable on its own.
  EXPECT_TRUE(load_scope_tables(*vault_, std::vector<std::string>{"cat-a"}).has_value());
}

}  // namespace
}  // namespace lorvex::rag
