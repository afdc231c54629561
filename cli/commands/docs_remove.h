// `docs rm <vault> [<doc_ids...>] [--category <id>] [--remote] [--jobs <N>] [--yes]`: removes
// the selected documents from a vault after printing a manifest and, on a console without
// --yes, asking once. Each document is removed in its own storage transaction by one of 1 to 16
// workers, so an interrupted run leaves the documents already removed removed and the others
// whole; one document that fails never stops the others.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>

namespace lorvex::cli::commands {

// The title column's width for a console of `columns` columns (none: the size is unknown).
std::size_t removal_title_width(std::optional<std::size_t> columns);
// The worker count: the option (or the configured parallelism) when given, clamped to 1..16;
// otherwise 4.
std::size_t removal_worker_count(std::optional<std::uint64_t> jobs);

// The arguments after `docs rm`.
int docs_rm(std::span<const std::string> arguments);

}  // namespace lorvex::cli::commands
