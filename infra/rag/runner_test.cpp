// Tests of the indexing runner: single passes on a real vault and sidecar with a deterministic
// engine, and the real runner thread picking up new versions, stepping aside for foreground work,
// backing off after engine failures and stopping inside a long embedding call.
#include "infra/rag/runner.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <fstream>
#include <thread>

#include "infra/library/stored_text.h"
#include "infra/library/version_writer.h"
#include "infra/rag/index_queries.h"
#include "infra/rag/index_writes.h"
#include "infra/rag/sidecar.h"
#include "infra/testing/rag_fixture.h"
#include "testing/eventually.h"

namespace lorvex::rag {
namespace {

using test::count;
using test::exec_sql;
using test::FakeEngine;
using test::text;

constexpr std::size_t kDims = 8;

class FixedResolver : public IndexSpaceResolver {
 public:
  std::expected<IndexState, std::string> resolve() override {
    std::lock_guard lock(mutex);
    if (error) return std::unexpected(*error);
    return space;
  }
  std::mutex mutex;
  IndexState space;
  std::optional<std::string> error;
};

class EngineSlot : public EmbeddingEngineProvider {
 public:
  std::expected<embedding::SharedEmbeddingEngine, std::string> get_engine() override {
    std::lock_guard lock(mutex);
    gets += 1;
    if (!engine) return std::unexpected(std::string("RAG_MODEL_NOT_READY"));
    return engine;
  }
  std::mutex mutex;
  std::shared_ptr<FakeEngine> engine;
  int gets = 0;
};

class RecordingSink : public IndexStatusSink {
 public:
  void report(const RunnerStatus& status) override {
    {
      std::lock_guard lock(mutex);
      reports.push_back(status);
    }
    changed.notify_all();
  }
  std::vector<std::string> states() {
    std::lock_guard lock(mutex);
    std::vector<std::string> out;
    for (const auto& r : reports) out.push_back(r.state);
    return out;
  }
  // Waits (bounded by `limit`) until a report from index `from` on satisfies `pred`; returns
  // that report, nothing when none did in time.
  std::optional<RunnerStatus> wait_for(const std::function<bool(const RunnerStatus&)>& pred,
                                       std::size_t from = 0,
                                       std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    std::unique_lock lock(mutex);
    std::optional<RunnerStatus> found;
    changed.wait_for(lock, limit, [&] {
      for (std::size_t i = from; i < reports.size(); ++i) {
        if (pred(reports[i])) {
          found = reports[i];
          return true;
        }
      }
      return false;
    });
    return found;
  }
  std::size_t size() {
    std::lock_guard lock(mutex);
    return reports.size();
  }
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<RunnerStatus> reports;
};

std::string markdown(const std::string& word, int paragraphs) {
  std::string md = "# " + word + "\n\n";
  for (int i = 0; i < paragraphs; ++i) {
    md += "## Part " + std::to_string(i) + "\n\n";
    for (int j = 0; j < 60; ++j) md += word + " sentence " + std::to_string(j) + " of part. ";
    md += "\n\n";
  }
  return md;
}

class RunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = std::make_unique<test::ScopedHome>(dir_ / "home");
    vault_ = test::new_vault(dir_ / "v.vault");
    ASSERT_NE(vault_, nullptr);
    state_ = retrieval_state_for(vault_);
    resolver_->space = space("a");
    engines_->engine = std::make_shared<FakeEngine>(space("a").space_id, kDims);
  }
  void TearDown() override { forget_retrieval_state(*vault_); }
  vault::Vault& v() { return *vault_; }
  static IndexState space(const std::string& name) {
    return IndexState{name + "@1|d8|mean|none|fp32", SpaceSourceKind::local, name, kDims};
  }
  RunnerConfig config() {
    RunnerConfig c;
    c.vault = vault_;
    c.state = state_;
    c.engine_provider = engines_;
    c.status_sink = sink_;
    c.space_resolver = resolver_;
    return c;
  }
  std::int64_t vectors(const IndexState& s) {
    return count(
        v(), "SELECT COUNT(*) FROM rag.rag_chunk_embedding WHERE space_id = '" + s.space_id + "'");
  }
  std::int64_t chunks() { return count(v(), "SELECT COUNT(*) FROM rag.rag_chunk"); }

  lorvex::testing::TempDir dir_;
  std::unique_ptr<test::ScopedHome> home_;
  std::shared_ptr<vault::Vault> vault_;
  std::shared_ptr<RetrievalState> state_;
  std::shared_ptr<FixedResolver> resolver_ = std::make_shared<FixedResolver>();
  std::shared_ptr<EngineSlot> engines_ = std::make_shared<EngineSlot>();
  std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
};

