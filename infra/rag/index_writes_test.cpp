// Tests of the runner's writes: chunk replacement in one transaction, failed attempts, vector
// storage, batch scopes, and the in-memory refresh.
#include "infra/rag/index_writes.h"

#include <gtest/gtest.h>

#include <cstring>

#include "core/rag/terms.h"
#include "infra/rag/memory_index.h"
#include "infra/rag/retrieval_state.h"
#include "infra/rag/sidecar.h"
#include "infra/testing/rag_fixture.h"

namespace lorvex::rag {
namespace {

using test::count;
using test::exec_sql;
using test::text;

// Covers how a chunk becomes keyword text and then a term table, and checks the table against one
// encoded straight from the expected text.
TEST(ChunkTerms, KeywordTextAndTable) {
  ChunkToWrite plain;
  plain.content = "alpha beta alpha";
  // No heading, no context: the content alone.
  EXPECT_EQ(chunk_keyword_text(plain.content, "", ""), "alpha beta alpha");
  EXPECT_EQ(build_chunk_terms(plain), encode_term_record(build_term_record("alpha beta alpha")));
  const std::vector<std::uint8_t> terms = build_chunk_terms(plain);
  // Eight bytes of header (two u32 values) plus ten per distinct term (u64 hash, u16 count): two
  // terms give 28 bytes.
  ASSERT_EQ(terms.size(), 8u + 10u * 2u);
  // The u32 values are little-endian, so for small numbers the byte at offset 0 holds the whole
  // total and the byte at offset 4 the whole n.
  EXPECT_EQ(terms[0], 3);  // three term occurrences
  EXPECT_EQ(terms[4], 2);  // two distinct terms

  EXPECT_EQ(chunk_keyword_text("body", "A > B", "h1 | h2"), "A > B\nh1 | h2\nbody");
  // A wide table's rows are labelled with their column names.
  const std::string header = "c1 | c2 | c3 | c4 | c5 | c6 | c7 | c8 | c9";
  const std::string labelled =
      chunk_keyword_text("| 1 | 2 | 3 | 4 | 5 | 6 | 7 | 8 | 9 |", "", header);
  // The context line already holds one "c9", so finding it once proves nothing; a first and a last
  // match at different places show that the row was labelled too.
  EXPECT_NE(labelled.find("c9"), labelled.rfind("c9"));
}

// Tables built together on the pool are byte for byte those built one at a time, whatever the
// script, heading, table context or size of each chunk.
TEST(ChunkTerms, FilledTogetherAsOneByOne) {
  const std::vector<std::string> bodies = {
      "",
      "alpha beta alpha",
      "知识库检索与文档版本管理，季度收入增长。",
      "e-mail v1.2 user_id naïve ÉCOLE ｆｕｌｌｗｉｄｔｈ 2024/12/18",
      "| 1 | 2 | 3 | 4 | 5 | 6 | 7 | 8 | 9 |\n| a | b | c | d | e | f | g | h | i |",
      "かなカナ 한국어 텍스트 mixed 中文 words",
  };
  std::vector<ChunkToWrite> chunks;
  // The moduli spread the cases: body by i % 6, one to seven repeats by i % 7, a heading on every
  // third chunk. The column-name context goes to i % 6 == 4, which is exactly the nine-column
  // table body, so row labelling is exercised as well.
  for (int i = 0; i < 400; ++i) {
    ChunkToWrite c;
    const std::string& body = bodies[static_cast<std::size_t>(i) % bodies.size()];
    // Longer chunks every few, so tasks finish out of order.
    for (int r = 0; r <= i % 7; ++r) c.content += body + " part" + std::to_string(i * r) + "\n";
    if (i % 3 == 0) c.heading_path = "Guide > Section " + std::to_string(i);
    if (i % 6 == 4) c.context = "c1 | c2 | c3 | c4 | c5 | c6 | c7 | c8 | c9";
    chunks.push_back(std::move(c));
  }
  std::vector<std::vector<std::uint8_t>> one_by_one;
  // The reference tables are built first, while `terms` is still empty in each chunk, so the
  // comparison below can only pass on what fill_chunk_terms stored.
  for (const ChunkToWrite& c : chunks) one_by_one.push_back(build_chunk_terms(c));
  fill_chunk_terms(chunks);
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    EXPECT_EQ(chunks[i].terms, one_by_one[i]) << "chunk " << i;
  }
  // Distinct chunks keep distinct tables (no table was written into another chunk's slot).
  EXPECT_NE(chunks[1].terms, chunks[7].terms);
}

TEST(StoredVector, ScaleThenBytes) {
  // The largest magnitude, 4, maps to 127, so the scale is 4/127. Then -1 becomes -127/4 = -31.75,
  // which rounds to -32.
  const QuantizedVector q = quantize_int8(std::vector<float>{4.0f, -1.0f, 0.0f});
  const std::vector<std::uint8_t> blob = encode_stored_vector(q);
  ASSERT_EQ(blob.size(), 7u);
  float scale = 0;
  // Copying the bytes avoids reading a float through a possibly misaligned pointer. The value
  // matches on a little-endian host, the order in which the scale is stored.
  std::memcpy(&scale, blob.data(), 4);
  EXPECT_FLOAT_EQ(scale, 4.0f / 127.0f);
  EXPECT_EQ(static_cast<std::int8_t>(blob[4]), 127);
  EXPECT_EQ(static_cast<std::int8_t>(blob[5]), -32);
  EXPECT_EQ(static_cast<std::int8_t>(blob[6]), 0);
  // A zero vector has no largest component to scale by; scale and components are all expected to
  // be zero, hence seven zero bytes.
  const std::vector<std::uint8_t> zero = encode_stored_vector(quantize_int8(std::vector<float>(3)));
  EXPECT_EQ(zero, std::vector<std::uint8_t>(7, 0));
}

TEST(EmbeddingBatchScope, StableForTheSameBatch) {
  const std::vector<std::string> ab{"a", "b"};
  const std::vector<std::string> ba{"b", "a"};
  // Without a separator between ids, {"a", "b"} and {"ab"} would feed the same bytes to the hash;
  // the 0x00 before each id keeps them apart.
  const std::vector<std::string> joined{"ab"};
  const std::string s = embedding_batch_scope("space", ab);
  EXPECT_EQ(s, embedding_batch_scope("space", ab));
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(s.rfind("space:", 0), 0u);
  // Six characters of "space:" and 64 hex digits for the 32-byte hash.
  EXPECT_EQ(s.size(), 6u + 64u);
  EXPECT_NE(s, embedding_batch_scope("space", ba));
  EXPECT_NE(s, embedding_batch_scope("space", joined));
  // "other:" is six characters long as well, so both sides are bare hashes: the space id has to
  // change the hash and not just the prefix.
  EXPECT_NE(s.substr(6), embedding_batch_scope("other", ab).substr(6));
}

class IndexWritesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = std::make_unique<test::ScopedHome>(dir_ / "home");
    vault_ = test::new_vault(dir_ / "v.vault");
    // A fatal failure in SetUp keeps the test body from running, so v() is not reached with a null
    // vault.
    ASSERT_NE(vault_, nullptr);
  }
  vault::Vault& v() { return *vault_; }
  // Builds a chunk ready to be written. The byte range comes from the ordinal alone (ordinal 1
  // gives 100 to 150) and is unrelated to the content's length.
  static ChunkToWrite chunk(std::uint64_t ordinal, std::string content, std::string heading = "",
                            std::string context = "") {
    ChunkToWrite c;
    c.content = std::move(content);
    c.heading_path = std::move(heading);
    c.context = std::move(context);
    c.ordinal = ordinal;
    c.start_byte = ordinal * 100;
    c.end_byte = ordinal * 100 + 50;
    // Comes after content, heading and context are set, because the table is computed from all
    // three.
    c.terms = build_chunk_terms(c);
    return c;
  }
  // Returns ids in ordinal order, so ids[0] is the chunk with ordinal 0. The connection handle is
  // local and is given up on return, before the test calls a write that needs the connection
  // itself.
  std::vector<std::string> chunk_ids(const std::string& version) {
    std::vector<std::string> ids;
    auto db = v().lock_db();
    auto st = db->prepare("SELECT id FROM rag.rag_chunk WHERE version_id = ?1 ORDER BY ordinal");
    EXPECT_TRUE(st->bind_all(version).has_value());
    while (*st->step()) ids.push_back(*st->get_text(0));
    return ids;
  }

  // Declared first because the other two are built from its paths; members are destroyed in
  // reverse, so the vault reference is released before the directory object goes.
  lorvex::testing::TempDir dir_;
  std::unique_ptr<test::ScopedHome> home_;
  std::shared_ptr<vault::Vault> vault_;
};

