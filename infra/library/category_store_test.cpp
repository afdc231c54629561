// The category store on a real vault: names compared by a key without white space, and filing a
// document by name (empty and reserved names leave it uncategorized, long names are cut).
#include "infra/library/category_store.h"

#include <gtest/gtest.h>

#include "infra/library/categories.h"
#include "infra/testing/library_fixture.h"

namespace lorvex::library {
namespace {

class CategoryStore : public ::testing::Test {
 protected:
  void SetUp() override {
    vault_ = test::open_test_vault(dir_ / "c.vault");
    ASSERT_TRUE(vault_);
    auto db = vault_->lock_db();
    ASSERT_TRUE(
        db->execute("INSERT INTO local_document (id, title, content_status, created_at, "
                    "updated_at) VALUES ('d1', 'one', 'draft', 't', 't'), "
                    "('d2', 'two', 'draft', 't', 't')"));
  }
  std::string category_of(const std::string& document) {
    return test::query_text(*vault_,
                            "SELECT COALESCE((SELECT c.name FROM local_document d JOIN "
                            "document_category c ON c.id = d.category_id WHERE d.id = ?1), '-')",
                            document);
  }

  lorvex::testing::TempDir dir_;
  std::shared_ptr<vault::Vault> vault_;
};

TEST_F(CategoryStore, NamesDifferingOnlyInSpacingWidthOrCaseAreOneCategory) {
  auto made = create_category(*vault_, "  Finance Team ");
  ASSERT_TRUE(made);
  EXPECT_EQ(made->name, "Finance Team");
  for (const char* same :
       {"financeteam", "ＦＩＮＡＮＣＥ\u3000ＴＥＡＭ", "fin ance team", "Finance\tTeam"}) {
    SCOPED_TRACE(same);
    auto found = find_category(*vault_, same);
    ASSERT_TRUE(found);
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
  const std::string long_name(70, 'n');
  const Case cases[] = {
      {"  合 同 ", "合 同"},  {"合同", "合 同"},  // the same key: the existing category
      {"   ", "-"},           {"未分类", "-"},
      {"UNCATEGORIZED", "-"}, {long_name, long_name.substr(0, 64)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto filed = set_document_category_by_name(*vault_, "d1", c.name);
    ASSERT_TRUE(filed) << filed.error().message();
    EXPECT_TRUE(*filed);
    EXPECT_EQ(category_of("d1"), c.filed_under);
  }
  // No reserved or empty category was ever stored.
  EXPECT_EQ(test::count_rows(*vault_, "SELECT count(*) FROM document_category"), 2);
  auto missing = set_document_category_by_name(*vault_, "nope", "合同");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
}

}  // namespace
}  // namespace lorvex::library
