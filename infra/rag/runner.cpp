// The runner's pass, loop, start and stop.
//
// Who holds what: the pass takes the vault connection only through the sidecar attach and only
// for one statement group at a time; the pending flag is read and written only under the vault's
// runner mutex; the stop, pause and busy flags and the activity counters are atomics.
#include "infra/rag/runner.h"

#include <fmt/format.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>
#include <unordered_set>
#include <utility>

#include "core/rag/chunker.h"
#include "core/table/row_labels.h"
#include "infra/library/document_reads.h"
#include "infra/library/stored_text.h"
#include "infra/rag/index_writes.h"
#include "infra/rag/sidecar.h"
#include "infra/rag/table_index.h"
#include "infra/sqlite/transaction.h"

namespace lorvex::rag {
namespace {

using vault::VaultError;

PassError storage_error(VaultError e) {
  return PassError{PassError::Kind::storage, std::string(kRagStorageFailed), std::move(e)};
}
PassError storage_error(sqlite::Error e) {
  return storage_error(VaultError::database(std::move(e)));
}
PassError model_error(std::string code) {
  return PassError{PassError::Kind::model, std::move(code), std::nullopt};
}

void report(const RunnerConfig& config, RunnerStatus status) {
  if (config.status_sink) config.status_sink->report(status);
}

RunnerStatus status_of(std::string_view state) {
  RunnerStatus s;
  s.state = std::string(state);
  return s;
}

bool stop_requested(const RetrievalState& state) { return state.rag_runner_stop.load(); }

bool foreground_busy(const RetrievalState& s) {
  return s.chat_turns_active.load() != 0 || s.search_in_flight.load() != 0 ||
         s.probe_busy.load() != 0;
}

// Steps aside while a chat turn, a search or a GPU probe runs. False when the runner is to stop.
bool yield_point(RetrievalState& state) {
  if (foreground_busy(state)) {
    state.rag_runner_paused.store(true);
    while (foreground_busy(state) && !stop_requested(state)) {
      std::this_thread::sleep_for(kYieldStep);
    }
    state.rag_runner_paused.store(false);
  }
  return !stop_requested(state);
}

// Rebuilds a damaged sidecar; its chunks are gone then, so an installed in-memory index is
// dropped too (the next search builds it from the new sidecar).
std::expected<void, VaultError> repair_sidecar(vault::Vault& vault, RetrievalState& state) {
  auto rebuilt = rebuild_sidecar_if_damaged(vault);
  if (!rebuilt) return std::unexpected(std::move(rebuilt.error()));
  if (*rebuilt) {
    std::optional<MemoryIndex> old;
    std::unique_lock write(state.index_lock);
    old = std::exchange(state.index, std::nullopt);
  }
  return {};
}

// A failure that SQLite reports as a damaged or foreign file.
bool looks_damaged(const PassError& e) {
  if (!e.storage) return false;
  const sqlite::Error* db = e.storage->database_error();
  return db != nullptr && db->kind == sqlite::ErrorKind::Sqlite &&
         ((db->code & 0xFF) == 11 /* SQLITE_CORRUPT */ || (db->code & 0xFF) == 26 /* NOTADB */);
}

struct BusyFlag {
  std::atomic<std::uint8_t>& flag;
  explicit BusyFlag(std::atomic<std::uint8_t>& f) : flag(f) { flag.store(1); }
  ~BusyFlag() { flag.store(0); }
};

// Releases the engine's batch session when the pass ends other than by handing the engine out.
struct EngineReleaseGuard {
  embedding::SharedEmbeddingEngine engine;
  ~EngineReleaseGuard() {
    if (engine) engine->release_batch_session();
  }
  embedding::SharedEmbeddingEngine take() { return std::exchange(engine, nullptr); }
};

struct WorkItem {
  std::string document_id;
  std::string title;
  std::string version_id;
  std::int64_t version_no = 0;
};

std::expected<std::vector<WorkItem>, PassError> query_work_items(vault::Vault& vault,
                                                                 const std::string& sql,
                                                                 std::int64_t limit) {
  auto db = attach_rag_sidecar(vault);
  if (!db) return std::unexpected(storage_error(std::move(db.error())));
  auto st = db->conn().prepare(sql);
  if (!st) return std::unexpected(storage_error(std::move(st.error())));
  if (auto b = st->bind_all(limit); !b) return std::unexpected(storage_error(std::move(b.error())));
  std::vector<WorkItem> items;
  for (;;) {
    auto step = st->step();
    if (!step) return std::unexpected(storage_error(std::move(step.error())));
    if (!*step) return items;
    auto document_id = st->get_text(0);
    auto title = st->get_text(1);
    auto version_id = st->get_text(2);
    auto version_no = st->get_int64(3);
    if (!document_id) return std::unexpected(storage_error(std::move(document_id.error())));
    if (!title) return std::unexpected(storage_error(std::move(title.error())));
    if (!version_id) return std::unexpected(storage_error(std::move(version_id.error())));
    if (!version_no) return std::unexpected(storage_error(std::move(version_no.error())));
    items.push_back(
        WorkItem{std::move(*document_id), std::move(*title), std::move(*version_id), *version_no});
  }
}

// The first stage of a pass: (re)extract the tables of up to 16 chunked latest versions that have
// none under the current extractor label. Unreadable Markdown records no tables.
std::expected<void, PassError> table_pass(RunnerConfig& config) {
  vault::Vault& vault = *config.vault;
  const std::string sql = fmt::format(
      "SELECT d.id, d.title, v.id, v.version_no FROM local_document d {} JOIN rag.rag_index_job j "
      "ON j.version_id = v.id AND j.status = 'succeeded' WHERE d.content_status IN {} AND NOT "
      "EXISTS (SELECT 1 FROM rag.rag_table_state s WHERE s.version_id = v.id AND "
      "s.extractor_version = '{}') ORDER BY d.updated_at LIMIT ?1",
      kLatestVersionJoinDocument, kIndexableStatuses, kTableExtractorVersion);
  auto items = query_work_items(vault, sql, kTableVersionsPerPass);
  if (!items) return std::unexpected(std::move(items.error()));
  for (const WorkItem& item : *items) {
    if (!yield_point(*config.state)) break;
    std::vector<TableIndexRow> tables;
    if (auto md = library::read_version_markdown(vault, item.version_id)) {
      tables = extract_tables_for_index(*md);
    }
    auto db = attach_rag_sidecar(vault);
    if (!db) return std::unexpected(storage_error(std::move(db.error())));
    auto tx = sqlite::Transaction::begin(db->conn(), sqlite::TransactionMode::Immediate);
    if (!tx) return std::unexpected(storage_error(std::move(tx.error())));
    if (auto r = write_table_index(db->conn(), item.document_id, item.version_id, tables); !r) {
      tx->rollback();
      return std::unexpected(storage_error(std::move(r.error())));
    }
    if (auto c = tx->commit(); !c) return std::unexpected(storage_error(std::move(c.error())));
  }
  return {};
}

// Chunks one candidate and writes it. A source or size problem is recorded as a failed attempt
// (returned as the code); storage failures end the pass.
std::expected<std::optional<std::string>, PassError> index_document(RunnerConfig& config,
                                                                    const WorkItem& item,
                                                                    const IndexState& space) {
  vault::Vault& vault = *config.vault;
  BusyFlag busy(config.state->embedding_busy);
  std::optional<std::string> code;
  std::vector<ChunkToWrite> chunks;
  std::vector<TableIndexRow> tables;
  auto md = library::read_version_markdown(vault, item.version_id);
  if (!md) {
    code = std::string(kRagSourceUnavailable);
  } else {
    const std::uint64_t title_allowance =
        std::min<std::uint64_t>(estimate_chunk_tokens(item.title), kChunkTitleAllowanceCap);
    auto cut = chunk_document(*md, title_allowance);
    if (!cut && cut.error() == ChunkError::TooLarge) {
      code = std::string(kRagDocumentTooLarge);
    } else if (cut) {
      chunks.reserve(cut->size());
      for (DocumentChunk& c : *cut) {
        ChunkToWrite w;
        w.content = std::move(c.text);
        w.heading_path = std::move(c.heading_path);
        w.context = c.table_header.value_or(std::string());
        w.ordinal = c.ordinal;
        w.start_byte = c.start_byte;
        w.end_byte = c.end_byte;
        chunks.push_back(std::move(w));
      }
      fill_chunk_terms(chunks);
      // A document without chunks is written with no chunks and no tables.
      if (!chunks.empty()) tables = extract_tables_for_index(*md);
    }
  }
  if (code) {
    if (auto r = record_index_failure(vault, item.document_id, item.version_id, *code); !r) {
      return std::unexpected(storage_error(std::move(r.error())));
    }
    return code;
  }
  if (auto r = write_document_chunks(vault, item.document_id, item.version_id, chunks, tables);
      !r) {
    return std::unexpected(storage_error(std::move(r.error())));
  }
  if (auto r = refresh_document_in_memory_index(vault, *config.state, item.document_id, space);
      !r) {
    return std::unexpected(storage_error(std::move(r.error())));
  }
  return std::optional<std::string>{};
}

struct EmbeddingRow {
  std::string chunk_id;
  std::string document_id;
  std::string title;
  std::string heading_path;
  std::string context;
  std::string content;
  std::int64_t rowid = 0;
};

std::expected<std::vector<EmbeddingRow>, PassError> query_embedding_rows(vault::Vault& vault,
                                                                         std::string_view space_id,
                                                                         std::int64_t cursor) {
  std::vector<EmbeddingRow> rows;
  std::vector<std::vector<std::uint8_t>> stored;
  {
    auto db = attach_rag_sidecar(vault);
    if (!db) return std::unexpected(storage_error(std::move(db.error())));
    auto st = db->conn().prepare(fmt::format(
        "SELECT c.id, c.document_id, d.title, c.heading_path, c.context, c.content, c.rowid FROM "
        "rag.rag_chunk c JOIN local_document d ON d.id = c.document_id {} WHERE d.content_status "
        "IN {} AND c.rowid > ?3 AND NOT EXISTS (SELECT 1 FROM rag.rag_chunk_embedding e WHERE "
        "e.chunk_id = c.id AND e.space_id = ?1) ORDER BY c.rowid LIMIT ?2",
        kLatestVersionJoinChunk, kIndexableStatuses));
    if (!st) return std::unexpected(storage_error(std::move(st.error())));
    if (auto b = st->bind_all(space_id, kEmbeddingRowsPerQuery, cursor); !b) {
      return std::unexpected(storage_error(std::move(b.error())));
    }
    for (;;) {
      auto step = st->step();
      if (!step) return std::unexpected(storage_error(std::move(step.error())));
      if (!*step) break;
      auto id = st->get_text(0);
      auto document_id = st->get_text(1);
      auto title = st->get_text(2);
      auto heading = st->get_optional_text(3);
      auto context = st->get_optional_text(4);
      auto content = st->get_blob(5);
      auto rowid = st->get_int64(6);
      if (!id) return std::unexpected(storage_error(std::move(id.error())));
      if (!document_id) return std::unexpected(storage_error(std::move(document_id.error())));
      if (!title) return std::unexpected(storage_error(std::move(title.error())));
      if (!heading) return std::unexpected(storage_error(std::move(heading.error())));
      if (!context) return std::unexpected(storage_error(std::move(context.error())));
      if (!content) return std::unexpected(storage_error(std::move(content.error())));
      if (!rowid) return std::unexpected(storage_error(std::move(rowid.error())));
      rows.push_back(EmbeddingRow{std::move(*id), std::move(*document_id), std::move(*title),
                                  heading->value_or(std::string()),
                                  context->value_or(std::string()), std::string(), *rowid});
      stored.push_back(std::move(*content));
    }
  }
  // Decoding happens after the connection is released.
  for (std::size_t i = 0; i < rows.size(); ++i) {
    auto text = library::decode_stored_text(stored[i]);
    if (!text) return std::unexpected(storage_error(std::move(text.error())));
    rows[i].content = std::move(*text);
  }
  return rows;
}

std::string embedding_text(const EmbeddingRow& row) {
  std::string text;
  for (const std::string* part : {&row.title, &row.heading_path, &row.context}) {
    if (part->empty()) continue;
    text += *part;
    text.push_back('\n');
  }
  text += table::label_wide_table_rows(row.content, row.context);
  return text;
}

// The embedding part of a cycle, walking the chunks in rowid order from `cursor` (left at the
// last row seen). True when every chunk past the cursor without a vector was embedded
// (exhausted); false when it stopped early (stop, space or engine change).
std::expected<bool, PassError> embed_missing_vectors(RunnerConfig& config, const IndexState& space,
                                                     PassOutcome& outcome,
                                                     std::optional<std::string>& reported_gpu,
                                                     std::int64_t& cursor) {
  vault::Vault& vault = *config.vault;
  RetrievalState& state = *config.state;
  for (;;) {
    if (stop_requested(state)) return false;
    auto rows = query_embedding_rows(vault, space.space_id, cursor);
    if (!rows) return std::unexpected(std::move(rows.error()));
    if (rows->empty()) return true;
    cursor = rows->back().rowid;

    const std::size_t sub_batches =
        (rows->size() + kTextsPerEmbeddingCall - 1) / kTextsPerEmbeddingCall;
    // The sub-batch that holds each document's last chunk in this batch.
    std::map<std::string, std::size_t> last_sub_batch;
    for (std::size_t i = 0; i < rows->size(); ++i) {
      last_sub_batch[(*rows)[i].document_id] = i / kTextsPerEmbeddingCall;
    }
    for (std::size_t b = 0; b < sub_batches; ++b) {
      if (!yield_point(state)) return false;
      auto active = active_index_state(vault);
      if (!active) return std::unexpected(storage_error(std::move(active.error())));
      if (!*active || (*active)->space_id != space.space_id) return false;
      auto engine = config.engine_provider->get_engine();
      if (!engine) return std::unexpected(model_error(std::move(engine.error())));
      if ((*engine)->identity().space_id != space.space_id) return false;

      const std::size_t begin = b * kTextsPerEmbeddingCall;
      const std::size_t end = std::min(rows->size(), begin + kTextsPerEmbeddingCall);
      std::vector<std::string> texts;
      std::vector<std::string> ids;
      for (std::size_t i = begin; i < end; ++i) {
        texts.push_back(embedding_text((*rows)[i]));
        ids.push_back((*rows)[i].chunk_id);
      }
      (*engine)->set_batch_scope(embedding_batch_scope(space.space_id, ids));
      std::expected<std::vector<embedding::Vector>, embedding::EngineError> vectors;
      {
        BusyFlag busy(state.embedding_busy);
        vectors = (*engine)->embed_batch(texts, state.rag_runner_stop);
      }
      if (!vectors) {
        if (stop_requested(state)) return false;
        return std::unexpected(model_error(vectors.error().code));
      }
      if (auto gpu = (*engine)->last_gpu_failure(); gpu != reported_gpu) {
        RunnerStatus s = status_of(kRunnerIndexing);
        s.message = gpu;
        report(config, std::move(s));
        reported_gpu = std::move(gpu);
      }
      if (vectors->size() != texts.size() ||
          std::any_of(vectors->begin(), vectors->end(),
                      [&](const embedding::Vector& v) { return v.size() != space.dimensions; })) {
        return std::unexpected(model_error(std::string(embedding::kRagEmbeddingDimMismatch)));
      }
      std::vector<ChunkVector> pairs;
      pairs.reserve(ids.size());
      for (std::size_t i = 0; i < ids.size(); ++i) {
        pairs.emplace_back(std::move(ids[i]), std::move((*vectors)[i]));
      }
      if (auto r = write_chunk_embeddings(vault, space.space_id, pairs); !r) {
        return std::unexpected(storage_error(std::move(r.error())));
      }
      // std::map walks the ids in ascending byte order, each once.
      for (const auto& [document_id, last] : last_sub_batch) {
        if (last != b) continue;
        if (auto r = refresh_document_in_memory_index(vault, state, document_id, space); !r) {
          return std::unexpected(storage_error(std::move(r.error())));
        }
      }
      outcome.chunks_embedded += end - begin;
    }
  }
}

}  // namespace

std::chrono::seconds failure_backoff(std::uint32_t consecutive_failures) {
  const std::uint32_t exponent = std::min<std::uint32_t>(consecutive_failures, 5);
  return std::chrono::seconds(std::min<std::uint64_t>(15ull << exponent, 300));
}

std::expected<PassOutcome, PassError> run_index_pass(RunnerConfig& config) {
  vault::Vault& vault = *config.vault;
  RetrievalState& state = *config.state;
  PassOutcome outcome;

  if (auto r = table_pass(config); !r) return std::unexpected(std::move(r.error()));

  // The space of the configured model; without one the pass indexes keywords only.
  std::optional<IndexState> space;
  std::optional<std::string> unusable;
  if (!config.space_resolver) {
    unusable = std::string(kRagModelNotReady);
  } else if (auto resolved = config.space_resolver->resolve()) {
    space = std::move(*resolved);
  } else {
    unusable = std::move(resolved.error());
  }
  if (space) {
    if (auto r = activate_index_space(vault, *space); !r) {
      return std::unexpected(storage_error(std::move(r.error())));
    }
  }
  // The space the in-memory index refresh is keyed by: the resolved one, else whatever is active.
  IndexState keyword_space;
  if (space) {
    keyword_space = *space;
  } else {
    auto active = active_index_state(vault);
    if (!active) return std::unexpected(storage_error(std::move(active.error())));
    if (*active) keyword_space = **active;
  }

  auto counts = compute_index_counts(vault, keyword_space.space_id);
  if (!counts) return std::unexpected(storage_error(std::move(counts.error())));
  if (space && counts->pending_documents == 0 && counts->indexed_chunks >= counts->total_chunks) {
    if (!config.backend_skip_noted->exchange(true)) {
      std::fprintf(stderr, "%s\n", std::string(kBackendSkippedLine).c_str());
    }
    RunnerStatus s = status_of(kRunnerIdle);
    s.counts = *counts;
    report(config, std::move(s));
    outcome.counts = *counts;
    return outcome;
  }
  if (!space && counts->pending_documents == 0) {
    outcome.model_error = unusable;
    outcome.counts = *counts;
    return outcome;
  }

  EngineReleaseGuard guard;
  if (space) {
    if (!config.engine_provider) {
      unusable = std::string(kRagModelNotReady);
    } else if (auto engine = config.engine_provider->get_engine()) {
      guard.engine = std::move(*engine);
      guard.engine->reset_gpu_fallback();
    } else {
      unusable = std::move(engine.error());
    }
  }
  if (guard.engine || counts->pending_documents > 0) report(config, status_of(kRunnerIndexing));

  std::optional<std::string> reported_gpu;
  // Versions that failed in this pass are retried on later passes, not in the next cycle.
  std::unordered_set<std::string> failed_this_pass;
  // Chunks written by a cycle get rowids above every existing one, so while cycles keep
  // chunking, each embedding step goes on from where the previous one ended instead of walking
  // the whole table again. The last cycle (nothing left to chunk) starts from the first row, so
  // every pass still ends with one full walk.
  std::int64_t cursor = 0;
  for (;;) {
    bool had_candidates = false;
    bool left_early = false;
    if (!stop_requested(state)) {
      auto items =
          query_work_items(vault, chunking_candidates_sql() + " ORDER BY d.updated_at LIMIT ?1",
                           kDocumentsPerCycle + static_cast<std::int64_t>(failed_this_pass.size()));
      if (!items) return std::unexpected(std::move(items.error()));
      for (const WorkItem& item : *items) {
        if (failed_this_pass.contains(item.version_id)) continue;
        had_candidates = true;
        if (!yield_point(state)) {
          left_early = true;
          break;
        }
        auto done = index_document(config, item, keyword_space);
        if (!done) return std::unexpected(std::move(done.error()));
        if (*done) {
          failed_this_pass.insert(item.version_id);
        } else {
          outcome.documents_indexed += 1;
        }
      }
    }
    bool exhausted = true;
    if (guard.engine) {
      if (!had_candidates) cursor = 0;
      auto embedded = embed_missing_vectors(config, *space, outcome, reported_gpu, cursor);
      if (!embedded) return std::unexpected(std::move(embedded.error()));
      exhausted = *embedded;
    }
    if (!had_candidates || left_early || !exhausted || stop_requested(state)) break;
  }

  auto final_counts = compute_index_counts(vault, keyword_space.space_id);
  if (!final_counts) return std::unexpected(storage_error(std::move(final_counts.error())));
  outcome.counts = *final_counts;
  if (!guard.engine) {
    outcome.model_error = unusable;
    return outcome;
  }
  RunnerStatus s = status_of(kRunnerIdle);
  s.counts = *final_counts;
  s.message = guard.engine->last_gpu_failure();
  report(config, std::move(s));
  outcome.engine = guard.take();
  return outcome;
}

void run_index_loop(RunnerConfig config) {
  // The vault is held only for a pass: between passes the loop keeps a weak reference and the
  // shared wake-up, so closing the vault never waits for the runner's next wake-up, and a runner
  // that outlived its stop finds the vault gone and ends.
  const std::weak_ptr<vault::Vault> weak_vault = config.vault;
  const std::shared_ptr<vault::Vault::RagWakeup> wakeup = config.vault->rag_wakeup;
  RetrievalState& state = *config.state;
  {
    // Below the normal priority: a higher nice value for this thread only.
    const auto tid = static_cast<id_t>(::gettid());
    errno = 0;
    const int nice_now = ::getpriority(PRIO_PROCESS, tid);
    if (errno == 0) (void)::setpriority(PRIO_PROCESS, tid, std::min(nice_now + 5, 19));
  }
  {
    // A damaged sidecar is rebuilt before anything reads it. A job left 'running' exists only
    // inside an uncommitted write; any survivor is stale.
    vault::Vault& vault = *config.vault;
    bool cleaned = repair_sidecar(vault, state).has_value();
    if (cleaned) {
      auto db = attach_rag_sidecar(vault);
      cleaned =
          db &&
          db->conn().execute("DELETE FROM rag.rag_index_job WHERE status = 'running'").has_value();
    }
    if (!cleaned) {
      RunnerStatus s = status_of(kRunnerError);
      s.code = std::string(kRagStorageFailed);
      report(config, std::move(s));
      return;
    }
  }

  std::uint32_t failures = 0;
  std::optional<std::chrono::steady_clock::time_point> last_work;
  bool released = false;
  config.vault.reset();
  while (!stop_requested(state)) {
    config.vault = weak_vault.lock();
    if (!config.vault) break;
    auto pass = run_index_pass(config);
    std::chrono::milliseconds wait = config.pass_interval;
    auto note_failure = [&] {
      failures = failures == UINT32_MAX ? failures : failures + 1;
      wait = failure_backoff(failures);
    };
    if (!pass) {
      RunnerStatus s;
      if (pass.error().kind == PassError::Kind::model) {
        s.state = std::string(kRunnerModelError);
        s.code = pass.error().code;
      } else {
        s.state = std::string(kRunnerError);
        s.code = std::string(kRagStorageFailed);
        // Damage found mid-session: the sidecar is rebuilt from the vault by the next passes.
        if (looks_damaged(pass.error())) (void)repair_sidecar(*config.vault, state);
      }
      report(config, std::move(s));
      note_failure();
    } else {
      const bool did_work = pass->documents_indexed > 0 || pass->chunks_embedded > 0;
      const auto now = std::chrono::steady_clock::now();
      if (did_work) {
        last_work = now;
        released = false;
      }
      if (pass->model_error) {
        RunnerStatus s = status_of(kRunnerModelError);
        s.code = pass->model_error;
        s.counts = pass->counts;
        report(config, std::move(s));
        note_failure();
      } else {
        if (!did_work && !released &&
            (!last_work || now - *last_work >= config.idle_release_after)) {
          if (pass->engine) pass->engine->release_batch_session();
          released = true;
        }
        failures = 0;
      }
      pass->engine.reset();
    }

    config.vault.reset();
    std::unique_lock lock(wakeup->mutex);
    if (!wakeup->work_pending) {
      const auto now = std::chrono::steady_clock::now();
      const auto max_wait = std::chrono::steady_clock::time_point::max() - now;
      if (wait >= max_wait) {
        wakeup->cv.wait(lock, [&] { return wakeup->work_pending; });
      } else {
        wakeup->cv.wait_until(lock, now + wait, [&] { return wakeup->work_pending; });
      }
    }
    wakeup->work_pending = false;
  }
}

RagRunnerHandle& RagRunnerHandle::operator=(RagRunnerHandle&& other) noexcept {
  if (this != &other) {
    stop();
    thread_ = std::move(other.thread_);
    wakeup_ = std::move(other.wakeup_);
    state_ = std::move(other.state_);
    finished_ = std::move(other.finished_);
  }
  return *this;
}

bool RagRunnerHandle::stop() {
  if (!thread_.joinable()) return true;
  state_->rag_runner_stop.store(true);
  {
    std::lock_guard lock(wakeup_->mutex);
    wakeup_->work_pending = true;
  }
  wakeup_->cv.notify_all();
  const auto deadline = std::chrono::steady_clock::now() + kStopWait;
  while (!finished_->load() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const bool ended = finished_->load();
  if (ended) {
    thread_.join();
  } else {
    thread_.detach();
  }
  return ended;
}

RagRunnerHandle start_rag_runner(RunnerConfig config) {
  RagRunnerHandle handle;
  handle.wakeup_ = config.vault->rag_wakeup;
  handle.state_ = config.state;
  handle.finished_ = std::make_shared<std::atomic<bool>>(false);
  config.state->rag_runner_stop.store(false);
  handle.thread_ = std::thread([config = std::move(config), finished = handle.finished_]() mutable {
    // Thread names are limited to 15 bytes here; the kernel keeps the leading part.
    const std::string name(kRunnerThreadName.substr(0, 15));
    (void)pthread_setname_np(pthread_self(), name.c_str());
    run_index_loop(std::move(config));
    finished->store(true);
  });
  return handle;
}

std::expected<IndexPendingSummary, VaultError> index_pending_documents(RunnerConfig config) {
  IndexPendingSummary summary;
  if (!config.state) config.state = retrieval_state_for(config.vault);
  if (auto r = repair_sidecar(*config.vault, *config.state); !r) {
    return std::unexpected(std::move(r.error()));
  }
  {
    auto db = attach_rag_sidecar(*config.vault);
    if (!db) return std::unexpected(std::move(db.error()));
    if (auto r = db->conn().execute("DELETE FROM rag.rag_index_job WHERE status = 'running'"); !r) {
      return std::unexpected(VaultError::database(std::move(r.error())));
    }
  }
  // A pass already cycles until nothing is pending; more passes only follow a change of space
  // or documents written meanwhile. The bound keeps a busy writer from holding the caller.
  constexpr int kMaxPasses = 64;
  for (int i = 0; i < kMaxPasses && !stop_requested(*config.state); ++i) {
    auto pass = run_index_pass(config);
    if (!pass) {
      if (pass.error().kind == PassError::Kind::storage) {
        return std::unexpected(std::move(*pass.error().storage));
      }
      summary.model_error = pass.error().code;
      break;
    }
    summary.documents_indexed += pass->documents_indexed;
    summary.chunks_embedded += pass->chunks_embedded;
    if (pass->model_error) summary.model_error = pass->model_error;
    if (pass->documents_indexed == 0 && pass->chunks_embedded == 0) break;
  }
  auto active = active_index_state(*config.vault);
  if (!active) return std::unexpected(std::move(active.error()));
  auto counts = compute_index_counts(*config.vault, *active ? (*active)->space_id : "");
  if (!counts) return std::unexpected(std::move(counts.error()));
  summary.counts = *counts;
  return summary;
}

}  // namespace lorvex::rag
