// The retrieval benchmarks' corpus: a vault whose sidecar holds 1,000 documents of 100 chunks of
// about 60 words of mixed Latin and Chinese text with 384-dimension vectors, an active index
// space, and a stand-in embedding engine whose question "q<chunk number> ..." gets that chunk's
// vector with a little noise. Shared by the hybrid retrieval and the chat turn benchmarks.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "infra/common/ids.h"
#include "infra/embedding/engine.h"
#include "infra/rag/hybrid_retriever.h"
#include "infra/rag/index_state.h"
#include "infra/rag/index_writes.h"
#include "infra/rag/memory_index.h"
#include "infra/rag/retrieval_state.h"
#include "infra/rag/sidecar.h"
#include "infra/vault/database.h"
#include "infra/vault/vault.h"

namespace lorvex::bench_corpus {

namespace fs = std::filesystem;

namespace fs = std::filesystem;

// Together with kChunksPerDocument this gives chunk numbers 0 to 99,999, handed out in document
// order: chunk 4207 is ordinal 7 of document 42. The number seeds both the chunk's text and its
// vector, so either can be made again from it without a lookup.
inline constexpr int kDocuments = 1000;
inline constexpr int kChunksPerDocument = 100;
inline constexpr std::size_t kDims = 384;
// The engine's identity, the stored embeddings and the activated space all take their id from
// here, so they cannot drift apart.
inline const rag::IndexState kSpace{"bench@1|d384|mean|none|int8", rag::SpaceSourceKind::local,
                                    "bench", kDims};

inline const char* kWords[] = {"vault",  "index",   "chunk",  "retrieval", "answer", "citation",
                               "budget", "revenue", "north",  "south",     "报告",   "季度",
                               "收入",   "增长",    "客户",   "合同",      "交付",   "风险",
                               "计划",   "invoice", "server", "backup",    "train",  "policy",
                               "travel", "coffee",  "garden", "office"};

// Gives the same unit vector for the same number on every call, which lets the engine rebuild a
// chunk's vector instead of storing it. The multiplication wraps at 32 bits; as the factor is odd,
// different numbers still get different seeds.
inline std::vector<float> chunk_vector(std::uint32_t chunk_no) {
  std::mt19937 rng(chunk_no * 2654435761u + 1);
  std::normal_distribution<float> normal;
  std::vector<float> v(kDims);
  float norm = 0;
  for (float& x : v) {
    x = normal(rng);
    norm += x * x;
  }
  for (float& x : v) x /= std::sqrt(norm);
  return v;
}

// Every word, with any number glued to it ("budget417"), ends in a space; question() relies on
// that when it cuts words off the front.
inline std::string chunk_text(std::uint32_t chunk_no) {
  std::mt19937 rng(chunk_no + 17);
  std::string t;
  for (int w = 0; w < 60; ++w) {
    t += kWords[rng() % std::size(kWords)];
    if (rng() % 5 == 0) t += std::to_string(rng() % 5000);
    t += ' ';
  }
  return t;
}

// Questions "q<chunk number>": the chunk's vector plus noise, renormalised.
class StandInEngine final : public embedding::EmbeddingEngine {
 public:
  embedding::EmbeddingIdentity identity() const override {
    return {kSpace.space_id, "bench", kDims, rag::SpaceSourceKind::local};
  }
  // Returns no vectors: Corpus writes the chunk vectors itself, so only embed_query has to give
  // real ones.
  std::expected<std::vector<embedding::Vector>, embedding::EngineError> embed_batch(
      std::span<const std::string>, const std::atomic<bool>&) override {
    return std::vector<embedding::Vector>{};
  }
  std::expected<embedding::Vector, embedding::EngineError> embed_query(
      std::string_view text) override {
    // Skips the "q" and reads exactly nine digits, so "q000004207 north" gives 4207. A question
    // without digits there makes stoul throw.
    const auto chunk_no = static_cast<std::uint32_t>(std::stoul(std::string(text.substr(1, 9))));
    std::vector<float> v = chunk_vector(chunk_no);
    std::mt19937 rng(chunk_no);
    // Over 384 dimensions the noise has a length of about 0.02 * sqrt(384) = 0.39 against the
    // vector's 1, which leaves a cosine of about 0.93 with the chunk. The seed is the chunk
    // number, so a repeated question gets the same vector.
    std::normal_distribution<float> normal(0.0f, 0.02f);
    float norm = 0;
    for (float& x : v) {
      x += normal(rng);
      norm += x * x;
    }
    for (float& x : v) x /= std::sqrt(norm);
    return v;
  }
  void release_batch_session() override {}
  std::optional<std::string> last_gpu_failure() const override { return std::nullopt; }
  void reset_gpu_fallback() override {}
  void set_batch_scope(std::string_view) override {}
  void set_query_request_id(std::string_view) override {}
};

// Builds everything in the constructor, which returns early when a checked step fails and leaves
// `ready` false; check it before searching.
struct Corpus {
  fs::path root;
  std::shared_ptr<vault::Vault> vault;
  std::shared_ptr<rag::RetrievalState> state;
  std::shared_ptr<embedding::EmbeddingEngine> engine = std::make_shared<StandInEngine>();
  bool ready = false;

