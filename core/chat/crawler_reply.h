// Helpers for the crawler's two model calls: cutting the JSON out of a reply, the comparison form
// that finds an evidence quote in page text regardless of spacing and case, and the first
// required field an extracted record lacks.
#pragma once

#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace lorvex::chat {

struct CrawlField {
  std::string code;
  std::string name;
  std::string type;
  bool required = false;
  bool writable = false;
  std::vector<std::string> choices;
};

using CrawlRecord = std::map<std::string, nlohmann::json>;

// A slice of `reply`; never allocates.
std::string_view extract_json_text(std::string_view reply);
std::string normalize_match_text(std::string_view text);
const CrawlField* first_missing_required_field(std::span<const CrawlField> fields,
                                               const CrawlRecord& record);

}  // namespace lorvex::chat
