// The batch parse of an import: see parse_batch.h.
#include "infra/library/parse_batch.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_set>
#include <utility>
#include <variant>

#include "infra/blob/blob_store.h"
#include "infra/library/blob_sweep.h"
#include "infra/library/document_reads.h"
#include "infra/library/import_in_flight.h"
#include "infra/library/parse_dispatch.h"
#include "infra/library/rejections.h"
#include "infra/library/source_records.h"
#include "infra/library/store_parsed.h"
#include "infra/sqlite/transaction.h"

namespace lorvex::library {
namespace {

using vault::ImportFailureCode;
using vault::VaultError;

struct ParseEntry {
  std::string source_id;
  std::string document_id;
  std::string file_name;
  std::string blob_hash;
  // The same source was queued earlier in this batch (a file and its copy name one source): it
  // is not read or stored again, since the first store may already have released its original.
  bool repeat = false;
  // Being read when a run died, together with other sources: read with nothing else in flight.
  bool alone = false;
};

// What one worker produced for one entry: the document, or the failure's code and text.
struct WorkFailure {
  ImportFailureCode code;
  std::string message;
};
// A parsed document with what its store needs worked out beside it (absent when it waits for
// OCR or has no text, which the store handles itself).
struct ParsedWork {
  parser::ParsedDocument document;
  std::optional<PreparedParsedVersion> prepared;
};
using WorkResult = std::variant<ParsedWork, WorkFailure>;

ParseOutcome failed_outcome(std::string source_id, std::optional<std::string> document_id,
                            std::optional<std::string> title, std::optional<std::string> status,
                            ImportFailureCode code, std::string message) {
  ParseOutcome o;
  o.source_id = std::move(source_id);
  o.document_id = std::move(document_id);
  o.title = std::move(title);
  o.status = std::move(status);
  o.failure = SourceFailure{code, std::move(message)};
  return o;
}

// The failure code of a store error: a refused operation whose code is one of the failure
// kinds keeps it; anything else failed at commit.
ImportFailureCode store_failure_code(const VaultError& error) {
  if (const auto* op = error.operation()) {
    if (auto code = vault::import_failure_code_from_text(op->code)) return *code;
  }
  return ImportFailureCode::COMMIT_ERROR;
}

std::string lookup_error_text(const sqlite::Error& error) {
  return vault::fmt_vault_error(VaultError::database(error));
}

void count(BatchParseResult& result, const ParseOutcome& o) {
  if (o.skipped) {
    ++result.skipped;
  } else if (o.failure) {
    ++result.failed;
  } else {
    ++result.succeeded;
    if (o.status && *o.status == "pending_ocr") {
      ++result.pending_ocr;
    } else {
      ++result.draft;
    }
  }
}

bool cancelled(const ParseBatchOptions& options) {
  return options.cancel != nullptr && options.cancel->load(std::memory_order_relaxed);
}

// Adds an outcome, counts it and reports progress.
void add_outcome(BatchParseResult& result, ParseOutcome o, const ParseBatchOptions& options) {
  result.outcomes.push_back(std::move(o));
  count(result, result.outcomes.back());
  if (options.progress) options.progress(result.outcomes.size(), result.total);
}

// The check phase, under the connection lock: settles what it can and returns the rest.
std::vector<ParseEntry> check_sources(vault::Vault& vault, std::span<const std::string> ids,
                                      const ParseBatchOptions& options, BatchParseResult& result) {
  std::vector<ParseEntry> entries;
  std::unordered_set<std::string> queued;
  auto db = vault.lock_db();
  auto& conn = db.conn();
  // Without the history (it could not be read) every source is simply read as usual.
  const InFlightHistory history = load_in_flight_history(conn).value_or(InFlightHistory{});
  const auto fail = [&](const std::string& id, std::optional<std::string> document,
                        std::optional<std::string> title, ImportFailureCode code,
                        std::string message) {
    add_outcome(result,
                failed_outcome(id, std::move(document), std::move(title), std::nullopt, code,
                               std::move(message)),
                options);
  };
  for (const std::string& id : ids) {
    if (cancelled(options)) {
      result.cancelled = true;
      break;
    }
    if (options.skip_parsed) {
      auto parsed =
          conn.query_int64("SELECT EXISTS(SELECT 1 FROM parsed_source WHERE source_id=?1)", id);
      if (!parsed) {
        fail(id, std::nullopt, std::nullopt, ImportFailureCode::DB_ERROR,
             lookup_error_text(parsed.error()));
        continue;
      }
      if (*parsed != 0) {
        ParseOutcome o;
        o.source_id = id;
        o.skipped = true;
        add_outcome(result, std::move(o), options);
        continue;
      }
    }
    auto ignored =
        conn.query_int64("SELECT EXISTS(SELECT 1 FROM ignored_source WHERE source_id=?1)", id);
    if (!ignored) {
      fail(id, std::nullopt, std::nullopt, ImportFailureCode::DB_ERROR,
           lookup_error_text(ignored.error()));
      continue;
    }
    if (*ignored != 0) {
      fail(id, std::nullopt, std::nullopt, ImportFailureCode::SOURCE_IGNORED,
           "source is on the ignore list");
      continue;
    }
    auto document = conn.query_text(
        "SELECT document_id FROM local_document_source WHERE source_id=?1 ORDER BY created_at "
        "LIMIT 1",
        id);
    if (!document) {
      fail(id, std::nullopt, std::nullopt, ImportFailureCode::DB_ERROR,
           lookup_error_text(document.error()));
      continue;
    }
    // A source whose parse is stored and stands (its document is not waiting to be parsed
    // again) would be stored as nothing new: it is reported as already parsed, not as another
    // success, so a second import of unchanged files counts no new documents.
    auto stands = conn.query_int64(
        "SELECT EXISTS(SELECT 1 FROM parsed_source p, local_document d WHERE p.source_id=?1 "
        "AND d.id=?2 AND d.content_status NOT IN ('discovered','failed'))",
        id, *document);
    if (!stands) {
      fail(id, *document, std::nullopt, ImportFailureCode::DB_ERROR,
           lookup_error_text(stands.error()));
      continue;
    }
    if (*stands != 0) {
      ParseOutcome o;
      o.source_id = id;
      o.document_id = *document;
      o.skipped = true;
      add_outcome(result, std::move(o), options);
      continue;
    }
    auto file_name = conn.query_text(
        "SELECT file_name FROM source_location WHERE source_id=?1 ORDER BY is_primary DESC "
        "LIMIT 1",
        id);
    if (!file_name) {
      fail(id, *document, std::nullopt, ImportFailureCode::LOCATION_ERROR,
           lookup_error_text(file_name.error()));
      continue;
    }
    if (history.stopped.contains(id)) {
      add_outcome(
          result,
          failed_outcome(id, *document, *file_name, "failed", ImportFailureCode::PARSER_FAILED,
                         std::string(kStoppedWhileReading)),
          options);
      continue;
    }
    auto row = conn.query_row("SELECT blob_hash, original_retained FROM source WHERE id=?1", id);
    std::expected<std::string, sqlite::Error> blob_hash =
        row ? row->get_text(0)
            : std::expected<std::string, sqlite::Error>(std::unexpect, std::move(row.error()));
    if (!blob_hash) {
      fail(id, *document, *file_name, ImportFailureCode::SOURCE_DATA_NOT_FOUND,
           lookup_error_text(blob_hash.error()));
      continue;
    }
    if (row->column_int64(1) == 0) {
      ParseOutcome o;
      o.source_id = id;
      o.document_id = *document;
      o.title = *file_name;
      o.skipped = true;
      add_outcome(result, std::move(o), options);
      continue;
    }
    const bool repeat = !queued.insert(id).second;
    entries.push_back({id, std::move(*document), std::move(*file_name), std::move(*blob_hash),
                       repeat, history.suspects.contains(id)});
  }
  return entries;
}

// The title a stored source is reported under: its document's title as the library lists it (the
// parsed text does not rename the document), else the parser's title or the file name.
std::string stored_title(sqlite::Connection& conn, const ParseEntry& entry,
                         const parser::ParsedDocument& parsed) {
  auto title =
      conn.query_optional_text("SELECT title FROM local_document WHERE id=?1", entry.document_id);
  if (title && *title && !(*title)->empty()) return std::move(**title);
  return library::title_from_file_name(parsed.title.empty() ? entry.file_name : parsed.title);
}

// A test of the interrupted import sets LORVEX_TEST_HOLD_PARSE to one or more file names joined
// by '/': a worker that reads one of them stops there for good, as a parser caught in an endless
// loop would, until the process is killed. Without the variable this does nothing.
void hold_when_asked(std::string_view file_name) {
  static const char* const names = std::getenv("LORVEX_TEST_HOLD_PARSE");
  if (names == nullptr) return;
  std::string_view rest = names;
  for (;;) {
    const std::size_t slash = rest.find('/');
    if (rest.substr(0, slash) == file_name) {
      for (;;) ::pause();
    }
    if (slash == std::string_view::npos) return;
    rest.remove_prefix(slash + 1);
  }
}

WorkResult read_and_parse(const std::filesystem::path& vault_path, const ParseEntry& entry);

// Reads and parses one entry with the source recorded as in flight for the whole time; the
// record is taken out before the result is handed on, so a stored source is never in it.
WorkResult read_and_parse_recorded(const std::filesystem::path& vault_path, const ParseEntry& entry,
                                   InFlightRecorder* recorder) {
  if (entry.repeat) return WorkFailure{};  // settled on the calling thread
  if (recorder == nullptr) return read_and_parse(vault_path, entry);
  recorder->started(entry.source_id);
  WorkResult result = read_and_parse(vault_path, entry);
  recorder->ended(entry.source_id);
  return result;
}

// Reads the entry's original and parses it; runs on the pool, off the thread that stores.
WorkResult read_and_parse(const std::filesystem::path& vault_path, const ParseEntry& entry) {
  if (entry.repeat) return WorkFailure{};  // settled on the calling thread
  hold_when_asked(entry.file_name);
  auto bytes = blob::read_blob(vault_path, entry.blob_hash);
  if (!bytes) {
    return WorkFailure{ImportFailureCode::BLOB_READ_ERROR, vault::fmt_vault_error(bytes.error())};
  }
  auto parsed = library::parse_document(entry.file_name, *bytes);
  if (!parsed) {
    return WorkFailure{library::import_failure_code_for_rejection(parsed.error().kind),
                       parser::fmt_parse_rejection(parsed.error())};
  }
  ParsedWork work{std::move(*parsed), std::nullopt};
  if (!work.document.pending_ocr && !work.document.markdown.empty()) {
    work.prepared = library::prepare_parsed_version(work.document, entry.source_id);
    // The store reads the prepared texts, not these trees; freeing a large tree costs as much
    // as building it, so it is freed here rather than on the thread that stores.
    work.document.outline = helpers::JsonBox();
    work.document.structure = helpers::JsonBox();
    work.document.source_location = helpers::JsonBox();
    std::string().swap(work.document.source_location_text);
  }
  return work;
}

// Reads and parses the sources on threads of its own, at most kParseChunkSize sources ahead of
// the one the calling thread stores next, each source on its own (one slow file holds up only
// the stores behind it); results are handed over in input order. An entry marked `alone` is
// taken only when no other is being read, and nothing else is taken while it is. Dropping it
// stops the threads after the parses in progress.
class ParseAhead {
 public:
  ParseAhead(std::span<const ParseEntry> entries, std::filesystem::path vault_path,
             std::size_t threads, InFlightRecorder* recorder)
      : entries_(entries),
        vault_path_(std::move(vault_path)),
        recorder_(recorder),
        results_(entries.size()),
        ready_(entries.size(), 0),
        limit_(std::min(entries.size(), kParseChunkSize)) {
    threads_.reserve(threads);
    for (std::size_t t = 0; t < threads; ++t) threads_.emplace_back([this] { run(); });
  }
  ParseAhead(const ParseAhead&) = delete;
  ParseAhead& operator=(const ParseAhead&) = delete;
  ~ParseAhead() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    work_.notify_all();
    for (std::thread& t : threads_) t.join();
  }

