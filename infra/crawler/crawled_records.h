// Crawled records without duplicates: per dataset and normalised page address, `crawler_seen`
// remembers which dataset record holds the page's data, so a later crawl of the same page (in any
// job, plan or session) merges its values into that record instead of adding another. The vault
// lock is taken only around the table's own statements, never across a dataset call; the
// lookup, write and remember sequence relies on one running crawl per vault.
#pragma once

#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "infra/crawler/crawler_store.h"
#include "infra/dataset/dataset_client.h"
#include "infra/vault/vault.h"

namespace lorvex::crawler {

enum class WriteOutcome : std::uint8_t { created, updated };

struct WrittenRecord {
  WriteOutcome outcome = WriteOutcome::created;
  std::string record_id;
};

// The remembered record is updated when there is one (a record the platform no longer has is
// forgotten and a new one created); otherwise a record is created and remembered.
std::expected<WrittenRecord, CrawlerError> write_crawled_record(
    vault::Vault& vault, const dataset::DatasetEndpoint& client, std::string_view dataset_object_id,
    std::string_view url_key, std::string_view url, const nlohmann::json& values,
    std::string_view job_id);

// Merges the values into the stored record: the stored values of crawl-writable fields kept
// unless a non-empty new value replaces one or an empty one removes it; keys that are not
// writable fields dropped. Ids must be 1 to 20 ASCII digits ("dataset_invalid", before any call).
std::expected<void, dataset::DatasetCode> update_seen_record(const dataset::DatasetEndpoint& client,
                                                             std::string_view dataset_object_id,
                                                             std::string_view record_id,
                                                             const nlohmann::json& values);

}  // namespace lorvex::crawler
