// Configuration values as text: see config_values.h.
#include "cli/commands/config_values.h"

#include <charconv>
#include <functional>
#include <nlohmann/json.hpp>
#include <vector>

#include "infra/config/config_enums.h"

namespace lorvex::cli::commands {
namespace {

using config::GlobalConfig;
using Value = std::optional<std::string>;
using Getter = std::function<Value(const GlobalConfig&)>;

// Each helper from here to `word` turns one field type into the `Value` that `get_config_value`
// returns. A plain string always gives an engaged value, so an empty string is reported as empty
// text and not as unset.
Value text_value(const std::string& s) { return s; }
// The optional passes through unchanged, which keeps the two cases apart: nothing stays nothing,
// and a stored empty string stays a value.
Value text_value(const std::optional<std::string>& s) { return s; }
// The explicit std::string picks the owned text before the conversion to `Value`, so the result
// doesn't point at a literal.
Value flag(bool b) { return std::string(b ? "true" : "false"); }
// Plain integer fields of other widths reach this overload through an ordinary integer conversion,
// which overload resolution prefers to building an optional.
Value number(std::uint64_t n) { return std::to_string(n); }
// For fields that may be unset. A stored 0 is engaged and prints as "0"; only an absent number
// becomes nothing.
Value number(const std::optional<std::uint64_t>& n) {
  return n ? Value(std::to_string(*n)) : std::nullopt;
}
// Shortest decimal text that reads back as the same float: 0.7f gives "0.7", where widening it to
// double first would expose digits such as 0.699999988. std::to_chars also ignores the locale, so
// the decimal separator is a point everywhere.
Value real(float f) {
  // The shortest form of a float takes far fewer than 64 characters, so the conversion can't run
  // out of room and the result's error code isn't consulted.
  char buffer[64];
  const auto r = std::to_chars(buffer, buffer + sizeof buffer, f);
  // std::to_chars writes no terminating zero; the length has to come from the returned end
  // pointer.
  return std::string(buffer, r.ptr);
}
// One-line JSON array: two items a and b give ["a","b"], and an empty vector gives [] and not an
// unset value.
Value list(const std::vector<std::string>& items) {
  // Indent -1 keeps the array on one line and `false` leaves non-ASCII text unescaped. The replace
  // handler matters because the library's default handler throws on invalid UTF-8, and nothing on
  // this path catches it.
  return nlohmann::json(items).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}
// Copies the enum's word into an owned string, so the result doesn't depend on how long the viewed
// characters live.
Value word(std::string_view w) { return std::string(w); }

// One readable setting: the names it answers to and the function that reads it from a loaded
// configuration.
struct Entry {
  // All names of an entry are equal for the lookup; in the table the first is the main dotted key
  // and the rest are other spellings, as with `process.jobs`, `process.parallelism` and `jobs`.
  std::vector<std::string_view> names;
  // Gets the configuration as const, so reading a key can't change it. An empty result means the
  // setting is unset, not that reading failed.
  Getter get;
};

// The full list of readable keys. A key missing here is reported as unknown even if its field
// exists in `GlobalConfig`, so a new setting needs a row. Names must not repeat across rows,
// because the search stops at the first match and a later duplicate would never be reached.
const std::vector<Entry>& entries() {
  // Built once on the first call and kept for the life of the program, so the returned reference
  // stays valid. The generic lambdas compile against const GlobalConfig&, the argument type
  // `Getter` passes, and the helper overload follows from each field's type.
  static const std::vector<Entry> kEntries = {
      {{"ui.language"}, [](auto& c) { return word(config::ui_language_word(c.ui.language)); }},
      {{"ui.theme"}, [](auto& c) { return text_value(c.ui.theme); }},
      {{"ui.onboarding_mode"}, [](auto& c) { return text_value(c.ui.onboarding_mode); }},
      {{"ui.platform_setup_consent"},
       [](auto& c) { return text_value(c.ui.platform_setup_consent); }},
      {{"vault.default_path", "vault.path"},
       [](auto& c) { return text_value(c.vault.default_path); }},
      {{"vault.keep_originals"}, [](auto& c) { return flag(c.vault.keep_originals); }},
      {{"server.origin", "server.endpoint"}, [](auto& c) { return text_value(c.server.origin); }},
      {{"server.auth_mode"}, [](auto& c) { return text_value(c.server.auth_mode); }},
      {{"server.app_key"}, [](auto& c) { return text_value(c.server.app_key); }},
      {{"server.username"}, [](auto& c) { return text_value(c.server.username); }},
      {{"provider.default"}, [](auto& c) { return text_value(c.provider.default_); }},
      {{"provider.default_zh"}, [](auto& c) { return text_value(c.provider.default_zh); }},
      {{"provider.default_en"}, [](auto& c) { return text_value(c.provider.default_en); }},
      {{"provider.thinking_default"},
       [](auto& c) { return word(config::thinking_effort_word(c.provider.thinking_default)); }},
      // An unset history size means the built-in 1000 entries.
      {{"repl.max_history", "repl.history"},
       [](auto& c) { return number(c.repl.max_history.value_or(1000)); }},
      {{"process.jobs", "process.parallelism", "jobs"},
       [](auto& c) { return number(c.process.jobs); }},
      {{"rerank.enabled"}, [](auto& c) { return flag(c.rerank.enabled); }},
      {{"rerank.auto_disable"}, [](auto& c) { return flag(c.rerank.auto_disable); }},
      {{"rerank.model"}, [](auto& c) { return text_value(c.rerank.model); }},
      {{"rerank.min_score"},
       [](auto& c) { return c.rerank.min_score ? real(*c.rerank.min_score) : std::nullopt; }},
      {{"embedding.local.model"}, [](auto& c) { return text_value(c.embedding.local.model); }},
      {{"embedding.local.weights"}, [](auto& c) { return text_value(c.embedding.local.weights); }},
      {{"performance.accelerator"}, [](auto& c) { return text_value(c.performance.accelerator); }},
      {{"performance.gpu_device_id"},
       [](auto& c) { return text_value(c.performance.gpu_device_id); }},
      {{"performance.rerank_device"},
       [](auto& c) { return text_value(c.performance.rerank_device); }},
      {{"performance.index_threads"}, [](auto& c) { return number(c.performance.index_threads); }},
      {{"performance.chat_threads"}, [](auto& c) { return number(c.performance.chat_threads); }},
      {{"performance.chat_prefill_chunk"},
       [](auto& c) { return number(c.performance.chat_prefill_chunk); }},
      {{"performance.chat_engine"}, [](auto& c) { return text_value(c.performance.chat_engine); }},
      {{"performance.chat_gpu_device"},
       [](auto& c) { return text_value(c.performance.chat_gpu_device); }},
      {{"performance.chat_llama_model"},
       [](auto& c) { return text_value(c.performance.chat_llama_model); }},
      {{"performance.memory_budget_mb"},
       [](auto& c) { return number(c.performance.memory_budget_mb); }},
      {{"performance.vector_precision"},
       [](auto& c) { return text_value(c.performance.vector_precision); }},
      {{"chat.context_tokens"}, [](auto& c) { return number(c.chat.context_tokens); }},
      {{"chat.max_output_tokens"}, [](auto& c) { return number(c.chat.max_output_tokens); }},
      {{"chat.max_output_tokens_auto"},
       [](auto& c) { return flag(c.chat.max_output_tokens_auto); }},
      {{"chat.agent_token_budget"}, [](auto& c) { return number(c.chat.agent_token_budget); }},
      {{"chat.history_turns"}, [](auto& c) { return number(c.chat.history_turns); }},
      {{"chat.pptx_max_slides"}, [](auto& c) { return number(c.chat.pptx_max_slides); }},
      {{"chat.deck_max_images"}, [](auto& c) { return number(c.chat.deck_max_images); }},
      {{"chat.deck_video_enabled"}, [](auto& c) { return flag(c.chat.deck_video_enabled); }},
      {{"chat.auto_failover"}, [](auto& c) { return flag(c.chat.auto_failover); }},
      {{"chat.max_attachment_images"},
       [](auto& c) { return number(c.chat.max_attachment_images); }},
      {{"chat.context_compaction_threshold"},
       [](auto& c) { return number(c.chat.context_compaction_threshold); }},
      {{"chat.temperature"}, [](auto& c) { return real(c.chat.temperature); }},
      {{"chat.save_target"},
       [](auto& c) { return word(config::save_target_word(c.chat.save_target)); }},
      {{"chat.grounded_only_default"}, [](auto& c) { return flag(c.chat.grounded_only_default); }},
      {{"chat.web_search_default_mode"},
       [](auto& c) { return word(config::web_search_mode_word(c.chat.web_search_default_mode)); }},
      {{"chat.web_search_toolbar_visible"},
       [](auto& c) { return flag(c.chat.web_search_toolbar_visible); }},
      {{"chat.show_thinking"}, [](auto& c) { return flag(c.chat.show_thinking); }},
      {{"chat.disabled_tools"}, [](auto& c) { return list(c.chat.disabled_tools); }},
      {{"chat.disabled_skills"}, [](auto& c) { return list(c.chat.disabled_skills); }},
      {{"chat.default_skill", "chat.last_skill"},
       [](auto& c) { return text_value(c.chat.default_skill); }},
      {{"web_search.enabled"}, [](auto& c) { return flag(c.web_search.enabled); }},
      {{"web_search.fetch_open"}, [](auto& c) { return flag(c.web_search.fetch_open); }},
      {{"web_search.crawl_window_minutes"},
       [](auto& c) { return number(c.web_search.crawl_window_minutes); }},
      {{"web_search.timeout_secs"}, [](auto& c) { return number(c.web_search.timeout_secs); }},
      {{"web_search.max_results"}, [](auto& c) { return number(c.web_search.max_results); }},
      {{"web_search.serper_proxy"}, [](auto& c) { return text_value(c.web_search.serper_proxy); }},
      {{"web_search.provider"}, [](auto& c) { return text_value(c.web_search.provider); }},
      {{"web_search.platform_catalog_id"},
       [](auto& c) { return text_value(c.web_search.platform_catalog_id); }},
      {{"web_search.platform_consent"},
       [](auto& c) { return text_value(c.web_search.platform_consent); }},
      {{"decision.model"}, [](auto& c) { return text_value(c.decision.model); }},
      {{"decision.timeout_secs"}, [](auto& c) { return number(c.decision.timeout_secs); }},
      {{"decision.min_score"}, [](auto& c) { return real(c.decision.min_score); }},
      {{"decision.agent_min_score"}, [](auto& c) { return real(c.decision.agent_min_score); }},
      {{"speech.model"}, [](auto& c) { return text_value(c.speech.model); }},
      {{"speech.language"}, [](auto& c) { return text_value(c.speech.language); }},
      {{"speech.confirmed"}, [](auto& c) { return text_value(c.speech.confirmed); }},
      {{"network.proxy"}, [](auto& c) { return text_value(c.network.proxy); }},
      {{"network.connect_timeout_secs"},
       [](auto& c) { return number(c.network.connect_timeout_secs); }},
      {{"mcp_rag.endpoint"}, [](auto& c) { return text_value(c.mcp_rag.endpoint); }},
      {{"mcp_rag.timeout_secs"}, [](auto& c) { return number(c.mcp_rag.timeout_secs); }},
  };
  return kEntries;
}

}  // namespace

// Works in two passes: refused names first, then a linear search of `entries`. The result has
// three outcomes that callers must tell apart: an error, a success holding text, and a success
// holding nothing for a known but unset key.
std::expected<std::optional<std::string>, config::ConfigError> get_config_value(
    const config::GlobalConfig& config, std::string_view key) {
  // Runs before the table lookup, so the refusal depends only on the name asked for: neither the
  // stored value nor a row added later under one of these names can get past it.
  for (std::string_view secret :
       {"secret", "api_key", "password", "server.secret", "provider.api_key"}) {
    // Whole-name, case-sensitive match: `server.secret` is refused here, while a longer name that
    // merely contains the word goes on to the table.
    if (key == secret) {
      return std::unexpected(config::invalid_value_error(key, "common.config.sensitive_value"));
    }
  }
  // A linear scan is enough for a table this small and a lookup done once per requested key.
  for (const auto& entry : entries()) {
    for (std::string_view name : entry.names) {
      // Names match exactly, with no trimming or case folding: `jobs` reaches the `process.jobs`
      // getter through its third name, but `Jobs` matches nothing. The getter's optional is
      // wrapped as a success even when it is empty.
      if (name == key) return entry.get(config);
    }
  }
  // Reached only after every name of every row failed to match, so a mistyped key gives an error
  // instead of looking like an unset setting.
  return std::unexpected(config::unknown_key_error(key));
}

}  // namespace lorvex::cli::commands