TEST(FailureBackoff, DoublesUpToFiveMinutes) {
  const int want[] = {15, 30, 60, 120, 240, 300, 300, 300};
  for (std::uint32_t n = 0; n < 8; ++n) EXPECT_EQ(failure_backoff(n).count(), want[n]) << n;
  EXPECT_EQ(failure_backoff(UINT32_MAX).count(), 300);
}

TEST_F(RunnerTest, PassChunksEmbedsAndReportsIdle) {
  const std::string doc = test::add_document(v(), "Fruit");
  const std::string ver =
      test::add_version(v(), doc, markdown("apple", 6) + "| k | v |\n|---|---|\n| a | 1 |\n");
  RunnerConfig c = config();
  auto pass = run_index_pass(c);
  ASSERT_TRUE(pass.has_value()) << pass.error().code;
  EXPECT_EQ(pass->documents_indexed, 1u);
  EXPECT_GT(pass->chunks_embedded, 1u);
  EXPECT_FALSE(pass->model_error.has_value());
  EXPECT_NE(pass->engine, nullptr);
  EXPECT_EQ(text(v(), "SELECT status FROM rag.rag_index_job"), "succeeded");
  EXPECT_EQ(vectors(space("a")), chunks());
  EXPECT_EQ(count(v(), "SELECT COUNT(*) FROM rag.rag_table"), 1);
  EXPECT_EQ(sink_->states(), (std::vector<std::string>{"indexing", "idle"}));
  const RunnerStatus& last = sink_->reports.back();
  ASSERT_TRUE(last.counts.has_value());
  EXPECT_EQ(last.counts->indexed_chunks, last.counts->total_chunks);
  EXPECT_EQ(last.counts->pending_documents, 0u);
  // The engine saw titled texts, and one batch scope per sub-batch.
  EXPECT_EQ(engines_->engine->texts_embedded.load(), static_cast<std::size_t>(chunks()));
  EXPECT_EQ(engines_->engine->scopes.size(), (static_cast<std::size_t>(chunks()) + 31) / 32);

  // Nothing left: the next pass loads no engine and only reports idle.
  const int gets = engines_->gets;
  sink_->reports.clear();
  auto idle = run_index_pass(c);
  ASSERT_TRUE(idle.has_value());
  EXPECT_EQ(idle->engine, nullptr);
  EXPECT_EQ(engines_->gets, gets);
  EXPECT_EQ(sink_->states(), std::vector<std::string>{"idle"});
  EXPECT_TRUE(c.backend_skip_noted->load());

  // The table extraction of a version without a table state happens in the table step.
  exec_sql(v(), "DELETE FROM rag.rag_table; DELETE FROM rag.rag_table_state;");
  ASSERT_TRUE(run_index_pass(c).has_value());
  EXPECT_EQ(count(v(), "SELECT COUNT(*) FROM rag.rag_table WHERE version_id = '" + ver + "'"), 1);
}

// The stored term table of every chunk is that chunk's own table, built from its stored text,
// heading and context, though the runner builds a document's tables side by side.
TEST_F(RunnerTest, StoredTermTablesAreEachChunksOwn) {
  const std::string doc = test::add_document(v(), "Many chunks");
  std::string md = markdown("orchard", 24) + "| k | v |\n|---|---|\n| a | 1 |\n";
  md += "\n## 中文部分\n\n" + std::string(60, ' ');
  for (int i = 0; i < 200; ++i) md += "季度收入增长" + std::to_string(i) + "。";
  test::add_version(v(), doc, md);
  RunnerConfig c = config();
  ASSERT_TRUE(run_index_pass(c).has_value());
  const std::int64_t stored = chunks();
  ASSERT_GT(stored, 8);
  auto db = attach_rag_sidecar(v());
  ASSERT_TRUE(db.has_value());
  auto st = db->conn().prepare(
      "SELECT content, heading_path, context, terms FROM rag.rag_chunk ORDER BY ordinal");
  ASSERT_TRUE(st.has_value());
  int checked = 0;
  while (*st->step()) {
    ChunkToWrite w;
    auto content = library::decode_stored_text(*st->get_blob(0));
    ASSERT_TRUE(content.has_value());
    w.content = std::move(*content);
    w.heading_path = st->get_optional_text(1)->value_or("");
    w.context = st->get_optional_text(2)->value_or("");
    EXPECT_EQ(*st->get_blob(3), build_chunk_terms(w)) << "chunk " << checked;
    ++checked;
  }
  EXPECT_EQ(checked, stored);
}