TEST_F(IndexWritesTest, ChunksReplacedWholeWithTablesAndJob) {
  const std::string doc = test::add_document(v(), "d");
  const std::string va = test::add_version(v(), doc, "a");
  // Must be long enough to be stored compressed, which the check on the first content byte below
  // relies on.
  const std::string long_text(600, 'q');
  ASSERT_TRUE(write_document_chunks(v(), doc, va,
                                    std::vector{chunk(0, "first"), chunk(1, long_text, "H", "ctx")},
                                    extract_tables_for_index("| a | b |\n|---|---|\n| 1 | 2 |\n")));
  // Empty heading and context are stored as NULL, not as empty strings.
  EXPECT_EQ(count(v(),
                  "SELECT COUNT(*) FROM rag.rag_chunk WHERE heading_path IS NULL AND context "
                  "IS NULL AND ordinal = 0"),
            1);
  // In SQL, joining with NULL yields NULL, so this text also proves that both columns are set.
  EXPECT_EQ(text(v(), "SELECT heading_path || '/' || context FROM rag.rag_chunk WHERE ordinal = 1"),
            "H/ctx");
  EXPECT_EQ(count(v(),
                  "SELECT COUNT(*) FROM rag.rag_chunk WHERE chunker_version = "
                  "'lorvex-rag-v6' AND tokenizer_version = 'lorvex-term-v1'"),
            2);
  // Long contents are stored compressed, short ones plain.
  EXPECT_EQ(count(v(),
                  "SELECT hex(substr(content, 1, 1)) = '01' FROM rag.rag_chunk WHERE ordinal "
                  "= 1"),
            1);
  EXPECT_EQ(count(v(), "SELECT COUNT(*) FROM rag.rag_table"), 1);
  EXPECT_EQ(text(v(), "SELECT status FROM rag.rag_index_job"), "succeeded");

  const auto ids_a = chunk_ids(va);
  // Each chunk gets its vector in a different space, so the later count of zero shows that the
  // cascade is not limited to one space.
  ASSERT_TRUE(write_chunk_embeddings(v(), "s1", std::vector<ChunkVector>{{ids_a[0], {1, 0}}}));
  ASSERT_TRUE(write_chunk_embeddings(v(), "s2", std::vector<ChunkVector>{{ids_a[1], {0, 1}}}));

  // A newer version replaces every chunk, vector and table of the document.
  const std::string vb = test::add_version(v(), doc, "b");
  ASSERT_TRUE(write_document_chunks(v(), doc, vb, std::vector{chunk(0, "again")}, {}));
  EXPECT_EQ(count(v(), "SELECT COUNT(*) FROM rag.rag_chunk"), 1);
  EXPECT_EQ(count(v(), "SELECT COUNT(*) FROM rag.rag_chunk WHERE version_id = '" + vb + "'"), 1);
  EXPECT_EQ(count(v(), "SELECT COUNT(*) FROM rag.rag_chunk_embedding"), 0);
  EXPECT_EQ(count(v(), "SELECT COUNT(*) FROM rag.rag_table"), 0);
  // A version written without tables has a table count of 0 in its state row.
  EXPECT_EQ(
      count(v(), "SELECT table_count FROM rag.rag_table_state WHERE version_id = '" + vb + "'"), 0);
  // Jobs belong to versions: replacing the document's chunks leaves the older version's job in
  // place beside the new one.
  EXPECT_EQ(count(v(), "SELECT COUNT(*) FROM rag.rag_index_job"), 2);
}

