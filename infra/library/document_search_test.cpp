// The library's plain text search over a real vault with many documents: hits in the order of
// the document list with their positions and excerpts, fields before Markdown, only the newest
// version's Markdown searched, and the first damaged document in list order ending the search
// with no partial list, though documents are read in batches and several at a time.
#include "infra/library/document_search.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>

#include "infra/common/ids.h"
#include "infra/library/document_reads.h"
#include "infra/library/document_sync_list.h"
#include "infra/library/stored_text.h"
#include "infra/testing/library_fixture.h"

namespace lorvex::library {
namespace {

class DocumentSearchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vault_ = test::open_test_vault(dir_.path() / "v.vault");
    ASSERT_NE(vault_, nullptr);
  }
  vault::Vault& v() { return *vault_; }

  // `stored` is the version's Markdown column; none: the text "text" in place of a stored form.
  std::string add_document(const std::string& title,
                           const std::optional<std::vector<std::uint8_t>>& stored) {
    const std::string id = common::new_uuid_v4();
    auto db = v().lock_db();
    auto r = db->execute(
        "INSERT INTO local_document(id,title,content_status,created_at,updated_at) VALUES "
        "(?1,?2,'parsed',?3,?3)",
        id, title, "2026-01-01T00:00:" + std::to_string(10 + documents_++ % 50) + "Z");
    EXPECT_TRUE(r.has_value()) << r.error().to_string();
    auto w = db->execute(
        "INSERT INTO document_version(id,document_id,version_no,kind,markdown,outline,structure,"
        "version_fingerprint,quality,created_at) VALUES (?1,?2,1,'parsed',COALESCE(?3,'text'),"
        "'[]','{}',?4,'{}','2026-01-01T00:00:00Z')",
        common::new_uuid_v4(), id, stored, std::string(64, 'a'));
    EXPECT_TRUE(w.has_value()) << w.error().to_string();
    return id;
  }

  void add_version(const std::string& document_id, int version_no, const std::string& markdown) {
    auto db = v().lock_db();
    auto w = db->execute(
        "INSERT INTO document_version(id,document_id,version_no,kind,markdown,outline,structure,"
        "version_fingerprint,quality,created_at) VALUES (?1,?2,?3,'ai_cleaned',?4,'[]','{}',?5,"
        "'{}','2026-01-02T00:00:00Z')",
        common::new_uuid_v4(), document_id, version_no, encode_stored_text(markdown),
        std::string(64, 'b'));
    EXPECT_TRUE(w.has_value()) << w.error().to_string();
  }

  lorvex::testing::TempDir dir_;
  std::shared_ptr<vault::Vault> vault_;
  int documents_ = 0;
};

TEST_F(DocumentSearchTest, HitsFollowTheListWithTheirPositionsAndExcerpts) {
  // 150 documents of about 4 KB; every third holds the phrase at a place of its own, a few more
  // hold it in the title only.
  std::map<std::string, std::string> texts;
  for (int i = 0; i < 150; ++i) {
    std::string md = "# Notes " + std::to_string(i) + "\n\n";
    while (md.size() < 4000) md += "harbour lamp rope tide 季度收入 " + std::to_string(i) + "\n";
    if (i % 3 == 0)
      md.insert(md.find('\n', static_cast<std::size_t>(97 * i) % 3900) + 1, "ferry-bell");
    const std::string title = i % 25 == 7 ? "ferry-bell log" : "Log " + std::to_string(i);
    texts[add_document(title, encode_stored_text(md))] = md;
  }
  auto listed = list_documents_with_sync(v());
  ASSERT_TRUE(listed.has_value());

  // What a search one document at a time finds, in list order.
  std::vector<std::tuple<std::string, std::size_t, std::string>> expected;
  for (const auto& row : *listed) {
    const auto& doc = row.document;
    if (auto at = doc.title.find("ferry-bell"); at != std::string::npos) {
      expected.emplace_back(doc.id, at, doc.title);
      continue;
    }
    const std::string& md = texts.at(doc.id);
    if (auto at = md.find("ferry-bell"); at != std::string::npos) {
      expected.emplace_back(doc.id, at, search_excerpt(md, at, 10));
    }
  }
  ASSERT_GT(expected.size(), 50u);

  for (int round = 0; round < 3; ++round) {
    if (round == 1) {
      // Later rounds find part of the Markdown in the version cache, as other reads leave it.
      for (const auto& row : *listed) {
        auto versions = list_document_versions(v(), row.document.id);
        ASSERT_TRUE(versions.has_value());
        ASSERT_TRUE(read_version_markdown(v(), versions->back().id).has_value());
      }
      ASSERT_FALSE(v().version_markdown_cache.empty());
    }
    auto hits = search_documents(v(), "  ferry-bell\n");
    ASSERT_TRUE(hits.has_value()) << hits.error().message();
    std::vector<std::tuple<std::string, std::size_t, std::string>> got;
    for (const auto& h : *hits) got.emplace_back(h.document.document.id, h.position, h.excerpt);
    EXPECT_EQ(got, expected) << "round " << round;
  }
  auto none = search_documents(v(), "FERRY-BELL");
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
}

