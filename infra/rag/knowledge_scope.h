// Which documents a chat turn, an agent task or a knowledge tool may work on: the retrieval scope
// (every document whose content is usable, with the id of its latest version, optionally narrowed
// to categories) and the document handles "D1", "D2", ... that number the documents a turn refers
// to, so that tools can accept a handle in place of a document id.
//
// Invariants: a scope holds exactly one version per document, the one with the highest version
// number; handles are numbered by their position in the list, without gaps, so they are unique
// within one turn.
#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "infra/vault/vault.h"
#include "infra/vault/vault_error.h"

namespace lorvex::rag {

// Document id -> id of its latest version.
using ScopeMap = std::unordered_map<std::string, std::string>;

// A document the turn names itself (an attachment or the session's edit focus).
struct DocumentReference {
  std::string document_id;
  std::string title;
};

// A citation of the current turn, offered as a document the message may mention by title.
struct MentionCandidate {
  std::string document_id;
  std::string version_id;
  std::string title;
};

struct DocumentHandle {
  std::string handle;  // "D" and the 1-based position
  std::string document_id;
  std::string version_id;
  std::string title;

  bool operator==(const DocumentHandle&) const = default;
};

// The documents in retrieval scope: content status 'draft' or 'parsed', mapped to their latest
// version; narrowed to `category_ids` when not empty. Holds the vault connection (through the
// sidecar accessor) for the whole query; any failure is returned, never a partial map.
std::expected<ScopeMap, vault::VaultError> rag_scope_sql(vault::Vault& vault,
                                                         std::span<const std::string> category_ids);

// Handles for the attachments (in order, each in scope, duplicates kept), then the edit focus
// (when in scope and not already named), then every cited document whose trimmed, lower-cased
// title occurs in the lower-cased message. A failing scope query counts as an empty scope: the
// explicit references then get no handles while mentions still do. Never fails.
std::vector<DocumentHandle> resolve_knowledge_scope(
    vault::Vault& vault, std::span<const DocumentReference> references,
    const std::optional<DocumentReference>& edit_focus,
    std::span<const MentionCandidate> candidates, std::string_view message);

// The numbering step: `resolved` are (document id, version id, title) triples already checked
// against the scope.
std::vector<DocumentHandle> build_document_handles(std::span<const MentionCandidate> resolved,
                                                   std::span<const MentionCandidate> candidates,
                                                   std::string_view message);

}  // namespace lorvex::rag
