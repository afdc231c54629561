// Indexing throughput: 2,000 generated Markdown documents of about 20 KB each, stored as
// versions of a fresh vault, then indexed into the sidecar.
//
// BM_IndexPending runs the runner's own pass (`index_pending_documents`) end to end and reports
// documents/s. BM_IndexStages does the same work stage by stage with the same functions
// (chunking, term tables, embedding, writes of chunks and vectors with the in-memory refresh)
// and reports the seconds spent in each.
//
// Embedding uses a deterministic stand-in engine (one hash per text, 512 dimensions, unit
// length), so the embedding share is a floor, not the cost of a real model.
// BM_IndexPendingLocalModel runs the same pass with the local ONNX engine over a tiny model
// (a token table returning 384-wide hidden states, built at start by
// infra/embedding/testdata/make_embedding_models.py with Debian's python3-onnx; the runtime
// from ORT_DYLIB_PATH): tokenisation, sessions, pooling and normalisation are real, the network
// is not a transformer.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/base/blake3.h"
#include "core/rag/chunker.h"
#include "infra/common/ids.h"
#include "infra/embedding/engine.h"
#include "infra/embedding/onnx_engine.h"
#include "infra/library/document_reads.h"
#include "infra/library/stored_text.h"
#include "infra/rag/index_state.h"
#include "infra/rag/index_writes.h"
#include "infra/rag/retrieval_state.h"
#include "infra/rag/runner.h"
#include "infra/rag/sidecar.h"
#include "infra/rag/table_index.h"
#include "infra/sqlite/transaction.h"
#include "infra/vault/database.h"
#include "infra/vault/vault.h"

namespace {

namespace fs = std::filesystem;
using namespace lorvex;
using Clock = std::chrono::steady_clock;

constexpr int kDocuments = 2000;
constexpr std::size_t kDims = 512;
// The space that BenchEngine reports and Resolver returns. Both read this one constant, so the
// engine's vectors and the index agree on id and width. The id text also spells out d512, so a
// change to kDims has to be made there as well.
const rag::IndexState kSpace{"bench@1|d512|cls|bgeq1|fp32", rag::SpaceSourceKind::local, "bench",
                             kDims};

// Builds one document from the caller's generator, so its text depends on how many numbers were
// drawn before it. The loop tests the size in bytes, not characters, and ends with the first line
// that reaches 20,000, so documents run slightly over.
std::string markdown_document(std::mt19937& rng, int n) {
  static const char* kWords[] = {"vault",  "index", "chunk",    "retrieval", "answer", "citation",
                                 "budget", "2024",  "《报告》", "季度",      "收入",   "$ 120.50"};
  std::string md = "# Document " + std::to_string(n) + "\n\n";
  int section = 0;
  while (md.size() < 20'000) {
    // Starts a section about every 2,500 bytes: at 2,500 the quotient 1 exceeds 0 and section 1
    // begins. The size is below 20,000 here, so the quotient stops at 7, and only section 4 passes
    // the test for a table.
    if (md.size() / 2500 > static_cast<std::size_t>(section)) {
      md += "\n## Section " + std::to_string(++section) + "\n\n";
      if (section % 4 == 0) {
        md += "| Quarter | Revenue | Region |\n|---|---|---|\n";
        for (int r = 0; r < 12; ++r) {
          md += "| Q" + std::to_string(r % 4 + 1) + " | " + std::to_string(rng() % 10000) +
                ".50 | north |\n";
        }
        md += "\n";
      }
    }
    for (int w = 0; w < 14; ++w) {
      md += kWords[rng() % std::size(kWords)];
      md += ' ';
    }
    md += "\n";
  }
  return md;
}

class BenchEngine : public embedding::EmbeddingEngine {
 public:
  embedding::EmbeddingIdentity identity() const override {
    return {kSpace.space_id, kSpace.model_id, kDims, rag::SpaceSourceKind::local};
  }
  std::expected<std::vector<embedding::Vector>, embedding::EngineError> embed_batch(
      std::span<const std::string> texts, const std::atomic<bool>&) override {
    const auto start = Clock::now();
    std::vector<embedding::Vector> out;
    out.reserve(texts.size());
    for (const std::string& t : texts) {
      // The first 8 digest bytes seed a xorshift generator, so equal texts get equal vectors in
      // every run and no model is needed.
      const auto digest = base::blake3(t);
      std::uint64_t x = 0;
      std::memcpy(&x, digest.data(), 8);
      embedding::Vector v(kDims);
      double norm = 0;
      for (float& c : v) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        // The remainder 0 to 2000 becomes a component from -1000 to 1000. The cast to a signed
        // type comes before the subtraction, since an unsigned 0 - 1000 would wrap to a huge
        // number.
        c = static_cast<float>(static_cast<std::int64_t>(x % 2001) - 1000);
        norm += static_cast<double>(c) * c;
      }
      // Scales the vector to unit length. The check avoids a division by zero when every component
      // is 0, and such a vector stays all zeros.
      const float inv = norm > 0 ? static_cast<float>(1.0 / std::sqrt(norm)) : 0.0f;
      for (float& c : v) c *= inv;
      out.push_back(std::move(v));
    }
    seconds += std::chrono::duration<double>(Clock::now() - start).count();
    return out;
  }
  std::expected<embedding::Vector, embedding::EngineError> embed_query(
      std::string_view text) override {
    // embed_batch takes a span of std::string, so the view is copied into a local string and
    // passed as a batch of one. Its time is therefore added to seconds too.
    std::string t(text);
    std::atomic<bool> never{false};
    auto v = embed_batch(std::span<const std::string>(&t, 1), never);
    if (!v) return std::unexpected(v.error());
    return (*v)[0];
  }
  void release_batch_session() override {}
  std::optional<std::string> last_gpu_failure() const override { return std::nullopt; }
  void reset_gpu_fallback() override {}
  void set_batch_scope(std::string_view) override {}
  void set_query_request_id(std::string_view) override {}
  // Running total of the time spent in embed_batch. Nothing here resets it, so a caller that wants
  // the figure for one pass needs a new engine.
  double seconds = 0;
};

