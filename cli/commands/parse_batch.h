// The batch parse of the command-line import: registered sources are checked one by one, then
// their stored originals are parsed on a worker pool and the results stored one after the other.
//
// Two phases. The check phase holds the vault's connection lock and looks at every source in
// input order (already parsed, ignored, document link, file name, stored original). The parse
// phase reads at most 64 originals at a time on the calling thread, parses that chunk on a pool
// of `workers` threads (parsers touch neither the database nor the outcome list), then stores
// the results in input order on the calling thread. One source's failure never fails the batch:
// it becomes a failed outcome, and its document is marked failed (only while it has no content).
//
// Outcomes settled by the check phase come first in input order, then those of parsed sources in
// input order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "infra/vault/vault.h"
#include "infra/vault/vault_error.h"

namespace lorvex::cli::commands {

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
  bool skipped = false;  // already parsed, or the original was released
};

struct BatchParseResult {
  std::vector<ParseOutcome> outcomes;
  std::uint64_t total = 0;
  std::uint64_t succeeded = 0;  // = draft + pending_ocr
  std::uint64_t draft = 0;
  std::uint64_t pending_ocr = 0;
  std::uint64_t failed = 0;
  std::uint64_t skipped = 0;
};

inline constexpr std::size_t kParseChunkSize = 64;
// Each worker is a thread; a larger count would only cost memory.
inline constexpr std::size_t kMaxParseWorkers = 256;

// Never fails as a whole: every per-source problem is an outcome. The `expected` leaves room
// for a vault that cannot be used at all.
std::expected<BatchParseResult, vault::VaultError> parse_source_batch(
    vault::Vault& vault, std::span<const std::string> source_ids, bool skip_parsed,
    std::size_t workers);

}  // namespace lorvex::cli::commands
