// What the user sees of one `source import` run, printed in one pass after all the work is
// done: a line per scanned file, the scan summary, a line per parsed source, the batch summary
// with its completion line and the category hint, and, when anything failed, the failure
// diagnosis that explains each failure by category, code, cause and recommended action.
//
// Lines about failures go to standard error, everything else to standard output. Colour is the
// decision taken once at the start of the run; with it off no "✔", "✖" or "⏳" prefix and no
// escape sequence appears.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "cli/commands/import_scan.h"
#include "infra/library/parse_batch.h"
#include "infra/vault/vault.h"

namespace lorvex::cli::commands {

enum class FailureCategory { Unreadable, Unsafe, Unsupported, Content, Storage, Lifecycle };

FailureCategory failure_category(SourceFailureKind kind);

// The texts that explain one failure kind, in the current language.
struct FailureDiagnosis {
  std::string category_label;
  std::string code;
  std::string reason;
  std::string advice;
};

FailureDiagnosis describe_failure(SourceFailureKind kind);

// The width of the diagnosis's name column for a terminal `columns` wide: columns - 65,
// kept within 35 to 55.
std::size_t diagnosis_name_width(std::size_t columns);

// Prints the report; returns 1 when any file failed to scan or any source failed to parse,
// else 0.
int print_import_report(vault::Vault& vault, const std::vector<ScanOutcome>& scanned,
                        const BatchParseResult& batch, bool color);

}  // namespace lorvex::cli::commands