// Hands out the same engine on every call, so the benchmark, which keeps its own pointer to it,
// can read the seconds the runner's pass added up.
class Provider : public rag::EmbeddingEngineProvider {
 public:
  explicit Provider(std::shared_ptr<BenchEngine> e) : engine(std::move(e)) {}
  std::expected<embedding::SharedEmbeddingEngine, std::string> get_engine() override {
    return engine;
  }
  std::shared_ptr<BenchEngine> engine;
};

class Resolver : public rag::IndexSpaceResolver {
 public:
  std::expected<rag::IndexState, std::string> resolve() override { return kSpace; }
};

// The 2,000 documents written once into a template vault; each run copies it.
struct Corpus {
  fs::path root;
  fs::path template_vault;
  std::size_t bytes = 0;
  Corpus() {
    // The process id in the name keeps two benchmark processes from sharing, or deleting, each
    // other's files.
    root = fs::temp_directory_path() / ("lorvex-rag-index-bench-" + std::to_string(getpid()));
    fs::create_directories(root);
    // Set before the first vault is opened, and replaces any value already in the environment.
    setenv("LORVEX_HOME", (root / "home").c_str(), 1);
    template_vault = root / "template.vault";
    auto conn = vault::open_vault_connection(template_vault);
    if (!conn) return;
    // The fixed seed gives the same document texts in every run, which keeps results comparable.
    // The row ids are random and do differ.
    std::mt19937 rng(42);
    // One transaction covers all the inserts, so SQLite commits once instead of once per
    // statement.
    auto tx = sqlite::Transaction::begin(*conn, sqlite::TransactionMode::Immediate);
    for (int i = 0; i < kDocuments; ++i) {
      const std::string md = markdown_document(rng, i);
      // Counts the Markdown before encode_stored_text, so the throughput in bytes refers to the
      // source text and not to its stored form.
      bytes += md.size();
      const std::string doc = common::new_uuid_v4();
      (void)conn->execute(
          "INSERT INTO local_document(id,title,content_status,created_at,updated_at) VALUES "
          "(?1,?2,'parsed',strftime('%Y-%m-%dT%H:%M:%fZ','now'),strftime('%Y-%m-%dT%H:%M:%fZ',"
          "'now'))",
          doc, "Document " + std::to_string(i));
      (void)conn->execute(
          "INSERT INTO document_version(id,document_id,version_no,kind,markdown,outline,structure,"
          "version_fingerprint,quality,created_at) VALUES (?1,?2,1,'parsed',?3,'[]','{}',?4,'{}',"
          "strftime('%Y-%m-%dT%H:%M:%fZ','now'))",
          common::new_uuid_v4(), doc, library::encode_stored_text(md), std::string(64, 'a'));
    }
    (void)tx->commit();
    (void)conn->exec("PRAGMA wal_checkpoint(TRUNCATE)");
  }
  ~Corpus() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  std::shared_ptr<vault::Vault> fresh(int run) {
    const fs::path p = root / ("run" + std::to_string(run) + ".vault");
    // Only the main database file is copied. This works because the constructor ends with a
    // truncating checkpoint, which moves the write-ahead log into that file; rows still in the log
    // would be absent from the copy.
    fs::copy_file(template_vault, p, fs::copy_options::overwrite_existing);
    auto conn = vault::open_vault_connection(p);
    if (!conn) return nullptr;
    return std::make_shared<vault::Vault>(p, "bench-" + std::to_string(run), std::move(*conn));
  }
  void remove(const std::shared_ptr<vault::Vault>& v) {
    const fs::path p = v->path();
    const fs::path sidecar = rag::sidecar_path(p);
    std::error_code ec;
    // The empty suffix is the database itself; the other two are SQLite's write-ahead log and
    // shared memory files. The error code is ignored because a side file may not exist.
    for (const char* suffix : {"", "-wal", "-shm"}) {
      fs::remove(p.string() + suffix, ec);
      fs::remove(sidecar.string() + suffix, ec);
    }
  }
};