TEST_F(RunnerTest, WithoutAModelKeywordsAreStillIndexed) {
  const std::string doc = test::add_document(v(), "Offline");
  test::add_version(v(), doc, markdown("keyword", 3));
  RunnerConfig c = config();
  c.space_resolver = nullptr;
  c.engine_provider = nullptr;
  // An index built before (no active space) follows the new chunks.
  ASSERT_TRUE(ensure_memory_index(v(), *state_, std::nullopt, {}).has_value());
  auto pass = run_index_pass(c);
  ASSERT_TRUE(pass.has_value());
  EXPECT_EQ(pass->documents_indexed, 1u);
  EXPECT_EQ(pass->chunks_embedded, 0u);
  EXPECT_EQ(pass->model_error, std::optional<std::string>("RAG_MODEL_NOT_READY"));
  EXPECT_GT(chunks(), 0);
  EXPECT_EQ(count(v(), "SELECT COUNT(*) FROM rag.rag_chunk_embedding"), 0);
  EXPECT_EQ(state_->index->bm25.live_docs, static_cast<std::uint32_t>(chunks()));

  // A configured model whose files are missing behaves the same way.
  resolver_->error = "RAG_MODEL_NOT_READY";
  const std::string doc2 = test::add_document(v(), "Second");
  test::add_version(v(), doc2, markdown("other", 1));
  RunnerConfig with_resolver = config();
  auto second = run_index_pass(with_resolver);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->documents_indexed, 1u);
  EXPECT_EQ(second->model_error, std::optional<std::string>("RAG_MODEL_NOT_READY"));

  // The command-line entry: nothing pending, the same code.
  auto summary = index_pending_documents(config());
  ASSERT_TRUE(summary.has_value());
  EXPECT_EQ(summary->documents_indexed, 0u);
  EXPECT_EQ(summary->model_error, std::optional<std::string>("RAG_MODEL_NOT_READY"));
  EXPECT_EQ(summary->counts.total_chunks, static_cast<std::uint64_t>(chunks()));
  EXPECT_EQ(summary->counts.pending_documents, 0u);

  // Once the model is there, the same chunks get their vectors without being cut again.
  resolver_->error.reset();
  const std::int64_t before = chunks();
  auto embedded = index_pending_documents(config());
  ASSERT_TRUE(embedded.has_value());
  EXPECT_FALSE(embedded->model_error.has_value());
  EXPECT_EQ(embedded->documents_indexed, 0u);
  EXPECT_EQ(embedded->chunks_embedded, static_cast<std::uint64_t>(before));
  EXPECT_EQ(embedded->counts.indexed_chunks, embedded->counts.total_chunks);
}

TEST_F(RunnerTest, FailingVersionsAreRecordedAndGiveUpAtFive) {
  const std::string broken = test::add_document(v(), "Broken");
  const std::string broken_ver = test::add_version_bytes(v(), broken, {0x02, 'x'});
  const std::string empty = test::add_document(v(), "Empty");
  const std::string empty_ver = test::add_version(v(), empty, "");
  const std::string big = test::add_document(v(), "Big");
  test::add_version(v(), big, std::string(8 * 1024 * 1024 + 16, 'a'));
  RunnerConfig c = config();
  for (int pass = 1; pass <= 6; ++pass) {
    auto r = run_index_pass(c);
    ASSERT_TRUE(r.has_value()) << r.error().code;
    // One attempt per pass, never more.
    EXPECT_EQ(count(v(), "SELECT attempts FROM rag.rag_index_job WHERE version_id = '" +
                             broken_ver + "'"),
              std::min(pass, 5));
  }
  EXPECT_EQ(
      text(v(), "SELECT error_code FROM rag.rag_index_job WHERE version_id = '" + broken_ver + "'"),
      "RAG_SOURCE_UNAVAILABLE");
  EXPECT_EQ(text(v(), "SELECT error_code FROM rag.rag_index_job WHERE document_id = '" + big + "'"),
            "RAG_DOCUMENT_TOO_LARGE");
  // An empty document is done with no chunks.
  EXPECT_EQ(
      text(v(), "SELECT status FROM rag.rag_index_job WHERE version_id = '" + empty_ver + "'"),
      "succeeded");
  auto counts = compute_index_counts(v(), space("a").space_id);
  EXPECT_EQ(*counts, (IndexCounts{0, 0, 0, 2}));
  auto failed = list_failed_index_jobs(v());
  ASSERT_TRUE(failed.has_value());
  EXPECT_EQ(failed->size(), 2u);

  // Clearing the failed job makes the version a candidate again.
  ASSERT_TRUE(clear_failed_index_jobs(v(), broken));
  EXPECT_EQ(compute_index_counts(v(), space("a").space_id)->pending_documents, 1u);
}

