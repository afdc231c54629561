// Provider endpoint entries: a pure reading of catalogue elements; nothing here fails.
#include "infra/catalog/provider_endpoints.h"

#include <nlohmann/json.hpp>

#include "core/helpers/unicode_text.h"
#include "infra/catalog/builtin_catalogs.h"
#include "infra/catalog/catalog_slots.h"
#include "infra/catalog/json_reading.h"

namespace lorvex::catalog {

using nlohmann::json;

// Checks one requirement after another and gives nothing as soon as one fails, so a returned entry
// has both a region and an endpoint, though the endpoint may be empty: "/" becomes "".
std::optional<ProviderEndpoint> provider_endpoint_entry(const json& element) {
  if (!element.is_object() || element.empty()) return std::nullopt;
  const auto region = element.find("region");
  if (region == element.end() || !region->is_string()) return std::nullopt;
  const auto& region_text = region->get_ref<const std::string&>();
  ProviderEndpoint out;
  // Compared exactly, so "Global" is refused. A provider of both regions counts as "cn".
  if (region_text == "cn" || region_text == "both") {
    out.region = "cn";
  } else if (region_text == "global") {
    out.region = "global";
  } else {
    return std::nullopt;
  }
  const auto endpoint = element.find("endpoint");
  if (endpoint == element.end() || !endpoint->is_string()) return std::nullopt;
  // Blanks go first, since a "/" before a trailing blank would not be at the end. The view points
  // into `element`; lower-casing makes the copy.
  std::string_view text = helpers::trim_white_space(endpoint->get_ref<const std::string&>());
  while (text.ends_with('/')) text.remove_suffix(1);
  out.endpoint = helpers::unicode_lower(text);
  const auto aliases = element.find("aliases");
  if (aliases != element.end() && aliases->is_array()) {
    for (const json& alias : *aliases) {
      // An alias that is no string is skipped without losing the entry.
      if (alias.is_string())
        out.aliases.push_back(helpers::unicode_lower(alias.get<std::string>()));
    }
  }
  return out;
}

std::vector<ProviderEndpoint> provider_endpoint_list(std::string_view catalog_text) {
  std::vector<ProviderEndpoint> out;
  auto parsed = parse_json_text(catalog_text);
  if (!parsed || !parsed->is_object()) return out;
  const auto providers = parsed->find("providers");
  if (providers == parsed->end() || !providers->is_array()) return out;
  for (const json& element : *providers) {
    // Refused elements leave no gap, so positions in the result can differ from those in the
    // array.
    if (auto entry = provider_endpoint_entry(element)) out.push_back(std::move(*entry));
  }
  return out;
}

std::vector<ProviderEndpoint> catalog_provider_index() {
  auto text = models_catalog();
  // `text` keeps the catalogue alive while it is read; the entries own their strings.
  return provider_endpoint_list(text ? std::string_view(*text->text) : builtin_models_json());
}

std::optional<std::string> find_provider_by_endpoint(const std::vector<ProviderEndpoint>& index,
                                                     std::string_view url) {
  std::string_view trimmed = helpers::trim_white_space(url);
  while (trimmed.ends_with('/')) trimmed.remove_suffix(1);
  // Needed because an entry's endpoint may be empty and would equal an empty key.
  if (trimmed.empty()) return std::nullopt;
  const std::string key = helpers::unicode_lower(trimmed);
  // Endpoint and aliases are tried provider by provider, so an alias of an earlier provider beats
  // the exact endpoint of a later one.
  for (const ProviderEndpoint& p : index) {
    if (p.endpoint == key) return p.region;
    for (const std::string& alias : p.aliases) {
      // Searches the whole URL, path included.
      if (key.find(alias) != std::string::npos) return p.region;
    }
  }
  return std::nullopt;
}

}  // namespace lorvex::catalog
