// document_outline and vault_summary: questions about structure rather than content. The outline
// is the stored heading list of a document's most recent version that has one, each heading with
// its position in the source; the summary counts the whole vault's documents and tables, its
// categories, and the five documents updated last (whatever the session's categories).
#include <algorithm>
#include <nlohmann/json.hpp>

#include "core/helpers/unicode_text.h"
#include "infra/chat/tools/document_targets.h"
#include "infra/chat/tools/knowledge_scope_data.h"
#include "infra/chat/tools/knowledge_tools.h"
#include "infra/chat/tools/tool_argument_record.h"
#include "infra/chat/tools/tool_run_context.h"
#include "infra/library/category_store.h"
#include "infra/library/document_reads.h"
#include "infra/rag/index_queries.h"

namespace lorvex::tools {
namespace {

// Answers two questions about the vault's structure as plain text for the model. The outline path
// resolves the given text to a document id, first as a handle and then as part of a title, loads
// the stored headings and prints one line for each. The summary path makes four vault reads, any
// of which can end it with retrieval_failed, and then builds one text. A document without headings
// gives a degraded outcome that points to search, not a failure.
constexpr std::string_view kOutlineUsage = R"({"document": "D1 或文档标题"})";
constexpr std::size_t kRecentDocuments = 5;

// Returns the string untrimmed; execute trims it and rejects a blank one, while the argument
// summary only previews it.
std::optional<std::string> read_outline_document(const nlohmann::json& arguments) {
  auto record = read_argument_record(arguments, {"document"});
  if (!record) return std::nullopt;
  auto it = record->find("document");
  if (it == record->end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<std::uint64_t> unsigned_member(const nlohmann::json& entry, const char* key) {
  auto it = entry.find(key);
  if (it == entry.end()) return std::nullopt;
  // Unsigned is tested first because is_number_integer is also true for unsigned values, and a
  // very large one would not survive the signed read. A negative or fractional number gives none.
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(it->get<std::int64_t>());
  }
  return std::nullopt;
}

// An entry with level 2, title 方法 and page 5 becomes "  ##方法 [页 5]". Missing or mistyped members
// keep their defaults, so an entry that is no object still prints as "#(无标题)".
std::string outline_line(const nlohmann::json& entry) {
  std::uint64_t level = 1;
  std::string title = "(无标题)";
  std::string position;
  if (entry.is_object()) {
    // The cap of 64 bounds both the indentation and the run of # signs, whatever level is stored.
    if (auto l = unsigned_member(entry, "level")) level = std::min<std::uint64_t>(*l, 64);
    if (auto t = entry.find("title"); t != entry.end() && t->is_string()) title = *t;
    // The order is a precedence: the first key holding a non-negative integer wins, so an entry
    // with both line and page shows only its line.
    constexpr std::pair<const char*, const char*> kPositions[] = {{"line", "行"},
                                                                  {"paragraph", "段落"},
                                                                  {"slide", "幻灯片"},
                                                                  {"sheet_index", "工作表"},
                                                                  {"page", "页"}};
    for (const auto& [key, word] : kPositions) {
      if (auto n = unsigned_member(entry, key)) {
        position = std::string(" [") + word + " " + std::to_string(*n) + "]";
        break;
      }
    }
  }
  std::string line;
  // Starts at 1, so a heading of level 1 is not indented and each deeper level adds two spaces.
  for (std::uint64_t i = 1; i < level; ++i) line += "  ";
  line.append(static_cast<std::size_t>(level), '#');
  return line + title + position;
}

// Starts from a text outcome so the model still gets a readable hint, then marks it as degraded
// with its own code.
ToolOutcome degraded_outline(std::string text) {
  ToolOutcome out = ToolOutcome::text(std::move(text));
  out.code = "outline_unavailable";
  out.status = ToolStatus::degraded;
  return out;
}

}  // namespace

std::string DocumentOutlineTool::summarize_arguments(const nlohmann::json& arguments) const {
  auto document = read_outline_document(arguments);
  return document ? tool_text_preview(*document) : std::string();
}

ToolOutcome DocumentOutlineTool::execute(const ToolCallContext& context,
                                         const nlohmann::json& arguments) const {
  auto document = read_outline_document(arguments);
  if (!document) return invalid_arguments(kOutlineUsage);
  const std::string text(helpers::trim_white_space(*document));
  // A blank text must stop here: an empty string is found in every title, so the search below
  // would pick the first document in scope.
  if (text.empty()) return invalid_arguments(kOutlineUsage);
  const ToolSettings& settings = context.settings;
  if (!settings.vault) return ToolOutcome::failure("retrieval_failed");
  vault::Vault& vault = *settings.vault;
  // Loaded once and used twice: for the title search and for the title in the heading.
  auto rows = library::list_documents(vault);
  if (!rows) return ToolOutcome::failure("retrieval_failed");
  if (knowledge_scope_kind(settings) == KnowledgeScopeKind::none) {
    return ToolOutcome::failure("out_of_scope", ToolStatus::rejected);
  }
  auto scope = rag::rag_scope_sql(vault, scope_category_ids(settings));
  if (!scope) return ToolOutcome::failure("retrieval_failed");

  std::string document_id;
  // Handles come first, so a text that is both a handle and part of some title means the handle.
  if (const DocumentHandle* handle = find_document_handle(context, text)) {
    document_id = handle->document_id;
  } else {
    // Both sides are lower-cased and compared by substring, so "report" finds "Annual Report". Of
    // several matches, the first in list order is taken.
    const std::string lowered = helpers::unicode_lower(text);
    for (const auto& row : *rows) {
      if (scope->contains(row.id) &&
          helpers::unicode_lower(row.title).find(lowered) != std::string::npos) {
        document_id = row.id;
        break;
      }
    }
  }
  if (document_id.empty()) {
    // Returned as ordinary text, not as a failure, with the tool to call next.
    return ToolOutcome::text("未找到文档 \"" + text + "\"，请先使用 find_documents 获取文档句柄");
  }
  auto outline = rag::latest_outline(vault, document_id);
  if (!outline) return ToolOutcome::failure("retrieval_failed");
  // Covers both no stored outline and a stored JSON null; past this point the inner value can be
  // dereferenced.
  if (!*outline || (*outline)->is_null()) {
    return degraded_outline("文档 \"" + text +
                            "\" 无可用的结构化大纲（纯文本、图片或扫描件）。请直接使用 "
                            "knowledge_search 检索内容。");
  }
  const nlohmann::json& entries = **outline;
  // Any other JSON type counts as a failed read, while an empty array below is a valid outline
  // with nothing in it.
  if (!entries.is_array()) return ToolOutcome::failure("retrieval_failed");
  if (entries.empty()) {
    return degraded_outline("文档 \"" + text +
                            "\" 无结构化大纲。请直接使用 knowledge_search 检索。");
  }
  // The caller may have typed a handle such as D1 or a part of the title; the heading shows the
  // document's full title, and the typed text remains only if no row has the id.
  std::string title = text;
  for (const auto& row : *rows) {
    if (row.id == document_id) {
      title = row.title;
      break;
    }
  }
  std::string out = "《" + title + "》目录大纲：";
  for (const auto& entry : entries) out += "\n" + outline_line(entry);
  return ToolOutcome::text(std::move(out));
}

std::string VaultSummaryTool::summarize_arguments(const nlohmann::json&) const { return {}; }

ToolOutcome VaultSummaryTool::execute(const ToolCallContext& context, const nlohmann::json&) const {
  if (!context.settings.vault) return ToolOutcome::failure("retrieval_failed");
  vault::Vault& vault = *context.settings.vault;
  auto rows = library::list_documents(vault);
  if (!rows) return ToolOutcome::failure("retrieval_failed");
  auto categories = library::list_categories_with_counts(vault);
  if (!categories) return ToolOutcome::failure("retrieval_failed");
  auto uncategorized = library::count_uncategorized_documents(vault);
  if (!uncategorized) return ToolOutcome::failure("retrieval_failed");
  auto tables = rag::count_current_tables(vault);
  if (!tables) return ToolOutcome::failure("retrieval_failed");

  std::string out = "知识库总览：共 " + std::to_string(rows->size()) + " 篇文档，" +
                    std::to_string(*tables) + " 个表格\n\n分类分布：";
  for (const auto& c : *categories) {
    out += "\n  " + c.name + "：" + std::to_string(c.document_count) + " 篇";
  }
  // Each category above is printed whatever its count, but this line appears only when there is
  // something to report.
  if (*uncategorized != 0) out += "\n  未分类：" + std::to_string(*uncategorized) + " 篇";
  if (!rows->empty()) {
    // Pointers are sorted instead of rows. They stay valid because the row list is not changed
    // while they are in use.
    std::vector<const vault::DocumentListRow*> recent;
    for (const auto& row : *rows) recent.push_back(&row);
    // Rows with an update time come before those without, later times first. Equal or missing
    // times fall back to the larger id, which keeps the order the same from call to call.
    std::stable_sort(recent.begin(), recent.end(), [](const auto* a, const auto* b) {
      if (a->updated_at.has_value() != b->updated_at.has_value()) return a->updated_at.has_value();
      if (a->updated_at && *a->updated_at != *b->updated_at) return *a->updated_at > *b->updated_at;
      return a->id > b->id;
    });
    out += "\n\n最近更新的 5 篇：";
    // Both bounds are needed: a vault with two documents lists two.
    for (std::size_t i = 0; i < recent.size() && i < kRecentDocuments; ++i) {
      const auto& row = *recent[i];
      // An empty category name marks a document without a category, and a missing update time
      // prints as "-".
      out += "\n  《" + row.title + "》 分类：" +
             (row.category_name.empty() ? std::string("未分类") : row.category_name) + " 更新：" +
             row.updated_at.value_or("-");
    }
  }
  return ToolOutcome::text(std::move(out));
}

}  // namespace lorvex::tools
