// The embedding and rerank model registry. The catalogue text is read through the model
// catalogue slot before the registry slot's lock is taken, so the two locks never nest.
#include "infra/catalog/model_registry.h"

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "core/helpers/unicode_text.h"
#include "infra/catalog/catalog_slots.h"
#include "infra/catalog/entry_rules.h"
#include "infra/catalog/generation_slot.h"
#include "infra/catalog/json_reading.h"
#include "infra/common/app_home.h"
#include "infra/common/json_text.h"

namespace lorvex::catalog {
namespace {

using nlohmann::json;

// Tried first by resolve_embedding_model when the configured id is blank or retired. It must be an
// active embedding entry of the catalogue, or that path ends in an error.
constexpr std::string_view kDefaultZhModel = "bge-small-zh-v1.5";
// Stands in for the reranker role's model when that one is not installed and this one is.
constexpr std::string_view kFallbackReranker = "bge-reranker-base";

std::unexpected<EngineError> registry_integrity() {
  return std::unexpected(engine_error(kRagModelIntegrityFailure));
}

// Repeats of the members this reader reads make the text unreadable.
bool model_member_matters(JsonPath path, std::string_view member) {
  if (path.empty()) return is_one_of(member, {"embeddingModels", "retiredModels", "roles"});
  if (path_is(path, {"embeddingModels", "[]"})) {
    return is_one_of(member, {"modelId", "revision", "baseUrl", "manifestSha256", "dimensions",
                              "task", "retired"});
  }
  if (path_is(path, {"roles"})) return is_one_of(member, {"embedZh", "embedEn", "reranker"});
  // Repeats elsewhere, for instance in sections this reader skips, are accepted.
  return false;
}

// Checks the shape and member types only; entry_passes judges the values once every entry has been
// read.
std::optional<ModelSpec> read_entry(const json& entry) {
  if (!entry.is_object()) return std::nullopt;
  ModelSpec spec;
  if (!common::read_text_member(entry, "modelId", true, spec.model_id) ||
      !common::read_text_member(entry, "revision", true, spec.revision) ||
      !common::read_text_member(entry, "baseUrl", true, spec.base_url) ||
      !common::read_text_member(entry, "manifestSha256", true, spec.manifest_sha256) ||
      !common::read_unsigned_member(entry, "dimensions", true, spec.dimensions) ||
      !common::read_text_member(entry, "task", false, spec.task) ||
      !common::read_bool_member(entry, "retired", false, spec.retired)) {
    return std::nullopt;
  }
  return spec;
}

// Applied to retired entries too, so a malformed one still makes the whole catalogue unreadable.
bool entry_passes(const ModelSpec& spec) {
  return is_sha256_text(spec.manifest_sha256) && is_model_id(spec.model_id) &&
         is_non_blank(spec.revision) && is_download_base(spec.base_url) && spec.dimensions != 0;
}

// An exact, case-sensitive match; an entry with any other task is filed as an embedding model.
// Unlike is_reranker, this also accepts the local decision model.
bool is_rerank(const ModelSpec& spec) { return spec.task == "rerank"; }

// Whether a non-retired entry of the right kind carries the role id.
bool role_satisfied(const std::vector<ModelSpec>& entries, std::string_view id, bool rerank) {
  for (const ModelSpec& spec : entries) {
    // Skips rather than fails, so a later active entry with the same id can still satisfy the
    // role.
    if (spec.retired || is_rerank(spec) != rerank) continue;
    if (spec.model_id == id) return true;
  }
  return false;
}

// Exact comparison in catalogue order, so the first of two entries with the same id is returned.
// The handle shares ownership and keeps the spec alive after the registry is replaced.
std::expected<ModelSpecHandle, EngineError> find_in(const std::vector<ModelSpecHandle>& list,
                                                    std::string_view id) {
  for (const ModelSpecHandle& spec : list) {
    if (spec->model_id == id) return spec;
  }
  return std::unexpected(engine_error(kRagModelUnknown));
}

// One slot for the whole process, constructed on the first call; the language makes that
// initialisation thread-safe.
GenerationSlot<EmbeddingModelRegistry>& registry_slot() {
  static GenerationSlot<EmbeddingModelRegistry> slot;
  return slot;
}

// "zh_CN.UTF-8@euro" -> "zh-CN"; nothing for "C", "POSIX" and empty values.
std::optional<std::string> locale_to_language_tag(std::string_view value) {
  // Cutting comes before the comparison below, so "C.UTF-8" is reduced to "C" and yields nothing.
  const auto cut = value.find_first_of(".@");
  if (cut != std::string_view::npos) value = value.substr(0, cut);
  if (value.empty() || value == "C" || value == "POSIX") return std::nullopt;
  std::string tag(value);
  for (char& c : tag) {
    if (c == '_') c = '-';
  }
  return tag;
}

}  // namespace

// All or nothing: the first bad entry, id or role refuses the whole text, and the registry is
// returned only after every check has passed. Member types are checked first, then values, then
// roles, and only then are the entries sorted into lists.
std::expected<EmbeddingRegistryHandle, EngineError> build_embedding_model_registry(
    std::string_view catalog_text) {
  auto parsed = parse_json_text(catalog_text, model_member_matters);
  if (!parsed || !parsed->is_object()) return registry_integrity();
  const json& doc = *parsed;

  const auto models = doc.find("embeddingModels");
  if (models == doc.end() || !models->is_array()) return registry_integrity();
  std::vector<ModelSpec> entries;
  for (const json& entry : *models) {
    auto spec = read_entry(entry);
    if (!spec) return registry_integrity();
    entries.push_back(std::move(*spec));
  }
  std::vector<std::string> retired_list;
  // The section may be absent, but if present it must be an array of strings; an explicit null is
  // refused.
  if (const auto retired = doc.find("retiredModels"); retired != doc.end()) {
    if (!retired->is_array()) return registry_integrity();
    for (const json& id : *retired) {
      if (!id.is_string()) return registry_integrity();
      retired_list.push_back(id.get<std::string>());
    }
  }
  const auto roles = doc.find("roles");
  if (roles == doc.end() || !roles->is_object()) return registry_integrity();
  auto registry = std::make_shared<EmbeddingModelRegistry>();
  if (!common::read_text_member(*roles, "embedZh", true, registry->embed_zh) ||
      !common::read_text_member(*roles, "embedEn", true, registry->embed_en) ||
      !common::read_text_member(*roles, "reranker", true, registry->reranker)) {
    return registry_integrity();
  }

  if (entries.empty()) return registry_integrity();
  for (const ModelSpec& spec : entries) {
    if (!entry_passes(spec)) return registry_integrity();
  }
  // Only the form of the id is checked here. It need not belong to an entry above, so a model can
  // be dropped from the catalogue and still count as retired.
  for (const std::string& id : retired_list) {
    if (!is_model_id(id)) return registry_integrity();
  }
  // Once this passes, each role id is sure to be found in the list of its kind, because retired
  // entries do not count and the kind has to match.
  if (!role_satisfied(entries, registry->embed_zh, false) ||
      !role_satisfied(entries, registry->embed_en, false) ||
      !role_satisfied(entries, registry->reranker, true)) {
    return registry_integrity();
  }

  // Ids from the section come first and those of entries marked retired are appended below. One id
  // may appear twice, which is harmless because resolve_embedding_model only tests for membership.
  registry->retired_ids = std::move(retired_list);
  for (ModelSpec& spec : entries) {
    if (spec.retired) {
      registry->retired_ids.push_back(spec.model_id);
      continue;
    }
    // The spec is moved from here on, so the kind has to be read through the handle. Pushing in
    // loop order keeps the catalogue's order within each list.
    auto handle = std::make_shared<const ModelSpec>(std::move(spec));
    (is_rerank(*handle) ? registry->rerank_models : registry->embedding_models)
        .push_back(std::move(handle));
  }
  return registry;
}

std::expected<EmbeddingRegistryHandle, EngineError> embedding_model_registry() {
  auto text = models_catalog();
  if (!text) return std::unexpected(text.error());
  // The generation and the text come from one models_catalog result, so the slot files the
  // registry under the generation it was built from.
  return registry_slot().get_or_build(text->generation,
                                      [&] { return build_embedding_model_registry(*text->text); });
}

// Searches the embedding list only: the id of a reranker or of a retired entry is reported as
// unknown.
std::expected<ModelSpecHandle, EngineError> find_embedding_model(std::string_view id) {
  auto registry = embedding_model_registry();
  if (!registry) return std::unexpected(registry.error());
  return find_in((*registry)->embedding_models, id);
}

bool is_reranker(const ModelSpec& spec) {
  return spec.task == "rerank" && spec.model_id != kLocalDecisionModelId;
}

std::expected<ModelSpecHandle, EngineError> find_rerank_model(std::string_view id) {
  auto registry = embedding_model_registry();
  if (!registry) return std::unexpected(registry.error());
  auto found = find_in((*registry)->rerank_models, id);
  // The local decision model sits in rerank_models because of its task, yet callers looking for a
  // reranker must not receive it, so it is reported as unknown.
  if (found && !is_reranker(**found)) return std::unexpected(engine_error(kRagModelUnknown));
  return found;
}

std::expected<std::string, EngineError> embedding_role_id(config::UiLanguage language,
                                                          std::optional<std::string_view> locale) {
  auto registry = embedding_model_registry();
  if (!registry) return std::unexpected(registry.error());
  std::string_view text;
  switch (language) {
    case config::UiLanguage::ZhCn:
      text = "zh";
      break;
    case config::UiLanguage::EnUs:
      text = "en";
      break;
    case config::UiLanguage::Auto:
      // With no locale the text stays empty, which leads to the English role below. The two fixed
      // languages ignore the locale altogether.
      text = locale.value_or(std::string_view{});
      break;
  }
  // Trimming and lowercasing let "zh-CN", " ZH" and "zh_TW" all reach the Chinese role; every
  // other language gets the English one.
  const std::string folded = helpers::ascii_lower(helpers::trim_white_space(text));
  return folded.starts_with("zh") ? (*registry)->embed_zh : (*registry)->embed_en;
}

std::optional<std::string> system_display_language() {
  // LANGUAGE is a priority list ("zh_CN:en"); its first entry is the preferred language.
  if (const char* list = std::getenv("LANGUAGE")) {
    std::string_view first(list);
    first = first.substr(0, first.find(':'));
    // Only the first entry is considered. If it yields no tag, as with "C:zh", the search moves on
    // to the variables below and not to the second entry.
    if (auto tag = locale_to_language_tag(first)) return tag;
  }
  // The order matters, as the first usable value wins. One without a language is passed over:
  // LC_ALL=C with LANG=zh_CN.UTF-8 gives "zh-CN".
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    if (const char* value = std::getenv(name)) {
      if (auto tag = locale_to_language_tag(value)) return tag;
    }
  }
  return std::nullopt;
}

