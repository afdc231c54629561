// Model limits: the context window and the largest answer of a remote chat model, from the
// built-in tables of the provider catalogue (`modelLimits`, `modelLimitRules`,
// `unverifiedModels`) or from `model_limits.json` in the app home, where limits fetched from a
// provider's own model list are kept for seven days; and the chat settings derived from them.
//
// Nothing here fails towards its caller: unknown models get the generic window, a broken cache
// file counts as absent. Diagnostics about unreadable catalogue entries go to standard error with
// the "Lorvex: " prefix. The built-in tables are built once per catalogue text (keyed by its
// generation) and shared; the cache file is read afresh at every lookup, so a fetch is seen by
// the next lookup.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "infra/config/global_config.h"
#include "infra/providers/stored_provider.h"

namespace lorvex::vault {
class Vault;
}

namespace lorvex::providers {

struct ModelLimits {
  std::uint64_t context = 0;
  std::uint64_t max_output = 0;
  bool operator==(const ModelLimits&) const = default;
};

inline constexpr ModelLimits kGenericModelLimits{200000, 8192};
inline constexpr ModelLimits kNonCatalogueProviderLimits{32768, 4096};
inline constexpr std::uint64_t kModelLimitCacheSeconds = 604800;

// One member of `model_limits.json`.
struct CachedLimit {
  std::uint64_t context = 0;
  std::uint64_t max_output = 0;
  std::uint64_t fetched_at = 0;  // whole seconds since 1970 (UTC)
  bool operator==(const CachedLimit&) const = default;
};

using ModelLimitCache = std::map<std::string, CachedLimit>;  // ascending byte order of names

using DiagnosticSink = std::function<void(std::string_view line)>;

// Writes the line and a line end to standard error; a failed write is ignored.
void write_diagnostic_to_stderr(std::string_view line);

// The normalised model id of the tables: trimmed, the text after the last "/", lower-cased.
std::string model_limit_key(std::string_view model_id);

struct ModelLimitTables {
  std::unordered_map<std::string, ModelLimits> exact;
  std::vector<std::pair<std::string, ModelLimits>> rules;  // lower-cased prefix, in file order
  std::unordered_set<std::string> unverified;
};

// Builds the tables from a catalogue text; entries normalised (context clamped to 512..1,000,000,
// a max output of 0 read as 8,192, then capped at the context); unreadable entries are skipped
// with a diagnostic, disabled ones silently.
ModelLimitTables build_model_limit_tables(std::string_view catalog_text,
                                          const DiagnosticSink& diagnostics);

// The limits of a model id in the given tables: unverified ids and ids no table knows get the
// generic window; else the exact entry; else the first matching prefix rule.
ModelLimits lookup_model_limits(const ModelLimitTables& tables, std::string_view model_id);

// `lookup_model_limits` over the tables of the catalogue in force.
ModelLimits builtin_model_limits(std::string_view model_id);

// The cache file's members, or none (no app home, no file, unreadable, not a complete cache
// object, a repeated field).
std::optional<ModelLimitCache> load_model_limit_cache();

// "<id>|<model name>", each trimmed, case kept.
std::string model_limit_cache_key(const StoredProvider& provider);

// The cached limits of the provider when at most seven days old at `now_secs` (seconds since
// 1970; a fetch time in the future counts as age 0).
std::optional<ModelLimits> cached_model_limits(const StoredProvider& provider);
std::optional<ModelLimits> cached_model_limits(const StoredProvider& provider,
                                               std::int64_t now_secs);

// Cached limits, else the built-in ones for "openai_compatible", else 32,768 / 4,096.
ModelLimits model_limits_for_provider(const StoredProvider& provider);

// The max output a context window allows: with `max_output_tokens_auto` the model's max output
// limited to a quarter of the window and to 128..32,768, else the configured value; then at most
// a quarter of the window and at least 128.
std::uint64_t max_output_for_window(const config::ChatConfig& chat, std::uint64_t context,
                                    std::uint64_t max_output);

// The max output of the vault's active chat provider (cached, built-in or fallback limits);
// 4,096 without a vault, without an active chat provider, or when the lookup fails.
std::uint64_t active_chat_max_output(vault::Vault* vault);

// Sets `context_tokens` (clamped to 512..1,000,000), `history_turns` (30 from 256,000, 20 from
// 128,000, else 6, judged on the context passed in) and `max_output_tokens`. The caller saves.
void apply_context_window(config::ChatConfig& chat, std::uint64_t context,
                          std::uint64_t max_output);

}  // namespace lorvex::providers