  // Lets the threads run up to source i + kParseChunkSize, waits for source i and hands its
  // result over.
  WorkResult take(std::size_t i) {
    std::unique_lock lock(mutex_);
    const std::size_t limit = std::min(entries_.size(), i + kParseChunkSize);
    if (limit > limit_) {
      limit_ = limit;
      work_.notify_all();
    }
    ready_cv_.wait(lock, [&] { return ready_[i] != 0; });
    return std::exchange(results_[i], WorkFailure{});
  }

  // Source i's result when it is ready, without waiting.
  std::optional<WorkResult> try_take(std::size_t i) {
    std::lock_guard lock(mutex_);
    if (ready_[i] == 0) return std::nullopt;
    return std::exchange(results_[i], WorkFailure{});
  }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      work_.wait(lock, [&] { return stop_ || may_take(); });
      if (stop_) return;
      const std::size_t i = next_++;
      const bool alone = entries_[i].alone;
      ++reading_;
      if (alone) reading_alone_ = true;
      lock.unlock();
      WorkResult result = read_and_parse_recorded(vault_path_, entries_[i], recorder_);
      lock.lock();
      --reading_;
      if (alone) reading_alone_ = false;
      results_[i] = std::move(result);
      ready_[i] = 1;
      ready_cv_.notify_one();
      work_.notify_all();  // an entry to be read alone may be waiting for this one
    }
  }

  bool may_take() const {
    if (next_ >= limit_ || reading_alone_) return false;
    return !entries_[next_].alone || reading_ == 0;
  }

  std::span<const ParseEntry> entries_;
  const std::filesystem::path vault_path_;
  InFlightRecorder* const recorder_;
  std::vector<WorkResult> results_;
  std::vector<char> ready_;
  std::size_t next_ = 0;        // the next source a thread takes
  std::size_t limit_ = 0;       // sources below this may be parsed
  std::size_t reading_ = 0;     // entries being read now
  bool reading_alone_ = false;  // one of them is to be read alone
  bool stop_ = false;
  std::mutex mutex_;
  std::condition_variable work_;
  std::condition_variable ready_cv_;
  std::vector<std::thread> threads_;  // last: they start once everything else is set
};

