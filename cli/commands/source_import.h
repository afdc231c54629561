// `source import`: registers files and folders as sources, parses the registered sources on a
// worker pool, records the run as an import task and prints the report.
//
// Nothing is printed between opening the vault and the report, however long the work takes.
// A run cut short (Ctrl+C, a kill) leaves its task 'running' until the next import marks it
// 'interrupted'; everything registered or parsed before the cut is kept, and running the same
// import again with --resume parses what is left without duplicating any source or document.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace lorvex::cli::commands {

struct ImportArguments {
  std::string vault;
  std::vector<std::string> paths;
  bool recursive = false;
  bool resume = false;
  std::optional<std::uint64_t> jobs;
};

// An unsigned decimal count: an optional '+', digits only, no overflow, not zero.
std::optional<std::uint64_t> parse_jobs_count(std::string_view text);

// `arguments` start with the vault path. On a usage error the message is already on standard
// error and the error is the exit code (2).
std::expected<ImportArguments, int> parse_import_arguments(std::span<const std::string> arguments);

int source_import(std::span<const std::string> arguments);

}  // namespace lorvex::cli::commands
