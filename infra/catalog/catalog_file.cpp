// The catalogue loader. It keeps no state between calls except the generation counter and
// takes no lock: concurrent loads of one file read the same bytes and, given the same built-in
// text, write the same content. The file is replaced through a temporary file and a rename, so
// a reader never sees a half-written catalogue; a file without any write permission bit stands
// for a read-only file and is left alone (the load still succeeds with the upgraded text).
#include "infra/catalog/catalog_file.h"

#include <sys/stat.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <nlohmann/json.hpp>

#include "core/rag/calibration.h"
#include "infra/catalog/catalog_upgrade.h"
#include "infra/catalog/json_reading.h"
#include "infra/common/atomic_file.h"
#include "infra/common/file_io.h"
#include "infra/common/json_text.h"

namespace lorvex::catalog {
namespace {

using nlohmann::json;

std::atomic<std::uint64_t> g_catalog_generation{0};

constexpr std::array<std::string_view, 1> kModelIdKey{"modelId"};
constexpr std::array<std::string_view, 1> kModelKey{"model"};
constexpr std::array<std::string_view, 1> kPrefixKey{"prefix"};
constexpr std::array<std::string_view, 1> kIdKey{"id"};
constexpr std::array<std::string_view, 2> kPackageKeys{"id", "platform"};
constexpr std::array<std::string_view, 2> kDownloadKeys{"baseUrl", "manifestSha256"};
constexpr std::span<const std::string_view> kNoKeys{};

constexpr std::array<SectionRule, 8> kModelRules{{
    {"chatModels", kModelIdKey, kDownloadKeys, false},
    {"embeddingModels", kModelIdKey, kDownloadKeys, false},
    {"speechModels", kModelIdKey, kDownloadKeys, false},
    {"modelLimits", kModelKey, kNoKeys, true},
    {"modelLimitRules", kPrefixKey, kNoKeys, true},
    {"unverifiedModels", kModelKey, kNoKeys, true},
    {"decisionProviders", kIdKey, kNoKeys, true},
    {"speechProviders", kIdKey, kNoKeys, true},
}};

constexpr std::array<SectionRule, 1> kEngineRules{{
    {"packages", kPackageKeys, kDownloadKeys, false},
}};

// The catalogue file stands for a read-only file when no write permission bit is set.
bool marked_read_only(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  return (st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0;
}

void write_back(const std::filesystem::path& path, std::string_view text) {
  if (marked_read_only(path)) return;
  // A failed write is not an error of the load: the next load upgrades and writes again.
  (void)common::write_file_atomic(path, text);
}

bool is_schema_one(const json& document) {
  if (!document.is_object() || document.empty()) return false;
  const auto it = document.find("schema");
  if (it == document.end() || !it->is_number_integer()) return false;
  const auto value = common::json_unsigned(*it);
  return value && *value == 1;
}

// The first entry of the built-in section with an equal identity, if any.
const json* builtin_entry(const json& builtin, const SectionRule& rule,
                          const std::vector<std::string>& identity) {
  if (!builtin.is_object()) return nullptr;
  const auto section = builtin.find(rule.section_key);
  if (section == builtin.end() || !section->is_array()) return nullptr;
  for (const json& entry : *section) {
    if (entry_identity(entry, rule.identity_keys) == identity) return &entry;
  }
  return nullptr;
}

bool pinned_members_match(const json& entry, const json& builtin_entry, const SectionRule& rule) {
  const auto allow = entry.find("allowOverride");
  if (allow != entry.end() && allow->is_boolean() && allow->get<bool>()) return true;
  for (std::string_view key : rule.pinned_keys) {
    const auto mine = entry.find(key);
    const auto theirs = builtin_entry.find(key);
    const bool has_mine = mine != entry.end();
    const bool has_theirs = theirs != builtin_entry.end();
    if (has_mine != has_theirs) return false;
    if (has_mine && !json_values_equal(*mine, *theirs)) return false;
  }
  return true;
}

bool section_passes(const json& document, const json& builtin, const SectionRule& rule) {
  const auto section = document.find(rule.section_key);
  if (section == document.end() || !section->is_array()) return rule.optional;
  std::vector<std::vector<std::string>> seen;
  for (const json& entry : *section) {
    auto identity = entry_identity(entry, rule.identity_keys);
    if (!identity) {
      if (rule.optional) continue;
      return false;
    }
    bool repeated = false;
    for (const auto& s : seen) {
      if (s == *identity) {
        repeated = true;
        break;
      }
    }
    if (repeated) {
      if (rule.optional) continue;
      return false;
    }
    if (const json* known = builtin_entry(builtin, rule, *identity)) {
      if (!pinned_members_match(entry, *known, rule)) return false;
    }
    seen.push_back(std::move(*identity));
  }
  return true;
}

}  // namespace

std::span<const SectionRule> model_catalog_rules() { return kModelRules; }
std::span<const SectionRule> engine_catalog_rules() { return kEngineRules; }

std::uint64_t current_catalog_generation() { return g_catalog_generation.load(); }

std::optional<std::string> serialize_catalog(const json& document) {
  try {
    return document.dump(2, ' ', /*ensure_ascii=*/false, json::error_handler_t::strict);
  } catch (const json::exception&) {
    return std::nullopt;
  }
}

std::expected<CatalogText, EngineError> load_catalog_file(
    std::string_view embedded_text, const std::optional<std::filesystem::path>& catalog_path,
    std::span<const SectionRule> section_rules, bool check_calibration) {
  const auto integrity = [] { return std::unexpected(engine_error(kRagModelIntegrityFailure)); };
  if (!catalog_path) return std::unexpected(engine_error(kRagHomeUnavailable));

  auto builtin = parse_json_text(embedded_text);
  if (!builtin) return integrity();

  // Only "no such file" counts as missing; a folder in the file's place, denied access or a
  // failing disk is a failure.
  auto file = common::read_file(*catalog_path);
  const bool missing = !file && file.error().error_number == ENOENT;
  if (!file && !missing) return integrity();
  json document;
  if (missing) {
    document = *builtin;
  } else {
    auto parsed = parse_json_text(*file);
    if (!parsed) return integrity();
    document = std::move(*parsed);
  }

  // An older version kept only the provider list, as a bare array.
  bool wrapped_legacy = false;
  if (document.is_array()) {
    if (!builtin->is_object()) return integrity();
    json wrapped = *builtin;
    wrapped["providers"] = std::move(document);
    document = std::move(wrapped);
    wrapped_legacy = true;
  }

  const bool upgraded = upgrade_catalog(document, *builtin);

  // The text the load hands out (and writes, when it differs from the file).
  std::string result_text;
  if (upgraded || wrapped_legacy) {
    auto serialized = serialize_catalog(document);
    if (!serialized) return integrity();
    result_text = std::move(*serialized);
  } else if (missing) {
    result_text = std::string(embedded_text);
  } else {
    result_text = std::move(*file);
  }

  if (!is_schema_one(document)) return integrity();
  for (const SectionRule& rule : section_rules) {
    if (!section_passes(document, *builtin, rule)) return integrity();
  }
  if (check_calibration) {
    if (!document.contains("calibration")) return integrity();
    // The section goes to the calibration reader as written, so that a member given twice in
    // it is refused rather than silently resolved.
    const auto section = top_level_member_text(result_text, "calibration");
    if (!section || !rag::parse_calibration_section_text(*section)) return integrity();
  }

  if (upgraded || wrapped_legacy || missing) write_back(*catalog_path, result_text);

  CatalogText out;
  out.text = std::make_shared<const std::string>(std::move(result_text));
  out.generation = g_catalog_generation.fetch_add(1) + 1;
  return out;
}

}  // namespace lorvex::catalog
