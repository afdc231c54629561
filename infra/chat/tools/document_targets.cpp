// Document targets; see document_targets.h.
#include "infra/chat/tools/document_targets.h"

#include "core/helpers/unicode_text.h"
#include "infra/chat/tools/knowledge_scope_data.h"
#include "infra/chat/tools/tool_run_context.h"
#include "infra/library/document_reads.h"

namespace lorvex::tools {
namespace {

// Caps how many titles an ambiguity message lists; with 7 matches the first five are named and 等
// follows them.
constexpr std::size_t kListedMatches = 5;

// Strips 《, 》, ' and " from both ends, repeatedly.
std::string_view strip_title_marks(std::string_view text) {
  // Each mark is removed by its byte length, so a multi-byte mark such as 《 goes as a whole.
  constexpr std::string_view kMarks[] = {"《", "》", "'", "\""};
  // One pass tries the marks in array order, so nested marks can need more. For "《Plan》" the first
  // pass finds no 《 or 》 at the ends and strips the quotes, the second strips 《》, and the third
  // changes nothing and ends the loop. Marks inside the title stay.
  for (bool changed = true; changed;) {
    changed = false;
    for (std::string_view mark : kMarks) {
      if (text.starts_with(mark)) {
        text.remove_prefix(mark.size());
        changed = true;
      }
      if (text.ends_with(mark)) {
        text.remove_suffix(mark.size());
        changed = true;
      }
    }
  }
  return text;
}

// Built as a text outcome so that the message goes along with the failure; code and status are
// then overwritten.
ToolOutcome not_found_text(std::string text) {
  ToolOutcome out = ToolOutcome::text(std::move(text));
  out.code = "not_found";
  out.status = ToolStatus::failed;
  return out;
}

}  // namespace

bool is_handle_outdated(const rag::ScopeMap& scope, std::string_view document_id,
                        std::string_view version_id) {
  auto it = scope.find(std::string(document_id));
  // The end check must come first, because the iterator cannot be dereferenced when the document
  // is not in the map.
  return it == scope.end() || it->second != version_id;
}

const DocumentHandle* find_document_handle(const ToolCallContext& context, std::string_view label) {
  for (const DocumentHandle& handle : context.run.state.documents) {
    if (helpers::ascii_iequals(handle.handle, label)) return &handle;
  }
  return nullptr;
}

std::expected<DocumentTarget, ToolOutcome> resolve_target_document(const ToolCallContext& context,
                                                                   std::string_view reference) {
  const ToolSettings& settings = context.settings;
  const KnowledgeScopeKind kind = knowledge_scope_kind(settings);
  // Documents are resolved only from the local vault, so a remote scope is refused before any
  // handle or title is looked at.
  if (kind == KnowledgeScopeKind::remote) {
    return std::unexpected(ToolOutcome::failure("out_of_scope", ToolStatus::rejected));
  }
  if (!settings.vault) return std::unexpected(ToolOutcome::failure("retrieval_failed"));
  vault::Vault& vault = *settings.vault;
  const std::string trimmed(helpers::trim_white_space(reference));

  // Handles are tried before titles, so a document whose title happens to be D1 cannot be reached
  // by that title while the turn holds a handle D1.
  if (const DocumentHandle* handle = find_document_handle(context, trimmed)) {
    // A handle is checked with an empty category list, whereas the title search below passes the
    // turn's categories when the scope is local.
    auto whole = rag::rag_scope_sql(vault, {});
    if (!whole) return std::unexpected(ToolOutcome::failure("retrieval_failed"));
    if (is_handle_outdated(*whole, handle->document_id, handle->version_id)) {
      return std::unexpected(ToolOutcome::failure("out_of_scope", ToolStatus::rejected));
    }
    return DocumentTarget{handle->handle, handle->document_id, handle->version_id};
  }

  const std::span<const std::string> categories = kind == KnowledgeScopeKind::local
                                                      ? scope_category_ids(settings)
                                                      : std::span<const std::string>();
  auto scope = rag::rag_scope_sql(vault, categories);
  if (!scope) return std::unexpected(ToolOutcome::failure("retrieval_failed"));
  auto rows = library::list_documents(vault);
  if (!rows) return std::unexpected(ToolOutcome::failure("retrieval_failed"));

  const std::string_view name = strip_title_marks(trimmed);
  const std::string missing =
      "没有名为 " + trimmed + " 的文档句柄或标题，请先用 find_documents 查找，或写出完整的文档标题";
  // A reference made only of marks or white space strips to nothing, and an empty name would be
  // found in every title.
  if (name.empty()) return std::unexpected(not_found_text(missing));
  // Both lists hold pointers into rows, which must stay alive and unmodified until the return.
  std::vector<const vault::DocumentListRow*> exact;
  std::vector<const vault::DocumentListRow*> partial;
  for (const auto& row : *rows) {
    // Only ids present in scope get into the lists, which is why scope->at at the end cannot
    // throw.
    if (!scope->contains(row.id)) continue;
    if (row.title == name) exact.push_back(&row);
    if (row.title.find(name) != std::string::npos) partial.push_back(&row);
  }
  // An exact title also lands in partial, so exact has to win: "Report" picks that document even
  // if "Report 2024" exists. Two documents titled "Report" stay ambiguous.
  const auto& matches = exact.empty() ? partial : exact;
  if (matches.empty()) return std::unexpected(not_found_text(missing));
  if (matches.size() > 1) {
    std::string titles;
    for (std::size_t i = 0; i < matches.size() && i < kListedMatches; ++i) {
      if (i > 0) titles += "、";
      titles += matches[i]->title;
    }
    if (matches.size() > kListedMatches) titles += "等";
    return std::unexpected(
        not_found_text("「" + trimmed + "」匹配多篇文档：" + titles + "。请写出完整的文档标题"));
  }
  return DocumentTarget{trimmed, matches[0]->id, scope->at(matches[0]->id)};
}

std::string target_document_title(vault::Vault& vault, const DocumentTarget& target) {
  auto rows = library::list_documents(vault);
  if (rows) {
    for (const auto& row : *rows) {
      // Matching by id finds the title the document has now, even if the reference was a handle or
      // a piece of the title.
      if (row.id == target.document_id) return row.title;
    }
  }
  return target.reference;
}

}  // namespace lorvex::tools
