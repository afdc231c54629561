// MCP profile choice and address, older external-service settings, worker count.
#include "infra/config/config_lookups.h"

#include <sched.h>
#include <toml++/toml.h>

#include <thread>

#include "core/helpers/unicode_text.h"
#include "infra/config/config_load.h"
#include "infra/config/config_reader.h"
#include "infra/config/toml_document.h"
#include "infra/config/value_text.h"

#ifndef LORVEX_PLATFORM_ORIGIN
// Used only when the build has not defined the macro itself.
#define LORVEX_PLATFORM_ORIGIN "https://platform.lorvex.app"
#endif

namespace lorvex::config {

std::string_view builtin_platform_origin() { return LORVEX_PLATFORM_ORIGIN; }

std::string resolve_mcp_endpoint(const GlobalConfig& config,
                                 std::optional<std::string_view> endpoint) {
  std::string origin(config.server.origin ? std::string_view(*config.server.origin)
                                          : builtin_platform_origin());
  while (!origin.empty() && origin.back() == '/') origin.pop_back();
  // A missing endpoint and a blank one both end up as an empty view, so a single test below serves
  // them.
  std::string_view trimmed = endpoint ? trim_unicode_whitespace(*endpoint) : std::string_view();
  if (trimmed.empty()) return origin + "/mcp/v1";
  if (trimmed.front() == '/') return origin + std::string(trimmed);
  return std::string(trimmed);
}

// Two passes are needed so that a default profile late in the list wins over an enabled one before
// it. The result points into the caller's vector and is valid only as long as that vector is
// neither changed nor destroyed.
const McpServerProfile* active_mcp_profile(const std::vector<McpServerProfile>& profiles) {
  for (const auto& p : profiles)
    if (p.id != "default-dataset" && p.enabled && p.is_default) return &p;
  for (const auto& p : profiles)
    if (p.id != "default-dataset" && p.enabled) return &p;
  return nullptr;
}

std::string active_mcp_endpoint(const GlobalConfig& config) {
  const McpServerProfile* active = active_mcp_profile(config.mcp_rag.profiles);
  // Presence decides here, not content: a profile endpoint that is set but blank does not fall
  // back to the section's endpoint, it resolves to the origin plus "/mcp/v1".
  if (active && active->endpoint) return resolve_mcp_endpoint(config, *active->endpoint);
  if (config.mcp_rag.endpoint) return resolve_mcp_endpoint(config, *config.mcp_rag.endpoint);
  return resolve_mcp_endpoint(config, std::nullopt);
}

std::vector<LegacyExternalSettings> find_legacy_external_settings(
    std::string_view config_text, std::span<const LegacyExternalCandidate> candidates) {
  std::vector<LegacyExternalSettings> found;
  // The nesting bound is tested before toml::parse sees the text, so a text above the limit is
  // never handed to the parser.
  if (toml_nesting_bound(config_text) > kMaxTomlNesting) return found;
  toml::table root;
  try {
    root = toml::parse(config_text);
  } catch (const toml::parse_error&) {
    return found;
  }
  for (const auto& candidate : candidates) {
    // A missing key and a value of another type both give a null pointer, so one test skips
    // either. Inline tables are excluded separately because as_table() accepts them too.
    const toml::table* section = root[candidate.section].as_table();
    if (!section || section->is_inline()) continue;
    // as_boolean() does not convert, so the string "true" does not switch the section on.
    const auto* use = (*section)["use_external"].as_boolean();
    if (!use || !use->get()) continue;
    const toml::table* external = (*section)["external"].as_table();
    if (!external || external->is_inline()) continue;
    const auto* endpoint = (*external)["endpoint"].as_string();
    const auto* model = (*external)["model_name"].as_string();
    if (!endpoint || !model) continue;
    std::string_view ep = trim_unicode_whitespace(endpoint->get());
    std::string_view name = trim_unicode_whitespace(model->get());
    if (ep.empty() || name.empty()) continue;
    std::uint64_t dims = candidate.default_dimensions;
    // Only a positive integer replaces the default, which also keeps the cast to unsigned from
    // changing the value.
    if (const auto* d = (*external)["dimensions"].as_integer(); d && d->get() > 0)
      dims = static_cast<std::uint64_t>(d->get());
    found.push_back(LegacyExternalSettings{std::string(ep), std::string(name),
                                           std::string(candidate.section), dims});
  }
  return found;
}

std::size_t worker_thread_count() {
  // A failed load takes the same way as an unset value. An explicit count is not subject to the
  // limit of 256 below: jobs = 1000 gives 1000.
  if (auto cfg = load_global_config(); cfg && cfg->process.jobs)
    return *cfg->process.jobs == 0 ? 1 : static_cast<std::size_t>(*cfg->process.jobs);
  // The affinity mask counts the processors this process may use, which can be fewer than the
  // machine has. If the call fails, cpus stays 0 and hardware_concurrency() is asked; that may
  // return 0 as well, hence the fixed 4.
  std::size_t cpus = 0;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0)
    cpus = static_cast<std::size_t>(CPU_COUNT(&set));
  if (cpus == 0) cpus = std::thread::hardware_concurrency();
  if (cpus == 0) return 4;
  return std::min<std::size_t>(cpus, 256);
}

std::optional<std::string> default_provider_for_language(const ProviderConfig& provider,
                                                         bool chinese) {
  // Trimming serves the test only; the functions's results below keep their surrounding white
  // space.
  const auto blank = [](const std::optional<std::string>& v) {
    return !v || helpers::trim_white_space(*v).empty();
  };
  // The other language's slot is never consulted, even when it is the only one set.
  const auto& slot = chinese ? provider.default_zh : provider.default_en;
  if (!blank(slot)) return slot;
  if (!blank(provider.default_)) return provider.default_;
  return std::nullopt;
}

}  // namespace lorvex::config
