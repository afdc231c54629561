// Failover selection. Invariants: the candidates keep the stored order within each region
// group; a secret read for the key test is wiped before it is released.
#include "infra/providers/failover.h"

#include <algorithm>

#include "core/helpers/unicode_text.h"
#include "infra/catalog/provider_endpoints.h"
#include "infra/http/provider_agent.h"
#include "infra/providers/model_limits.h"

namespace lorvex::providers {
namespace {

// A stored row with its catalogue region, looked up once so that the later partition only compares
// strings.
struct Candidate {
  StoredProvider provider;
  std::optional<std::string> region;
};

// None for a row without an endpoint, and none when the catalogue index yields no region for it.
std::optional<std::string> region_of(const std::vector<catalog::ProviderEndpoint>& index,
                                     const StoredProvider& provider) {
  if (!provider.endpoint) return std::nullopt;
  return catalog::find_provider_by_endpoint(index, *provider.endpoint);
}

// A missing reader, a failed read, an absent entry and a blank key all count as unusable, so the
// caller simply moves on. The result is computed before the wipe, because the trim has to see the
// characters.
bool has_usable_key(const common::SecretReader* secrets, const StoredProvider& provider) {
  if (secrets == nullptr) return false;
  auto secret = secrets->read_secret(common::kProviderSecretService, provider.id);
  if (!secret || !*secret) return false;
  const bool usable = !helpers::trim_white_space(**secret).empty();
  helpers::wipe_string_capacity(**secret);
  return usable;
}

}  // namespace

// Splits the nanosecond count into whole seconds and the rest: 1,500,000,000 ns becomes 1 s and
// 500,000,000 ns.
helpers::FailoverInstant failover_instant(std::chrono::steady_clock::time_point t) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch());
  return helpers::FailoverInstant{static_cast<std::int64_t>(ns.count() / 1000000000),
                                  static_cast<std::uint32_t>(ns.count() % 1000000000)};
}

std::string native_tool_key(const StoredProvider& provider) {
  return provider.id + "|" + provider.endpoint.value_or("") + "|" + provider.model_name;
}

std::optional<StoredProvider> pick_failover_provider(FailoverServices& services,
                                                     const StoredProvider& primary,
                                                     const std::vector<std::string>& tried,
                                                     const FailoverRequirements& requirements,
                                                     bool offers_native_tools) {
  if (!services.list_chat_providers) return std::nullopt;
  auto rows = services.list_chat_providers();
  if (!rows) return std::nullopt;
  // Taken once, so that each row is measured against the same instant.
  const helpers::FailoverInstant now = failover_instant(std::chrono::steady_clock::now());
  const std::vector<catalog::ProviderEndpoint> index = catalog::catalog_provider_index();

  std::vector<Candidate> candidates;
  // The rows are not const because an accepted one is moved into the candidates.
  for (StoredProvider& row : *rows) {
    if (std::find(tried.begin(), tried.end(), row.id) != tried.end()) continue;
    if (row.provider_type != "openai_compatible") continue;
    if (!row.endpoint || helpers::trim_white_space(*row.endpoint).empty()) continue;
    if (http::is_private_host(helpers::trim_white_space(*row.endpoint))) continue;
    if (requirements.needs_vision && !row.supports_vision) continue;
    // Cached limits win over the built-in table, which is asked by model name only when the cache
    // has no entry for the row.
    const auto cached = cached_model_limits(row);
    const std::uint64_t context =
        cached ? cached->context : builtin_model_limits(row.model_name).context;
    // A window exactly as large as the required one passes.
    if (context < requirements.min_context) continue;
    if (offers_native_tools && services.native_tool_refusals != nullptr) {
      std::lock_guard lock(services.native_tool_refusals->mutex);
      if (services.native_tool_refusals->keys.contains(native_tool_key(row))) continue;
    }
    if (services.cooldowns != nullptr) {
      // The lock is needed even though this looks like a read: the cool-down test can drop an
      // ended entry from the table.
      std::lock_guard lock(services.cooldowns->mutex);
      if (helpers::is_in_failover_cooldown(services.cooldowns->ends, row.id, now)) continue;
    }
    // The region has to be found before the row is moved from on the next line.
    std::optional<std::string> region = region_of(index, row);
    candidates.push_back(Candidate{std::move(row), std::move(region)});
  }
  // The partition must be stable to keep the stored order. For a primary in region X and rows A
  // (other), B (X), C (none), D (X), the order becomes B, D, A, C. A primary without a region
  // leaves the list as stored.
  if (const auto primary_region = region_of(index, primary)) {
    std::stable_partition(candidates.begin(), candidates.end(),
                          [&](const Candidate& c) { return c.region == primary_region; });
  }
  for (Candidate& c : candidates) {
    // The first usable key ends the search, so later candidates' keys are not read. The explicit
    // move is needed because a member of a referenced object is not moved implicitly on return.
    if (has_usable_key(services.secrets, c.provider)) return std::move(c.provider);
  }
  return std::nullopt;
}

void switch_to_failover_provider(const config::ChatConfig& chat, const StoredProvider& chosen,
                                 std::vector<std::string>& tried, std::uint64_t& max_output_tokens,
                                 std::string& provider_label) {
  // The next call to pick_failover_provider skips this id only because it is recorded here.
  tried.push_back(chosen.id);
  provider_label = chosen.name + " \u00b7 " + chosen.model_name;
  const ModelLimits limits = model_limits_for_provider(chosen);
  // The value is both input and output, so over several switches the limit can only shrink: once a
  // small model has cut it to 2048, a larger one does not restore it.
  max_output_tokens =
      std::min(max_output_tokens, max_output_for_window(chat, limits.context, limits.max_output));
}

}  // namespace lorvex::providers
