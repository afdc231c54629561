// Removing a local document together with the remote wiki article bound to it. The article goes
// first: when its deletion fails, the document and its binding stay as they are (the binding
// still names the article, so the removal can be repeated), and the failure is the answer.
// Without a remote context, or for a document without an active binding, only the local
// document is removed.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "infra/collaboration/remote_gate.h"
#include "infra/vault/vault_error.h"

namespace lorvex::collaboration {

struct DocumentRemoval {
  bool removed = false;          // a document had the id and is gone
  bool article_deleted = false;  // its bound remote article was deleted first
};

struct DocumentRemovalError {
  // The article whose deletion failed, with the code; the document was kept.
  std::optional<std::string> article_id;
  RemoteErrorCode code = RemoteErrorCode::RemoteFailure;
  // The local failure (reading the binding or deleting the document).
  std::optional<vault::VaultError> local;
};

std::expected<DocumentRemoval, DocumentRemovalError> remove_document_with_article(
    vault::Vault& vault, const RemoteContext* remote, std::string_view document_id);

}  // namespace lorvex::collaboration