  Corpus() {
    root = fs::temp_directory_path() / ("lorvex-retrieval-bench-" + std::to_string(getpid()));
    fs::create_directories(root);
    // Set before the vault opens, so whatever reads the variable from here on gets a path under
    // root, which the destructor removes.
    setenv("LORVEX_HOME", (root / "home").c_str(), 1);
    auto conn = vault::open_vault_connection(root / "bench.vault");
    if (!conn) return;
    vault = std::make_shared<vault::Vault>(root / "bench.vault", "bench", std::move(*conn));
    std::uint32_t chunk_no = 0;
    for (int d = 0; d < kDocuments; ++d) {
      const std::string doc = common::new_uuid_v4();
      const std::string ver = common::new_uuid_v4();
      {
        // The inner scope gives the database lock back before the vault goes to
        // write_document_chunks.
        auto db = vault->lock_db();
        (void)db->execute(
            "INSERT INTO local_document(id,title,content_status,created_at,updated_at) VALUES "
            "(?1,?2,'parsed','t','t')",
            doc, "Document " + std::to_string(d));
        (void)db->execute(
            "INSERT INTO document_version(id,document_id,version_no,kind,markdown,outline,"
            "structure,version_fingerprint,quality,created_at) VALUES (?1,?2,1,'parsed',x'00',"
            "'[]','{}',?3,'{}','t')",
            ver, doc, std::string(64, 'a'));
      }
      std::vector<rag::ChunkToWrite> chunks;
      // Kept because chunk_no has already moved past this document when the vectors are made
      // below.
      const std::uint32_t first = chunk_no;
      for (int c = 0; c < kChunksPerDocument; ++c, ++chunk_no) {
        rag::ChunkToWrite w;
        w.content = chunk_text(chunk_no);
        w.ordinal = static_cast<std::uint64_t>(c);
        // Made-up offsets that never overlap: a text has at most 60 * (9 + 4 + 1) = 840 bytes,
        // under the step of 1000.
        w.start_byte = 1000ull * c;
        w.end_byte = 1000ull * c + w.content.size();
        w.terms = rag::build_chunk_terms(w);
        chunks.push_back(std::move(w));
      }
      if (!rag::write_document_chunks(*vault, doc, ver, chunks, {})) return;
      std::vector<rag::ChunkVector> vectors;
      {
        // No chunk id is set above, so the ids are read back and matched by ordinal: in document
        // 42, ordinal 7 gets the vector of chunk 4200 + 7.
        auto db = rag::attach_rag_sidecar(*vault);
        auto st = db->conn().prepare(
            "SELECT id, ordinal FROM rag.rag_chunk WHERE document_id = ?1 ORDER BY ordinal");
        (void)st->bind_all(doc);
        while (*st->step()) {
          vectors.emplace_back(*st->get_text(0),
                               chunk_vector(first + static_cast<std::uint32_t>(*st->get_int64(1))));
        }
      }
      if (!rag::write_chunk_embeddings(*vault, kSpace.space_id, vectors)) return;
    }
    if (!rag::activate_index_space(*vault, kSpace)) return;
    state = rag::retrieval_state_for(vault);
    {
      // The settings must be in place before the first search below, which builds the index under
      // them.
      std::unique_lock lock(state->settings_lock);
      state->settings.vector_preference = rag::VectorPreference::sq8;
      state->settings.memory_budget_mb = 1024;
    }
    {
      std::lock_guard lock(state->query_cache_mutex);
      state->query_cache.capacity = 0;  // every search embeds its question
    }
    // The first search builds the in-memory index.
    rag::RetrievalRequest warm;
    // Must keep the "q" and nine digits that embed_query parses; this one asks for chunk 0.
    warm.query = "q000000000 vault";
    auto r = rag::memory_index_search(*vault, engine, nullptr, *state, warm);
    // An index that holds full f32 vectors counts as not ready, so its timings are not taken for
    // those of the compact form.
    ready = r.has_value() && state->index && state->index->mode != rag::VectorMode::f32;
  }
  ~Corpus() {
    // The state is forgotten while the vault still exists, and both references are dropped before
    // the directory is deleted. The error_code form keeps remove_all from reporting a failure by
    // exception in a destructor.
    if (vault) rag::forget_retrieval_state(*vault);
    state.reset();
    vault.reset();
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

// The first call pays for the whole build, so make it outside the timed part.
inline Corpus& corpus() {
  static Corpus c;
  return c;
}

inline std::string question(std::uint32_t chunk_no) {
  char id[16];
  // Nine padded digits match what embed_query cuts out: chunk 4207 becomes "q000004207".
  std::snprintf(id, sizeof id, "q%09u", chunk_no);
  // A few words of the chunk make the keyword side match too.
  const std::string text = chunk_text(chunk_no);
  std::string words;
  std::size_t pos = 0;
  for (int w = 0; w < 3 && pos < text.size(); ++w) {
    const std::size_t sp = text.find(' ', pos);
    words += " " + text.substr(pos, sp - pos);
    pos = sp + 1;
  }
  return id + words;
}

// Nearest-rank percentile: for ten values and p = 0.5 the index is ceil(5) - 1 = 4, the fifth
// smallest. p must be above 0. The vector is a copy, so sorting leaves the caller's order alone.
inline double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t at = std::min(
      v.size() - 1, static_cast<std::size_t>(std::ceil(p * static_cast<double>(v.size())) - 1));
  return v[at];
}

}  // namespace lorvex::bench_corpus