TEST_F(IndexWritesTest, FailedWriteLeavesEverythingAsBefore) {
  const std::string doc = test::add_document(v(), "d");
  const std::string va = test::add_version(v(), doc, "a");
  ASSERT_TRUE(write_document_chunks(v(), doc, va, std::vector{chunk(0, "kept")}, {}));
  const auto kept = chunk_ids(va);
  // Gives the old chunk a vector, so the test can tell whether the cascade was undone together
  // with the chunk deletion.
  ASSERT_TRUE(write_chunk_embeddings(v(), "s", std::vector<ChunkVector>{{kept[0], {1, 0}}}));
  // The table insert of the next write fails half-way.
  exec_sql(v(),
           "CREATE TEMP TRIGGER refuse_tables BEFORE INSERT ON rag.rag_table BEGIN SELECT "
           "RAISE(ABORT, 'refused'); END;");
  const std::string vb = test::add_version(v(), doc, "b");
  auto r = write_document_chunks(v(), doc, vb, std::vector{chunk(0, "new"), chunk(1, "new 2")},
                                 extract_tables_for_index("| a |\n|---|\n| 1 |\n"));
  ASSERT_FALSE(r.has_value());
  // Compares ids and not just a count, since vectors refer to chunks by id and would be lost if
  // the rows were replaced.
  EXPECT_EQ(chunk_ids(va), kept);
  EXPECT_TRUE(chunk_ids(vb).empty());
  EXPECT_EQ(count(v(), "SELECT COUNT(*) FROM rag.rag_chunk_embedding"), 1);
  // The job is written in the same transaction, so after the rollback the new version has neither
  // a succeeded nor a failed job.
  EXPECT_EQ(count(v(), "SELECT COUNT(*) FROM rag.rag_index_job WHERE version_id = '" + vb + "'"),
            0);
  exec_sql(v(), "DROP TRIGGER temp.refuse_tables");

  // Failed twice, then written: succeeded, no code, attempts kept.
  ASSERT_TRUE(record_index_failure(v(), doc, vb, "RAG_SOURCE_UNAVAILABLE"));
  // A second failure raises attempts to 2 and its code takes the place of the first one.
  ASSERT_TRUE(record_index_failure(v(), doc, vb, "RAG_DOCUMENT_TOO_LARGE"));
  EXPECT_EQ(text(v(),
                 "SELECT status || ' ' || attempts || ' ' || error_code FROM "
                 "rag.rag_index_job WHERE version_id = '" +
                     vb + "'"),
            "failed 2 RAG_DOCUMENT_TOO_LARGE");
  ASSERT_TRUE(write_document_chunks(v(), doc, vb, std::vector{chunk(0, "new")}, {}));
  // COALESCE is needed because a NULL error_code would turn the whole joined text into NULL.
  EXPECT_EQ(text(v(),
                 "SELECT status || ' ' || attempts || ' ' || COALESCE(error_code, 'NULL') "
                 "FROM rag.rag_index_job WHERE version_id = '" +
                     vb + "'"),
            "succeeded 2 NULL");
}