std::expected<ModelSpecHandle, EngineError> language_embedding_model(config::UiLanguage language) {
  // Held in a named local because embedding_role_id receives only a view into it.
  const std::optional<std::string> locale = system_display_language();
  auto role =
      embedding_role_id(language, locale ? std::optional<std::string_view>(*locale) : std::nullopt);
  if (!role) return std::unexpected(role.error());
  return find_embedding_model(*role);
}

std::expected<ModelSpecHandle, EngineError> resolve_embedding_model(
    const config::GlobalConfig& config) {
  auto registry = embedding_model_registry();
  if (!registry) return std::unexpected(registry.error());
  const std::string_view id = helpers::trim_white_space(config.embedding.local.model);
  bool retired = false;
  for (const std::string& r : (*registry)->retired_ids) {
    if (r == id) retired = true;
  }
  // An id that is set and not retired must be found; an unknown one is an error and does not fall
  // back to a default.
  if (!id.empty() && !retired) return find_in((*registry)->embedding_models, id);
  auto zh = find_in((*registry)->embedding_models, kDefaultZhModel);
  if (!zh) return zh;
  // An installed default wins over the language choice, so an English user who already has it
  // keeps it. Only when it is absent does the interface language decide.
  if (is_model_installed(kDefaultZhModel)) return zh;
  return language_embedding_model(config.ui.language);
}

