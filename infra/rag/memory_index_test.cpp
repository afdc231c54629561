// Tests of the in-memory index: row parsing, vector mode choice, document updates and removal
// rules, building and installing from a real sidecar, and agreement with a fresh build after
// adds, updates, deletions and posting compaction.
#include "infra/rag/memory_index.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "core/rag/bm25.h"
#include "infra/library/document_deletion.h"
#include "infra/rag/index_writes.h"
#include "infra/rag/retrieval_state.h"
#include "infra/rag/sidecar.h"
#include "infra/testing/rag_fixture.h"

namespace lorvex::rag {
namespace {

// The term's list; a missing term fails the test and reads as empty.
PostingList postings_of(const PostingMap& postings, std::uint64_t term) {
  // The map is const here, so `find` is needed: `operator[]` could not be called, and it would
  // insert the missing term.
  auto it = postings.find(term);
  if (it == postings.end()) {
    ADD_FAILURE() << "no postings for term " << term;
    return {};
  }
  return it->second;
}

using test::exec_sql;

// Builds the stored layout by hand: total in bytes 0 to 3, n in bytes 4 to 7, then 10 bytes per
// entry, an 8-byte hash and a 2-byte count. For n = 2 the table has 28 bytes, with entries at 8
// and 18. A non-zero `extra` appends zero bytes that n does not account for, which makes the
// length wrong.
std::vector<std::uint8_t> term_table(std::uint32_t total, std::uint32_t n, std::size_t extra = 0) {
  std::vector<std::uint8_t> t(8 + 10 * n + extra, 0);
  std::memcpy(t.data(), &total, 4);
  std::memcpy(t.data() + 4, &n, 4);
  for (std::uint32_t i = 0; i < n; ++i) {
    const std::uint64_t hash = 100 + i;
    const std::uint16_t c = static_cast<std::uint16_t>(i + 1);
    // Copied bytewise because entries are 10 bytes apart: the second hash starts at offset 18,
    // which is not aligned for a 64-bit store.
    std::memcpy(t.data() + 8 + 10 * i, &hash, 8);
    std::memcpy(t.data() + 16 + 10 * i, &c, 2);
  }
  return t;
}

TEST(ParseIndexRow, ChecksTermTableAndVectorLength) {
  IndexRow row;
  row.id = "c";
  row.document_id = "d";
  row.version_id = "v";
  row.terms = term_table(5, 2);
  // With 3 dims the blob must have 4 + 3 = 7 bytes. The last three are signed, so 0xFF reads back
  // as -1.
  row.vector = std::vector<std::uint8_t>{0, 0, 0x80, 0x3f, 1, 0xFF, 3};  // scale 1.0
  auto entry = parse_index_row(row, 3);
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(entry->terms.total, 5u);
  ASSERT_EQ(entry->terms.entries.size(), 2u);
  EXPECT_EQ(entry->terms.entries[1].term_id, 101u);
  EXPECT_EQ(entry->terms.entries[1].count, 2);
  ASSERT_TRUE(entry->vector.has_value());
  EXPECT_EQ(entry->vector->scale, 1.0f);
  EXPECT_EQ(entry->vector->values, (std::vector<std::int8_t>{1, -1, 3}));
  // An absent vector is a valid row, unlike one of the wrong length.
  row.vector.reset();
  EXPECT_FALSE(parse_index_row(row, 3)->vector.has_value());

  struct Bad {
    std::vector<std::uint8_t> terms;
    std::size_t vector_len;
    std::string_view message;
  };
  // Each row breaks one rule. 7 bytes cannot hold the 8-byte header; one entry needs 18 bytes but
  // the second table has 19; vectors of 6 and 8 bytes miss the required 7. The two bad term tables
  // come with a vector of the right length, so only the table can cause their error.
  const Bad bad[] = {
      {std::vector<std::uint8_t>(7, 0), 7, kTermTableMalformed},
      {term_table(1, 1, 1), 7, kTermTableMalformed},
      {term_table(1, 1), 6, kVectorDimensionMismatch},
      {term_table(1, 1), 8, kVectorDimensionMismatch},
  };
  for (const Bad& b : bad) {
    row.terms = b.terms;
    row.vector = std::vector<std::uint8_t>(b.vector_len, 0);
    auto r = parse_index_row(row, 3);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "integrity violation: " + std::string(b.message));
  }
}

TEST(ChooseVectorMode, BudgetPreferenceAndProcessor) {
  // 536,870,912 bytes. The sizes below are chunks times (vector bytes + `kSlotOverheadBytes`): 384
  // * 4 + 1920 = 3456 per f32 chunk and 384 + 4 + 1920 = 2308 per sq8 chunk, the 4 being the
  // scale.
  const std::uint64_t mb512 = 512ull * 1048576;
  struct Case {
    std::size_t dims;
    std::uint64_t n;
    VectorPreference pref;
    bool categories;
    bool avx2;
    VectorMode want;
  };
  // When both stores fit, the automatic choice is sq8 with AVX2 and f32 without. At 200,000 chunks
  // f32 needs 691,200,000 bytes and sq8 461,600,000. An f32 preference that does not fit counts as
  // no fitting store, so given categories win there even though sq8 over everything would fit.
  const Case cases[] = {
      // 384 dims, 100,000 chunks: f32 345,600,000 and sq8 230,800,000 bytes both fit.
      {384, 100000, VectorPreference::automatic, false, true, VectorMode::sq8},
      {384, 100000, VectorPreference::automatic, false, false, VectorMode::f32},
      {384, 100000, VectorPreference::f32, false, true, VectorMode::f32},
      {384, 100000, VectorPreference::sq8, false, false, VectorMode::sq8},
      // Only sq8 fits.
      {384, 200000, VectorPreference::automatic, false, false, VectorMode::sq8},
      {384, 200000, VectorPreference::f32, false, false, VectorMode::sq8},
      {384, 200000, VectorPreference::f32, true, false, VectorMode::sq8_categories},
      // Nothing fits.
      {384, 1000000, VectorPreference::automatic, false, true, VectorMode::sq8},
      {384, 1000000, VectorPreference::automatic, true, true, VectorMode::sq8_categories},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(choose_vector_mode(c.dims, c.n, mb512, c.pref, c.categories, c.avx2), c.want)
        << c.dims << " " << c.n << " " << int(c.pref) << " " << c.categories << " " << c.avx2;
  }
}

// Makes an entry in which each listed term occurs once, so its length is the number of terms. The
// fixed scale of 0.5 halves the given bytes when they are turned into floats: {2, -2} becomes {1,
// -1}.
IndexEntry entry(const std::string& chunk, const std::string& doc, const std::string& ver,
                 std::vector<std::uint64_t> terms, std::optional<std::vector<std::int8_t>> v) {
  IndexEntry e;
  e.chunk_id = chunk;
  e.document_id = doc;
  e.version_id = ver;
  e.terms.total = static_cast<std::uint32_t>(terms.size());
  for (std::uint64_t t : terms) e.terms.entries.push_back({t, 1});
  if (v) e.vector = QuantizedVector{*v, 0.5f};
  return e;
}

// Entries added together, with their postings filled side by side, leave the index exactly as
// one by one: slots, vectors and every keyword list in slot order; a second batch extends lists
// the first one began and starts new ones.
TEST(AddIndexEntries, SameIndexAsOneByOne) {
  // The fixed seed gives the same entries on every run, so a failure can be repeated.
  std::mt19937 rng(3);
  // `first` continues the chunk numbering across batches. Seven chunks in a row share a document
  // and version, so d428 covers chunks 2996 to 3002 and the second batch has to extend a document
  // that the first one began.
  auto entries_of = [&](std::size_t count, std::uint64_t vocabulary, std::size_t first) {
    std::vector<IndexEntry> out;
    for (std::size_t i = 0; i < count; ++i) {
      IndexEntry e;
      e.chunk_id = "c" + std::to_string(first + i);
      e.document_id = "d" + std::to_string((first + i) / 7);
      e.version_id = "v" + std::to_string((first + i) / 7);
      // A set keeps the term ids of one chunk distinct, so no chunk gets two postings in the same
      // list. At most 39 ids are drawn from at least 500, so the filling loop can end; the odd
      // multiplier maps distinct numbers to distinct 64-bit ids.
      std::set<std::uint64_t> ids;
      const std::size_t n = rng() % 40;
      // Term ids spread over the whole 64-bit range, like digests.
      while (ids.size() < n) ids.insert((rng() % vocabulary) * 0x9E3779B97F4A7C15ull);
      for (std::uint64_t id : ids) {
        e.terms.entries.push_back({id, static_cast<std::uint16_t>(1 + rng() % 5)});
      }
      // The length is set apart from the random counts, and a chunk without terms still has length
      // 1.
      e.terms.total = static_cast<std::uint32_t>(2 * n + 1);
      // Every fifth entry of a batch has no vector, so both ways of adding must also write the
      // zero filler that keeps vector positions equal to slot numbers.
      if (i % 5 != 0) {
        QuantizedVector q;
        q.scale = 0.5f;
        q.values = {static_cast<std::int8_t>(i % 100), -3, 4};
        e.vector = std::move(q);
      }
      out.push_back(std::move(e));
    }
    return out;
  };
  const auto first = entries_of(3000, 500, 0);
  const auto second = entries_of(1200, 900, 3000);
  auto fresh = [] {
    MemoryIndex index;
    // The dimension and the empty store have to be in place before the first add: a chunk without
    // a vector still takes `dims` zeros in the store.
    index.dims = 3;
    index.mode = VectorMode::sq8;
    index.sq8.emplace();
    return index;
  };
  MemoryIndex one_by_one = fresh();
  for (const auto* batch : {&first, &second}) {
    // The entry is taken by value, so this passes a copy and the batches stay intact for the
    // second index.
    for (const IndexEntry& e : *batch) add_index_entry(one_by_one, e);
  }
  MemoryIndex together = fresh();
  add_index_entries(together, first);
  add_index_entries(together, second);

  // Fatal on a mismatch, because the loop below reads both slot lists at the same positions.
  ASSERT_EQ(together.slots.size(), one_by_one.slots.size());
  for (std::size_t s = 0; s < together.slots.size(); ++s) {
    EXPECT_EQ(together.slots[s].chunk_id, one_by_one.slots[s].chunk_id);
    EXPECT_EQ(together.slots[s].document_slot, one_by_one.slots[s].document_slot);
    EXPECT_EQ(together.slots[s].has_vector, one_by_one.slots[s].has_vector);
  }
  EXPECT_EQ(together.sq8->bytes, one_by_one.sq8->bytes);
  EXPECT_EQ(together.sq8->scales, one_by_one.sq8->scales);
  const Bm25Index& a = together.bm25;
  const Bm25Index& b = one_by_one.bm25;
  EXPECT_EQ(a.doc_len, b.doc_len);
  EXPECT_EQ(a.live, b.live);
  EXPECT_EQ(a.total_len, b.total_len);
  EXPECT_EQ(a.live_docs, b.live_docs);
  ASSERT_EQ(a.postings.size(), b.postings.size());
  std::size_t lists_in_both_batches = 0;
  // Equal map sizes together with every term of one map found in the other prove that both hold
  // the same terms.
  for (const auto& [term, list] : b.postings) {
    auto it = a.postings.find(term);
    ASSERT_NE(it, a.postings.end()) << term;
    ASSERT_EQ(it->second.size(), list.size()) << term;
    // Compared by position without sorting, so a list with the right postings in the wrong slot
    // order fails.
    for (std::size_t i = 0; i < list.size(); ++i) {
      EXPECT_EQ(it->second[i].slot, list[i].slot) << term;
      EXPECT_EQ(it->second[i].tf, list[i].tf) << term;
    }
    // Adds 1 for a list that starts in the first batch and ends in the second. Looking at both
    // ends is enough because lists are in slot order and slots below 3000 belong to the first
    // batch.
    lists_in_both_batches += list.front().slot < 3000 && list.back().slot >= 3000;
  }
  // Guards the test data: without enough shared terms the extension of existing lists would go
  // untested.
  EXPECT_GT(lists_in_both_batches, 100u);
}

TEST(UpdateDocumentIndex, ReplacesSlotsAndKeepsStoresAligned) {
  MemoryIndex index;
  index.dims = 2;
  index.mode = VectorMode::f32;
  index.f32.emplace();
  add_index_entry(index, entry("a1", "A", "va", {1, 2}, std::vector<std::int8_t>{2, -2}));
  add_index_entry(index, entry("b1", "B", "vb", {2}, std::nullopt));
  // a1's bytes 2 and -2 times 0.5 give 1 and -1. b1 has no vector and still takes two zeros, so
  // slot 2 will start at position 4.
  ASSERT_EQ(index.f32->values, (std::vector<float>{1.0f, -1.0f, 0.0f, 0.0f}));
  EXPECT_TRUE(index.slots[0].has_vector);
  EXPECT_FALSE(index.slots[1].has_vector);

  std::vector<IndexEntry> renewed;
  renewed.push_back(entry("a2", "A", "va2", {3}, std::vector<std::int8_t>{4, 4}));
  renewed.push_back(entry("a3", "A", "va2", {3, 4}, std::nullopt));
  update_document_index(index, "A", std::move(renewed));
  ASSERT_EQ(index.slots.size(), 4u);
  EXPECT_EQ(index.slots[0].document_slot, kRemovedDocument);
  EXPECT_FALSE(index.slots[0].has_vector);
  // Slot 0 is a1, now dead; b1 keeps slot 1, and a2 and a3 take slots 2 and 3 instead of reusing
  // slot 0.
  EXPECT_EQ(index.bm25.live, (std::vector<std::uint8_t>{0, 1, 1, 1}));
  EXPECT_EQ(index.bm25.live_docs, 3u);
  // b1 has 1 term, a2 has 1 and a3 has 2; the removed a1 no longer counts.
  EXPECT_EQ(index.bm25.total_len, 4u);
  EXPECT_EQ(index.f32->count, 4u);
  // Position 4 is slot 2 times 2 dims, the first value of a2: 4 * 0.5 = 2.
  EXPECT_EQ(index.f32->values[4], 2.0f);
  EXPECT_EQ(index.removed_count, 1u);
  EXPECT_EQ(index.document_chunks[index.document_slots.at("A")],
            (std::vector<std::uint32_t>{2, 3}));

  // An empty list removes the document.
  update_document_index(index, "B", {});
  EXPECT_FALSE(index.document_slots.contains("B"));
  EXPECT_EQ(index.bm25.live_docs, 2u);
  // One dead slot of four is not more than a quarter: its postings stay for now.
  EXPECT_EQ(index.bm25.dead_docs, 1u);
  // Term 2 was listed for slots 0 and 1. Slot 0's posting went when A was replaced, since one dead
  // slot of the two that existed then is more than a quarter.
  EXPECT_EQ(postings_of(index.bm25.postings, 2).size(), 1u);
  EXPECT_EQ(postings_of(index.bm25.postings, 2)[0].slot, 1u);
  // The second of A's slots makes two dead of four: compacted (empty lists gone); the last
  // removal stays pending.
  update_document_index(index, "A", {});
  EXPECT_EQ(index.bm25.dead_docs, 1u);
  EXPECT_FALSE(index.bm25.postings.contains(2));
  for (const auto& [hash, list] : index.bm25.postings) {
    for (const Bm25Posting& p : list) EXPECT_EQ(p.slot, 3u);
  }
  // The totals drop as soon as a slot is removed, so they are already zero while slot 3 still
  // waits in the postings for a compaction.
  EXPECT_EQ(index.bm25.total_len, 0u);
  EXPECT_EQ(index.bm25.live_docs, 0u);

  // Categories mode only marks the index dirty.
  MemoryIndex by_category;
  by_category.mode = VectorMode::sq8_categories;
  update_document_index(by_category, "A", {});
  EXPECT_TRUE(by_category.dirty);
  EXPECT_TRUE(by_category.slots.empty());
}

TEST(UpdateDocumentIndex, ManyRemovalsMakeTheIndexDirty) {
  // Both conditions for a dirty index are needed. 1025 removals pass the floor of 1024 in both
  // cases, but exceed half of the slots only for 2000 (1000), not for 3000 (1500).
  for (const auto& [slots, dirty] : {std::pair{2000u, true}, std::pair{3000u, false}}) {
    MemoryIndex index;
    for (std::uint32_t i = 0; i < slots; ++i) {
      add_index_entry(
          index, entry("c" + std::to_string(i), "d" + std::to_string(i), "v", {i}, std::nullopt));
    }
    // Each document has a single chunk, so each call removes one slot. Empty lists add none, and
    // the slot count stays at its starting value.
    for (std::uint32_t i = 0; i < 1025; ++i)
      update_document_index(index, "d" + std::to_string(i), {});
    EXPECT_EQ(index.removed_count, 1025u);
    EXPECT_EQ(index.dirty, dirty) << slots;
    std::optional<MemoryIndex> installed(std::move(index));
    // The index never got a space id, so the empty id matches and only the dirty flag can refuse
    // it.
    EXPECT_EQ(index_is_current(installed, "", {}), !dirty) << slots;
  }
}

TEST(IndexIsCurrent, SpaceCategoriesAndDirt) {
  std::optional<MemoryIndex> none;
  EXPECT_FALSE(index_is_current(none, "", {}));
  std::optional<MemoryIndex> index(std::in_place);
  index->space_id = "s";
  const std::vector<std::string> ab{"a", "b"};
  EXPECT_TRUE(index_is_current(index, "s", {}));
  // An index over all chunks can serve a category filter too.
  EXPECT_TRUE(index_is_current(index, "s", ab));
  EXPECT_FALSE(index_is_current(index, "t", {}));
  index->mode = VectorMode::sq8_categories;
  index->categories = ab;
  EXPECT_TRUE(index_is_current(index, "s", ab));
  EXPECT_FALSE(index_is_current(index, "s", {}));
  const std::vector<std::string> a{"a"};
  // A categories index serves only the exact list it was built for. Even a subset is refused,
  // although its chunks are loaded.
  EXPECT_FALSE(index_is_current(index, "s", a));
  index->mode = VectorMode::sq8;
  index->dirty = true;
  // The dirty flag overrides a matching space and a mode that covers everything.
  EXPECT_FALSE(index_is_current(index, "s", {}));
}

// What a search can see of an index: per live chunk its document, version, terms and vector, and
// the keyword totals. Slot numbers are left out, so two indexes built differently compare equal.
struct IndexView {
  struct Chunk {
    std::string document_id;
    std::string version_id;
    std::uint32_t length = 0;
    // Ordered by term id, so the order in which postings are visited does not affect the
    // comparison.
    std::map<std::uint64_t, std::uint16_t> terms;
    std::vector<float> vector;
    bool has_vector = false;
    // Floats are compared exactly. That works because both indexes derive their vectors from the
    // same stored bytes.
    bool operator==(const Chunk&) const = default;
  };
  std::map<std::string, Chunk> chunks;
  std::uint64_t total_length = 0;
  std::uint32_t live = 0;
  bool operator==(const IndexView&) const = default;
};

// Reads an index into a view and checks its internal links on the way. Slots come first and
// postings second, because terms are attached to chunks that must already be in the map.
IndexView view_of(const MemoryIndex& index) {
  IndexView view;
  view.total_length = index.bm25.total_len;
  view.live = index.bm25.live_docs;
  for (std::uint32_t slot = 0; slot < index.slots.size(); ++slot) {
    const ChunkSlot& s = index.slots[slot];
    // A slot that is not live must also carry the removed marker; the two are kept in separate
    // structures and could drift apart.
    if (!index.bm25.live[slot]) {
      EXPECT_EQ(s.document_slot, kRemovedDocument);
      continue;
    }
    IndexView::Chunk c;
    c.document_id = index.documents[s.document_slot];
    c.version_id = index.versions[s.version_slot];
    EXPECT_EQ(index.version_document[s.version_slot], s.document_slot);
    c.length = index.bm25.doc_len[slot];
    c.has_vector = s.has_vector;
    if (index.f32) {
      // A slot's vector occupies the range from slot * dims up to (slot + 1) * dims, which holds
      // only while the store has one vector for each slot.
      c.vector.assign(index.f32->values.begin() + slot * index.dims,
                      index.f32->values.begin() + (slot + 1) * index.dims);
    } else if (index.sq8) {
      for (std::size_t i = 0; i < index.dims; ++i) {
        // Byte times scale restores the value. The filler for a missing vector has scale 0 and so
        // gives zeros, the same as in the float store.
        c.vector.push_back(index.sq8->bytes[slot * index.dims + i] * index.sq8->scales[slot]);
      }
    }
    view.chunks[s.chunk_id] = std::move(c);
  }
  for (const auto& [hash, list] : index.bm25.postings) {
    for (const Bm25Posting& p : list) {
      // Postings of removed slots may remain until the next compaction. Without this skip,
      // `operator[]` below would create chunks that are no longer there.
      if (!index.bm25.live[p.slot]) continue;
      view.chunks[index.slots[p.slot].chunk_id].terms[hash] = p.tf;
    }
  }
  return view;
}

class MemoryIndexTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = std::make_unique<test::ScopedHome>(dir_ / "home");
    vault_ = test::new_vault(dir_ / "v.vault");
    // A fatal failure in SetUp keeps the test body from running, so the tests can dereference
    // `vault_`.
    ASSERT_NE(vault_, nullptr);
  }
  vault::Vault& v() { return *vault_; }
  // Writes a new version of `doc` with `n` chunks, embeds every other chunk in `space`, and
  // refreshes the installed index the way the runner does.
  std::string index_version(const std::string& doc, int n, const std::string& word) {
    // The steps depend on each other: the version must exist before its chunks, chunk ids are read
    // back before vectors can be attached to them, and the refresh comes last so that it sees
    // both.
    const std::string ver = test::add_version(v(), doc, word);
    std::vector<ChunkToWrite> chunks;
    for (int i = 0; i < n; ++i) {
      ChunkToWrite c;
      c.content = word + " chunk " + std::to_string(i) + " shared";
      c.ordinal = i;
      // Made-up ranges of 19 bytes with a gap of one; they are not positions in the content.
      c.start_byte = 20 * i;
      c.end_byte = 20 * i + 19;
      c.terms = build_chunk_terms(c);
      chunks.push_back(std::move(c));
    }
    EXPECT_TRUE(write_document_chunks(v(), doc, ver, chunks, {}).has_value());
    std::vector<ChunkVector> vectors;
    {
      // The enclosing block ends the statement and releases the database lock before the same
      // vault is handed to `write_chunk_embeddings`.
      auto db = v().lock_db();
      auto st = db->prepare("SELECT id, ordinal FROM rag.rag_chunk WHERE version_id = ?1");
      EXPECT_TRUE(st->bind_all(ver).has_value());
      while (*st->step()) {
        // Even ordinals get a vector: 3 chunks give two vectors, 5 chunks give three.
        if (*st->get_int64(1) % 2 == 0) {
          vectors.emplace_back(*st->get_text(0), test::fake_embedding(*st->get_text(0), 8));
        }
      }
    }
    EXPECT_TRUE(write_chunk_embeddings(v(), space_.space_id, vectors).has_value());
    // This also runs before any index is installed, and must succeed then as well.
    EXPECT_TRUE(refresh_document_in_memory_index(v(), state_, doc, space_).has_value());
    return ver;
  }
  // Builds a second index straight from the sidecar, without installing it, as the reference for
  // the incrementally updated one. `preference_` must equal the preference in the settings, or the
  // two may use different stores.
  IndexView fresh_view() {
    auto built = build_memory_index(v(), space_, {}, 512, preference_);
    EXPECT_TRUE(built.has_value());
    return built ? view_of(*built) : IndexView{};
  }

  // Declared first and therefore destroyed last, after the fixture has let go of the vault stored
  // inside it.
  lorvex::testing::TempDir dir_;
  std::unique_ptr<test::ScopedHome> home_;
  std::shared_ptr<vault::Vault> vault_;
  RetrievalState state_;
  // The 8 dimensions must match the length of the fake embeddings written by `index_version`.
  IndexState space_{"fake@1|d8|mean|none|fp32", SpaceSourceKind::local, "fake", 8};
  VectorPreference preference_ = VectorPreference::automatic;
};