TEST_F(IndexWritesTest, VectorBatchesAreAtomic) {
  const std::string doc = test::add_document(v(), "d");
  const std::string va = test::add_version(v(), doc, "a");
  ASSERT_TRUE(write_document_chunks(v(), doc, va, std::vector{chunk(0, "x"), chunk(1, "y")}, {}));
  const auto ids = chunk_ids(va);
  // An empty batch counts as success.
  ASSERT_TRUE(write_chunk_embeddings(v(), "s", std::vector<ChunkVector>{}).has_value());
  // A chunk deleted meanwhile fails the batch: none of its vectors stays.
  auto r = write_chunk_embeddings(
      v(), "s", std::vector<ChunkVector>{{ids[0], {1, 2, 3}}, {"deleted-chunk", {1, 2, 3}}});
  // The first pair names an existing chunk, so only undoing the whole batch can bring the count
  // below to zero.
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(count(v(), "SELECT COUNT(*) FROM rag.rag_chunk_embedding"), 0);
  // A repeated batch is harmless.
  const std::vector<ChunkVector> batch{{ids[0], {1, 2, 3}}, {ids[1], {3, 2, 1}}};
  ASSERT_TRUE(write_chunk_embeddings(v(), "s", batch));
  ASSERT_TRUE(write_chunk_embeddings(v(), "s", batch));
  // Two rows after two identical writes mean nothing was duplicated. Length 7 is four bytes of
  // scale plus one for each of three dimensions.
  EXPECT_EQ(count(v(),
                  "SELECT COUNT(*) FROM rag.rag_chunk_embedding WHERE dimensions = 3 AND "
                  "length(vector) = 7"),
            2);
}

TEST_F(IndexWritesTest, RefreshOnlyTouchesAnIndexOfTheSameSpace) {
  RetrievalState state;
  const IndexState space{"s", SpaceSourceKind::local, "m", 2};
  const std::string doc = test::add_document(v(), "d");
  const std::string va = test::add_version(v(), doc, "a");
  ASSERT_TRUE(write_document_chunks(v(), doc, va, std::vector{chunk(0, "apple")}, {}));
  ASSERT_TRUE(activate_index_space(v(), space));

  // No index installed: nothing happens.
  ASSERT_TRUE(refresh_document_in_memory_index(v(), state, doc, space).has_value());
  EXPECT_FALSE(state.index.has_value());

  ASSERT_TRUE(ensure_memory_index(v(), state, space, {}).has_value());
  ASSERT_EQ(state.index->slots.size(), 1u);
  // From here the stored rows and the in-memory index differ: two new chunks in the sidecar, the
  // single old slot in memory.
  ASSERT_TRUE(
      write_document_chunks(v(), doc, va, std::vector{chunk(0, "pear"), chunk(1, "plum")}, {}));
  // An index of another space is left alone.
  const IndexState other{"other", SpaceSourceKind::local, "m", 2};
  ASSERT_TRUE(refresh_document_in_memory_index(v(), state, doc, other).has_value());
  EXPECT_EQ(state.index->slots.size(), 1u);
  // The same space: old slot removed, two new slots.
  ASSERT_TRUE(refresh_document_in_memory_index(v(), state, doc, space).has_value());
  // A removed slot is marked and keeps its position, so slots grows from 1 to 3 while live_docs
  // counts just the 2 current chunks.
  ASSERT_EQ(state.index->slots.size(), 3u);
  EXPECT_EQ(state.index->bm25.live_docs, 2u);
  EXPECT_EQ(state.index->slots[0].document_slot, kRemovedDocument);
  // No embeddings were written for the new chunks, so they enter the index without a vector.
  EXPECT_FALSE(state.index->slots[1].has_vector);
}

}  // namespace
}  // namespace lorvex::rag
