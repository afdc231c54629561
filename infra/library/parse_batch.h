// The batch parse of an import (both programs): registered sources are checked one by one, then
// their stored originals are parsed on a worker pool and the results stored one after the other.
//
// Two phases. The check phase holds the vault's connection lock and looks at every source in
// input order (already parsed, ignored, document link, a parse that stands, file name, stored
// original): a source whose parse is stored and whose document is neither new nor failed is
// skipped even without `skip_parsed`, since storing it again would change nothing. In the parse
// phase `workers` threads of the batch read and parse up to 64 sources ahead of the calling
// thread, each source on its own (parsers touch neither the database nor the outcome list),
// while the calling thread stores the results in input order as they become ready; so at most
// 64 originals and results are held at once. The originals released by every 64 stores are
// swept together. One source's
// failure never fails the batch: it becomes a failed outcome, and its document is marked failed
// (only while it has no content). A database error met while checking a source, or while marking
// its document failed, is never read as an answer: it fails that source with its text in the
// outcome.
//
// What earlier runs that died while reading left behind (import_in_flight.h) is honoured by
// every batch: a source that a run was reading alone when it died is a failed outcome of the
// check phase (PARSER_FAILED, "the import stopped while reading this file") and is not read
// again; a source that was being read together with others is read alone, with no other read in
// progress, so that a second death names it exactly.
//
// Outcomes settled by the check phase come first in input order, then those of parsed sources in
// input order. A source id met again in the same batch (a file and its copy name the same source)
// is handled once: the later occurrence is a skipped outcome at its place in the parse order, so
// neither a second read of a released original nor a second version happens.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "infra/vault/vault.h"
#include "infra/vault/vault_error.h"

namespace lorvex::library {

// Why one scanned file or parsed source failed: the 26 failure kinds of the import, with their
// fixed upper-case codes.
using SourceFailureKind = vault::ImportFailureCode;

struct SourceFailure {
  SourceFailureKind kind = SourceFailureKind::SOURCE_READ_FAILED;
  std::optional<std::string> detail;
};

struct ParseOutcome {
  std::string source_id;
  std::optional<std::string> document_id;
  std::optional<std::string> title;
  std::optional<std::string> status;  // "draft", "pending_ocr" or "failed"
  std::optional<SourceFailure> failure;
  bool skipped = false;  // already parsed, the original was released, or a repeat in the batch
};

struct BatchParseResult {
  std::vector<ParseOutcome> outcomes;
  std::uint64_t total = 0;
  std::uint64_t succeeded = 0;  // = draft + pending_ocr
  std::uint64_t draft = 0;
  std::uint64_t pending_ocr = 0;
  std::uint64_t failed = 0;
  std::uint64_t skipped = 0;
  bool cancelled = false;
};

inline constexpr std::size_t kParseChunkSize = 64;
// Each worker is a thread of the batch; a larger count would only cost memory.
inline constexpr std::size_t kMaxParseWorkers = 256;

// Called after every outcome with (outcomes so far, number of ids given), on the calling thread.
// Stores are grouped in transactions, and the call for a stored source comes before its group's
// commit with the vault's connection held: the callback must not use the vault.
using ParseProgress = std::function<void(std::size_t done, std::size_t total)>;

struct ParseBatchOptions {
  bool skip_parsed = false;  // sources with a parse record are passed over as skipped
  std::size_t workers = 1;   // clamped to 1..kMaxParseWorkers
  // Read before each source of the check phase, before each chunk and before each store; once
  // set, the batch stops and reports `cancelled`. Sources not reached have no outcome.
  const std::atomic<bool>* cancel = nullptr;
  ParseProgress progress;
  // The import task row on which the sources being read are recorded (none when empty); see
  // import_in_flight.h.
  std::string task_id;
};

// Never fails as a whole: every per-source problem is an outcome. The `expected` leaves room
// for a vault that cannot be used at all.
std::expected<BatchParseResult, vault::VaultError> parse_source_batch(
    vault::Vault& vault, std::span<const std::string> source_ids, const ParseBatchOptions& options);
inline std::expected<BatchParseResult, vault::VaultError> parse_source_batch(
    vault::Vault& vault, std::span<const std::string> source_ids, bool skip_parsed,
    std::size_t workers) {
  return parse_source_batch(vault, source_ids,
                            ParseBatchOptions{skip_parsed, workers, nullptr, {}});
}

}  // namespace lorvex::library