std::expected<ModelSpecHandle, EngineError> resolve_reranker_model(std::string_view configured_id) {
  auto registry = embedding_model_registry();
  if (!registry) return std::unexpected(registry.error());
  const std::string_view id = helpers::trim_white_space(configured_id);
  // The retired list is not consulted here, unlike for embedding models: a configured id that
  // cannot be found is an error.
  if (!id.empty()) return find_rerank_model(id);
  auto role = find_in((*registry)->rerank_models, (*registry)->reranker);
  if (!role) return role;
  if (is_model_installed((*role)->model_id)) return role;
  if (auto fallback = find_in((*registry)->rerank_models, kFallbackReranker)) {
    if (is_model_installed(kFallbackReranker)) return fallback;
  }
  // Neither model is installed, so the role's model is returned all the same; a caller cannot take
  // the result as proof that it is on disk.
  return role;
}

std::expected<std::filesystem::path, EngineError> rag_model_dir(std::string_view model_id) {
  auto home = common::app_home_dir();
  if (!home) return std::unexpected(engine_error(kRagHomeUnavailable));
  // Ids also arrive from commands (download, activate, delete a model folder); one that is not of
  // the catalogue's id form could name a folder outside "models" (an absolute path, "..").
  if (!is_model_id(model_id)) return std::unexpected(engine_error(kRagModelUnknown));
  // Only composes the path; the folder may not exist.
  return *home / "models" / model_id;
}

bool is_model_installed(std::string_view model_id) {
  auto dir = rag_model_dir(model_id);
  if (!dir) return false;
  std::error_code ec;
  // The manifest's presence as a regular file is the whole test; its content and revision are not
  // read. The error-code overload turns a missing folder or a failed lookup into false instead of
  // an exception.
  return std::filesystem::is_regular_file(*dir / "manifest.json", ec);
}

}  // namespace lorvex::catalog