// Marks the document failed. When that write fails too, its text joins the outcome's message,
// so the import task and the report show that the document's state could not be recorded.
void note_failure_mark(const std::expected<std::int64_t, VaultError>& marked,
                       std::string& message) {
  if (!marked) {
    message += "; recording the failure on the document failed: ";
    message += vault::fmt_vault_error(marked.error());
  }
}

void record_failure(vault::Vault& vault, const ParseEntry& entry, ImportFailureCode code,
                    std::string& message) {
  std::expected<std::int64_t, VaultError> marked;
  {
    auto db = vault.lock_db();
    marked = library::mark_document_failed(db.conn(), entry.document_id, code);
  }
  library::invalidate_document_cache(vault, entry.document_id);
  note_failure_mark(marked, message);
}

// One settled source of a store group, kept until the group's commit.
struct Settled {
  ParseOutcome outcome;
  std::optional<ParsedStoreWrites> writes;  // a stored document
  ParsedWork* work = nullptr;               // its parse result, for the text cache
};

constexpr std::string_view kSavepoint = "SAVEPOINT parsed_store";
constexpr std::string_view kRelease = "RELEASE parsed_store";
constexpr std::string_view kRollbackTo = "ROLLBACK TO parsed_store; RELEASE parsed_store";

// The store of one source under a savepoint of its own: when it fails, the source's writes are
// rolled back alone and the transaction goes on (unless the error ended it).
std::expected<ParsedStoreWrites, VaultError> write_under_savepoint(sqlite::Connection& conn,
                                                                   vault::Vault& vault,
                                                                   const ParseEntry& entry,
                                                                   ParsedWork& work,
                                                                   bool keep_originals) {
  if (auto sp = conn.exec(kSavepoint); !sp) {
    return std::unexpected(vault::db_error(std::move(sp.error())));
  }
  auto w =
      library::write_parsed_document(conn, vault, entry.source_id, entry.document_id, work.document,
                                     keep_originals, work.prepared ? &*work.prepared : nullptr);
  if (w) {
    auto released = conn.exec(kRelease);
    if (released) return w;
    w = std::unexpected(vault::db_error(std::move(released.error())));
  }
  if (!conn.is_autocommit()) (void)conn.exec(kRollbackTo);
  return w;
}

