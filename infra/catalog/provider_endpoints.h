// The built-in providers' endpoints, from the `providers` array of the model catalogue: the
// normalised endpoint, the aliases and the region of each provider, and the match of a
// configured endpoint URL against them, which tells the region the endpoint belongs to.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lorvex::catalog {

struct ProviderEndpoint {
  std::string endpoint;              // trimmed, trailing "/" removed, lower-cased; may be empty
  std::vector<std::string> aliases;  // lower-cased, not trimmed, catalogue order
  std::string region;                // "cn" or "global"
};

// One element of `providers`; nothing unless it is an object with a text `endpoint` and a
// `region` of "cn", "both" (read as "cn") or "global".
std::optional<ProviderEndpoint> provider_endpoint_entry(const nlohmann::json& element);

// The entries of every element of the catalogue text's `providers` array, in array order; empty
// when the text does not parse or has no such array.
std::vector<ProviderEndpoint> provider_endpoint_list(std::string_view catalog_text);

// The index of the catalogue in force (`models_catalog`, or the built-in text when that fails).
std::vector<ProviderEndpoint> catalog_provider_index();

// The region ("cn" or "global") of the first provider whose endpoint equals the URL or one of
// whose aliases the URL contains; the URL is trimmed, stripped of trailing "/" and lower-cased.
// Nothing for an empty URL or when no provider matches.
std::optional<std::string> find_provider_by_endpoint(const std::vector<ProviderEndpoint>& index,
                                                     std::string_view url);

}  // namespace lorvex::catalog
