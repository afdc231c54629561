// The plain text search of the library: a literal, case-sensitive byte substring search over
// every document's title, category name, content status and, failing those, the Markdown of its
// newest version. One hit per document, in the order of the document list; the retrieval index
// is not used. Both programs search through this one routine.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "infra/library/document_sync_list.h"
#include "infra/vault/vault.h"
#include "infra/vault/vault_error.h"

namespace lorvex::library {

struct DocumentSearchHit {
  DocumentSyncRow document;
  std::string excerpt;       // the matching field, or a window of the Markdown, or a match note
  std::size_t position = 0;  // byte offset of the first match in that field or Markdown
};

// The excerpt of a match at byte `m` of `text` for a query of `query_length` bytes: a window of
// about 32 bytes on each side (widened to whole characters, line feeds shown as blanks) when the
// text is longer than 96 bytes and the query shorter than 64, else a note naming `m`.
std::string search_excerpt(std::string_view text, std::size_t m, std::size_t query_length);

// The query is trimmed of Unicode white space; an empty one is "SEARCH_QUERY_REQUIRED". The
// first failing read ends the search with its error and no partial list.
std::expected<std::vector<DocumentSearchHit>, vault::VaultError> search_documents(
    vault::Vault& vault, std::string_view query);

}  // namespace lorvex::library
