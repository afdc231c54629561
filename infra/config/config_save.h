// save_global_config: the only writer of config.toml.
//
// Sequence: find and create the app home; when config.toml exists, read it, refuse it unless it
// parses (nothing is written then, and no backup is made) and copy it to config.toml.bak; carry
// the record into the parsed document; re-read the new text to be sure the next load accepts it;
// write it to ".config.tmp.<uuid>" in the app home, flush it to disk, close it and rename it over
// config.toml. config.toml changes only at that rename, so every failure before it leaves the
// old file whole, and a concurrent load reads the old or the new file, never a mixture.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>

#include "infra/config/config_error.h"
#include "infra/config/global_config.h"

namespace lorvex::config {

// The process-wide lock that every read-modify-save of config.toml holds for its whole duration
// (load, change, save), so two writers in this process never lose each other's change. Every
// writer takes it, commands and background threads alike; it is not re-entrant, so nothing that
// holds it may call a routine that takes it again.
std::mutex& config_lock();

// One whole update under `config_lock()`: loads config.toml (the defaults when it is missing),
// lets `change` edit the record and saves it when `change` returns true. Answers whether it saved;
// a load or save failure is returned and leaves the file as it was.
std::expected<bool, ConfigError> update_global_config(
    const std::function<bool(GlobalConfig&)>& change);

// Failures: DirectoryUnavailable (no app home), Io (a file or folder operation), TomlEdit (the
// existing file does not parse), TomlSerialize (the new text would not read back).
std::expected<void, ConfigError> save_global_config(const GlobalConfig& config);

// The same sequence in an explicit folder (created when missing).
std::expected<void, ConfigError> save_global_config_in(const std::filesystem::path& home,
                                                       const GlobalConfig& config);

// The points of the sequence at which a test can make the save fail, to show what a crash or an
// I/O error there leaves behind.
enum class SaveStep { BackupCopied, TempWritten, TempFlushed, BeforeRename };
// Returns false to fail the save at that step (as an Io error). Tests only; null = no hook.
using SaveFaultHook = bool (*)(SaveStep);
void set_save_fault_hook(SaveFaultHook hook);

}  // namespace lorvex::config
