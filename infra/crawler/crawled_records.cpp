// Crawled record de-duplication; see crawled_records.h.
#include "infra/crawler/crawled_records.h"

#include "core/helpers/unicode_text.h"
#include "infra/dataset/dataset_write.h"

namespace lorvex::crawler {
namespace {

using nlohmann::json;

// Stores a page's values in a dataset and keeps a local row that ties the page address to its
// record. write_crawled_record looks that row up first: a known record goes to update_seen_record,
// which reads it, merges and saves it, while an unknown or lost one is created and its id then
// written to the row. Each database step locks the vault in a scope of its own, which ends before
// the next dataset call.
bool is_empty_value(const json& v) {
  if (v.is_null()) return true;
  if (v.is_string()) return helpers::trim_white_space(v.get_ref<const std::string&>()).empty();
  // Numbers and booleans end here as not empty, so 0 and false are kept as real values.
  return v.is_array() && v.empty();
}

CrawlerError database_failure() {
  return CrawlerError{std::string(kCrawlerStorageFailed), std::string("DATABASE_ERROR")};
}

CrawlerError dataset_failure(const dataset::DatasetCode& code) { return CrawlerError{code, {}}; }

}  // namespace

std::expected<void, dataset::DatasetCode> update_seen_record(const dataset::DatasetEndpoint& client,
                                                             std::string_view dataset_object_id,
                                                             std::string_view record_id,
                                                             const json& values) {
  auto object_id = dataset::checked_dataset_id(dataset_object_id);
  auto record = dataset::checked_dataset_id(record_id);
  if (!object_id || !record) return std::unexpected(dataset::DatasetCode(dataset::kDatasetInvalid));
  auto object = dataset::get_dataset_object(client, *object_id);
  if (!object) return std::unexpected(object.error());
  auto stored = dataset::get_dataset_record(client, *object_id, *record);
  if (!stored) return std::unexpected(stored.error());
  // Taken from the dataset object just fetched, so the merge follows the fields it has now.
  const auto fields = dataset::crawl_fields_from_schema(object->fields);
  const auto writable = [&fields](std::string_view code) -> const dataset::CrawlField* {
    for (const auto& f : fields)
      if (f.code == code && f.writable) return &f;
    return nullptr;
  };
  // Built up from nothing instead of copied from the stored data, so stored keys that are not
  // writable fields are not sent back.
  json merged = json::object();
  if (stored->data.is_object()) {
    for (const auto& f : fields) {
      if (!f.writable) continue;
      auto it = stored->data.find(f.code);
      if (it == stored->data.end()) continue;
      // A stored value is first turned into its form for writing; one that gives no such form, or
      // an empty one, is left out of the merge.
      auto value = dataset::stored_value_for_write(f.type, *it);
      if (value && !is_empty_value(*value)) merged[f.code] = std::move(*value);
    }
  }
  // If merged holds kind "a" and note "old", the values {"kind": "b", "note": " ", "x": 1} leave
  // only kind "b": the blank note erases the old one and x is not a writable field.
  if (values.is_object()) {
    for (const auto& [key, value] : values.items()) {
      if (!writable(key)) continue;
      if (is_empty_value(value)) {
        merged.erase(key);
      } else {
        merged[key] = value;
      }
    }
  }
  auto saved = dataset::save_dataset_record(client, *object_id, *record, merged);
  if (!saved) return std::unexpected(saved.error());
  return {};
}

std::expected<WrittenRecord, CrawlerError> write_crawled_record(
    vault::Vault& vault, const dataset::DatasetEndpoint& client, std::string_view dataset_object_id,
    std::string_view url_key, std::string_view url, const json& values, std::string_view job_id) {
  // Declared outside the locked block so that the id outlives the lock, which must be released
  // before the dataset is called.
  std::optional<std::string> seen;
  {
    auto db = vault.lock_db();
    auto found = db.conn().query_optional_text(
        "SELECT record_id FROM crawler_seen WHERE dataset_object_id = ?1 AND url_key = ?2",
        dataset_object_id, url_key);
    if (!found) return std::unexpected(database_failure());
    // The inner optional is empty when the page has no row yet; that is not an error and leads
    // straight to creation.
    seen = std::move(*found);
  }
  if (seen) {
    auto updated = update_seen_record(client, dataset_object_id, *seen, values);
    if (updated) return WrittenRecord{WriteOutcome::updated, *seen};
    // Any other failure returns here with the row still in place, so the next crawl of the page
    // tries the same record again.
    if (updated.error() != "dataset_not_found") {
      return std::unexpected(dataset_failure(updated.error()));
    }
    // The platform lost the record: forget it and create a new one.
    auto db = vault.lock_db();
    // Removed before the new record is made, so if creation fails the next crawl does not try the
    // lost record again.
    auto r =
        db.conn().execute("DELETE FROM crawler_seen WHERE dataset_object_id = ?1 AND url_key = ?2",
                          dataset_object_id, url_key);
    if (!r) return std::unexpected(crawler_storage_error(vault::db_error(std::move(r.error()))));
  }
  auto created = dataset::save_dataset_record(client, dataset_object_id, std::nullopt, values);
  if (!created) return std::unexpected(dataset_failure(created.error()));
  {
    auto db = vault.lock_db();
    // Runs only after the dataset has returned an id. On a conflict the update leaves out
    // first_seen_at, so the first time is kept.
    auto r = db.conn().execute(
        "INSERT INTO crawler_seen (dataset_object_id, url_key, url, record_id, first_seen_at, "
        "last_job_id) VALUES (?1, ?2, ?3, ?4, " +
            std::string(kSqlNow) +
            ", ?5) ON CONFLICT(dataset_object_id, url_key) DO UPDATE SET url = excluded.url, "
            "record_id = excluded.record_id, last_job_id = excluded.last_job_id",
        dataset_object_id, url_key, url, *created, job_id);
    if (!r) return std::unexpected(database_failure());
  }
  return WrittenRecord{WriteOutcome::created, std::move(*created)};
}

}  // namespace lorvex::crawler