TEST_F(RunnerTest, SpaceChangeStopsEmbeddingAndVectorsAreKeptPerSpace) {
  const std::string doc = test::add_document(v(), "Long");
  test::add_version(v(), doc, markdown("alpha", 40));
  // While the first sub-batch is embedded, another space becomes active.
  auto engine_a = engines_->engine;
  engine_a->on_batch = [&](std::span<const std::string>) {
    if (engine_a->calls.load() == 1) {
      ASSERT_TRUE(activate_index_space(v(), space("b")).has_value());
    }
  };
  RunnerConfig c = config();
  auto first = run_index_pass(c);
  ASSERT_TRUE(first.has_value());
  const std::int64_t total = chunks();
  ASSERT_GT(total, 32);
  EXPECT_EQ(first->chunks_embedded, 32u);
  EXPECT_EQ(vectors(space("a")), 32);

  // The next pass of space b embeds every chunk for b.
  resolver_->space = space("b");
  auto engine_b = std::make_shared<FakeEngine>(space("b").space_id, kDims);
  engines_->engine = engine_b;
  ASSERT_TRUE(run_index_pass(c).has_value());
  EXPECT_EQ(vectors(space("b")), total);
  EXPECT_EQ(vectors(space("a")), 32);

  // Back to a: only the chunks a had no vector for are embedded.
  engine_a->on_batch = nullptr;
  resolver_->space = space("a");
  engines_->engine = engine_a;
  const std::size_t before = engine_a->texts_embedded.load();
  ASSERT_TRUE(run_index_pass(c).has_value());
  EXPECT_EQ(engine_a->texts_embedded.load() - before, static_cast<std::size_t>(total - 32));
  EXPECT_EQ(vectors(space("a")), total);

  // An engine whose vectors have the wrong length fails the pass and writes nothing.
  const std::string doc2 = test::add_document(v(), "More");
  test::add_version(v(), doc2, markdown("beta", 1));
  engine_a->wrong_dims = true;
  auto wrong = run_index_pass(c);
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().kind, PassError::Kind::model);
  EXPECT_EQ(wrong.error().code, "RAG_EMBEDDING_DIM_MISMATCH");
  EXPECT_EQ(vectors(space("a")), total);
  EXPECT_GT(engine_a->releases.load(), 0);
}

class RunnerThreadTest : public RunnerTest {
 protected:
  void TearDown() override {
    EXPECT_TRUE(runner_.stop());
    RunnerTest::TearDown();
  }
  RagRunnerHandle runner_;
};

TEST_F(RunnerThreadTest, AnIdleRunnerDoesNotKeepItsVaultOpen) {
  runner_ = start_rag_runner(config());
  ASSERT_TRUE(sink_->wait_for([](const RunnerStatus& s) { return s.state == "idle"; }));
  // Between passes the runner holds the vault weakly: dropping the last other holder closes it.
  std::weak_ptr<vault::Vault> weak = vault_;
  forget_retrieval_state(*vault_);
  vault_.reset();
  EXPECT_TRUE(lorvex::testing::eventually([&] { return weak.expired(); }, std::chrono::seconds(5)));
  // Woken with the vault gone, it ends on its own.
  EXPECT_TRUE(runner_.stop());
  vault_ = test::new_vault(dir_ / "again.vault");  // for TearDown
}

