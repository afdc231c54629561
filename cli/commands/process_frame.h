// What `process ocr` and `process clean` share: the scan of their words into options, the
// provider they run with (the active chat provider or the one named) and its API key, the
// configured thinking default, the yes/no question before a costly run, and the small helpers
// of their output.
//
// The scan compares each word byte for byte with the option names: no abbreviations and no
// "--name=value" form. `--batch` collects every following word as an id until a word of at least
// two bytes that begins with "--". A value option that is the last word is ignored.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "infra/common/secret_reader.h"
#include "infra/config/global_config.h"
#include "infra/providers/provider_record.h"
#include "infra/vault/vault.h"

namespace lorvex::cli::commands {

inline constexpr int kExitMissingKey = 4;

enum class ProcessingKind : std::uint8_t { Ocr, Clean };

struct ProcessingCommandOptions {
  std::optional<std::string> target;
  bool batch = false;
  std::vector<std::string> batch_ids;
  bool all = false;
  bool force = false;
  bool yes = false;
  bool confirm = false;
  bool resume = false;
  bool cancel = false;                        // ocr only
  std::optional<std::string> provider_name;   //
  std::optional<std::string> model_override;  // ocr only
  std::vector<std::string> asset_ids;         // clean only
};

ProcessingCommandOptions scan_processing_words(ProcessingKind kind,
                                               std::span<const std::string> words);

// `--pause` as first word: the queued tasks of the kind become paused and their count is
// printed; exit 0, or 1 without a message when the vault refuses.
int pause_queued_tasks(vault::Vault& vault, ProcessingKind kind);

// The provider of the run: the named one (id or name) or the active chat provider. Its failure
// is already printed and holds the exit code (2 for no such provider, 1 for a database error).
std::expected<providers::ProviderRecord, int> resolve_processing_provider(
    vault::Vault& vault, ProcessingKind kind, const std::optional<std::string>& name);

// The stored key of the provider; none when it cannot be read for any reason (no entry, access
// refused, a reference that does not resolve).
std::optional<std::string> read_provider_key(const common::SecretReader& secrets,
                                             const providers::ProviderRecord& provider);

// Prints the missing-key message for the provider on standard error; returns 4.
int report_missing_key(const providers::ProviderRecord& provider);

// `provider.thinking_default` of config.toml; off when the configuration does not load.
config::ThinkingEffort configured_thinking_default();

// The question before a costly run. Refused (the message on standard error) unless standard
// input and output are both consoles; a failed read prints the cancellation of the operation.
// Returns none to go on, else the exit code: 2 refused or unreadable, 0 declined (after its
// message).
std::optional<int> ask_before_run(std::string_view refusal, std::string_view prompt,
                                  std::string_view declined);

// Now in UTC as RFC 3339 with "+00:00".
std::string confirmation_time_now();

}  // namespace lorvex::cli::commands