TEST_F(MemoryIndexTest, AgreesWithTheSidecarAfterAddsUpdatesDeletesAndCompaction) {
  for (VectorPreference pref : {VectorPreference::f32, VectorPreference::sq8}) {
    SCOPED_TRACE(static_cast<int>(pref));
    // The preference is set twice: here for the reference build and below in the settings, which
    // `ensure_memory_index` goes by.
    preference_ = pref;
    {
      std::unique_lock lock(state_.settings_lock);
      state_.settings.vector_preference = pref;
    }
    // Drops the index of the previous round, which has the other kind of store.
    state_.index.reset();
    ASSERT_TRUE(activate_index_space(v(), space_));
    const std::string a = test::add_document(v(), "A");
    const std::string b = test::add_document(v(), "B");
    const std::string c = test::add_document(v(), "C", "draft");
    index_version(a, 3, "apple");
    ASSERT_TRUE(ensure_memory_index(v(), state_, space_, {}).has_value());
    const MemoryIndex& index = *state_.index;
    EXPECT_EQ(index.mode, pref == VectorPreference::f32 ? VectorMode::f32 : VectorMode::sq8);
    EXPECT_EQ(view_of(index), fresh_view());

    // Adds.
    index_version(b, 4, "banana");
    index_version(c, 2, "cherry");
    EXPECT_EQ(view_of(*state_.index), fresh_view());
    // Updates: new versions replace the old chunks.
    index_version(a, 2, "apricot");
    index_version(b, 5, "blueberry");
    EXPECT_EQ(view_of(*state_.index), fresh_view());
    // Deletion of a document, and a document that leaves the indexable states.
    ASSERT_TRUE(library::delete_document(v(), c).value_or(false));
    // Deleting the document changes only the stored data; the installed index follows with this
    // refresh.
    ASSERT_TRUE(refresh_document_in_memory_index(v(), state_, c, space_).has_value());
    exec_sql(v(),
             "UPDATE local_document SET content_status = 'pending_ocr' WHERE id = '" + b + "'");
    ASSERT_TRUE(refresh_document_in_memory_index(v(), state_, b, space_).has_value());
    // The removals compacted the postings on the way: only slots removed since the last
    // compaction may still appear in them.
    EXPECT_GT(state_.index->removed_count, 10u);
    // A set, because one dead slot can appear in the lists of several terms.
    std::set<std::uint32_t> dead_in_postings;
    for (const auto& [hash, list] : state_.index->bm25.postings) {
      for (const Bm25Posting& p : list) {
        if (!state_.index->bm25.live[p.slot]) dead_in_postings.insert(p.slot);
      }
    }
    EXPECT_LE(dead_in_postings.size(), state_.index->bm25.dead_docs);
    EXPECT_EQ(view_of(*state_.index), fresh_view());
    // Only the two chunks of A's second version are left.
    EXPECT_EQ(state_.index->bm25.live_docs, 2u);

    // Keyword scoring finds the same chunk in both.
    const std::vector<std::uint64_t> q = extract_terms("apricot");
    auto admit_all = [](std::uint32_t) { return true; };
    auto hits = bm25_score(state_.index->bm25, q, admit_all);
    // Both remaining chunks contain the word, so both are hits.
    ASSERT_EQ(hits.size(), 2u);
    EXPECT_EQ(view_of(*state_.index).chunks.count(state_.index->slots[hits[0].slot].chunk_id), 1u);

    ASSERT_TRUE(library::delete_document(v(), a).value_or(false));
    ASSERT_TRUE(refresh_document_in_memory_index(v(), state_, a, space_).has_value());
    // Clears what is left in the sidecar so that the second round starts without chunks or jobs.
    exec_sql(v(), "DELETE FROM rag.rag_chunk; DELETE FROM rag.rag_index_job;");
  }
}