TEST_F(DocumentSearchTest, TheFirstDamagedDocumentInListOrderEndsTheSearch) {
  // Two damaged documents among many: one whose stored Markdown does not decode, one whose
  // Markdown column holds text instead of the stored form. Whichever comes first in the list
  // names the error, however the reads were spread.
  for (int i = 0; i < 60; ++i) {
    add_document("Log " + std::to_string(i), encode_stored_text("plain text " + std::to_string(i)));
  }
  const std::string undecodable =
      add_document("Broken", std::vector<std::uint8_t>{0x07, 0x01, 0x02});
  for (int i = 60; i < 120; ++i) {
    add_document("Log " + std::to_string(i), encode_stored_text("plain text " + std::to_string(i)));
  }
  // Versions never change, so the mistyped one is written that way.
  const std::string mistyped = add_document("Mistyped row", std::nullopt);
  auto listed = list_documents_with_sync(v());
  ASSERT_TRUE(listed.has_value());
  std::string first_damaged;
  for (const auto& row : *listed) {
    if (row.document.id == undecodable || row.document.id == mistyped) {
      first_damaged = row.document.id;
      break;
    }
  }
  const std::string expected = first_damaged == undecodable
                                   ? "integrity violation: stored text is corrupted"
                                   : "Invalid column type at index 0, name \"markdown\"";
  for (int round = 0; round < 3; ++round) {
    // A query that reaches the Markdown of every document meets the damage: an error, no list.
    auto failed = search_documents(v(), "text");
    ASSERT_FALSE(failed.has_value());
    EXPECT_NE(failed.error().message().find(expected), std::string::npos)
        << failed.error().message();
  }
  // One that every title answers never reads the damaged Markdown.
  auto by_title = search_documents(v(), "o");
  ASSERT_TRUE(by_title.has_value()) << by_title.error().message();
  EXPECT_EQ(by_title->size(), 122u);
}

TEST_F(DocumentSearchTest, OnlyTheNewestVersionIsSearched) {
  // Versions written out of order (the newest is not always the last row), documents with one,
  // two and three versions, and more documents than one batch of stored values holds.
  std::map<std::string, std::string> newest;
  for (int i = 0; i < 1500; ++i) {
    const std::string marked = "tide table " + std::to_string(i) + " lighthouse-keeper";
    const std::string plain = "tide table " + std::to_string(i);
    const int versions = 1 + i % 3;
    // The phrase is in the newest version of every fourth document and in an older one of others.
    const bool newest_marked = i % 4 == 0;
    const bool first_marked = versions > 1 || newest_marked;
    const std::string id =
        add_document("Log " + std::to_string(i), encode_stored_text(first_marked ? marked : plain));
    if (versions == 3) add_version(id, 3, newest_marked ? marked : plain);
    if (versions >= 2) add_version(id, 2, versions == 2 && newest_marked ? marked : plain);
    newest[id] = newest_marked ? marked : plain;
  }
  auto listed = list_documents_with_sync(v());
  ASSERT_TRUE(listed.has_value());
  std::vector<std::string> expected;
  for (const auto& row : *listed) {
    if (newest.at(row.document.id).find("lighthouse-keeper") != std::string::npos) {
      expected.push_back(row.document.id);
    }
  }
  ASSERT_EQ(expected.size(), 375u);
  auto hits = search_documents(v(), "lighthouse-keeper");
  ASSERT_TRUE(hits.has_value()) << hits.error().message();
  std::vector<std::string> got;
  for (const auto& h : *hits) got.push_back(h.document.document.id);
  EXPECT_EQ(got, expected);
}

}  // namespace
}  // namespace lorvex::library
