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

// The providers of the process-wide model catalogue (`models_catalog`); empty when it cannot be
// loaded.
std::vector<ProviderEndpoint> catalog_providers();

// The region of the first provider whose endpoint equals the URL, or one of whose aliases occurs
// in it (an empty alias occurs in every URL); none for an empty URL or no match. The URL is
// trimmed, stripped of trailing "/" and lower-cased the way the catalogue's endpoints are.
std::optional<std::string> find_provider_by_endpoint(const std::vector<ProviderEndpoint>& providers,
                                                     std::string_view url);

}  // namespace lorvex::catalog
