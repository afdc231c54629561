// table_query: exact counts, sums, averages and rankings over a table the index extracted from a
// document of the scope. The tool picks the table the `table` argument names (by its name, caption
// or column names), loads its stored rows and lets the table engine compute over every row; the
// result block comes back as one cited passage. When no table is named, or none matches, the
// model gets the list of the scope's tables instead, so that it can call again with a better name.
#include <nlohmann/json.hpp>

#include "core/helpers/unicode_text.h"
#include "core/table/query_reader.h"
#include "core/table/query_result.h"
#include "infra/chat/tools/knowledge_scope_data.h"
#include "infra/chat/tools/knowledge_tools.h"
#include "infra/chat/tools/tool_argument_record.h"
#include "infra/chat/tools/tool_run_context.h"
#include "infra/rag/scope_tables.h"
#include "infra/rag/table_passages.h"
#include "infra/rag/table_planning.h"

namespace lorvex::tools {
namespace {

constexpr std::string_view kTableUsage =
    R"({"table": "表名", "filters": [{"column": "列", "op": "eq", "value": "…"}], "groupBy": ["列"], "aggregates": [{"fn": "sum", "column": "列"}]})";
constexpr std::size_t kListedTables = 20;
constexpr std::size_t kListedColumns = 12;

std::string join_names(const std::vector<std::string>& names, std::size_t limit) {
  std::string out;
  for (std::size_t i = 0; i < names.size() && i < limit; ++i) {
    if (i > 0) out += "、";
    out += names[i];
  }
  return out;
}

rag::TableCandidate candidate_of(const rag::ScopeTable& t) {
  rag::TableCandidate c;
  c.label = "T1";
  c.id = t.id;
  c.document_id = t.document_id;
  c.version_id = t.version_id;
  c.start_byte = static_cast<std::uint64_t>(t.start_byte);
  c.end_byte = static_cast<std::uint64_t>(t.end_byte);
  c.heading_path = t.heading_path;
  c.name = t.name;
  c.caption = t.caption;
  c.columns = t.columns;
  c.profile = t.profile;
  c.row_count = static_cast<std::uint64_t>(std::max<std::int64_t>(t.row_count, 0));
  c.summary_row_count = static_cast<std::uint64_t>(std::max<std::int64_t>(t.summary_row_count, 0));
  c.title = t.title;
  return c;
}

}  // namespace

std::string TableQueryTool::summarize_arguments(const nlohmann::json& arguments) const {
  auto query = table::read_table_query(arguments);
  return query ? tool_text_preview(query->table) : std::string();
}

ToolOutcome TableQueryTool::execute(const ToolCallContext& context,
                                    const nlohmann::json& arguments) const {
  auto query = table::read_table_query(arguments);
  if (!query) return invalid_arguments(kTableUsage);
  const ToolSettings& settings = context.settings;
  if (knowledge_scope_kind(settings) == KnowledgeScopeKind::none) {
    return ToolOutcome::failure("out_of_scope", ToolStatus::rejected);
  }
  if (!settings.vault) return ToolOutcome::failure("retrieval_failed");
  vault::Vault& vault = *settings.vault;
  auto tables = rag::load_scope_tables(vault, scope_category_ids(settings));
  if (!tables) return ToolOutcome::failure("retrieval_failed");
  std::vector<rag::TableTerms> terms;
  terms.reserve(tables->size());
  for (const rag::ScopeTable& t : *tables) {
    auto columns = rag::parse_table_columns(t.columns);
    if (!columns) return ToolOutcome::failure("internal");
    terms.push_back({t.name, t.caption.value_or(""), std::move(columns->header_names)});
  }

  std::optional<std::size_t> chosen;
  if (!helpers::trim_white_space(query->table).empty()) {
    auto ranked = rag::rank_tables_by_terms(query->table, terms);
    if (!ranked.empty()) chosen = ranked.front();
  }
  if (!chosen) {
    std::string list = "可用的表（用 table 参数按名称或标题指定）：\n";
    for (std::size_t i = 0; i < tables->size() && i < kListedTables; ++i) {
      const rag::ScopeTable& t = (*tables)[i];
      const std::string label = t.caption && !t.caption->empty() ? *t.caption : t.name;
      if (i > 0) list += "\n";
      list += "- " + label + "（文档《" + t.title + "》，" + std::to_string(t.row_count) +
              " 行）列：" + join_names(terms[i].header_names, kListedColumns);
    }
    return ToolOutcome::text(std::move(list));
  }

  const rag::TableCandidate candidate = candidate_of((*tables)[*chosen]);
  auto loaded = rag::load_table_rows(vault, candidate);
  if (!loaded) return ToolOutcome::failure("internal");
  query->table = candidate.label;
  auto computed = table::execute_table_query(*query, *loaded);
  if (!computed) {
    ToolOutcome out =
        ToolOutcome::text(table::format_table_query_failure(candidate.name, computed.error()));
    out.code = "invalid_arguments";
    out.status = ToolStatus::failed;
    return out;
  }
  rag::VersionTextCache texts;
  ToolPassage result{rag::table_passage(vault, texts, candidate),
                     table::format_table_query_result(*computed)};
  ToolOutcome out;
  out.content = content::TableResults{{std::move(result)}};
  return out;
}

}  // namespace lorvex::tools