Corpus& corpus() {
  // Built on the first call and destroyed at program exit, which deletes the whole folder. The
  // benchmarks call this before their loops, so writing the template is not timed.
  static Corpus c;
  return c;
}

// Indexes a fresh copy of the corpus vault per iteration with the engine and space that
// `configure` sets; reports documents per second and chunks per document. `after` runs once per
// iteration outside the timing.
template <class Configure, class After>
void index_fresh_copies(benchmark::State& state, int first_run, Configure configure,
                        After after) {
  Corpus& c = corpus();
  // Numbers the vault copies. The callers start at 0 and 2000, and BM_IndexStages at 1000, so
  // their file names do not meet.
  int run = first_run;
  std::uint64_t chunks = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto v = c.fresh(run++);
    if (!v) {
      state.SkipWithError("vault copy failed");
      return;
    }
    rag::RunnerConfig config;
    config.vault = v;
    config.state = std::make_shared<rag::RetrievalState>();
    configure(config);
    state.ResumeTiming();

    auto summary = rag::index_pending_documents(config);

    state.PauseTiming();
    // A pass that indexed fewer than all 2,000 documents counts as a failure, because the rate
    // below is computed from kDocuments and would come out too high.
    if (!summary || summary->documents_indexed != kDocuments) {
      state.SkipWithError("indexing failed");
      return;
    }
    chunks += summary->chunks_embedded;
    after();
    // config also holds the vault and the retrieval state, and would live until the end of the
    // loop body, after timing resumes. Clearing it here keeps that teardown out of the
    // measurement.
    config = {};
    c.remove(v);
    v.reset();
    state.ResumeTiming();
  }
  const double n = static_cast<double>(state.iterations());
  // n is the number of passes, and the library divides a rate counter by the elapsed time. Two
  // passes give 4,000 documents, so 40 seconds would show as 100 documents/s.
  state.counters["documents/s"] = benchmark::Counter(kDocuments * n, benchmark::Counter::kIsRate);
  state.counters["chunks/doc"] = static_cast<double>(chunks) / (kDocuments * n);
  state.SetBytesProcessed(static_cast<int64_t>(c.bytes * n));
}

void BM_IndexPending(benchmark::State& state) {
  double embed_seconds = 0;
  // Declared outside the lambdas so that the second one can read the total of the engine the first
  // one made. A new engine per iteration starts its total at 0, so no time is added twice.
  std::shared_ptr<BenchEngine> engine;
  index_fresh_copies(
      state, 0,
      [&](rag::RunnerConfig& config) {
        engine = std::make_shared<BenchEngine>();
        config.engine_provider = std::make_shared<Provider>(engine);
        config.space_resolver = std::make_shared<Resolver>();
      },
      [&] { embed_seconds += engine->seconds; });
  state.counters["embed_s"] = embed_seconds / static_cast<double>(state.iterations());
}
BENCHMARK(BM_IndexPending)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(2);

