// The category store on a real vault: names compared by a key without white space, their checks
// in order, filing a document by name (empty and reserved names leave it uncategorized, long names
// are cut), assigning and merging, the listing's order and counts, and the names a classifier may
// offer.
#include "infra/library/category_store.h"

#include <gtest/gtest.h>

#include "infra/library/categories.h"
#include "infra/testing/library_fixture.h"

namespace lorvex::library {
namespace {

// Each test runs on its own fixture object, so it starts from a new vault holding only the
// documents d1 and d2, and no test sees the categories of another. The tests go through the public
// store functions and read the tables back with SQL where the stored state matters.
class CategoryStore : public ::testing::Test {
 protected:
  void SetUp() override {
    vault_ = test::open_test_vault(dir_ / "c.vault");
    ASSERT_TRUE(vault_);
    // The guard lives until SetUp returns, so the connection is free again before a test body
    // calls the store functions, which take the lock themselves.
    auto db = vault_->lock_db();
    // The insert names no category_id, so no category is assigned here; a test that needs one
    // files the document itself.
    ASSERT_TRUE(
        db->execute("INSERT INTO local_document (id, title, content_status, created_at, "
                    "updated_at) VALUES ('d1', 'one', 'draft', 't', 't'), "
                    "('d2', 'two', 'draft', 't', 't')"));
  }
  // A scalar subquery without a row is NULL, which COALESCE turns into "-". An unknown document id
  // therefore also gives "-", so that answer alone does not prove that the document exists.
  std::string category_of(const std::string& document) {
    return test::query_text(*vault_,
                            "SELECT COALESCE((SELECT c.name FROM local_document d JOIN "
                            "document_category c ON c.id = d.category_id WHERE d.id = ?1), '-')",
                            document);
  }