TEST_F(MemoryIndexTest, BuildsOnceForConcurrentSearchesAndFollowsTheSpace) {
  const std::string a = test::add_document(v(), "A");
  // No active space: keywords only, no vector store.
  index_version(a, 3, "apple");
  ASSERT_TRUE(ensure_memory_index(v(), state_, std::nullopt, {}).has_value());
  EXPECT_EQ(state_.index->space_id, "");
  EXPECT_FALSE(state_.index->f32 || state_.index->sq8);
  EXPECT_EQ(state_.index->slots.size(), 3u);
  // The refresh inside `index_version` did not count as a build; only the call above did.
  EXPECT_EQ(state_.build_generation.load(), 1u);

  // A space becomes active: the next search rebuilds, with vectors (zeros where missing).
  ASSERT_TRUE(activate_index_space(v(), space_));
  state_.index.reset();
  std::vector<std::thread> searches;
  std::atomic<int> failures{0};
  for (int i = 0; i < 4; ++i) {
    searches.emplace_back([&] {
      // Failures are counted in an atomic and checked after the joins.
      if (!ensure_memory_index(v(), state_, space_, {})) failures.fetch_add(1);
    });
  }
  // All threads must be finished before `state_` is read below without a lock.
  for (auto& t : searches) t.join();
  EXPECT_EQ(failures.load(), 0);
  // One more than before, although four searches asked at once: one of them built and the others
  // used its result.
  EXPECT_EQ(state_.build_generation.load(), 2u);
  EXPECT_FALSE(state_.building.load());
  ASSERT_EQ(state_.index->space_id, space_.space_id);
  EXPECT_EQ(state_.index->dims, 8u);
  EXPECT_GT(state_.index->estimated_bytes, 3u * kSlotOverheadBytes);
  // index_version embedded every other chunk; those without a vector have zeros.
  int with_vector = 0;
  for (std::uint32_t s = 0; s < state_.index->slots.size(); ++s) {
    const bool has = state_.index->slots[s].has_vector;
    with_vector += has;
    // Copied by value, since the view is a temporary that is gone after this statement.
    const IndexView::Chunk chunk = view_of(*state_.index).chunks[state_.index->slots[s].chunk_id];
    const bool all_zero =
        std::all_of(chunk.vector.begin(), chunk.vector.end(), [](float x) { return x == 0; });
    // Checks both directions: a chunk without a vector has only zeros, and an embedded one has at
    // least one other value.
    EXPECT_EQ(all_zero, !has);
  }
  // Of ordinals 0, 1 and 2, the even ones were embedded.
  EXPECT_EQ(with_vector, 2);

  // A malformed stored row fails the build and keeps the installed index.
  exec_sql(v(), "UPDATE rag.rag_chunk SET terms = x'00000000000000' WHERE ordinal = 1");
  auto* before = &*state_.index;
  // Forces a rebuild. Otherwise the installed index would still be current and the broken row, 7
  // bytes instead of at least 8, would never be read.
  state_.index->dirty = true;
  auto failed = ensure_memory_index(v(), state_, space_, {});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "integrity violation: rag term table is malformed");
  EXPECT_EQ(&*state_.index, before);
  // The flag must be cleared on failure too, and the failed build does not raise the generation.
  EXPECT_FALSE(state_.building.load());
  EXPECT_EQ(state_.build_generation.load(), 2u);
}

