// The synced document list: the (possibly cached) document list joined in memory with one fresh
// snapshot of the active bindings.
#include "infra/library/document_sync_list.h"

#include "infra/library/document_reads.h"

namespace lorvex::library {

// Splits the shared column text at each comma and blank, so the names keep the order in which they
// stand there: "x, y" would give "b.x" and "b.y".
std::vector<std::string> binding_column_list() {
  std::vector<std::string> out;
  std::string_view rest = kBindingColumns;
  while (!rest.empty()) {
    const std::size_t sep = rest.find(", ");
    // For the last name `sep` is npos, and substr then takes the whole remainder.
    out.push_back("b." + std::string(rest.substr(0, sep)));
    rest = sep == std::string_view::npos ? std::string_view() : rest.substr(sep + 2);
  }
  return out;
}

std::string document_sync_status(const std::optional<RemoteWikiBinding>& binding,
                                 std::string_view local_hash, std::string_view local_title) {
  if (!binding) return document_sync_status(nullptr, local_title);
  // A local copy that lives only for the call below, which receives its address.
  const ActiveBinding entry{*binding, std::string(local_hash)};
  return document_sync_status(&entry, local_title);
}

std::expected<std::vector<DocumentSyncRow>, vault::VaultError> list_documents_with_sync(
    vault::Vault& vault) {
  auto documents = list_documents(vault);
  if (!documents) return std::unexpected(std::move(documents.error()));
  // Loaded once for the whole list, so each row needs only a lookup in memory.
  auto bindings = load_active_wiki_bindings(vault);
  if (!bindings) return std::unexpected(std::move(bindings.error()));
  std::vector<DocumentSyncRow> rows;
  rows.reserve(documents->size());
  for (auto& doc : *documents) {
    // Must run before the next line, which moves `doc` away together with the id and title read
    // here.
    auto [state, checked] = sync_state_for_document(*bindings, doc.id, doc.title);
    rows.push_back({std::move(doc), std::move(state), std::move(checked)});
  }
  return rows;
}

}  // namespace lorvex::library
