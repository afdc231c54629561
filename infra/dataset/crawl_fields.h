// The dataset side of a crawl: the fields a crawl may fill, derived from a dataset's definition,
// and the check and normalisation of one record a language model extracted from a page, field
// type by field type, before it is written. Pure functions: no remote call, no storage.
#pragma once

#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "infra/dataset/dataset_client.h"

namespace lorvex::dataset {

inline constexpr std::string_view kCrawlerRequiredMissing = "crawler_required_missing";
inline constexpr std::size_t kCrawlTextLimit = 8000;  // characters

struct CrawlField {
  std::string code;
  std::string name;
  std::string type;
  bool required = false;
  bool writable = false;  // editable and not an upload
  std::vector<FieldChoice> choices;
};

std::vector<CrawlField> crawl_fields_from_schema(std::span<const DatasetField> fields);

// The extracted record with only writable fields, each value normalised by its type:
// "dataset_invalid" for the first value (in key order) that breaks its type's rule,
// "crawler_required_missing" when a required writable field has no value.
std::expected<nlohmann::json, DatasetCode> normalize_crawl_values(
    std::span<const CrawlField> fields, const nlohmann::json& extracted);

// The pieces of a choice text: split at ASCII commas when there is one, else at ideographic
// commas (U+3001) when there is one; pieces trimmed, empty pieces dropped. A text with neither
// gives the whole text trimmed as its one piece (empty for a blank text).
std::vector<std::string> split_choice_values(std::string_view text);

}  // namespace lorvex::dataset
