/*
 * Deletes a document's bound wiki article and then the document, in that order, so that a failed
 * remote deletion returns before anything local changes. With no remote context the binding is not
 * even looked up.
 */
#include "infra/collaboration/document_removal.h"

#include "infra/collaboration/wiki_articles.h"
#include "infra/collaboration/wiki_bindings.h"
#include "infra/library/document_deletion.h"

namespace lorvex::collaboration {

std::expected<DocumentRemoval, DocumentRemovalError> remove_document_with_article(
    vault::Vault& vault, const RemoteContext* remote, std::string_view document_id) {
  DocumentRemoval done;
  if (remote != nullptr) {
    auto binding = get_active_wiki_binding(vault, document_id);
    if (!binding) {
      DocumentRemovalError e;
      e.local = std::move(binding.error());
      return std::unexpected(std::move(e));
    }
    if (*binding) {
      auto deleted = delete_remote_article(*remote, (*binding)->target_article_id);
      if (!deleted) {
        DocumentRemovalError e;
        // Callers tell the failures apart by what is set: article_id and code for the remote
        // deletion, local for reading the binding or deleting the document.
        e.article_id = (*binding)->target_article_id;
        e.code = deleted.error();
        return std::unexpected(std::move(e));
      }
      done.article_deleted = true;
    }
  }
  auto removed = library::delete_document(vault, document_id);
  if (!removed) {
    DocumentRemovalError e;
    e.local = std::move(removed.error());
    return std::unexpected(std::move(e));
  }
  done.removed = *removed;
  return done;
}

}  // namespace lorvex::collaboration
