// Document search: see document_search.h.
#include "infra/library/document_search.h"

#include <tbb/parallel_for.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <shared_mutex>
#include <unordered_map>

#include "infra/config/value_text.h"
#include "infra/library/document_reads.h"
#include "infra/library/stored_text.h"

namespace lorvex::library {
namespace {

// True for the second and later bytes of a UTF-8 character, which have the bit form 10xxxxxx: 0xAD
// gives 0x80 and counts, while the lead byte 0xE5 gives 0xC0 and does not.
bool search_is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

}  // namespace

// Cuts a window around the match and moves both ends outward to character boundaries, so no
// multi-byte character is split. With 200 bytes of ASCII text, m = 50 and q = 10, the window is
// bytes 18 to 92.
std::string search_excerpt(std::string_view text, std::size_t m, std::size_t q) {
  const std::size_t length = text.size();
  if (length >= 97 && q < 64) {
    // The test for m < 32 keeps the unsigned subtraction from wrapping round to a huge offset.
    std::size_t start = m < 32 ? 0 : m - 32;
    while (start > 0 && search_is_continuation(static_cast<unsigned char>(text[start]))) --start;
    std::size_t end = std::min(m + q + 32, length);
    while (end < length && search_is_continuation(static_cast<unsigned char>(text[end]))) ++end;
    std::string excerpt(text.substr(start, end - start));
    std::replace(excerpt.begin(), excerpt.end(), '\n', ' ');
    return excerpt;
  }
  return "[match at byte " + std::to_string(m) + "; open docs view to read content]";
}

// Works in three passes: match the listed fields, scan the Markdown of the documents still
// unanswered, then collect the results in list order. Workers never touch the hit list; they fill
// outcome slots that share their index with the document list.
std::expected<std::vector<DocumentSearchHit>, vault::VaultError> search_documents(
    vault::Vault& vault, std::string_view raw_query) {
  const std::string_view query = config::trim_unicode_whitespace(raw_query);
  // An empty needle is found at offset 0 of any string, so without this check every document would
  // be a hit.
  if (query.empty()) {
    return std::unexpected(
        vault::VaultError::invalid_operation("SEARCH_QUERY_REQUIRED", "empty search query"));
  }
  auto documents = list_documents_with_sync(vault);
  if (!documents) return std::unexpected(std::move(documents.error()));

  // The fields first: a document they answer needs no Markdown.
  struct Outcome {
    bool hit = false;
    std::size_t position = 0;
    std::string excerpt;
    std::optional<vault::VaultError> error;
  };
  std::vector<Outcome> outcomes(documents->size());
  // The keys are views into the ids held by `documents`, so that list must not be changed or moved
  // from until the scan below has finished.
  std::unordered_map<std::string_view, std::size_t> unanswered;
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    const auto& doc = (*documents)[i].document;
    // The first matching field wins and the position counts from its start, so a title match hides
    // one in the category name.
    for (const std::string* field : {&doc.title, &doc.category_name, &doc.content_status}) {
      const auto at = field->find(query);
      if (at != std::string::npos) {
        outcomes[i].hit = true;
        outcomes[i].position = at;
        outcomes[i].excerpt = *field;
        break;
      }
    }
    if (!outcomes[i].hit) unanswered.emplace(doc.id, i);
  }

