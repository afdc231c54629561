// The scan stage of `source import`: see import_scan.h. The walk, the file checks and the
// batched registration are the library's directory scan; this turns its items into the
// outcomes the import report reads.
#include "cli/commands/import_scan.h"

#include "infra/library/directory_scan.h"

namespace lorvex::cli::commands {

std::expected<std::vector<ScanOutcome>, vault::VaultError> scan_import_paths(
    vault::Vault& vault, std::span<const std::string> paths, bool recursive) {
  std::vector<std::filesystem::path> roots(paths.begin(), paths.end());
  auto items = library::scan_directories(vault, roots, recursive);
  if (!items) return std::unexpected(std::move(items.error()));
  std::vector<ScanOutcome> out;
  out.reserve(items->size());
  for (auto& item : *items) {
    ScanOutcome o;
    o.path = std::move(item.path);
    o.source_id = std::move(item.source_id);
    o.document_id = std::move(item.document_id);
    if (item.failure_code) {
      o.failure = SourceFailure{*item.failure_code, std::move(item.failure_message)};
    }
    o.unsupported = item.unsupported;
    out.push_back(std::move(o));
  }
  return out;
}

}  // namespace lorvex::cli::commands