TEST_F(RunnerThreadTest, PicksUpNewVersionsAndStepsAsideForForegroundWork) {
  runner_ = start_rag_runner(config());
  ASSERT_TRUE(sink_->wait_for([](const RunnerStatus& s) { return s.state == "idle"; }));

  // A new version written through the library wakes the runner.
  const std::string doc = test::add_document(v(), "Notes");
  ASSERT_TRUE(library::add_document_version(v(), common::new_uuid_v4(), doc, "parsed", std::nullopt,
                                            markdown("gamma", 3), "{}", {})
                  .has_value());
  auto indexed = sink_->wait_for([](const RunnerStatus& s) {
    return s.state == "idle" && s.counts && s.counts->total_chunks > 0 &&
           s.counts->indexed_chunks == s.counts->total_chunks;
  });
  ASSERT_TRUE(indexed.has_value());
  EXPECT_EQ(vectors(space("a")), chunks());

  // A chat turn is running: the runner pauses at its next document.
  state_->chat_turns_active.fetch_add(1);
  const std::string doc2 = test::add_document(v(), "During chat");
  test::add_version(v(), doc2, markdown("delta", 2));
  library::notify_rag_runner(v());
  ASSERT_TRUE(lorvex::testing::eventually([&] { return state_->rag_runner_paused.load(); },
                                          std::chrono::seconds(30)));
  EXPECT_EQ(count(v(), "SELECT COUNT(*) FROM rag.rag_chunk WHERE document_id = '" + doc2 + "'"), 0);
  const std::size_t reports = sink_->size();
  state_->chat_turns_active.fetch_sub(1);
  ASSERT_TRUE(sink_->wait_for(
      [](const RunnerStatus& s) {
        return s.state == "idle" && s.counts && s.counts->pending_documents == 0;
      },
      reports));
  EXPECT_FALSE(state_->rag_runner_paused.load());
  EXPECT_GT(count(v(), "SELECT COUNT(*) FROM rag.rag_chunk WHERE document_id = '" + doc2 + "'"), 0);

  // The thread carries the runner's name (as much of it as the system keeps).
  bool named = false;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    named = named || name == kRunnerThreadName.substr(0, 15);
  }
  EXPECT_TRUE(named);
}

TEST_F(RunnerThreadTest, RetriesWithBackOffAfterEngineFailure) {
  const std::string doc = test::add_document(v(), "Retry");
  test::add_version(v(), doc, markdown("epsilon", 2));
  engines_->engine->fail_with = "RAG_GPU_RUNTIME_FAILED";
  // Passes 5 ms apart: without the back-off the next one would follow the failure at once.
  RunnerConfig c = config();
  c.pass_interval = std::chrono::milliseconds(5);
  runner_ = start_rag_runner(std::move(c));
  auto failed = sink_->wait_for([](const RunnerStatus& s) { return s.state == "modelError"; });
  ASSERT_TRUE(failed.has_value());
  EXPECT_EQ(failed->code, std::optional<std::string>("RAG_GPU_RUNTIME_FAILED"));
  // The chunks written before the failure stay; the batch session was released.
  EXPECT_GT(chunks(), 0);
  EXPECT_EQ(vectors(space("a")), 0);
  EXPECT_GT(engines_->engine->releases.load(), 0);

  // The back-off (30 s) holds the next pass back: no report follows the failure's for many pass
  // intervals (a pass that ran would fail and report again).
  const int calls = engines_->engine->calls.load();
  const std::size_t after_failure = sink_->size();
  EXPECT_FALSE(sink_->wait_for([](const RunnerStatus&) { return true; }, after_failure,
                               std::chrono::milliseconds(300)));
  EXPECT_EQ(engines_->engine->calls.load(), calls);

  // The engine recovers; a notification cuts the wait short and the pass completes.
  const std::size_t reports = sink_->size();
  engines_->engine->fail_with.reset();
  library::notify_rag_runner(v());
  auto recovered = sink_->wait_for(
      [](const RunnerStatus& s) {
        return s.state == "idle" && s.counts && s.counts->indexed_chunks == s.counts->total_chunks;
      },
      reports);
  ASSERT_TRUE(recovered.has_value());
  EXPECT_EQ(vectors(space("a")), chunks());
}

TEST_F(RunnerThreadTest, StopCancelsALongEmbeddingCall) {
  const std::string doc = test::add_document(v(), "Slow");
  test::add_version(v(), doc, markdown("zeta", 2));
  engines_->engine->block_until_cancelled = true;
  runner_ = start_rag_runner(config());
  ASSERT_TRUE(lorvex::testing::eventually([&] { return engines_->engine->calls.load() > 0; },
                                          std::chrono::seconds(30)));
  ASSERT_EQ(engines_->engine->calls.load(), 1);
  EXPECT_EQ(state_->embedding_busy.load(), 1);
  EXPECT_TRUE(runner_.stop());
  EXPECT_FALSE(runner_.running());
  EXPECT_EQ(state_->embedding_busy.load(), 0);
  // Cancelled, not failed: no model error was reported.
  for (const auto& s : sink_->reports) EXPECT_NE(s.state, "modelError");
  EXPECT_EQ(vectors(space("a")), 0);
}

}  // namespace
}  // namespace lorvex::rag
