// The readings the command line takes of platform records: a page of knowledge spaces, the
// names in a session's permission snapshot and the remote side of a push preview's difference.
#include <gtest/gtest.h>

#include "infra/collaboration/account_connection.h"
#include "infra/collaboration/push_preview.h"
#include "infra/collaboration/wiki_articles.h"

namespace lorvex::collaboration {
namespace {

TEST(CommandRecords, SpacePages) {
  struct Case {
    const char* name;
    const char* answer;
    std::optional<std::size_t> rows;  // none: no array
    std::optional<std::uint64_t> total;
    std::optional<std::uint64_t> pages;
  };
  // The rows may sit under rows, under items or be the whole answer. An object in place of the
  // array gives no rows, which differs from the empty array of the last case, and counts of the
  // wrong type are dropped without losing the rows.
  const Case cases[] = {
      {"rows member", R"({"rows":[{"categoryId":"a"}],"page":{"total":9,"totalPages":3}})", 1, 9,
       3},
      {"items member", R"({"items":[{"id":5},{"id":6}]})", 2, std::nullopt, std::nullopt},
      {"bare array", R"([{"id":"x"}])", 1, std::nullopt, std::nullopt},
      {"no array", R"({"rows":{"a":1}})", std::nullopt, std::nullopt, std::nullopt},
      {"not json", "<html>", std::nullopt, std::nullopt, std::nullopt},
      {"counts that are not integers", R"({"rows":[],"page":{"total":"9","totalPages":1.5}})", 0,
       std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RemoteSpacePage page = read_remote_space_page(c.answer);
    // Checked with ASSERT because the next line dereferences the rows.
    ASSERT_EQ(page.rows.has_value(), c.rows.has_value());
    if (c.rows) EXPECT_EQ(page.rows->size(), *c.rows);
    EXPECT_EQ(page.total, c.total);
    EXPECT_EQ(page.total_pages, c.pages);
  }
  const auto page = read_remote_space_page(
      R"({"rows":[{"categoryId":12,"id":"no","parentId":0,"name":"N","write":true},
                  {"id":"b","parentId":"12","write":"yes"},{}]})");
  // The row without any member is kept as well, so the page has as many rows as the answer.
  ASSERT_EQ(page.rows->size(), 3u);
  const auto& first = (*page.rows)[0];
  // categoryId wins over id, and numeric ids become text: 12 reads as "12". A parent of 0 stays
  // "0" and is not taken as missing.
  EXPECT_EQ(first.id, "12");
  EXPECT_EQ(first.parent_id, "0");
  EXPECT_EQ(first.name, "N");
  EXPECT_TRUE(first.writable);
  const auto& second = (*page.rows)[1];
  EXPECT_EQ(second.id, "b");
  EXPECT_EQ(second.parent_id, "12");
  EXPECT_FALSE(second.name);
  EXPECT_FALSE(second.writable);  // not a boolean
  EXPECT_FALSE((*page.rows)[2].id);
}

TEST(CommandRecords, SnapshotNames) {
  struct Case {
    const char* snapshot;
    std::optional<std::string> tenant;
    std::optional<std::string> user;
  };
  // Names are trimmed, and a blank one counts as none, so the user name falls back from subUser to
  // sysUser. A tenant that is a plain string, or a name that is a number, gives no name.
  const Case cases[] = {
      {R"({"tenant":{"name":" Acme "},"subUser":{"name":"Sub"},"sysUser":{"name":"Sys"}})", "Acme",
       "Sub"},
      {R"({"tenant":{"name":"  "},"subUser":{"name":" "},"sysUser":{"name":"Sys"}})", std::nullopt,
       "Sys"},
      {R"({"tenant":"Acme","sysUser":{"name":7}})", std::nullopt, std::nullopt},
      {"null", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    AccountSession s;
    s.permission_snapshot = c.snapshot;
    const auto names = account_display_names(s);
    EXPECT_EQ(names.tenant_name, c.tenant) << c.snapshot;
    EXPECT_EQ(names.user_name, c.user) << c.snapshot;
  }
}

TEST(CommandRecords, PreviewRemoteSide) {
  struct Case {
    std::optional<nlohmann::json> diff;
    std::optional<std::int64_t> edit;  // none: no remote side
  };
  // Only remoteMarkdown decides whether there is a remote side, and it must be a string. An edit
  // version that is text, missing or above the signed 64-bit range becomes 0 and does not discard
  // the markdown.
  const Case cases[] = {
      {nlohmann::json{{"remoteMarkdown", "r"}, {"editVersion", 4}}, 4},
      {nlohmann::json{{"remoteMarkdown", "r"}, {"editVersion", "4"}}, 0},
      {nlohmann::json{{"remoteMarkdown", "r"}, {"editVersion", 18446744073709551615ULL}}, 0},
      {nlohmann::json{{"remoteMarkdown", "r"}}, 0},
      {nlohmann::json{{"remoteMarkdown", 1}}, std::nullopt},
      {nlohmann::json::array(), std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    PushPreview p;
    p.diff = c.diff;
    const auto side = preview_remote_side(p);
    // On a mismatch the difference itself is printed, since the cases carry no names.
    ASSERT_EQ(side.has_value(), c.edit.has_value()) << (c.diff ? c.diff->dump() : "none");
    if (side) {
      EXPECT_EQ(side->markdown, "r");
      EXPECT_EQ(side->edit_version, *c.edit);
    }
  }
}

}  // namespace
}  // namespace lorvex::collaboration
