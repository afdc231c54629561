// Model limits. Invariants: the held tables are immutable and shared; a lookup keeps the copy it
// obtained even when a newer catalogue text replaces it; the cache file is never written here.
#include "infra/providers/model_limits.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "core/helpers/unicode_text.h"
#include "infra/catalog/builtin_catalogs.h"
#include "infra/catalog/catalog_slots.h"
#include "infra/catalog/generation_slot.h"
#include "infra/catalog/json_reading.h"
#include "infra/common/app_home.h"
#include "infra/common/file_io.h"
#include "infra/common/ids.h"
#include "infra/common/json_text.h"
#include "infra/providers/provider_record.h"

namespace lorvex::providers {
namespace {

using nlohmann::json;

// These bounds serve both the catalogue entries, through normalised, and the chat settings, in
// apply_context_window, so a change here moves both.
constexpr std::uint64_t kMinContext = 512;
constexpr std::uint64_t kMaxContext = 1000000;
constexpr std::uint64_t kUnpublishedMaxOutput = 8192;

// The order matters: the output is capped by the clamped context, not the raw one. With context
// 300 and max output 0, the context becomes 512, the output is first read as 8192 and then cut to
// 512. The output has no lower bound here, so 10 stays 10.
ModelLimits normalised(std::uint64_t context, std::uint64_t max_output) {
  const std::uint64_t c = std::clamp(context, kMinContext, kMaxContext);
  const std::uint64_t m = max_output == 0 ? kUnpublishedMaxOutput : max_output;
  return ModelLimits{c, std::min(m, c)};
}

// Only a JSON boolean true disables an element; the text "true" or the number 1 leaves it in
// force. A non-object counts as enabled, so that limit_entry gets to reject it and the caller
// reports it.
bool disabled(const json& element) {
  if (!element.is_object()) return false;
  auto it = element.find("disabled");
  return it != element.end() && it->is_boolean() && it->get<bool>();
}

// The text member `key` and the two limit numbers of an element, if it has all three.
std::optional<std::pair<std::string, ModelLimits>> limit_entry(const json& element,
                                                               std::string_view key) {
  auto name = common::json_string_member(element, key);
  auto c = common::json_unsigned_member(element, "context");
  auto m = common::json_unsigned_member(element, "maxOutput");
  if (!name || !c || !m) return std::nullopt;
  return std::pair{std::move(*name), normalised(*c, *m)};
}

// The array member `key` of the file's top level, or null.
const json* section(const json& root, std::string_view key) {
  // A missing member and one of the wrong type both give null, so the caller skips that section
  // without a diagnostic.
  const json* list = common::json_member(root, key);
  return list != nullptr && list->is_array() ? list : nullptr;
}

// The slot is created on the first call and then lives for the rest of the process, which is what
// lets separate lookups share one set of tables.
catalog::GenerationSlot<ModelLimitTables>& tables_slot() {
  static catalog::GenerationSlot<ModelLimitTables> slot;
  return slot;
}

}  // namespace

void write_diagnostic_to_stderr(std::string_view line) {
  // The length is passed explicitly because a string_view need not end in a null character.
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fputc('\n', stderr);
}

std::string model_limit_key(std::string_view model_id) {
  std::string_view t = helpers::trim_white_space(model_id);
  // Cutting at the last slash drops nested vendor parts too: "a/b/Model" becomes "model". An id
  // that ends in a slash gives an empty key.
  if (const std::size_t slash = t.rfind('/'); slash != std::string_view::npos) {
    t = t.substr(slash + 1);
  }
  return helpers::unicode_lower(t);
}

ModelLimitTables build_model_limit_tables(std::string_view catalog_text,
                                          const DiagnosticSink& diagnostics) {
  ModelLimitTables tables;
  auto parsed = catalog::parse_json_text(catalog_text);
  if (!parsed) {
    diagnostics("Lorvex: 模型限制数据无法解析，回退到通用窗口");
    return tables;
  }
  // Text that parses but is not an object, such as "[1]", gives empty tables without a diagnostic;
  // with empty tables every lookup ends at the generic limits.
  if (!parsed->is_object()) return tables;
  if (const json* limits = section(*parsed, "modelLimits")) {
    for (const json& element : *limits) {
      // This check comes before limit_entry, so a disabled element may be incomplete without being
      // reported.
      if (disabled(element)) continue;
      auto entry = limit_entry(element, "model");
      if (!entry) {
        diagnostics("Lorvex: 跳过无法理解的模型限制条目: " + element.dump());
        continue;
      }
      // emplace keeps the entry already present, so the first of two names with the same key wins.
      // "Org/Alpha" and "alpha" collide this way.
      tables.exact.emplace(model_limit_key(entry->first), entry->second);
    }
  }
  if (const json* rules = section(*parsed, "modelLimitRules")) {
    for (const json& element : *rules) {
      if (disabled(element)) continue;
      auto entry = limit_entry(element, "prefix");
      if (!entry) {
        diagnostics("Lorvex: 跳过无法理解的前缀规则条目: " + element.dump());
        continue;
      }
      // A prefix is lower-cased but neither trimmed nor cut at a slash. Lookup keys are both, so a
      // prefix that starts with a space or contains a slash matches nothing. File order is kept
      // because the lookup takes the first match.
      tables.rules.emplace_back(helpers::unicode_lower(entry->first), entry->second);
    }
  }
  if (const json* unverified = section(*parsed, "unverifiedModels")) {
    for (const json& element : *unverified) {
      // Unlike the two sections above, malformed elements are dropped here without a diagnostic.
      // Disabling an element takes the model off the unverified list, so its exact entry or rule
      // applies again.
      if (disabled(element) || !element.is_object()) continue;
      auto model = element.find("model");
      if (model != element.end() && model->is_string()) {
        tables.unverified.insert(model_limit_key(model->get<std::string>()));
      }
    }
  }
  return tables;
}

ModelLimits lookup_model_limits(const ModelLimitTables& tables, std::string_view model_id) {
  const std::string key = model_limit_key(model_id);
  // This test must come first, or a prefix rule would answer for an unverified model: "step-2-16k"
  // would get the limits of the step-2 rule.
  if (tables.unverified.contains(key)) return kGenericModelLimits;
  if (auto it = tables.exact.find(key); it != tables.exact.end()) return it->second;
  // The first matching prefix wins, not the longest, so the catalogue must list a more specific
  // prefix before a shorter one that also matches.
  for (const auto& [prefix, limits] : tables.rules) {
    if (std::string_view(key).starts_with(prefix)) return limits;
  }
  return kGenericModelLimits;
}

ModelLimits builtin_model_limits(std::string_view model_id) {
  auto text = catalog::models_catalog();
  // The built-in text has no generation of its own; 0 is never handed to a loaded catalogue.
  const std::uint64_t stamp = text ? text->generation : 0;
  // The view borrows its characters from `text` or the built-in catalogue, so `text` has to stay
  // alive until the tables are built.
  const std::string_view body =
      text ? std::string_view(*text->text) : catalog::builtin_models_json();
  // The builder captures local variables by reference and is therefore valid only during this
  // call. The stamp tells the slot which catalogue text the tables belong to.
  auto tables = tables_slot().get_or_build(
      stamp, [&]() -> std::expected<std::shared_ptr<const ModelLimitTables>, catalog::EngineError> {
        return std::make_shared<const ModelLimitTables>(
            build_model_limit_tables(body, write_diagnostic_to_stderr));
      });
  if (!tables) return kGenericModelLimits;
  return lookup_model_limits(**tables, model_id);
}

std::optional<ModelLimitCache> load_model_limit_cache() {
  auto home = common::app_home_dir();
  if (!home) return std::nullopt;
  auto text = common::read_file(*home / "model_limits.json");
  if (!text) return std::nullopt;
  // A field given twice makes the file unreadable.
  auto parsed = catalog::parse_json_text(
      *text, [](catalog::JsonPath path, std::string_view) { return path.size() == 1; });
  if (!parsed || !parsed->is_object()) return std::nullopt;
  ModelLimitCache cache;
  for (const auto& [name, value] : parsed->items()) {
    // One bad member discards the whole file, not just that member, so a caller sees either a
    // complete cache or none.
    if (!value.is_object()) return std::nullopt;
    CachedLimit limit;
    // Each pair binds a JSON field name to the place in `limit` that receives it; all three must
    // be unsigned numbers.
    for (const auto& [field, out] :
         {std::pair<std::string_view, std::uint64_t*>{"context", &limit.context},
          {"max_output", &limit.max_output},
          {"fetched_at", &limit.fetched_at}}) {
      auto number = common::json_unsigned_member(value, field);
      if (!number) return std::nullopt;
      *out = *number;
    }
    cache.emplace(name, limit);
  }
  return cache;
}

// Only outer white space is removed. Unlike in model_limit_key, case and vendor part stay, so
// "Qwen-Plus" and "qwen-plus" are different cache entries.
std::string model_limit_cache_key(const StoredProvider& provider) {
  return std::string(helpers::trim_white_space(provider.id)) + "|" +
         std::string(helpers::trim_white_space(provider.model_name));
}

std::optional<ModelLimits> cached_model_limits(const StoredProvider& provider) {
  return cached_model_limits(provider, common::unix_seconds_now());
}

std::optional<ModelLimits> cached_model_limits(const StoredProvider& provider,
                                               std::int64_t now_secs) {
  auto cache = load_model_limit_cache();
  if (!cache) return std::nullopt;
  auto it = cache->find(model_limit_cache_key(provider));
  if (it == cache->end()) return std::nullopt;
  const CachedLimit& limit = it->second;
  // A clock before 1970 skips the age test, and any entry found is used. Otherwise the comparison
  // guards the unsigned subtraction, which would wrap for a future fetch time. An age of exactly
  // 604800 seconds still passes; 604801 does not.
  if (now_secs >= 0) {
    const auto now = static_cast<std::uint64_t>(now_secs);
    const std::uint64_t age = now > limit.fetched_at ? now - limit.fetched_at : 0;
    if (age > kModelLimitCacheSeconds) return std::nullopt;
  }
  return ModelLimits{limit.context, limit.max_output};
}

ModelLimits model_limits_for_provider(const StoredProvider& provider) {
  // The cache is asked before the provider type is looked at, so a fresh entry wins for every
  // type.
  if (auto cached = cached_model_limits(provider)) return *cached;
  if (provider.provider_type == "openai_compatible") {
    return builtin_model_limits(provider.model_name);
  }
  return kNonCatalogueProviderLimits;
}

std::uint64_t max_output_for_window(const config::ChatConfig& chat, std::uint64_t context,
                                    std::uint64_t max_output) {
  // Integer division rounds down. For a window of 8192 the quarter is 2048, which limits both the
  // automatic and the configured value.
  const std::uint64_t quarter = context / 4;
  const std::uint64_t wanted =
      chat.max_output_tokens_auto
          ? std::clamp<std::uint64_t>(std::min(max_output, quarter), 128, 32768)
          : chat.max_output_tokens;
  // The floor is applied last and so beats the quarter: a window of 400 has a quarter of 100 but
  // still yields 128.
  return std::max<std::uint64_t>(128, std::min(quarter, wanted));
}

std::uint64_t active_chat_max_output(vault::Vault* vault) {
  constexpr std::uint64_t kWithoutProvider = 4096;
  if (vault == nullptr) return kWithoutProvider;
  auto row = get_active_provider_config(*vault, "chat");
  // A failed read, no active row and a row of another type all end in the same fallback.
  if (!row || !*row || (*row)->model_type != "chat") return kWithoutProvider;
  // The values are matched to the fields of StoredProvider by position, so their order must follow
  // that struct.
  const StoredProvider stored{(*row)->id,
                              (*row)->name,
                              (*row)->provider_type,
                              (*row)->endpoint,
                              (*row)->model_name,
                              (*row)->supports_vision,
                              (*row)->thinking_protocol};
  // This is the model's own limit; it does not pass through max_output_for_window, so neither the
  // quarter rule nor the chat settings affect it.
  return model_limits_for_provider(stored).max_output;
}

void apply_context_window(config::ChatConfig& chat, std::uint64_t context,
                          std::uint64_t max_output) {
  const std::uint64_t window = std::clamp(context, kMinContext, kMaxContext);
  // Both thresholds lie inside the clamping range, so the raw context and the clamped window
  // select the same number of turns.
  chat.history_turns = context >= 256000 ? 30 : context >= 128000 ? 20 : 6;
  // The clamped window is passed so that the quarter fits what is stored: a context of 4000000
  // allows at most 250000, not 1000000. In manual mode the configured value is read and then
  // overwritten by the limited one, so a later, larger window does not bring the old value back.
  chat.max_output_tokens = max_output_for_window(chat, window, max_output);
  chat.context_tokens = window;
}

}  // namespace lorvex::providers
