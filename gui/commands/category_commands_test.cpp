// The category commands end to end through the headless driver on a real vault: listing with
// counts, filing documents by id and by name, renaming into a merge, merging, deleting,
// filing the uncategorised documents, and the refusals.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "gui/testing/docs_fixture.h"

namespace lorvex::gui {
namespace {

using docs_testing::init_test_vault;
using docs_testing::message_key_of;
using testing::HeadlessDriver;
using json = nlohmann::json;

std::string create_category_doc(HeadlessDriver& d, const std::string& title, const json& category) {
  auto r = d.call("docs_create_from_text",
                  {{"title", title}, {"markdown", "# " + title}, {"category", category}});
  EXPECT_TRUE(r.ok) << r.value.dump();
  return r.value.value("documentId", std::string());
}

// name -> document_count, plus the uncategorised count under "".
std::map<std::string, std::int64_t> category_counts(HeadlessDriver& d) {
  auto r = d.call("categories_list");
  EXPECT_TRUE(r.ok) << r.value.dump();
  std::map<std::string, std::int64_t> out;
  for (const auto& c : r.value["categories"]) out[c["name"]] = c["document_count"];
  out[""] = r.value["uncategorized_count"];
  return out;
}

std::string category_id_named(HeadlessDriver& d, const std::string& name) {
  const auto listed = d.call("categories_list");
  for (const auto& c : listed.value["categories"]) {
    if (c["name"] == name) return c["id"];
  }
  return {};
}

TEST(DesktopCategories, FileRenameMergeDeleteAndListCounts) {
  HeadlessDriver d;
  EXPECT_TRUE(d.call("categories_list").rejected_with("VAULT_NOT_OPEN"));
  init_test_vault(d);
  const std::string a = create_category_doc(d, "Alpha", "Travel");
  const std::string b = create_category_doc(d, "Beta", nullptr);
  const std::string c = create_category_doc(d, "Gamma", nullptr);
  EXPECT_EQ(category_counts(d), (std::map<std::string, std::int64_t>{{"", 2}, {"Travel", 1}}));

  // By name: an existing category is reused through its comparison key, a new one is created.
  auto reused = d.call("docs_assign_category_by_name",
                       {{"documentIds", {b, " " + b + " ", "missing"}}, {"name", " travel "}});
  ASSERT_TRUE(reused.ok) << reused.value.dump();
  EXPECT_EQ(reused.value, 1);
  auto made = d.call("docs_assign_category_by_name", {{"documentIds", {c}}, {"name", "Work"}});
  EXPECT_EQ(made.value, 1);
  EXPECT_EQ(category_counts(d),
            (std::map<std::string, std::int64_t>{{"", 0}, {"Travel", 2}, {"Work", 1}}));
  // The document list carries the new category names at once.
  const auto rows = d.call("docs_list");
  for (const auto& row : rows.value) {
    if (row["id"] == c) {
      EXPECT_EQ(row["category"], "Work");
    }
  }

  // By id, and null to make documents uncategorised again.
  const std::string work = category_id_named(d, "Work");
  EXPECT_EQ(d.call("docs_assign_category", {{"documentIds", {a}}, {"categoryId", work}}).value, 1);
  EXPECT_EQ(d.call("docs_assign_category", {{"documentIds", {b}}, {"categoryId", nullptr}}).value,
            1);
  EXPECT_EQ(category_counts(d),
            (std::map<std::string, std::int64_t>{{"", 1}, {"Travel", 0}, {"Work", 2}}));

  // Renaming onto another category's name (other case and spacing) merges the two.
  const std::string travel = category_id_named(d, "Travel");
  auto renamed = d.call("categories_rename", {{"id", work}, {"name", " TRAVEL"}});
  ASSERT_TRUE(renamed.ok) << renamed.value.dump();
  EXPECT_EQ(renamed.value["merged"], true);
  EXPECT_EQ(renamed.value["into_id"], travel);
  EXPECT_EQ(renamed.value["moved"], 2);
  auto plain = d.call("categories_rename", {{"id", travel}, {"name", "Trips"}});
  EXPECT_EQ(plain.value["merged"], false);
  EXPECT_EQ(category_counts(d), (std::map<std::string, std::int64_t>{{"", 1}, {"Trips", 2}}));

  // Create, merge, then file the uncategorised documents under a typed name (which wins).
  auto created = d.call("categories_create", {{"name", " Notes "}});
  ASSERT_TRUE(created.ok) << created.value.dump();
  EXPECT_EQ(created.value["name"], "Notes");
  const std::string trips = category_id_named(d, "Trips");
  EXPECT_EQ(d.call("categories_merge", {{"fromId", trips}, {"intoId", created.value["id"]}}).value,
            2);
  auto filed = d.call("categories_assign_uncategorized",
                      {{"categoryId", created.value["id"]}, {"newName", "Inbox"}});
  ASSERT_TRUE(filed.ok) << filed.value.dump();
  EXPECT_EQ(filed.value["moved"], 1);
  EXPECT_EQ(filed.value["target_name"], "Inbox");
  EXPECT_EQ(filed.value["target_id"], category_id_named(d, "Inbox"));
  EXPECT_EQ(category_counts(d),
            (std::map<std::string, std::int64_t>{{"", 0}, {"Inbox", 1}, {"Notes", 2}}));

  // Deleting a category reports how many documents became uncategorised.
  EXPECT_EQ(d.call("categories_delete", {{"id", created.value["id"]}}).value, 2);
  EXPECT_EQ(category_counts(d), (std::map<std::string, std::int64_t>{{"", 2}, {"Inbox", 1}}));
}

TEST(DesktopCategories, Refusals) {
  HeadlessDriver d;
  init_test_vault(d);
  const std::string doc = create_category_doc(d, "Alpha", nullptr);
  const auto op_key = [&](const char* cmd, const json& args) {
    auto r = d.call(cmd, args);
    EXPECT_FALSE(r.ok) << cmd;
    return message_key_of(r);
  };
  EXPECT_EQ(op_key("categories_create", {{"name", "  "}}), "backend.operation.category_name_empty");
  EXPECT_EQ(op_key("categories_create", {{"name", std::string(65, 'x')}}),
            "backend.operation.category_name_too_long");
  EXPECT_EQ(op_key("categories_create", {{"name", "Uncategorized"}}),
            "backend.operation.category_name_reserved");
  ASSERT_TRUE(d.call("categories_create", {{"name", "Work"}}).ok);
  EXPECT_EQ(op_key("categories_create", {{"name", "work"}}), "backend.operation.category_exists");
  const std::string work = category_id_named(d, "Work");
  EXPECT_EQ(op_key("categories_merge", {{"fromId", work}, {"intoId", work}}),
            "backend.operation.category_merge_same");
  EXPECT_EQ(op_key("categories_delete", {{"id", "cat-none"}}),
            "backend.operation.category_not_found");
  EXPECT_EQ(op_key("docs_assign_category", {{"documentIds", {doc}}, {"categoryId", "cat-none"}}),
            "backend.operation.category_not_found");
  EXPECT_TRUE(d.call("docs_assign_category", {{"documentIds", {" "}}, {"categoryId", work}})
                  .rejected_with("INVALID_INPUT"));
  EXPECT_TRUE(d.call("categories_assign_uncategorized", {{"categoryId", nullptr}, {"newName", " "}})
                  .rejected_with("INVALID_INPUT"));
  EXPECT_EQ(op_key("docs_assign_category_by_name", {{"documentIds", {doc}}, {"name", ""}}),
            "backend.operation.category_name_empty");
  // Nothing was filed by the refusals.
  EXPECT_EQ(category_counts(d), (std::map<std::string, std::int64_t>{{"", 1}, {"Work", 0}}));
}

}  // namespace
}  // namespace lorvex::gui