void BM_IndexStages(benchmark::State& state) {
  Corpus& c = corpus();
  int run = 1000;
  // Sums over all documents and iterations, divided by the iteration count at the end. Reading the
  // Markdown, fetching chunk ids and joining the texts fall between the timers, so the four add up
  // to less than the whole run.
  double chunk_s = 0, terms_s = 0, embed_s = 0, write_s = 0;
  auto since = [](Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
  };
  for (auto _ : state) {
    state.PauseTiming();
    auto v = c.fresh(run++);
    if (!v) {
      state.SkipWithError("vault copy failed");
      return;
    }
    auto rs = std::make_shared<rag::RetrievalState>();
    BenchEngine engine;
    std::vector<std::tuple<std::string, std::string, std::string>> docs;  // doc, version, title
    {
      // The rows are copied into docs first, and the block closes the statement and the database
      // handle before the stages begin.
      auto db = rag::attach_rag_sidecar(*v);
      auto st = db->conn().prepare(
          "SELECT d.id, v.id, d.title FROM local_document d JOIN document_version v ON "
          "v.document_id = d.id ORDER BY d.rowid");
      while (*st->step()) docs.emplace_back(*st->get_text(0), *st->get_text(1), *st->get_text(2));
    }
    (void)rag::activate_index_space(*v, kSpace);
    (void)rag::ensure_memory_index(*v, *rs, kSpace, {});
    state.ResumeTiming();

    for (const auto& [doc, ver, title] : docs) {
      auto md = library::read_version_markdown(*v, ver);
      auto t0 = Clock::now();
      // The second argument is the title's estimated token count, capped at 48: an estimate of 10
      // passes 10, one of 70 passes 48. The title is put in front of each chunk's text further
      // down.
      auto cut =
          rag::chunk_document(*md, std::min<std::uint64_t>(rag::estimate_chunk_tokens(title), 48));
      // Table extraction is counted under chunk_s, although the tables are only stored later,
      // together with the chunks.
      auto tables = rag::extract_tables_for_index(*md);
      chunk_s += since(t0);
      t0 = Clock::now();
      std::vector<rag::ChunkToWrite> chunks;
      for (rag::DocumentChunk& ch : *cut) {
        rag::ChunkToWrite w;
        // Text and heading path are moved out of the cut chunk, so cut must not be read for them
        // after this loop.
        w.content = std::move(ch.text);
        w.heading_path = std::move(ch.heading_path);
        w.context = ch.table_header.value_or("");
        w.ordinal = ch.ordinal;
        w.start_byte = ch.start_byte;
        w.end_byte = ch.end_byte;
        // Has to come last: the terms are built from w, so its other fields must be filled in by
        // then.
        w.terms = rag::build_chunk_terms(w);
        chunks.push_back(std::move(w));
      }
      terms_s += since(t0);
      t0 = Clock::now();
      (void)rag::write_document_chunks(*v, doc, ver, chunks, tables);
      (void)rag::refresh_document_in_memory_index(*v, *rs, doc, kSpace);
      // write_s receives two shares per document: chunks and tables with a refresh here, then
      // vectors with a second refresh below.
      write_s += since(t0);

      std::vector<std::string> ids;
      std::vector<std::string> texts;
      {
        // The vectors are stored by chunk id, so the ids are read back from the sidecar. Ordering
        // by ordinal makes ids[i] belong to chunks[i], as long as the chunker returns its chunks
        // in ordinal order.
        auto db = rag::attach_rag_sidecar(*v);
        auto st = db->conn().prepare(
            "SELECT id FROM rag.rag_chunk WHERE document_id = ?1 ORDER BY ordinal");
        (void)st->bind_all(doc);
        while (*st->step()) ids.push_back(*st->get_text(0));
      }
      // One text per chunk, in the same order, so the position links text, vector and id.
      for (const auto& ch : chunks) texts.push_back(title + "\n" + ch.content);
      t0 = Clock::now();
      std::atomic<bool> never{false};
      auto vectors = engine.embed_batch(texts, never);
      embed_s += since(t0);
      t0 = Clock::now();
      std::vector<rag::ChunkVector> pairs;
      // Stops at the shorter list, so an index never runs past the ids or the vectors.
      for (std::size_t i = 0; i < ids.size() && i < vectors->size(); ++i) {
        pairs.emplace_back(ids[i], std::move((*vectors)[i]));
      }
      (void)rag::write_chunk_embeddings(*v, kSpace.space_id, pairs);
      (void)rag::refresh_document_in_memory_index(*v, *rs, doc, kSpace);
      write_s += since(t0);
    }

    // Dropping the memory index, deleting the files and closing the vault are kept out of the
    // timing, as in index_fresh_copies.
    state.PauseTiming();
    rs.reset();
    c.remove(v);
    v.reset();
    state.ResumeTiming();
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["documents/s"] = benchmark::Counter(kDocuments * n, benchmark::Counter::kIsRate);
  state.counters["chunk_s"] = chunk_s / n;
  state.counters["terms_s"] = terms_s / n;
  state.counters["embed_s"] = embed_s / n;
  state.counters["write_s"] = write_s / n;
}
BENCHMARK(BM_IndexStages)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

// The local engine on a tiny model folder, built once for the program.
struct LocalModel {
  fs::path dir;
  std::string error;
  std::shared_ptr<embedding::OnnxEmbeddingEngine> engine;
  LocalModel() {
    dir = fs::temp_directory_path() / ("lorvex-rag-index-bench-model-" + std::to_string(getpid()));
    fs::create_directories(dir);
    const char* src = std::getenv("LORVEX_SOURCE_DIR");
    // Without the variable, or with an empty one, the root is two levels above this source file:
    // /src/bench/rag_index_bench.cpp gives /src. If the compiler was given a relative path, the
    // result depends on the working directory.
    const fs::path root = src != nullptr && *src != '\0'
                              ? fs::path(src)
                              : fs::path(__FILE__).parent_path().parent_path();
    const std::string cmd = "/usr/bin/python3 '" +
                            (root / "infra/embedding/testdata/make_embedding_models.py").string() +
                            "' '" + dir.string() + "' > /dev/null 2>&1";
    // The script's output is discarded, so any non-zero exit ends in this one message. The engine
    // then stays null, and error is what callers have to test.
    if (std::system(cmd.c_str()) != 0) {
      error = "python3-onnx could not build the model";
      return;
    }
    // Plans for the CPU whatever the machine measurement finds, so the figures do not depend on a
    // graphics card.
    const auto plan =
        engine::plan_from_facts(engine::measure_machine(), {}, engine::EmbeddingDevice::Cpu);
    auto loaded = embedding::load_onnx_embedding_engine(dir / "wide-384",
                                                        embedding::WeightPrecision::fp32, "", plan);
    if (!loaded) {
      error = "model did not load: " + loaded.error().code;
      return;
    }
    engine = std::move(*loaded);
  }
  ~LocalModel() {
    // The engine is released before the folder with its model files is deleted. Members are
    // destroyed only after this body, so without the reset the order would be reversed.
    engine.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

class LocalProvider : public rag::EmbeddingEngineProvider {
 public:
  explicit LocalProvider(embedding::SharedEmbeddingEngine e) : engine(std::move(e)) {}
  std::expected<embedding::SharedEmbeddingEngine, std::string> get_engine() override {
    return engine;
  }
  embedding::SharedEmbeddingEngine engine;
};

// Takes the space from the loaded engine's own identity instead of kSpace, so the index gets the
// id and width of the vectors this model really returns.
class LocalResolver : public rag::IndexSpaceResolver {
 public:
  explicit LocalResolver(embedding::EmbeddingIdentity id) : identity(std::move(id)) {}
  std::expected<rag::IndexState, std::string> resolve() override {
    return rag::IndexState{identity.space_id, identity.source_kind, identity.model_id,
                           identity.dimensions};
  }
  embedding::EmbeddingIdentity identity;
};

void BM_IndexPendingLocalModel(benchmark::State& state) {
  // The model is built on the first call, ahead of the timed loop. A failed build is remembered,
  // and the test below returns before the lambda could dereference the null engine.
  static LocalModel model;
  if (!model.error.empty()) {
    state.SkipWithError(model.error.c_str());
    return;
  }
  index_fresh_copies(
      state, 2000,
      [&](rag::RunnerConfig& config) {
        config.engine_provider = std::make_shared<LocalProvider>(model.engine);
        config.space_resolver = std::make_shared<LocalResolver>(model.engine->identity());
      },
      [] {});
}
BENCHMARK(BM_IndexPendingLocalModel)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

}  // namespace