// Settles entries[first + k] for the group's works in one immediate transaction, one source
// after the other, each store under a savepoint of its own so that a source that fails is rolled
// back alone. Progress is reported as each source is settled, before the commit (the callback
// runs with the connection held); cancellation is read before each source. A commit that fails
// turns the group's stored sources into failures, recorded on their documents afterwards.
// Returns the number of sources settled: fewer than the works when cancelled.
std::size_t store_group(vault::Vault& vault, std::span<const ParseEntry> entries, std::size_t first,
                        std::span<WorkResult> works, bool keep_originals,
                        std::vector<std::string>& to_sweep, const ParseBatchOptions& options,
                        BatchParseResult& result) {
  std::vector<Settled> settled;
  settled.reserve(works.size());
  std::optional<VaultError> lost;  // the transaction failed as a whole
  const auto report = [&] {
    if (options.progress) options.progress(result.outcomes.size() + settled.size(), result.total);
  };
  {
    std::shared_lock blob_guard(vault.blob_lock());
    auto db = vault.lock_db();
    auto& conn = db.conn();
    auto tx = sqlite::Transaction::begin(conn, sqlite::TransactionMode::Immediate);
    if (!tx) lost = vault::db_error(std::move(tx.error()));
    for (std::size_t k = 0; k < works.size(); ++k) {
      if (cancelled(options)) break;
      const ParseEntry& entry = entries[first + k];
      Settled s;
      if (entry.repeat) {
        s.outcome.source_id = entry.source_id;
        s.outcome.document_id = entry.document_id;
        s.outcome.title = entry.file_name;
        s.outcome.skipped = true;
        settled.push_back(std::move(s));
        report();
        continue;
      }
      std::optional<WorkFailure> failure;
      if (auto* f = std::get_if<WorkFailure>(&works[k])) {
        failure = std::move(*f);
      } else if (lost) {
        // Settled after the lock is released, with the transaction's error.
        s.outcome.source_id = entry.source_id;
        settled.push_back(std::move(s));
        report();
        continue;
      } else {
        auto& work = std::get<ParsedWork>(works[k]);
        auto w = write_under_savepoint(conn, vault, entry, work, keep_originals);
        if (w) {
          s.outcome.source_id = entry.source_id;
          s.outcome.document_id = entry.document_id;
          s.outcome.title = stored_title(conn, entry, work.document);
          s.outcome.status = work.document.pending_ocr ? "pending_ocr" : "draft";
          s.writes = std::move(*w);
          s.work = &work;
        } else {
          failure = WorkFailure{store_failure_code(w.error()), vault::fmt_vault_error(w.error())};
        }
      }
      if (failure) {
        if (!lost && conn.is_autocommit()) {
          // The error ended the whole transaction: nothing of the group before it was kept.
          lost = VaultError::invalid_operation("COMMIT_ERROR", failure->message);
        }
        if (!lost) {
          note_failure_mark(library::mark_document_failed(conn, entry.document_id, failure->code),
                            failure->message);
          if (conn.is_autocommit()) lost = VaultError::invalid_operation("COMMIT_ERROR");
        }
        s = Settled{failed_outcome(entry.source_id, entry.document_id, entry.file_name, "failed",
                                   failure->code, std::move(failure->message))};
      }
      settled.push_back(std::move(s));
      report();
    }
    if (!lost && tx && tx->active()) {
      if (auto c = tx->commit(); !c) lost = vault::db_error(std::move(c.error()));
    }
  }
  for (std::size_t k = 0; k < settled.size(); ++k) {
    Settled& s = settled[k];
    const ParseEntry& entry = entries[first + k];
    if (lost && !s.outcome.skipped) {
      // Nothing of the transaction was kept: each source fails, and its failure is recorded on
      // its document on its own.
      ImportFailureCode code = ImportFailureCode::COMMIT_ERROR;
      std::string message = vault::fmt_vault_error(*lost);
      if (s.outcome.failure) {
        code = s.outcome.failure->kind;
        message = std::move(s.outcome.failure->detail).value_or(message);
      }
      record_failure(vault, entry, code, message);
      s.outcome = failed_outcome(entry.source_id, entry.document_id, entry.file_name, "failed",
                                 code, std::move(message));
    } else if (s.writes) {
      library::finish_parsed_store(vault, entry.document_id, std::move(*s.writes), s.work->document,
                                   to_sweep);
    } else if (s.outcome.failure) {
      library::invalidate_document_cache(vault, entry.document_id);
    }
    result.outcomes.push_back(std::move(s.outcome));
    count(result, result.outcomes.back());
  }
  return settled.size();
}

}  // namespace

