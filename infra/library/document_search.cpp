// Document search: see document_search.h.
#include "infra/library/document_search.h"

#include <algorithm>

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
  std::vector<DocumentSearchHit> hits;
  for (auto& row : *documents) {
    const auto& doc = row.document;
    DocumentSearchHit hit;
    bool found = false;
    for (const std::string* field : {&doc.title, &doc.category_name, &doc.content_status}) {
      const auto at = field->find(query);
      if (at != std::string::npos) {
        hit.position = at;
        hit.excerpt = *field;
        found = true;
        break;
      }
    }
    if (!found) {
      auto versions = list_document_versions(vault, doc.id);
      if (!versions) return std::unexpected(std::move(versions.error()));
      if (versions->empty()) continue;
      auto text = read_version_markdown(vault, versions->back().id);
      if (!text) return std::unexpected(std::move(text.error()));
      if (text->empty()) continue;
      const auto at = text->find(query);
      if (at == std::string::npos) continue;
      hit.position = at;
      hit.excerpt = search_excerpt(*text, at, query.size());
    }
    hit.document = std::move(row);
    hits.push_back(std::move(hit));
  }
  return hits;
}

}  // namespace lorvex::library