TEST_F(MemoryIndexTest, OverBudgetWithCategoriesLoadsOnlyThoseCategories) {
  exec_sql(v(),
           "INSERT INTO document_category(id, name, name_digest, created_at, updated_at) VALUES "
           "('cat1', 'one', 'd1', 't', 't'), ('cat2', 'two', 'd2', 't', 't')");
  ASSERT_TRUE(activate_index_space(v(), space_));
  const std::string a = test::add_document(v(), "A", "parsed", "cat1");
  const std::string b = test::add_document(v(), "B", "parsed", "cat2");
  index_version(a, 2, "apple");
  index_version(b, 2, "banana");
  {
    std::unique_lock lock(state_.settings_lock);
    // With a budget of zero no store fits, however few the chunks, so the given categories decide
    // the mode.
    state_.settings.memory_budget_mb = 0;
  }
  const std::vector<std::string> cat1{"cat1"};
  ASSERT_TRUE(ensure_memory_index(v(), state_, space_, cat1).has_value());
  EXPECT_EQ(state_.index->mode, VectorMode::sq8_categories);
  // Two of the four stored chunks: B belongs to the other category and is not loaded at all.
  EXPECT_EQ(state_.index->slots.size(), 2u);
  EXPECT_EQ(state_.index->documents, std::vector<std::string>{a});
  // Another category list rebuilds; a refresh only marks the index dirty.
  const std::vector<std::string> cat2{"cat2"};
  EXPECT_FALSE(index_is_current(state_.index, space_.space_id, cat2));
  ASSERT_TRUE(refresh_document_in_memory_index(v(), state_, a, space_).has_value());
  EXPECT_TRUE(state_.index->dirty);
  // Over budget without categories: sq8 over everything.
  ASSERT_TRUE(ensure_memory_index(v(), state_, space_, {}).has_value());
  // The dirty index could not be reused, and without categories the fallback covers all four
  // chunks even though they exceed the budget.
  EXPECT_EQ(state_.index->mode, VectorMode::sq8);
  EXPECT_EQ(state_.index->slots.size(), 4u);
}

}  // namespace
}  // namespace lorvex::rag