std::expected<BatchParseResult, VaultError> parse_source_batch(
    vault::Vault& vault, std::span<const std::string> source_ids,
    const ParseBatchOptions& options) {
  BatchParseResult result;
  result.total = source_ids.size();
  const bool keep_originals = library::keep_originals_enabled();

  std::vector<ParseEntry> entries = check_sources(vault, source_ids, options, result);
  if (result.cancelled) return result;

  // `workers` threads read and parse while the calling thread stores.
  const std::size_t workers = std::clamp<std::size_t>(options.workers, 1, kMaxParseWorkers);
  std::optional<InFlightRecorder> recorder;
  if (!options.task_id.empty()) recorder.emplace(vault, options.task_id);
  ParseAhead ahead(entries, vault.path(), std::min(workers, entries.size()),
                   recorder ? &*recorder : nullptr);

  // Originals released by the stores, swept together once kParseChunkSize of them wait (and
  // when the batch stops).
  std::vector<std::string> to_sweep;
  auto sweep = [&] {
    release_unreferenced_blobs(vault, to_sweep);
    to_sweep.clear();
  };
  // The stores are grouped: the next source, waited for, and those after it that are already
  // parsed, up to kParseChunkSize, share one transaction.
  std::vector<WorkResult> works;
  for (std::size_t i = 0; i < entries.size();) {
    if (to_sweep.size() >= kParseChunkSize) sweep();
    if (cancelled(options)) {
      result.cancelled = true;
      break;
    }
    works.clear();
    works.push_back(ahead.take(i));
    while (i + works.size() < entries.size() && works.size() < kParseChunkSize) {
      auto next = ahead.try_take(i + works.size());
      if (!next) break;
      works.push_back(std::move(*next));
    }
    const std::size_t settled =
        store_group(vault, entries, i, works, keep_originals, to_sweep, options, result);
    i += settled;
    if (settled < works.size()) {
      result.cancelled = true;
      break;
    }
  }
  sweep();
  return result;
}

}  // namespace lorvex::library