  // Then the newest version's Markdown of every other document. The stored values are read in
  // batches by one statement each (row order, so a batch starts where the last one ended), with
  // the connection released between batches; each batch is decoded and searched on several
  // threads. Markdown already in the cache is not decoded again, and what is decoded here is not
  // cached: a search passes over every document once, and would only push out what other reads
  // keep there.
  struct Stored {
    std::size_t outcome = 0;
    std::string version_id;
    bool is_blob = false;
    std::vector<std::uint8_t> bytes;
  };
  constexpr std::int64_t kBatchRows = 1024;
  // 32 MiB, tested after a value has been added, so a batch can exceed it by part of its last
  // blob.
  constexpr std::size_t kBatchBytes = std::size_t{32} << 20;
  std::vector<Stored> batch;
  // The lowest possible value, so that the first batch also takes in negative row ids.
  std::int64_t after = std::numeric_limits<std::int64_t>::min();
  for (bool more = !unanswered.empty(); more;) {
    batch.clear();
    {
      // This scope ends before the decoding starts, which frees the connection for other callers
      // meanwhile.
      auto db = vault.lock_db();
      auto st = db->prepare(
          "SELECT v.rowid, v.document_id, v.id, v.markdown FROM document_version AS v "
          "WHERE v.rowid > ?1 AND v.version_no = (SELECT MAX(w.version_no) FROM "
          "document_version AS w WHERE w.document_id = v.document_id) ORDER BY v.rowid LIMIT ?2");
      if (!st) return std::unexpected(vault::db_error(std::move(st.error())));
      if (auto b = st->bind_all(after, kBatchRows); !b) {
        return std::unexpected(vault::db_error(std::move(b.error())));
      }
      std::size_t bytes = 0;
      std::int64_t rows = 0;
      // Stays false when the rows run out before either limit. Exactly 1024 remaining rows set it
      // to true and cost one further, empty pass.
      more = false;
      for (;;) {
        auto step = st->step();
        if (!step) return std::unexpected(vault::db_error(std::move(step.error())));
        if (!*step) break;
        // Advances for rows of already answered documents too; otherwise a batch made up only of
        // those would be read again forever.
        after = st->column_int64(0);
        ++rows;
        if (auto it = unanswered.find(st->column_text_view(1)); it != unanswered.end()) {
          Stored& s = batch.emplace_back();
          s.outcome = it->second;
          s.version_id = st->column_text(2);
          s.is_blob = st->column_type(3) == sqlite::ColumnType::Blob;
          if (s.is_blob) {
            // SQLite invalidates the column's memory at the next step, so the bytes are copied for
            // the workers.
            const auto view = st->column_blob_view(3);
            s.bytes.assign(view.begin(), view.end());
            bytes += view.size();
          }
        }
        if (rows == kBatchRows || bytes >= kBatchBytes) {
          more = true;
          break;
        }
      }
    }
    // Workers write their outcomes without a lock. This relies on a batch holding no more than one
    // row per document, that of its highest version number.
    tbb::parallel_for(std::size_t{0}, batch.size(), [&](std::size_t k) {
      Stored& s = batch[k];
      Outcome& out = outcomes[s.outcome];
      // Copied under the shared lock, so decoding and searching run without holding it and a later
      // eviction cannot affect the text.
      std::optional<std::string> cached;
      {
        std::shared_lock lock(vault.version_markdown_mutex);
        auto it = vault.version_markdown_cache.find(s.version_id);
        if (it != vault.version_markdown_cache.end()) cached = it->second;
      }
      // A non-blob column is an error only when the cache has no text for the version. It is
      // recorded rather than returned, because which error is reported depends on list order.
      if (!cached && !s.is_blob) {
        sqlite::Error e;
        e.kind = sqlite::ErrorKind::InvalidColumnType;
        e.message = "Invalid column type at index 0, name \"markdown\"";
        out.error = vault::db_error(std::move(e));
        return;
      }
      std::expected<std::string, vault::VaultError> text =
          cached ? std::move(*cached) : decode_stored_text(s.bytes);
      if (!text) {
        out.error = std::move(text.error());
        return;
      }
      const auto at = text->find(query);
      if (at == std::string::npos) return;
      out.hit = true;
      out.position = at;
      out.excerpt = search_excerpt(*text, at, query.size());
    });
  }

  std::vector<DocumentSearchHit> hits;
  // Walking the list in order makes the result independent of thread timing: the earliest failed
  // document decides the error, even if others matched. A document without versions has no row in
  // the scan and is simply left out unless a field matched.
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    Outcome& out = outcomes[i];
    if (out.error) return std::unexpected(std::move(*out.error));
    if (!out.hit) continue;
    DocumentSearchHit hit;
    // Moves the row out, which ends the validity of the keys in `unanswered`; no lookup may
    // follow.
    hit.document = std::move((*documents)[i]);
    hit.position = out.position;
    hit.excerpt = std::move(out.excerpt);
    hits.push_back(std::move(hit));
  }
  return hits;
}

}  // namespace lorvex::library
