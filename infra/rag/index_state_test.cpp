// Tests of embedding-space activation and the index counts, on a real vault and sidecar.
#include "infra/rag/index_state.h"

#include <gtest/gtest.h>

#include "infra/rag/index_writes.h"
#include "infra/rag/sidecar.h"
#include "infra/testing/rag_fixture.h"

namespace lorvex::rag {
namespace {

using test::count;
using test::text;

class IndexStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = std::make_unique<test::ScopedHome>(dir_ / "home");
    vault_ = test::new_vault(dir_ / "v.vault");
    ASSERT_NE(vault_, nullptr);
  }
  vault::Vault& v() { return *vault_; }
  std::string active_id() {
    auto s = active_index_state(v());
    EXPECT_TRUE(s.has_value());
    return s && *s ? (*s)->space_id : std::string("<none>");
  }
  // Pins the stored times to a known text, so an untouched row is recognisable.
  void age_rows() {
    auto db = attach_rag_sidecar(v());
    ASSERT_TRUE(db.has_value());
    ASSERT_TRUE(
        db->conn().exec("UPDATE rag.rag_index_state SET created_at = 'old', updated_at = 'old'"));
  }
  ChunkToWrite chunk(std::uint64_t ordinal) {
    ChunkToWrite c;
    c.content = "chunk " + std::to_string(ordinal);
    c.ordinal = ordinal;
    c.start_byte = ordinal * 10;
    c.end_byte = ordinal * 10 + 5;
    c.terms = build_chunk_terms(c);
    return c;
  }

  lorvex::testing::TempDir dir_;
  std::unique_ptr<test::ScopedHome> home_;
  std::shared_ptr<vault::Vault> vault_;
};

TEST_F(IndexStateTest, ActivationKeepsOneActiveSpace) {
  EXPECT_EQ(active_id(), "<none>");
  const IndexState a{"a@1|d4|mean|none|fp32", SpaceSourceKind::local, "a", 4};
  const IndexState b{"ext:p|12345678|m|d8|ext|none|fp32", SpaceSourceKind::external, "m", 8};
  ASSERT_TRUE(activate_index_space(v(), a).has_value());
  auto read = active_index_state(v());
  ASSERT_TRUE(read.has_value() && read->has_value());
  EXPECT_EQ(**read, a);

  // The same space again writes nothing.
  age_rows();
  ASSERT_TRUE(activate_index_space(v(), a).has_value());
  EXPECT_EQ(text(v(), "SELECT updated_at FROM rag.rag_index_state"), "old");

  // The same id with other dimensions is updated.
  IndexState a6 = a;
  a6.dimensions = 6;
  ASSERT_TRUE(activate_index_space(v(), a6).has_value());
  EXPECT_NE(text(v(), "SELECT updated_at FROM rag.rag_index_state"), "old");
  EXPECT_EQ(count(v(), "SELECT dimensions FROM rag.rag_index_state"), 6);

  // A new space: one active row, the old row kept.
  age_rows();
  ASSERT_TRUE(activate_index_space(v(), b).has_value());
  EXPECT_EQ(active_id(), b.space_id);
  EXPECT_EQ(count(v(), "SELECT COUNT(*) FROM rag.rag_index_state"), 2);
  EXPECT_EQ(count(v(), "SELECT COUNT(*) FROM rag.rag_index_state WHERE is_active = 1"), 1);
  EXPECT_EQ(text(v(), "SELECT source_kind FROM rag.rag_index_state WHERE is_active = 1"),
            "external");

  // Switching back keeps created_at and stamps updated_at.
  ASSERT_TRUE(activate_index_space(v(), a6).has_value());
  EXPECT_EQ(active_id(), a.space_id);
  EXPECT_EQ(
      text(v(), "SELECT created_at FROM rag.rag_index_state WHERE space_id = '" + a.space_id + "'"),
      "old");
  EXPECT_NE(
      text(v(), "SELECT updated_at FROM rag.rag_index_state WHERE space_id = '" + a.space_id + "'"),
      "old");
}

TEST_F(IndexStateTest, CountsFollowLatestVersionsStatusesAndFailures) {
  const std::string space = "s@1|d3|mean|none|fp32";
  // d1: two versions, chunks of both stored; only the latest counts.
  const std::string d1 = test::add_document(v(), "one");
  const std::string v1a = test::add_version(v(), d1, "old");
  ASSERT_TRUE(write_document_chunks(v(), d1, v1a, std::vector{chunk(0), chunk(1)}, {}));
  const std::string v1b = test::add_version(v(), d1, "new");
  ASSERT_TRUE(write_document_chunks(v(), d1, v1b, std::vector{chunk(0), chunk(1), chunk(2)}, {}));
  // d2: chunked but in a status that is not indexed.
  const std::string d2 = test::add_document(v(), "two", "pending_ocr");
  const std::string v2 = test::add_version(v(), d2, "x");
  ASSERT_TRUE(write_document_chunks(v(), d2, v2, std::vector{chunk(0)}, {}));
  // d3: pending; d4 draft and pending.
  const std::string d3 = test::add_document(v(), "three");
  const std::string v3 = test::add_version(v(), d3, "y");
  const std::string d4 = test::add_document(v(), "four", "draft");
  test::add_version(v(), d4, "z");

  auto counts = compute_index_counts(v(), space);
  ASSERT_TRUE(counts.has_value()) << counts.error().message();
  EXPECT_EQ(*counts, (IndexCounts{3, 0, 2, 0}));

  // One vector of the latest version counts as indexed in that space only.
  const std::string chunk_id =
      text(v(), "SELECT id FROM rag.rag_chunk WHERE version_id = '" + v1b + "' AND ordinal = 0");
  ASSERT_TRUE(
      write_chunk_embeddings(v(), space, std::vector<ChunkVector>{{chunk_id, {1.0f, 0.0f, 0.0f}}}));
  EXPECT_EQ(compute_index_counts(v(), space)->indexed_chunks, 1u);
  EXPECT_EQ(compute_index_counts(v(), "other")->indexed_chunks, 0u);

  // Four failures: still pending; the fifth: failed and no longer pending.
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(record_index_failure(v(), d3, v3, kRagSourceUnavailable).has_value());
  }
  EXPECT_EQ(*compute_index_counts(v(), space), (IndexCounts{3, 1, 2, 0}));
  ASSERT_TRUE(record_index_failure(v(), d3, v3, kRagSourceUnavailable).has_value());
  EXPECT_EQ(*compute_index_counts(v(), space), (IndexCounts{3, 1, 1, 1}));
}

}  // namespace
}  // namespace lorvex::rag
