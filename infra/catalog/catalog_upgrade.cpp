// The catalogue upgrade merges. The target is changed in place; the source is read only. Every
// replacement copies the whole source entry, so an upgraded entry never mixes members of two
// versions. The calibration merge and the provider/package merge each run one sub-step per load
// (the second only when the first changed nothing), so one load never applies both halves.
#include "infra/catalog/catalog_upgrade.h"

#include <array>
#include <nlohmann/json.hpp>

#include "infra/catalog/json_reading.h"
#include "infra/common/json_text.h"

namespace lorvex::catalog {
namespace {

using nlohmann::json;

bool is_nonempty_object(const json& v) { return v.is_object() && !v.empty(); }

// The entry's `version` when it is a non-negative integer, else 0.
std::uint64_t integer_version(const json& entry) {
  // Thus an entry with no version, or a negative or textual one, gives way to any source entry of
  // version 1 or higher.
  return common::json_unsigned_member(entry, "version").value_or(0);
}

// The entry's `minScore` as a double whatever kind of number it is, else 0.
double reranker_score(const json& entry) {
  return common::json_number_member(entry, "minScore").value_or(0.0);
}

// Steps 1a and 1b: a calibration list keyed by `modelId`, where `newer` says whether the source
// entry should replace the target entry.
template <typename Newer>
bool merge_calibration_list(json& target, const json& source, std::string_view member,
                            Newer newer) {
  // A JSON pointer reaches the nested list in one step, and contains() answers false when the
  // section or the list is absent.
  const json::json_pointer pointer("/calibration/" + std::string(member));
  if (!source.contains(pointer) || !source.at(pointer).is_array()) return false;
  if (!is_nonempty_object(target)) return false;
  const auto cal = target.find("calibration");
  if (cal == target.end() || !cal->is_object()) return false;
  // Creating the missing list alone is no change.
  if (!cal->contains(member)) (*cal)[std::string(member)] = json::array();
  json& list = (*cal)[std::string(member)];
  const json& source_list = source.at(pointer);
  // A member of the wrong kind is left as it is, for the later validation to judge.
  if (!list.is_array() || source_list.empty()) return false;
  bool changed = false;
  for (const json& src : source_list) {
    const auto id = common::json_string_member(src, "modelId");
    if (!id) continue;
    json* found = nullptr;
    for (json& t : list) {
      // The source id is known to be present here, so a target entry without a modelId never
      // matches. With repeated ids only the first entry is considered.
      if (common::json_string_member(t, "modelId") == id) {
        found = &t;
        break;
      }
    }
    if (found == nullptr) {
      list.push_back(src);
      // Appending can move the list's elements, so pointers into it are looked up afresh for each
      // source entry.
      changed = true;
    } else if (newer(*found, src)) {
      *found = src;
      changed = true;
    }
  }
  return changed;
}

// Replaces on a strictly lower version: target 1 against source 2 is replaced, while 2 against 2
// keeps the user's entry with its edits.
bool merge_decision_calibration(json& target, const json& source) {
  return merge_calibration_list(
      target, source, "decisionCalibration",
      [](const json& t, const json& s) { return integer_version(t) < integer_version(s); });
}

// Uses the score itself as the measure of age, so a threshold is only ever raised: 0.3 against a
// source of 0.5 is replaced, 0.6 stays. A missing score counts as 0.
bool merge_reranker_calibration(json& target, const json& source) {
  return merge_calibration_list(target, source, "rerankers", [](const json& t, const json& s) {
    return reranker_score(t) < reranker_score(s);
  });
}

// Moves a provider member to its current built-in value only if it still equals a known former
// default. A value the user has edited matches no row and is kept.
bool replace_stale_provider_defaults(json& target, const json& source) {
  const auto providers = target.find("providers");
  if (providers == target.end() || !providers->is_array()) return false;
  bool changed = false;
  for (const StaleProviderDefault& row : stale_provider_defaults()) {
    const json old_value = json::parse(row.old_value_json);
    if (!is_nonempty_object(source)) continue;
    const auto source_providers = source.find("providers");
    if (source_providers == source.end() || !source_providers->is_array()) continue;
    // The new value comes from the source catalogue, not from the table. If the provider or the
    // member is absent there, the row is skipped and the old value stays.
    const json* new_value = nullptr;
    for (const json& p : *source_providers) {
      if (common::json_string_member(p, "id") == row.provider_id) {
        const auto m = p.find(row.member);
        if (m != p.end()) new_value = &*m;
        break;
      }
    }
    if (new_value == nullptr) continue;
    for (json& p : *providers) {
      if (common::json_string_member(p, "id") != row.provider_id) continue;
      const auto m = p.find(row.member);
      if (m == p.end()) continue;
      // The second comparison matters when the current default equals the old one: without it each
      // load would report a change and the file would be rewritten every time.
      if (json_values_equal(*m, old_value) && !json_values_equal(*m, *new_value)) {
        *m = *new_value;
        changed = true;
      }
    }
  }
  return changed;
}

// Adds archive details to packages that lack them and never overwrites a member already present. A
// package with only archiveUrl keeps it and gains archiveSha256 and archiveBytes, provided the
// source has them.
bool fill_package_archive_members(json& target, const json& source) {
  const auto packages = target.find("packages");
  if (packages == target.end() || !packages->is_array()) return false;
  if (!is_nonempty_object(source)) return false;
  const auto source_packages = source.find("packages");
  if (source_packages == source.end() || !source_packages->is_array()) return false;
  bool changed = false;
  for (json& pkg : *packages) {
    const auto id = common::json_string_member(pkg, "id");
    const auto platform = common::json_string_member(pkg, "platform");
    // Id and platform identify a package together, so details are not copied from the same package
    // built for another platform.
    if (!id || !platform) continue;
    for (const json& src : *source_packages) {
      if (common::json_string_member(src, "id") != id ||
          common::json_string_member(src, "platform") != platform) {
        continue;
      }
      for (const char* member : {"archiveUrl", "archiveSha256", "archiveBytes"}) {
        const auto have = src.find(member);
        if (!pkg.contains(member) && have != src.end()) {
          pkg[member] = *have;
          changed = true;
        }
      }
      // The first source entry with this id and platform decides, even when it had nothing to add.
      break;
    }
  }
  return changed;
}

// Old values are kept as JSON text because they may be strings, arrays or objects. A member can
// have several rows, one for each former default, as the opencode models do.
constexpr std::array<StaleProviderDefault, 8> kStaleProviderDefaults{{
    {"gemini", "models",
     R"(["gemini-3.8-flash","gemini-3.5-flash","gemini-3.1-pro","gemini-2.5-flash"])"},
    {"opencode", "region", R"("both")"},
    {"opencode", "endpoint", R"("https://opencode.ai/zen/v1/chat/completions")"},
    {"opencode", "name", R"({"zh-CN":"OpenCode","en-US":"OpenCode"})"},
    {"opencode", "models", R"(["gpt-5.4-mini","gpt-5.6-sol","mistral-large-4"])"},
    {"opencode", "models", R"(["deepseek-v4-pro","deepseek-v4.1-flash","deepseek-v4-flash"])"},
    {"opencode", "namePrefixes", R"(["opencode"])"},
    {"opencode", "aliases", R"(["opencode.ai"])"},
}};

}  // namespace

// The table has static storage, so the span stays valid for the life of the program.
std::span<const StaleProviderDefault> stale_provider_defaults() { return kStaleProviderDefaults; }

// Collects the values of the key members in the order of the keys. One missing or non-string
// member voids the whole identity: with keys id and platform, an entry holding only an id has
// none.
std::optional<std::vector<std::string>> entry_identity(const json& entry,
                                                       std::span<const std::string_view> keys) {
  // Tested before the entry is looked at, so with no keys every value, even a non-object, has the
  // same empty identity.
  if (keys.empty()) return std::vector<std::string>{};
  if (!is_nonempty_object(entry)) return std::nullopt;
  std::vector<std::string> identity;
  identity.reserve(keys.size());
  for (std::string_view key : keys) {
    auto v = common::json_string_member(entry, key);
    if (!v) return std::nullopt;
    identity.push_back(std::move(*v));
  }
  return identity;
}

// Brings one list up to date entry by entry: unknown source entries are appended, older ones are
// replaced where they stand, and entries found only in the target are left alone.
bool merge_keyed_section(json& target, const json& source, std::string_view section,
                         std::string_view identity_key) {
  if (!is_nonempty_object(source)) return false;
  const auto source_section = source.find(section);
  if (source_section == source.end() || !source_section->is_array()) return false;
  // Needed before the subscript below, which would throw on an array or a string and turn a null
  // into an object.
  if (!target.is_object()) return false;
  const std::string key(section);
  // Unlike in the calibration merge, creating the missing section counts as a change by itself,
  // even if the source list is empty.
  bool changed = !target.contains(key);
  if (changed) target[key] = json::array();
  json& list = target[key];
  if (!list.is_array()) return false;
  const std::array<std::string_view, 1> keys{identity_key};
  for (const json& src : *source_section) {
    const auto id = entry_identity(src, keys);
    // A source entry without an identity could not be recognised next time and would be appended
    // again on each load.
    if (!id) continue;
    json* found = nullptr;
    for (json& t : list) {
      if (entry_identity(t, keys) == id) {
        found = &t;
        break;
      }
    }
    if (found == nullptr) {
      list.push_back(src);
      // With equal versions the target entry wins, which preserves local edits; a new built-in
      // value reaches existing files only together with a higher version.
      changed = true;
    } else if (integer_version(*found) < integer_version(src)) {
      *found = src;
      changed = true;
    }
  }
  return changed;
}

// Runs the merges in a fixed order and reports whether any of them altered the target. True does
// not mean the upgrade is complete: if the reranker or archive half was held back, a later load
// has to apply it.
bool upgrade_catalog(json& target, const json& source) {
  bool changed = false;
  // Calibration: the reranker half waits for a load in which the decision half changed nothing.
  if (!merge_decision_calibration(target, source)) {
    changed = merge_reranker_calibration(target, source);
  } else {
    changed = true;
  }
  // Pairs each list with the member that identifies its entries. Sections not named here, such as
  // chatModels and embeddingModels, gain no entries through this merge.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kSections{{
      {"modelLimits", "model"},
      {"modelLimitRules", "prefix"},
      {"unverifiedModels", "model"},
      {"speechModels", "modelId"},
      {"decisionProviders", "id"},
      {"speechProviders", "id"},
  }};
  for (const auto& [section, key] : kSections) {
    // The merge is called as the condition itself so that it runs for each section; writing
    // changed || merge_keyed_section(...) would skip the rest after the first change.
    if (merge_keyed_section(target, source, section, key)) changed = true;
  }
  if (target.is_object()) {
    if (replace_stale_provider_defaults(target, source)) {
      // A file with both stale provider values and missing archive members therefore needs two
      // loads: the first replaces the values, the second fills in the members.
      changed = true;
    } else if (fill_package_archive_members(target, source)) {
      changed = true;
    }
  }
  return changed;
}

}  // namespace lorvex::catalog
