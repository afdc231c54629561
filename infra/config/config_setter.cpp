// The key table of set_config_value. Each row names the key and its other names and has one
// rule; a rule either stores the converted value and returns success, or returns the reason
// message key without touching the record.
#include "infra/config/config_setter.h"

#include <array>
#include <cmath>
#include <limits>

#include "core/base/utf8.h"
#include "infra/config/config_enums.h"
#include "infra/config/config_load.h"
#include "infra/config/model_catalog_lookups.h"
#include "infra/config/url_checks.h"
#include "infra/config/value_text.h"

namespace lorvex::config {
namespace {

using Reason = std::string_view;
using Result = std::expected<void, Reason>;
using Rule = Result (*)(GlobalConfig&, std::string_view);

constexpr Reason kBool = "common.config.bool_value";
constexpr Reason kInteger = "common.config.integer_value";
constexpr Reason kChoice = "common.config.choice_value";
constexpr Reason kNumber = "common.config.number_value";
constexpr Reason kSensitive = "common.config.sensitive_value";

std::unexpected<Reason> refuse(Reason r) { return std::unexpected(r); }

// Unsigned integers the file can hold: TOML integers are signed 64-bit, so a larger value could
// be stored in memory but never saved.
std::optional<std::uint64_t> storable_unsigned(std::string_view text) {
  auto v = parse_unsigned_text(text);
  if (!v || *v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return std::nullopt;
  return v;
}

Result set_bool(bool& field, std::string_view v) {
  if (v == "true") {
    field = true;
  } else if (v == "false") {
    field = false;
  } else {
    return refuse(kBool);
  }
  return {};
}

template <class T>
Result set_range(T& field, std::string_view v, std::uint64_t lo, std::uint64_t hi, Reason r) {
  auto n = storable_unsigned(v);
  if (!n || *n < lo || *n > hi) return refuse(r);
  field = static_cast<T>(*n);
  return {};
}

Result set_unsigned(std::uint64_t& field, std::string_view v) {
  auto n = storable_unsigned(v);
  if (!n) return refuse(kInteger);
  field = *n;
  return {};
}

Result set_optional_range(std::optional<std::uint64_t>& field, std::string_view v, std::uint64_t lo,
                          std::uint64_t hi, Reason r) {
  if (v.empty()) {
    field.reset();
    return {};
  }
  auto n = storable_unsigned(v);
  if (!n || *n < lo || *n > hi) return refuse(r);
  field = *n;
  return {};
}

Result set_float_range(float& field, std::string_view v, float hi, Reason r) {
  auto f = parse_float_text(v);
  if (!f || std::isnan(*f) || *f < 0.0f || *f > hi) return refuse(r);
  field = *f;
  return {};
}

void set_optional_text(std::optional<std::string>& field, std::string_view v) {
  if (v.empty()) {
    field.reset();
  } else {
    field = std::string(v);
  }
}

template <std::size_t N>
bool one_of(std::string_view v, const std::array<std::string_view, N>& choices) {
  for (auto c : choices)
    if (c == v) return true;
  return false;
}

// Lower-cased choice; the empty text clears when `optional` is given.
template <std::size_t N>
Result set_lower_choice(std::optional<std::string>& field, std::string_view v,
                        const std::array<std::string_view, N>& choices) {
  std::string lower = ascii_lower(v);
  if (lower.empty()) {
    field.reset();
    return {};
  }
  if (!one_of(lower, choices)) return refuse(kChoice);
  field = std::move(lower);
  return {};
}

template <std::size_t N>
Result set_exact_choice(std::string& field, std::string_view v,
                        const std::array<std::string_view, N>& choices) {
  if (!one_of(v, choices)) return refuse(kChoice);
  field = std::string(v);
  return {};
}

std::vector<std::string> name_list(std::string_view v) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    std::size_t comma = v.find(',', start);
    std::string_view piece = trim_unicode_whitespace(
        v.substr(start, comma == std::string_view::npos ? comma : comma - start));
    if (!piece.empty()) out.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

bool no_control_characters(std::string_view v) {
  std::size_t pos = 0;
  while (pos < v.size()) {
    auto cp = base::utf8_next(v, pos);
    if (!cp) return false;
    if (*cp < 0x20 || (*cp >= 0x7F && *cp <= 0x9F)) return false;
  }
  return true;
}

bool is_hyphenated_uuid(std::string_view v) {
  if (v.size() != 36) return false;
  for (std::size_t i = 0; i < v.size(); ++i) {
    char c = v[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  return true;
}

Result set_decision_model(std::string& field, std::string_view v) {
  std::string model(v);
  replace_legacy_decision_model(model);
  static constexpr std::array<std::string_view, 6> kKnown = {"zaz",
                                                             "durar",
                                                             "zaz-1.13",
                                                             "devazuvu-decision-27b",
                                                             "gte-multilingual-reranker-base",
                                                             "DevazUvu-Decision-v1.1-0.8B-Instant"};
  bool ok = model.empty() || one_of(std::string_view(model), kKnown) || model.starts_with("zaz-") ||
            model.starts_with("prov-") || model.starts_with("provider:") ||
            is_hyphenated_uuid(model);
  if (!ok) return refuse("common.config.decision_model_invalid");
  field = std::move(model);
  return {};
}

// A catalogue model id: the empty text, or an id the installed catalogue knows.
Result set_catalog_model(
    std::string& field, std::string_view v,
    std::expected<void, std::string> (ModelCatalogLookups::*find)(std::string_view) const) {
  if (!v.empty()) {
    auto lookups = installed_model_catalog_lookups();
    if (!lookups || !((*lookups).*find)(v)) return refuse(kChoice);
  }
  field = std::string(v);
  return {};
}

constexpr std::array<std::string_view, 3> kThemes = {"auto", "dark", "light"};
constexpr std::array<std::string_view, 2> kOnboarding = {"privacy", "performance"};
constexpr std::array<std::string_view, 3> kConsent = {"accepted", "declined", "dismissed"};
constexpr std::array<std::string_view, 3> kAuthModes = {"hmac", "jwt", "password"};
constexpr std::array<std::string_view, 3> kWeights = {"fp32", "fp16", "int8"};
constexpr std::array<std::string_view, 3> kAccelerators = {"auto", "cpu", "gpu"};
constexpr std::array<std::string_view, 3> kPrecisions = {"auto", "f32", "sq8"};
constexpr std::array<std::string_view, 3> kSearchModes = {"auto", "on", "off"};
constexpr std::array<std::string_view, 4> kSearchProviders = {"bocha", "serper", "deepseek", "exa"};

struct Row {
  std::array<std::string_view, 3> names;  // the key and its other names (empty slots unused)
  bool secret;                            // refused whatever the value
  Rule rule;
};

#define RULE(body) [](GlobalConfig& c, std::string_view v) -> Result { body }

const Row kRows[] = {
    {{"ui.language"}, false, RULE({
       auto lang = parse_ui_language(v);
       if (!lang) return refuse(kLanguageInvalidKey);
       c.ui.language = *lang;
       return {};
     })},
    {{"ui.theme"}, false, RULE({
       std::string lower = ascii_lower(v);
       if (!one_of(std::string_view(lower), kThemes)) return refuse(kChoice);
       c.ui.theme = std::move(lower);
       return {};
     })},
    {{"ui.onboarding_mode"}, false, RULE({
       return set_lower_choice(c.ui.onboarding_mode, v, kOnboarding);
     })},
    {{"ui.platform_setup_consent"}, false, RULE({
       return set_lower_choice(c.ui.platform_setup_consent, v, kConsent);
     })},
    {{"vault.default_path", "vault.path"}, false, RULE({
       if (v.find_first_of("\r\n") != std::string_view::npos)
         return refuse("common.config.path_newline");
       set_optional_text(c.vault.default_path, v);
       return {};
     })},
    {{"vault.keep_originals"}, false, RULE({ return set_bool(c.vault.keep_originals, v); })},
    {{"server.origin", "server.endpoint"}, false, RULE({
       set_optional_text(c.server.origin, v);
       return {};
     })},
    {{"server.auth_mode"}, false, RULE({
       if (!v.empty() && !one_of(v, kAuthModes)) return refuse("common.config.auth_mode");
       set_optional_text(c.server.auth_mode, v);
       return {};
     })},
    {{"server.app_key"}, false, RULE({
       set_optional_text(c.server.app_key, v);
       return {};
     })},
    {{"server.username"}, false, RULE({
       set_optional_text(c.server.username, v);
       return {};
     })},
    {{"provider.default"}, false, RULE({
       set_optional_text(c.provider.default_, v);
       return {};
     })},
    {{"provider.default_zh"}, false, RULE({
       set_optional_text(c.provider.default_zh, v);
       return {};
     })},
    {{"provider.default_en"}, false, RULE({
       set_optional_text(c.provider.default_en, v);
       return {};
     })},
    {{"provider.thinking_default"}, false, RULE({
       auto effort = parse_thinking_effort(v);
       if (!effort) return refuse("common.config.thinking_effort_invalid");
       c.provider.thinking_default = *effort;
       return {};
     })},
    {{"repl.max_history", "repl.history"}, false, RULE({
       return set_optional_range(c.repl.max_history, v, 1, 100000, "common.config.history_range");
     })},
    {{"process.jobs", "process.parallelism", "jobs"}, false, RULE({
       return set_optional_range(c.process.jobs, v, 1, 256, "common.config.jobs_range");
     })},
    {{"rerank.enabled"}, false, RULE({ return set_bool(c.rerank.enabled, v); })},
    {{"rerank.auto_disable"}, false, RULE({ return set_bool(c.rerank.auto_disable, v); })},
    {{"rerank.model"}, false, RULE({
       return set_catalog_model(c.rerank.model, v, &ModelCatalogLookups::find_rerank_model);
     })},
    {{"rerank.min_score"}, false, RULE({
       if (v.empty() || v == "none" || v == "default") {
         c.rerank.min_score.reset();
         return {};
       }
       auto f = parse_float_text(v);
       if (!f) return refuse(kNumber);
       float clamped = std::isnan(*f) ? 0.0f : std::min(1.0f, std::max(0.0f, *f));
       c.rerank.min_score = clamped;
       return {};
     })},
    {{"embedding.local.model"}, false, RULE({
       return set_catalog_model(c.embedding.local.model, v,
                                &ModelCatalogLookups::find_embedding_model);
     })},
    {{"embedding.local.weights"}, false, RULE({
       return set_exact_choice(c.embedding.local.weights, v, kWeights);
     })},
    {{"performance.accelerator"}, false, RULE({
       return set_exact_choice(c.performance.accelerator, v, kAccelerators);
     })},
    {{"performance.gpu_device_id"}, false, RULE({
       if (v.size() > 64) return refuse(kChoice);
       for (char ch : v) {
         bool ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') ||
                   (ch >= '0' && ch <= '9') || ch == '#' || ch == ':';
         if (!ok) return refuse(kChoice);
       }
       c.performance.gpu_device_id = std::string(v);
       return {};
     })},
    {{"performance.rerank_device"}, false, RULE({
       if (v.size() > 128 || !no_control_characters(v)) return refuse(kChoice);
       c.performance.rerank_device = std::string(v);
       return {};
     })},
    {{"performance.index_threads"}, false, RULE({
       return set_unsigned(c.performance.index_threads, v);
     })},
    {{"performance.chat_threads"}, false, RULE({
       return set_unsigned(c.performance.chat_threads, v);
     })},
    {{"performance.chat_prefill_chunk"}, false, RULE({
       return set_unsigned(c.performance.chat_prefill_chunk, v);
     })},
    {{"performance.chat_engine"}, false, RULE({
       if (!v.empty() && v != "llama" && v != "ort") return refuse(kChoice);
       c.performance.chat_engine = v.empty() ? "" : "llama";  // "ort" is the older name
       return {};
     })},
    {{"performance.chat_gpu_device"}, false, RULE({
       if (v.size() > 128 || !no_control_characters(v)) return refuse(kChoice);
       c.performance.chat_gpu_device = std::string(v);
       return {};
     })},
    {{"performance.chat_llama_model"}, false, RULE({
       if (!v.empty() && !is_llama_chat_model(v)) return refuse(kChoice);
       c.performance.chat_llama_model = std::string(v);
       return {};
     })},
    {{"performance.memory_budget_mb"}, false, RULE({
       return set_range(c.performance.memory_budget_mb, v, 0, 65536,
                        "common.config.memory_budget_range");
     })},
    {{"performance.vector_precision"}, false, RULE({
       return set_exact_choice(c.performance.vector_precision, v, kPrecisions);
     })},
    {{"chat.context_tokens"}, false, RULE({
       return set_range(c.chat.context_tokens, v, 512, 1000000,
                        "common.config.context_tokens_range");
     })},
    {{"chat.max_output_tokens"}, false, RULE({
       return set_unsigned(c.chat.max_output_tokens, v);
     })},
    {{"chat.max_output_tokens_auto"}, false, RULE({
       return set_bool(c.chat.max_output_tokens_auto, v);
     })},
    {{"chat.agent_token_budget"}, false, RULE({
       return set_range(c.chat.agent_token_budget, v, 0, 10000000,
                        "common.config.agent_token_budget_range");
     })},
    {{"chat.history_turns"}, false, RULE({ return set_unsigned(c.chat.history_turns, v); })},
    {{"chat.pptx_max_slides"}, false, RULE({
       return set_range(c.chat.pptx_max_slides, v, 1, 200, "common.config.pptx_slides_range");
     })},
    {{"chat.deck_max_images"}, false, RULE({
       return set_range(c.chat.deck_max_images, v, 1, 50, "common.config.deck_images_range");
     })},
    {{"chat.deck_video_enabled"}, false, RULE({ return set_bool(c.chat.deck_video_enabled, v); })},
    {{"chat.auto_failover"}, false, RULE({ return set_bool(c.chat.auto_failover, v); })},
    {{"chat.max_attachment_images"}, false, RULE({
       return set_range(c.chat.max_attachment_images, v, 1,
                        std::numeric_limits<std::uint64_t>::max(),
                        "common.config.attachment_images_range");
     })},
    {{"chat.context_compaction_threshold"}, false, RULE({
       return set_range(c.chat.context_compaction_threshold, v, 50, 100,
                        "common.config.context_compaction_threshold_range");
     })},
    {{"chat.temperature"}, false, RULE({
       return set_float_range(c.chat.temperature, v, 2.0f, "common.config.temperature_range");
     })},
    {{"chat.save_target"}, false, RULE({
       auto target = parse_save_target(v);
       if (!target) return refuse(kChoice);
       c.chat.save_target = *target;
       return {};
     })},
    {{"chat.grounded_only_default"}, false, RULE({
       return set_bool(c.chat.grounded_only_default, v);
     })},
    {{"chat.web_search_default_mode"}, false, RULE({
       auto mode = web_search_mode_from_word(ascii_lower(v));
       if (!mode) return refuse("common.config.web_search_mode_invalid");
       c.chat.web_search_default_mode = *mode;
       return {};
     })},
    {{"chat.web_search_toolbar_visible"}, false, RULE({
       return set_bool(c.chat.web_search_toolbar_visible, v);
     })},
    {{"chat.show_thinking"}, false, RULE({ return set_bool(c.chat.show_thinking, v); })},
    {{"chat.disabled_tools"}, false, RULE({
       c.chat.disabled_tools = name_list(v);
       return {};
     })},
    {{"chat.disabled_skills"}, false, RULE({
       c.chat.disabled_skills = name_list(v);
       return {};
     })},
    {{"chat.default_skill", "chat.last_skill"}, false, RULE({
       set_optional_text(c.chat.default_skill, v);
       return {};
     })},
    {{"web_search.enabled"}, false, RULE({ return set_bool(c.web_search.enabled, v); })},
    {{"web_search.fetch_open"}, false, RULE({ return set_bool(c.web_search.fetch_open, v); })},
    {{"web_search.crawl_window_minutes"}, false, RULE({
       return set_range(c.web_search.crawl_window_minutes, v, 1, 60,
                        "common.config.web_search_crawl_window_range");
     })},
    {{"web_search.timeout_secs"}, false, RULE({
       return set_range(c.web_search.timeout_secs, v, 1, 30,
                        "common.config.web_search_timeout_range");
     })},
    {{"web_search.max_results"}, false, RULE({
       return set_range(c.web_search.max_results, v, 1, 10,
                        "common.config.web_search_results_range");
     })},
    {{"web_search.serper_proxy"}, false, RULE({
       if (!v.empty() && !parse_proxy_url(v)) return refuse("common.config.proxy_invalid");
       set_optional_text(c.web_search.serper_proxy, v);
       return {};
     })},
    {{"web_search.provider"}, false, RULE({
       if (!v.empty() && !one_of(v, kSearchProviders))
         return refuse("common.config.web_search_provider_invalid");
       set_optional_text(c.web_search.provider, v);
       return {};
     })},
    {{"web_search.platform_catalog_id"}, false, RULE({
       set_optional_text(c.web_search.platform_catalog_id, v);
       return {};
     })},
    {{"web_search.platform_consent"}, false, RULE({
       return set_lower_choice(c.web_search.platform_consent, v, kConsent);
     })},
    {{"decision.model"}, false, RULE({ return set_decision_model(c.decision.model, v); })},
    {{"decision.timeout_secs"}, false, RULE({
       return set_range(c.decision.timeout_secs, v, 0, 30, "common.config.decision_timeout_range");
     })},
    {{"decision.min_score"}, false, RULE({
       return set_float_range(c.decision.min_score, v, 1.0f, "common.config.decision_score_range");
     })},
    {{"decision.agent_min_score"}, false, RULE({
       return set_float_range(c.decision.agent_min_score, v, 1.0f,
                              "common.config.decision_score_range");
     })},
    {{"speech.model"}, false, RULE({
       if (!v.empty() && !is_speech_model_id(v))
         return refuse("common.config.speech_model_invalid");
       c.speech.model = std::string(v);
       return {};
     })},
    {{"speech.language"}, false, RULE({
       auto lang = parse_speech_language(v);
       if (!lang) return refuse("common.config.speech_language_invalid");
       c.speech.language = std::string(*lang);
       return {};
     })},
    {{"speech.confirmed"}, false, RULE({
       bool ok = v.empty();
       if (v.size() == 64) {
         ok = true;
         for (char ch : v)
           if (!((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f'))) ok = false;
       }
       if (!ok) return refuse("common.config.speech_confirmed_invalid");
       c.speech.confirmed = std::string(v);
       return {};
     })},
    {{"network.proxy"}, false, RULE({
       if (!v.empty() && !parse_proxy_url(v)) return refuse("common.config.proxy_invalid");
       set_optional_text(c.network.proxy, v);
       return {};
     })},
    {{"network.connect_timeout_secs"}, false, RULE({
       auto n = storable_unsigned(v);
       if (!n || *n > 300 || (*n >= 1 && *n <= 4))
         return refuse("common.config.network_connect_timeout_range");
       c.network.connect_timeout_secs = *n;
       return {};
     })},
    {{"mcp_rag.endpoint"}, false, RULE({
       if (!v.empty() && !is_http_url(v)) return refuse("common.config.invalid_url");
       set_optional_text(c.mcp_rag.endpoint, v);
       return {};
     })},
    {{"mcp_rag.timeout_secs"}, false, RULE({
       return set_range(c.mcp_rag.timeout_secs, v, 1, 60, "common.config.mcp_rag_timeout_range");
     })},
    {{"secret", "api_key", "password"}, true, RULE({ return refuse(kSensitive); })},
    {{"server.secret", "provider.api_key"}, true, RULE({ return refuse(kSensitive); })},
};

#undef RULE

const std::vector<std::string_view>& all_keys() {
  static const std::vector<std::string_view> keys = [] {
    std::vector<std::string_view> out;
    for (const Row& row : kRows)
      for (auto name : row.names)
        if (!name.empty()) out.push_back(name);
    return out;
  }();
  return keys;
}

constexpr std::array<std::string_view, 9> kGuiPrefixes = {
    "embedding.", "rerank.", "performance.", "chat.",   "web_search.",
    "decision.",  "speech.", "storage.",     "mcp_rag."};

}  // namespace

std::expected<void, ConfigError> set_config_value(GlobalConfig& config, std::string_view key,
                                                  std::string_view value) {
  const Row* row = nullptr;
  for (const Row& r : kRows)
    for (auto name : r.names)
      if (!name.empty() && name == key) row = &r;
  if (row == nullptr) return std::unexpected(unknown_key_error(key));
  std::string_view v = trim_unicode_whitespace(value);
  // TOML text is UTF-8; a value that is not could be held in memory but never saved.
  if (!row->secret && !base::is_valid_utf8(v))
    return std::unexpected(invalid_value_error(key, kChoice));
  if (auto r = row->rule(config, v); !r)
    return std::unexpected(invalid_value_error(key, r.error()));
  return {};
}

std::span<const std::string_view> settable_config_keys() { return all_keys(); }

bool is_managed_by_gui_key(std::string_view key) {
  for (auto prefix : kGuiPrefixes)
    if (key.starts_with(prefix)) return true;
  return false;
}

std::expected<void, ConfigError> check_terminal_settable_key(std::string_view key) {
  if (is_managed_by_gui_key(key)) return std::unexpected(managed_by_gui_error(key));
  return {};
}

}  // namespace lorvex::config
