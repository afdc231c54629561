// The retrieval scope and document handles. The scope statement binds every category id as a
// parameter, never as SQL text, and runs on the vault connection held by the sidecar accessor.
#include "infra/rag/knowledge_scope.h"

#include <fmt/format.h>

#include <unordered_set>

#include "core/helpers/unicode_text.h"
#include "infra/rag/index_queries.h"
#include "infra/rag/index_state.h"
#include "infra/rag/sidecar.h"

namespace lorvex::rag {
namespace {

// Selects one row per usable document with its newest version, found by the correlated
// MAX(version_no); a document without versions drops out of the join. The WHERE is left open so
// that a category clause can be appended. The resulting map vouches for the explicit references
// and supplies their versions, and the numbering step then adds the documents that the message
// mentions by title.
constexpr std::string_view kScopeSelect =
    "SELECT d.id, v.id FROM local_document d "
    "JOIN document_version v ON v.document_id = d.id AND v.version_no = (SELECT MAX(version_no) "
    "FROM document_version WHERE document_id = d.id)"
    " WHERE d.content_status IN ('draft','parsed')";

using vault::db_error;

}  // namespace

std::expected<ScopeMap, vault::VaultError> rag_scope_sql(
    vault::Vault& vault, std::span<const std::string> category_ids) {
  // Filled by the next statement while the clause is built, and bound below in the same order; SQL
  // parameters count from 1, hence i + 1.
  std::vector<std::string> params;
  const std::string sql = std::string(kScopeSelect) + category_scope_clause(category_ids, params);
  auto conn = attach_rag_sidecar(vault);
  if (!conn) return std::unexpected(std::move(conn.error()));
  // Declared after the connection, so the statement is destroyed first on every return path.
  auto st = conn->conn().prepare(sql);
  if (!st) return std::unexpected(db_error(st.error()));
  for (std::size_t i = 0; i < params.size(); ++i) {
    if (auto b = st->bind_text(static_cast<int>(i + 1), params[i]); !b) {
      return std::unexpected(db_error(b.error()));
    }
  }
  ScopeMap map;
  while (true) {
    auto row = st->step();
    if (!row) return std::unexpected(db_error(row.error()));
    if (!*row) break;
    auto doc = st->get_text(0);
    if (!doc) return std::unexpected(db_error(doc.error()));
    auto ver = st->get_text(1);
    if (!ver) return std::unexpected(db_error(ver.error()));
    map[std::move(*doc)] = std::move(*ver);
  }
  return map;
}

std::vector<DocumentHandle> build_document_handles(std::span<const MentionCandidate> resolved,
                                                   std::span<const MentionCandidate> candidates,
                                                   std::string_view message) {
  std::vector<DocumentHandle> out;
  auto append = [&out](const std::string& doc, const std::string& ver, const std::string& title) {
    // The number is taken before the push, so the first entry of an empty list becomes D1.
    out.push_back(DocumentHandle{fmt::format("D{}", out.size() + 1), doc, ver, title});
  };
  for (const MentionCandidate& r : resolved) append(r.document_id, r.version_id, r.title);
  if (candidates.empty()) return out;

  const std::string lowered_message = helpers::unicode_lower(message);
  std::vector<const MentionCandidate*> taken;
  std::unordered_set<std::string> taken_docs;
  for (const MentionCandidate& c : candidates) {
    const std::string title = helpers::unicode_lower(helpers::trim_white_space(c.title));
    // An empty title would be found in any message, so it is skipped. The match is a plain
    // substring test: the title "One" also matches "someone".
    if (title.empty() || lowered_message.find(title) == std::string::npos) continue;
    // Reached only after a title match, so a citation whose title is absent does not block a later
    // one of the same document.
    if (!taken_docs.insert(c.document_id).second) continue;
    taken.push_back(&c);
  }
  // Fixed before mentions are appended: they need comparing only with the explicit handles, since
  // taken_docs already keeps them apart from each other.
  const std::size_t explicit_count = out.size();
  for (const MentionCandidate* c : taken) {
    bool named = false;
    for (std::size_t i = 0; i < explicit_count; ++i) named |= out[i].document_id == c->document_id;
    if (named) continue;
    // The title as stored, of the first citation of that document.
    const std::string* title = &c->title;
    for (const MentionCandidate& first : candidates) {
      if (first.document_id == c->document_id) {
        title = &first.title;
        break;
      }
    }
    append(c->document_id, c->version_id, *title);
  }
  return out;
}

std::vector<DocumentHandle> resolve_knowledge_scope(
    vault::Vault& vault, std::span<const DocumentReference> references,
    const std::optional<DocumentReference>& edit_focus,
    std::span<const MentionCandidate> candidates, std::string_view message) {
  if (references.empty() && !edit_focus && candidates.empty()) return {};
  std::vector<MentionCandidate> resolved;
  if (!references.empty() || edit_focus) {
    ScopeMap scope = rag_scope_sql(vault, {}).value_or(ScopeMap{});
    for (const DocumentReference& r : references) {
      // The version comes from the scope, not from the caller. A reference outside the scope is
      // dropped before numbering, so the next one takes its number.
      auto it = scope.find(r.document_id);
      if (it != scope.end()) resolved.push_back({r.document_id, it->second, r.title});
    }
    if (edit_focus && !scope.empty()) {
      auto it = scope.find(edit_focus->document_id);
      bool named = false;
      // Compares with the references that survived the scope check, so an attached focus is not
      // listed twice.
      for (const auto& r : resolved) named |= r.document_id == edit_focus->document_id;
      if (it != scope.end() && !named) {
        resolved.push_back({edit_focus->document_id, it->second, edit_focus->title});
      }
    }
  }
  return build_document_handles(resolved, candidates, message);
}

}  // namespace lorvex::rag