  lorvex::testing::TempDir dir_;
  // Declared after dir_, so it is destroyed first and the fixture lets go of the vault before its
  // directory object.
  std::shared_ptr<vault::Vault> vault_;
};

TEST_F(CategoryStore, NamesDifferingOnlyInSpacingWidthOrCaseAreOneCategory) {
  auto made = create_category(*vault_, "  Finance Team ");
  ASSERT_TRUE(made);
  // Only the ends are trimmed for the stored name; the inner blank stays, though the key drops it.
  EXPECT_EQ(made->name, "Finance Team");
  // Each spelling reduces to the key "financeteam": the full-width one loses its U+3000 space,
  // folds to "FINANCETEAM" and is then lower-cased.
  for (const char* same :
       {"financeteam", "ＦＩＮＡＮＣＥ\u3000ＴＥＡＭ", "fin ance team", "Finance\tTeam"}) {
    SCOPED_TRACE(same);
    auto found = find_category(*vault_, same);
    ASSERT_TRUE(found);
    // Two layers are checked: the lookup itself succeeded, and it found a category.
    ASSERT_TRUE(*found);
    EXPECT_EQ((*found)->id, made->id);
    auto again = create_category(*vault_, same);
    ASSERT_FALSE(again);
    ASSERT_NE(again.error().operation(), nullptr);
    EXPECT_EQ(again.error().operation()->code, "CATEGORY_EXISTS");
  }
  EXPECT_EQ(test::count_rows(*vault_, "SELECT count(*) FROM document_category"), 1);
  EXPECT_EQ(test::query_text(*vault_, "SELECT name_digest FROM document_category WHERE id = ?1",
                             made->id),
            "financeteam");
}

TEST_F(CategoryStore, FilingByNameFindsCreatesOrClears) {
  struct Case {
    std::string name;
    std::string filed_under;  // "-": no category
  };
  // Filing cuts 70 characters to 64, whereas create_category refuses a name that is too long.
  const std::string long_name(70, 'n');
  // The cases share one vault and run in order: the first creates "合 同", and the second finds it
  // by key and keeps the spelling already stored.
  const Case cases[] = {
      {"  合 同 ", "合 同"},  {"合同", "合 同"},  // the same key: the existing category
      {"   ", "-"},           {"未分类", "-"},
      {"UNCATEGORIZED", "-"}, {long_name, long_name.substr(0, 64)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto filed = set_document_category_by_name(*vault_, "d1", c.name);
    ASSERT_TRUE(filed) << filed.error().message();
    // True means that the document was found, also when its category was only cleared.
    EXPECT_TRUE(*filed);
    EXPECT_EQ(category_of("d1"), c.filed_under);
  }
  // No reserved or empty category was ever stored.
  EXPECT_EQ(test::count_rows(*vault_, "SELECT count(*) FROM document_category"), 2);
  // An unknown document is answered with false, not with an error.
  auto missing = set_document_category_by_name(*vault_, "nope", "合同");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
}

// An error that is not a refusal has no operation and reads as "database", which no case expects,
// so such a failure shows up as a mismatch.
std::string code_of(const vault::VaultError& e) {
  return e.operation() ? e.operation()->code : "database";
}

TEST_F(CategoryStore, NamesAreCheckedInOrderAndCountedInCharacters) {
  struct Case {
    std::string name;
    std::string outcome;  // the stored name, or the refusal's code
  };
  // 64 characters of three UTF-8 bytes each are 192 bytes, so accepting this name shows that the
  // limit counts characters, not bytes.
  const std::string chinese64 = [] {
    std::string s;
    for (int i = 0; i < 64; ++i) s += "档";
    return s;
  }();
  // The order matters: "REPORTS" and "\tRe ports" are refused as existing only because the first
  // case stored "Reports".
  const Case cases[] = {
      {"  Reports  ", "Reports"},
      {std::string(64, 'a'), std::string(64, 'a')},
      {std::string(65, 'b'), "CATEGORY_NAME_TOO_LONG"},
      {chinese64, chinese64},
      {chinese64 + "档", "CATEGORY_NAME_TOO_LONG"},
      {"uncategorized", "CATEGORY_NAME_RESERVED"},
      {"ＵＮＣＡＴＥＧＯＲＩＺＥＤ", "CATEGORY_NAME_RESERVED"},
      {"未分类", "CATEGORY_NAME_RESERVED"},
      {"   ", "CATEGORY_NAME_EMPTY"},
      {"REPORTS", "CATEGORY_EXISTS"},
      {"\tRe ports", "CATEGORY_EXISTS"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto made = create_category(*vault_, c.name);
    EXPECT_EQ(made ? made->name : code_of(made.error()), c.outcome);
  }
}

TEST_F(CategoryStore, AssigningMergingAndListing) {
  // Created out of key order, so that the listing below shows sorting and not insertion order.
  auto beta = create_category(*vault_, "Beta");
  auto alpha = create_category(*vault_, "alpha");
  auto empty = create_category(*vault_, "Zeta");
  ASSERT_TRUE(beta && alpha && empty);
  // Ids that match no document add nothing; an empty list commits and changes nothing.
  const std::vector<std::string> some = {"d1", "missing", "d2"};
  auto assigned = assign_category(*vault_, beta->id, some);
  ASSERT_TRUE(assigned);
  EXPECT_EQ(*assigned, 2);
  auto none = assign_category(*vault_, beta->id, std::span<const std::string>());
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, 0);
  // The document ids are the same valid ones as before, so the refusal comes from the category
  // alone; d1 still being under "Beta" shows that nothing was changed.
  auto unknown = assign_category(*vault_, std::string("cat-nope"), some);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(code_of(unknown.error()), "CATEGORY_NOT_FOUND");
  EXPECT_EQ(category_of("d1"), "Beta");

  // Keys compare lower-cased: alpha before Beta; a category without documents counts 0.
  auto listed = list_categories_with_counts(*vault_);
  ASSERT_TRUE(listed);
  std::vector<std::pair<std::string, std::int64_t>> rows;
  for (const auto& c : *listed) rows.emplace_back(c.name, c.document_count);
  // Comparing the names' raw bytes would put "Beta" (0x42) before "alpha" (0x61); the keys
  // "alpha", "beta" and "zeta" give this order.
  EXPECT_EQ(rows, (std::vector<std::pair<std::string, std::int64_t>>{
                      {"alpha", 0}, {"Beta", 2}, {"Zeta", 0}}));

  // A merge moves the documents and keeps their update times.
  auto db_time = [&](const char* id) {
    return test::query_text(*vault_, "SELECT updated_at FROM local_document WHERE id = ?1", id);
  };
  // Read after the assignment, so the later comparison covers the merge only.
  const std::string before = db_time("d1");
  // The first id is the source, which is deleted; the second is the target, which survives.
  auto moved = merge_categories(*vault_, beta->id, alpha->id);
  ASSERT_TRUE(moved);
  EXPECT_EQ(*moved, 2);
  EXPECT_EQ(category_of("d2"), "alpha");
  EXPECT_EQ(db_time("d1"), before);
  EXPECT_EQ(test::count_rows(*vault_, "SELECT count(*) FROM document_category WHERE name = 'Beta'"),
            0);
  auto uncategorized = count_uncategorized_documents(*vault_);
  ASSERT_TRUE(uncategorized);
  EXPECT_EQ(*uncategorized, 0);
}

TEST_F(CategoryStore, CandidateNamesForTheClassifier) {
  ASSERT_TRUE(create_category(*vault_, "Finance  Team"));
  ASSERT_TRUE(create_category(*vault_, "合同"));
  const std::string sixty(60, 'x');
  // "finance team" and "合 同" repeat keys of the vault's categories, the 61-character name is one
  // too long, and the two blank ones have no characters left; only the travel name and the
  // 60-character one are added.
  const std::vector<std::string> extra = {
      "finance team", "  Travel\t\tplans ", std::string(61, 'y'), sixty, "", "   ", "合 同"};
  EXPECT_EQ(candidate_category_names(*vault_, extra),
            (std::vector<std::string>{"Finance Team", "合同", "Travel plans", sixty}));
  // At most 100, however many are offered.
  std::vector<std::string> many;
  for (int i = 0; i < 150; ++i) many.push_back("name " + std::to_string(i));
  const auto capped = candidate_category_names(*vault_, many);
  ASSERT_EQ(capped.size(), 100u);
  EXPECT_EQ(capped.front(), "Finance Team");
  // The two vault categories come first and leave 98 places, which "name 0" to "name 97" fill.
  EXPECT_EQ(capped.back(), "name 97");
}

}  // namespace
}  // namespace lorvex::library
