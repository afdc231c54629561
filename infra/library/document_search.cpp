// Document search: see document_search.h.
#include "infra/library/document_search.h"

#include <tbb/parallel_for.h>

#include <algorithm>
#include <atomic>
#include <optional>

#include "infra/config/value_text.h"
#include "infra/library/document_reads.h"

namespace lorvex::library {
namespace {

bool search_is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

}  // namespace

std::string search_excerpt(std::string_view text, std::size_t m, std::size_t q) {
  const std::size_t length = text.size();
  if (length >= 97 && q < 64) {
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

std::expected<std::vector<DocumentSearchHit>, vault::VaultError> search_documents(
    vault::Vault& vault, std::string_view raw_query) {
  const std::string_view query = config::trim_unicode_whitespace(raw_query);
  if (query.empty()) {
    return std::unexpected(
        vault::VaultError::invalid_operation("SEARCH_QUERY_REQUIRED", "empty search query"));
  }
  auto documents = list_documents_with_sync(vault);
  if (!documents) return std::unexpected(std::move(documents.error()));

  // Each document is judged on its own, so several are read and searched at once (reading the
  // stored Markdown back is most of the time); the hits are then taken in list order, and the
  // first failure in list order ends the search as it would one document at a time. Documents
  // after a failure already seen are not read.
  struct Outcome {
    bool hit = false;
    std::size_t position = 0;
    std::string excerpt;
    std::optional<vault::VaultError> error;
  };
  std::vector<Outcome> outcomes(documents->size());
  std::atomic<std::size_t> first_failure{outcomes.size()};
  tbb::parallel_for(std::size_t{0}, outcomes.size(), [&](std::size_t i) {
    if (i > first_failure.load(std::memory_order_relaxed)) return;
    const auto& doc = (*documents)[i].document;
    Outcome& out = outcomes[i];
    for (const std::string* field : {&doc.title, &doc.category_name, &doc.content_status}) {
      const auto at = field->find(query);
      if (at != std::string::npos) {
        out.hit = true;
        out.position = at;
        out.excerpt = *field;
        return;
      }
    }
    auto fail = [&](vault::VaultError error) {
      out.error = std::move(error);
      std::size_t seen = first_failure.load();
      while (i < seen && !first_failure.compare_exchange_weak(seen, i)) {
      }
    };
    auto versions = list_document_versions(vault, doc.id);
    if (!versions) return fail(std::move(versions.error()));
    if (versions->empty()) return;
    auto text = read_version_markdown(vault, versions->back().id);
    if (!text) return fail(std::move(text.error()));
    if (text->empty()) return;
    const auto at = text->find(query);
    if (at == std::string::npos) return;
    out.hit = true;
    out.position = at;
    out.excerpt = search_excerpt(*text, at, query.size());
  });

  std::vector<DocumentSearchHit> hits;
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    Outcome& out = outcomes[i];
    if (out.error) return std::unexpected(std::move(*out.error));
    if (!out.hit) continue;
    DocumentSearchHit hit;
    hit.document = std::move((*documents)[i]);
    hit.position = out.position;
    hit.excerpt = std::move(out.excerpt);
    hits.push_back(std::move(hit));
  }
  return hits;
}

}  // namespace lorvex::library
