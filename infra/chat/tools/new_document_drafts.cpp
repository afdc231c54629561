// New-document drafts; see new_document_drafts.h. The steps run in a fixed order (scope, title
// clash, categories, pending limit, save) and the first failure ends the procedure before
// anything is written.
#include "infra/chat/tools/new_document_drafts.h"

#include <algorithm>

#include "core/helpers/unicode_text.h"
#include "infra/library/document_reads.h"

namespace lorvex::tools {
namespace {

// Turns text already written for a new document into a pending draft of the session, or into the
// outcome that says why it cannot be. draft_new_document drives everything: it reads documents,
// categories and drafts from the vault, tests each result before using it, and leaves early with
// an outcome. Failed reads all become retrieval_failed, while most broken rules carry a Chinese
// sentence telling the model what to change. The category list text is shared by three of those
// sentences.
constexpr std::size_t kListedCategories = 20;

// The content set by failure() is replaced only when a text is given; otherwise the outcome stays
// as failure() built it.
ToolOutcome outcome(std::string code, ToolStatus status, std::optional<std::string> text = {}) {
  ToolOutcome out = ToolOutcome::failure(std::move(code), status);
  if (text) out.content = content::Text{std::move(*text)};
  return out;
}

ToolOutcome retrieval_failed() { return outcome("retrieval_failed", ToolStatus::failed); }

bool in_scope(std::span<const std::string> scope_ids, std::string_view id) {
  return std::find(scope_ids.begin(), scope_ids.end(), id) != scope_ids.end();
}

}  // namespace

std::string available_categories_text(std::span<const library::CategoryRecord> categories,
                                      std::span<const std::string> scope_ids) {
  std::string out;
  std::size_t listed = 0;
  for (const library::CategoryRecord& c : categories) {
    // The scope filter runs before the cap, so categories outside the scope use up none of the 20
    // places. An empty scope means no restriction.
    if (!scope_ids.empty() && !in_scope(scope_ids, c.id)) continue;
    if (listed == kListedCategories) break;
    // The count is compared before it is raised, so the separator precedes each name but the
    // first.
    if (listed++ > 0) out += "、";
    out += c.name;
  }
  return listed == 0 ? std::string("（无）") : out;
}

bool has_pending_draft_titled(std::span<const chat_store::CreateDraftSummary> drafts,
                              std::string_view title) {
  return std::any_of(drafts.begin(), drafts.end(),
                     [&](const chat_store::CreateDraftSummary& d) { return d.title == title; });
}

ToolOutcome create_draft_error_outcome(const vault::VaultError& error) {
  const vault::OperationError* operation = error.operation();
  // operation() can yield null, so it is tested before the code is read.
  if (operation != nullptr && operation->code == chat_store::kCreateDraftTooLarge) {
    return outcome("limit_reached", ToolStatus::rejected, "草稿总长度已达上限，请精简内容");
  }
  return retrieval_failed();
}

std::expected<chat_store::CreateDraft, ToolOutcome> draft_new_document(
    vault::Vault& vault, const ToolSettings& settings, std::string_view title,
    const std::optional<std::string>& category, std::string_view markdown, bool append) {
  // 1: only a local knowledge base or none can take a new document.
  if (settings.knowledge_scope == 1) {
    return std::unexpected(outcome("out_of_scope", ToolStatus::rejected));
  }
  // 2: no document of the vault may already carry the title.
  auto documents = library::list_documents(vault);
  if (!documents) return std::unexpected(retrieval_failed());
  for (const vault::DocumentListRow& d : *documents) {
    // Only the stored title is trimmed here, as the caller trims its own. A stored " Plan "
    // clashes with "Plan", but "plan" does not, since case counts.
    if (helpers::trim_white_space(d.title) == title) {
      return std::unexpected(outcome(
          "already_exists", ToolStatus::failed,
          "知识库里已有名为《" + std::string(title) +
              "》的文档，未创建。要修改它，请用 find_documents 取得句柄，再用 kb_read_section 和 "
              "kb_edit；要另建一篇，请换一个标题"));
    }
  }
  // 3, 4, 5: the category, found by its key and never created here.
  auto categories = library::list_categories_with_counts(vault);
  if (!categories) return std::unexpected(retrieval_failed());
  // A named empty vector lets the reference below bind to either list without copying the
  // session's ids.
  const std::vector<std::string> no_scope;
  const std::vector<std::string>& scope_ids =
      settings.knowledge_scope == 0 ? settings.category_ids : no_scope;
  std::string draft_category;
  // A category of only white space trims to empty and is treated like an absent one.
  const std::string_view wanted =
      category ? helpers::trim_white_space(*category) : std::string_view();
  if (!wanted.empty()) {
    auto found = library::find_category(vault, wanted);
    if (!found) return std::unexpected(retrieval_failed());
    // Built before the two checks because both of their sentences quote it.
    const std::string available = available_categories_text(*categories, scope_ids);
    // Two layers: the outer result failed above if the lookup itself broke; an empty inner one
    // means no category matches.
    if (!*found) {
      return std::unexpected(outcome("not_found", ToolStatus::failed,
                                     "分类「" + std::string(wanted) +
                                         "」不存在，不会自动新建。可用分类：" + available +
                                         "；也可以不传 category"));
    }
    // Scope holds ids, so the found record's id is compared, not the wanted text.
    if (!scope_ids.empty() && !in_scope(scope_ids, (*found)->id)) {
      return std::unexpected(outcome(
          "out_of_scope", ToolStatus::rejected,
          "分类「" + std::string(wanted) + "」不在本会话的知识库范围内。可用分类：" + available));
    }
    // The draft takes the name of the record found, not the text the model passed.
    draft_category = (*found)->name;
  } else if (scope_ids.size() == 1) {
    // A scope of exactly one category leaves nothing to choose, so its name is used without
    // asking.
    for (const library::CategoryRecord& c : *categories) {
      if (c.id == scope_ids.front()) draft_category = c.name;
    }
  } else if (scope_ids.size() > 1) {
    return std::unexpected(outcome("invalid_arguments", ToolStatus::failed,
                                   "本会话的知识库限定了多个分类，请用 category 指定其一：" +
                                       available_categories_text(*categories, scope_ids)));
  }
  // 6: at most three pending drafts, unless this saves one of them again.
  auto count = chat_store::count_create_drafts(vault, settings.session_id);
  if (!count) return std::unexpected(retrieval_failed());
  // The drafts are loaded only once the limit is reached. With A, B and C pending, saving B again
  // passes and a new title D is rejected.
  if (*count >= kCreateDraftsPerSession) {
    auto drafts = chat_store::list_create_drafts(vault, settings.session_id);
    if (!drafts) return std::unexpected(retrieval_failed());
    if (!has_pending_draft_titled(*drafts, title)) {
      return std::unexpected(outcome("limit_reached", ToolStatus::rejected,
                                     "本会话待创建的新文档已达 " +
                                         std::to_string(kCreateDraftsPerSession) +
                                         " 篇，请先让用户确认创建或放弃"));
    }
  }
  // 7, 8: the save; a draft of the same title is replaced or extended.
  auto saved = chat_store::save_create_draft(vault, settings.session_id, title, draft_category,
                                             markdown, append);
  if (!saved) return std::unexpected(create_draft_error_outcome(saved.error()));
  return std::move(*saved);
}

}  // namespace lorvex::tools
