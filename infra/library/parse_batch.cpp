// The batch parse of an import: see parse_batch.h.
#include "infra/library/parse_batch.h"

#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <unordered_set>
#include <variant>

#include "infra/blob/blob_store.h"
#include "infra/library/document_reads.h"
#include "infra/library/parse_dispatch.h"
#include "infra/library/rejections.h"
#include "infra/library/source_records.h"
#include "infra/library/store_parsed.h"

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
};

// What one worker produced for one entry: the document, or the failure's code and text.
struct WorkFailure {
  ImportFailureCode code;
  std::string message;
};
using WorkResult = std::variant<parser::ParsedDocument, WorkFailure>;

struct WorkItem {
  const ParseEntry* entry;
  std::variant<std::vector<std::uint8_t>, WorkFailure> input;
};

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
    auto file_name = conn.query_text(
        "SELECT file_name FROM source_location WHERE source_id=?1 ORDER BY is_primary DESC "
        "LIMIT 1",
        id);
    if (!file_name) {
      fail(id, *document, std::nullopt, ImportFailureCode::LOCATION_ERROR,
           lookup_error_text(file_name.error()));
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
    entries.push_back(
        {id, std::move(*document), std::move(*file_name), std::move(*blob_hash), repeat});
  }
  return entries;
}

WorkResult parse_item(const WorkItem& item) {
  if (item.entry->repeat) return WorkFailure{};  // settled on the calling thread
  if (const auto* failure = std::get_if<WorkFailure>(&item.input)) return *failure;
  const auto& bytes = std::get<std::vector<std::uint8_t>>(item.input);
  auto parsed = library::parse_document(item.entry->file_name, bytes);
  if (!parsed) {
    return WorkFailure{library::import_failure_code_for_rejection(parsed.error().kind),
                       parser::fmt_parse_rejection(parsed.error())};
  }
  return std::move(*parsed);
}

// Marks the document failed. When that write fails too, its text joins the outcome's message,
// so the import task and the report show that the document's state could not be recorded.
void record_failure(vault::Vault& vault, const ParseEntry& entry, ImportFailureCode code,
                    std::string& message) {
  std::expected<std::int64_t, VaultError> marked;
  {
    auto db = vault.lock_db();
    marked = library::mark_document_failed(db.conn(), entry.document_id, code);
  }
  library::invalidate_document_cache(vault, entry.document_id);
  if (!marked) {
    message += "; recording the failure on the document failed: ";
    message += vault::fmt_vault_error(marked.error());
  }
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

  const std::size_t workers = std::clamp<std::size_t>(options.workers, 1, kMaxParseWorkers);
  tbb::task_arena arena(static_cast<int>(workers));

  for (std::size_t start = 0; start < entries.size(); start += kParseChunkSize) {
    if (cancelled(options)) {
      result.cancelled = true;
      return result;
    }
    const std::size_t end = std::min(entries.size(), start + kParseChunkSize);
    std::vector<WorkItem> items;
    items.reserve(end - start);
    for (std::size_t i = start; i < end; ++i) {
      if (entries[i].repeat) {
        items.push_back({&entries[i], std::vector<std::uint8_t>{}});
        continue;
      }
      auto bytes = blob::read_blob(vault.path(), entries[i].blob_hash);
      if (bytes) {
        items.push_back({&entries[i], std::move(*bytes)});
      } else {
        items.push_back({&entries[i], WorkFailure{ImportFailureCode::BLOB_READ_ERROR,
                                                  vault::fmt_vault_error(bytes.error())}});
      }
    }
    std::vector<WorkResult> results(items.size(), WorkFailure{});
    arena.execute([&] {
      tbb::parallel_for(std::size_t{0}, items.size(),
                        [&](std::size_t i) { results[i] = parse_item(items[i]); });
    });
    items.clear();  // the originals of this chunk are no longer needed

    for (std::size_t i = 0; i < results.size(); ++i) {
      if (cancelled(options)) {
        result.cancelled = true;
        return result;
      }
      const ParseEntry& entry = entries[start + i];
      if (entry.repeat) {
        ParseOutcome o;
        o.source_id = entry.source_id;
        o.document_id = entry.document_id;
        o.title = entry.file_name;
        o.skipped = true;
        add_outcome(result, std::move(o), options);
        continue;
      }
      if (auto* failure = std::get_if<WorkFailure>(&results[i])) {
        record_failure(vault, entry, failure->code, failure->message);
        add_outcome(result,
                    failed_outcome(entry.source_id, entry.document_id, entry.file_name, "failed",
                                   failure->code, std::move(failure->message)),
                    options);
        continue;
      }
      auto& parsed = std::get<parser::ParsedDocument>(results[i]);
      const std::string title =
          library::title_from_file_name(parsed.title.empty() ? entry.file_name : parsed.title);
      const bool pending_ocr = parsed.pending_ocr;
      auto stored = library::store_parsed_document(vault, entry.source_id, entry.document_id,
                                                   std::move(parsed), keep_originals);
      if (!stored) {
        const ImportFailureCode code = store_failure_code(stored.error());
        std::string message = vault::fmt_vault_error(stored.error());
        record_failure(vault, entry, code, message);
        add_outcome(result,
                    failed_outcome(entry.source_id, entry.document_id, entry.file_name, "failed",
                                   code, std::move(message)),
                    options);
      } else {
        ParseOutcome o;
        o.source_id = entry.source_id;
        o.document_id = entry.document_id;
        o.title = title;
        o.status = pending_ocr ? "pending_ocr" : "draft";
        add_outcome(result, std::move(o), options);
      }
    }
  }
  return result;
}

}  // namespace lorvex::library
