// The in-memory retrieval index: build time from a real sidecar, and its memory per chunk
// against the estimate the budget rule uses ((4 dims + 1920) bytes per chunk for f32,
// (dims + 1924) for sq8) and the default budget of 512 MB.
//
// The sidecar holds 40,000 chunks of about 400 estimated tokens of mixed Latin and Chinese text
// (1,000 documents of 40 chunks), each with a 512-dimension vector. Argument 1 builds the f32
// store, 2 the sq8 store. Memory is what the allocator reports in use after the build minus
// before it (glibc mallinfo2: arena blocks plus mapped blocks), so it includes ids, maps, postings
// and the vector store.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "infra/common/ids.h"
#include "infra/library/stored_text.h"
#include "infra/rag/index_state.h"
#include "infra/rag/index_writes.h"
#include "infra/rag/memory_index.h"
#include "infra/rag/retrieval_state.h"
#include "infra/rag/sidecar.h"
#include "infra/sqlite/transaction.h"
#include "infra/vault/database.h"
#include "infra/vault/vault.h"

namespace {

namespace fs = std::filesystem;
using namespace lorvex;

constexpr int kDocuments = 1000;
constexpr int kChunksPerDocument = 40;
constexpr std::size_t kDims = 512;
constexpr std::uint64_t kBudgetMb = 512;
const rag::IndexState kSpace{"bench@1|d512|cls|bgeq1|fp32", rag::SpaceSourceKind::local, "bench",
                             kDims};

std::string chunk_text(std::mt19937& rng) {
  static const char* kWords[] = {"vault",    "index",  "chunk", "retrieval", "answer",
                                 "citation", "budget", "2024",  "revenue",   "quarter",
                                 "north",    "报告",   "季度",  "收入",      "增长",
                                 "客户",     "合同",   "交付",  "风险",      "计划"};
  std::string t;
  for (int w = 0; w < 260; ++w) {
    t += kWords[rng() % std::size(kWords)];
    if (rng() % 7 == 0) t += std::to_string(rng() % 500);
    t += ' ';
  }
  return t;
}

struct Sidecar {
  fs::path root;
  std::shared_ptr<vault::Vault> vault;
  Sidecar() {
    root = fs::temp_directory_path() / ("lorvex-memory-index-bench-" + std::to_string(getpid()));
    fs::create_directories(root);
    setenv("LORVEX_HOME", (root / "home").c_str(), 1);
    auto conn = vault::open_vault_connection(root / "bench.vault");
    if (!conn) return;
    vault = std::make_shared<vault::Vault>(root / "bench.vault", "bench", std::move(*conn));
    std::mt19937 rng(7);
    for (int d = 0; d < kDocuments; ++d) {
      const std::string doc = common::new_uuid_v4();
      const std::string ver = common::new_uuid_v4();
      {
        auto db = vault->lock_db();
        (void)db->execute(
            "INSERT INTO local_document(id,title,content_status,created_at,updated_at) VALUES "
            "(?1,'doc','parsed','t','t')",
            doc);
        (void)db->execute(
            "INSERT INTO document_version(id,document_id,version_no,kind,markdown,outline,"
            "structure,version_fingerprint,quality,created_at) VALUES (?1,?2,1,'parsed',x'00',"
            "'[]','{}',?3,'{}','t')",
            ver, doc, std::string(64, 'a'));
      }
      std::vector<rag::ChunkToWrite> chunks;
      for (int c = 0; c < kChunksPerDocument; ++c) {
        rag::ChunkToWrite w;
        w.content = chunk_text(rng);
        w.heading_path = "Section " + std::to_string(c / 5);
        w.ordinal = c;
        w.start_byte = 2000ull * c;
        w.end_byte = 2000ull * c + 1999;
        w.terms = rag::build_chunk_terms(w);
        chunks.push_back(std::move(w));
      }
      (void)rag::write_document_chunks(*vault, doc, ver, chunks, {});
      std::vector<rag::ChunkVector> vectors;
      {
        auto db = rag::attach_rag_sidecar(*vault);
        auto st = db->conn().prepare("SELECT id FROM rag.rag_chunk WHERE document_id = ?1");
        (void)st->bind_all(doc);
        std::normal_distribution<float> normal;
        while (*st->step()) {
          std::vector<float> v(kDims);
          for (float& x : v) x = normal(rng);
          vectors.emplace_back(*st->get_text(0), std::move(v));
        }
      }
      (void)rag::write_chunk_embeddings(*vault, kSpace.space_id, vectors);
    }
    (void)rag::activate_index_space(*vault, kSpace);
  }
  ~Sidecar() {
    vault.reset();
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

// Bytes the allocator hands out: small blocks from the arenas plus large mapped blocks.
std::size_t in_use() {
  const struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
}

Sidecar& sidecar() {
  static Sidecar s;
  return s;
}

void BM_BuildMemoryIndex(benchmark::State& state) {
  Sidecar& s = sidecar();
  if (!s.vault) {
    state.SkipWithError("sidecar setup failed");
    return;
  }
  const auto preference = static_cast<rag::VectorPreference>(state.range(0));
  double measured = 0;
  double estimated = 0;
  std::size_t slots = 0;
  for (auto _ : state) {
    state.PauseTiming();
    malloc_trim(0);
    const std::size_t before = in_use();
    state.ResumeTiming();
    auto index = rag::build_memory_index(*s.vault, kSpace, {}, kBudgetMb, preference);
    state.PauseTiming();
    if (!index) {
      state.SkipWithError(index.error().message().c_str());
      return;
    }
    const std::size_t after = in_use();
    slots = index->slots.size();
    measured = static_cast<double>(after - before) / static_cast<double>(slots);
    estimated = static_cast<double>(index->estimated_bytes) / static_cast<double>(slots);
    index = std::unexpected(vault::VaultError::integrity("dropped"));
    state.ResumeTiming();
  }
  const double budget = static_cast<double>(kBudgetMb) * 1048576.0;
  const double rule = preference == rag::VectorPreference::f32 ? 4.0 * kDims + 1920 : kDims + 1924;
  state.counters["chunks/s"] = benchmark::Counter(static_cast<double>(slots) * state.iterations(),
                                                  benchmark::Counter::kIsRate);
  state.counters["bytes/chunk"] = measured;
  state.counters["estimate/chunk"] = estimated;
  state.counters["rule/chunk"] = rule;
  // How many chunks the default budget holds at the measured and at the budgeted rate.
  state.counters["budget_chunks"] = budget / measured;
  state.counters["rule_chunks"] = budget / rule;
}
BENCHMARK(BM_BuildMemoryIndex)
    ->Arg(static_cast<int>(rag::VectorPreference::f32))
    ->Arg(static_cast<int>(rag::VectorPreference::sq8))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

}  // namespace
