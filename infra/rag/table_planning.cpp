// Table candidates and table-query planning. The prompt texts are fixed Chinese texts whatever
// the interface language; every value a model or a file supplies reaches SQL only as a bound
// parameter.
#include "infra/rag/table_planning.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <nlohmann/json.hpp>
#include <unordered_set>

#include "core/base/utf8.h"
#include "core/chat/answer_preamble.h"
#include "core/helpers/unicode_text.h"
#include "core/table/query_reader.h"
#include "core/table/query_result.h"
#include "infra/common/json_text.h"
#include "infra/library/stored_text.h"
#include "infra/rag/index_queries.h"
#include "infra/rag/scope_tables.h"
#include "infra/rag/sidecar.h"

namespace lorvex::rag {
namespace {

// Answers a statistics question from stored tables in steps that share one candidate list:
// select_table_candidates picks and labels tables, table_plan_prompt describes them under those
// labels, plan_table_queries runs one model round and parses the reply, and run_table_queries
// computes the queries on the loaded rows. The label is the only link between a query and its
// table, so relabelling the list between planning and running would compute on the wrong table.
// Storage errors end the work, while a failing query becomes text in its result.
constexpr std::string_view kPromptLines[] = {
    "你是表格查询规划器。根据【问题】和【可用表格】输出查询规格 JSON，不要输出任何其他文字。",
    R"~(规则：只能使用下列表格别名与列名（逐字一致）；问题不需要对表格做统计、筛选或排序时输出 {"queries":[]}；最多 3 条查询；每条查询只针对一张表。)~",
    "取值写法：between 只用 values 且恰好两个值（下界、上界），不写 value；in 只用 "
    "values；is_null、not_null 不带值；其余只用 value。不要输出重复的查询。",
    R"~(用法：问"按某列/每个某列/各某列/前N名"时 groupBy 写该列，并用 orderBy 按聚合结果排序且 limit 写 N；问最早、最晚、最大、最小时用 min 或 max 聚合对应的列；问"有多少/几条/记录数"用 count。)~",
    R"~(规格格式：{"queries":[{"table":"T1","filters":[{"column":"列","op":"eq|ne|gt|gte|lt|lte|in|between|contains|is_null|not_null","value":"值","values":["值"]}],"groupBy":["列"],"aggregates":[{"fn":"count|count_distinct|sum|avg|min|max","column":"列"}],"orderBy":[{"key":"列或fn(列)","desc":true}],"limit":20,"includeSummaryRows":false}]})~",
    R"~(示例：{"queries":[{"table":"T1","filters":[{"column":"日期","op":"between","values":["2026-03-01","2026-03-15"]}],"aggregates":[{"fn":"count"}]}]})~",
    R"~(示例：{"queries":[{"table":"T1","groupBy":["区域"],"aggregates":[{"fn":"sum","column":"金额"}],"orderBy":[{"key":"sum(金额)","desc":true}],"limit":3}]})~",
};

std::unexpected<TableStorageError> planning_fail(std::string detail) {
  return std::unexpected(TableStorageError{std::move(detail)});
}

// A text member, or a number member written as JSON; empty for anything else.
std::string text_of(const nlohmann::json& obj, const char* key) {
  const nlohmann::json* v = common::json_member(obj, key);
  if (v == nullptr) return {};
  if (v->is_string()) return v->get<std::string>();
  if (v->is_number()) return v->dump();
  return {};
}

// Accepts an entry as a two-element array or as an object with text and count: ["v0", 8] becomes
// v0(8). Parts of another type keep their defaults, so a malformed entry prints (0) instead of
// failing the prompt.
std::string top_entry(const nlohmann::json& e) {
  std::string text;
  std::int64_t count = 0;
  if (e.is_array() && e.size() == 2) {
    if (e[0].is_string()) text = e[0].get<std::string>();
    if (e[1].is_number_integer()) count = e[1].get<std::int64_t>();
  } else if (e.is_object()) {
    text = text_of(e, "text");
    count = common::json_int_member(e, "count").value_or(0);
  }
  return fmt::format("{}({})", text, count);
}

// Joins the name, a type part, the details of that type and the null count with ｜. A number column
// with scale 2, bounds 1.50 and 9.00 and one null gets 数值，2 位小数｜范围 1.50 ~ 9.00｜空值 1 after its
// name. A missing or unrecognised type is described like an empty column.
std::string column_line(const nlohmann::json& c) {
  std::vector<std::string> parts;
  parts.push_back(text_of(c, "name"));
  const std::string type = text_of(c, "type");
  auto range = [&c] { return fmt::format("范围 {} ~ {}", text_of(c, "min"), text_of(c, "max")); };
  if (type == "number") {
    // The order of these tests matters: operator[] on a const object requires the key to exist,
    // and get<bool> throws on a value that is not boolean.
    const bool percent =
        c.contains("percent") && c["percent"].is_boolean() && c["percent"].get<bool>();
    parts.push_back(fmt::format("{}，{} 位小数", percent ? "数值（百分比）" : "数值",
                                common::json_int_member(c, "scale").value_or(0)));
    parts.push_back(range());
  } else if (type == "date") {
    parts.push_back("日期");
    parts.push_back(range());
  } else if (type == "text") {
    parts.push_back("文本");
    const bool capped = c.contains("distinctCapped") && c["distinctCapped"].is_boolean() &&
                        c["distinctCapped"].get<bool>();
    const std::int64_t distinct =
        std::max<std::int64_t>(common::json_int_member(c, "distinct").value_or(0), 0);
    // The cap is checked first, so a capped column shows neither its stored count nor its top
    // values.
    if (capped) {
      parts.push_back("超过 10000 个不同值");
    } else if (c.contains("top") && c["top"].is_array()) {
      const auto& top = c["top"];
      std::string s = fmt::format("{} 个不同值：", distinct);
      // A third entry only adds the ellipsis: 12 distinct values with eight entries give 12
      // 个不同值：v0(8)、v1(7)、… and exactly two entries give no ellipsis.
      for (std::size_t i = 0; i < top.size() && i < 2; ++i) {
        if (i > 0) s += "、";
        s += top_entry(top[i]);
      }
      if (top.size() > 2) s += "、…";
      parts.push_back(std::move(s));
    } else {
      parts.push_back(fmt::format("{} 个不同值", distinct));
    }
  } else if (type == "bool") {
    parts.push_back("布尔");
  } else {
    parts.push_back("全空");
  }
  if (const std::int64_t nulls = common::json_int_member(c, "nulls").value_or(0); nulls > 0) {
    parts.push_back(fmt::format("空值 {}", nulls));
  }
  std::string line = "- ";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) line += "｜";
    line += parts[i];
  }
  return line;
}

// Finds the tables of the passage's version that overlap its byte range. Both comparisons are
// strict, so a table starting at byte 30 is not matched by a passage ending at 30. An error at any
// step drops the rows read so far.
std::expected<std::vector<TableCandidateRow>, TableStorageError> overlapping_tables(
    vault::Vault& vault, const ContextPassage& p) {
  auto db = attach_rag_sidecar(vault);
  if (!db) return planning_fail("sidecar: " + db.error().message());
  auto st = db->conn().prepare(
      "SELECT id, document_id, version_id, start_byte, end_byte, heading_path, name, caption, "
      "columns, profile, row_count, summary_row_count FROM rag.rag_table WHERE version_id = ?1 "
      "AND start_byte < ?3 AND end_byte > ?2 ORDER BY ordinal");
  if (!st) return planning_fail("table query: " + st.error().to_string());
  // The bounds are bound as signed 64-bit integers. A plain cast would turn a huge end offset
  // negative, and then no table would start before it.
  const auto clamp = [](std::uint64_t v) {
    return static_cast<std::int64_t>(
        std::min<std::uint64_t>(v, std::numeric_limits<std::int64_t>::max()));
  };
  if (auto b = st->bind_all(p.version_id, clamp(p.start_byte), clamp(p.end_byte)); !b) {
    return planning_fail("table query: " + b.error().to_string());
  }
  std::vector<TableCandidateRow> rows;
  while (true) {
    auto more = st->step();
    if (!more) return planning_fail("table query: " + more.error().to_string());
    if (!*more) break;
    auto row = read_table_candidate_row(*st);
    if (!row) return planning_fail("table row: " + row.error().message());
    rows.push_back(std::move(*row));
  }
  return rows;
}

// Has to run before candidate_from_row, since a candidate carries the decoded JSON that
// table_plan_prompt parses.
std::expected<void, TableStorageError> decode_profile(TableCandidateRow& row) {
  auto decoded = library::decode_stored_text(row.profile);
  if (!decoded) return planning_fail("table profile does not decode");
  row.decoded_profile = std::move(*decoded);
  return {};
}

}  // namespace

// Scores a table by how many of its distinct terms occur in the question as plain substrings,
// without word boundaries. For "sales amount by region", a table named Sales with headers Region
// and Amount scores 3, and one with only the header region scores 1.
std::vector<std::size_t> rank_tables_by_terms(std::string_view question,
                                              std::span<const TableTerms> tables) {
  const std::string q = helpers::ascii_lower(question);
  std::vector<std::pair<std::size_t, std::size_t>> scored;  // (score, position)
  for (std::size_t i = 0; i < tables.size(); ++i) {
    std::unordered_set<std::string> terms;
    auto add = [&terms](std::string_view raw) {
      std::string t = helpers::ascii_lower(helpers::trim_white_space(raw));
      const std::size_t chars = base::utf8_char_count(t);
      if (chars < 2) return;
      // Two ASCII letters such as id would also match inside words like did, while two Chinese
      // characters such as 金额 can be a whole word. Two characters mean at least two bytes, so t[1]
      // exists.
      if (chars == 2 && static_cast<unsigned char>(t[0]) < 0x80 &&
          static_cast<unsigned char>(t[1]) < 0x80) {
        return;
      }
      terms.insert(std::move(t));
    };
    add(tables[i].name);
    add(tables[i].caption);
    for (const auto& h : tables[i].header_names) add(h);
    std::size_t score = 0;
    for (const auto& t : terms) score += q.find(t) != std::string::npos ? 1 : 0;
    if (score > 0) scored.emplace_back(score, i);
  }
  // Only the scores are compared; the stable sort is what keeps equal tables in list order.
  std::stable_sort(scored.begin(), scored.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < scored.size() && i < kMaxTableCandidates; ++i) {
    out.push_back(scored[i].second);
  }
  return out;
}

// Reshapes the scope's tables into the row type of the passage path. The profile goes straight
// into decoded_profile and the stored profile field stays unset, so decode_profile must not be run
// on these rows.
std::expected<std::vector<std::pair<TableCandidateRow, std::string>>, TableStorageError>
list_scope_tables(vault::Vault& vault, std::span<const std::string> category_ids) {
  auto tables = load_scope_tables(vault, category_ids);
  if (!tables) return planning_fail("scope tables: " + tables.error().message());
  std::vector<std::pair<TableCandidateRow, std::string>> out;
  out.reserve(tables->size());
  for (ScopeTable& t : *tables) {
    TableCandidateRow row;
    row.id = std::move(t.id);
    row.document_id = std::move(t.document_id);
    row.version_id = std::move(t.version_id);
    row.start_byte = t.start_byte;
    row.end_byte = t.end_byte;
    row.heading_path = std::move(t.heading_path);
    row.name = std::move(t.name);
    row.caption = std::move(t.caption);
    row.columns = std::move(t.columns);
    row.row_count = t.row_count;
    row.summary_row_count = t.summary_row_count;
    row.decoded_profile = std::move(t.profile);
    out.emplace_back(std::move(row), std::move(t.title));
  }
  return out;
}

// Collects tables by id over all passages, merging repeats into one candidate. The terms of the
// question are used only when no passage overlaps a table, so passages without tables lead to the
// same fallback as no passages at all.
std::expected<std::vector<TableCandidate>, TableStorageError> select_table_candidates(
    vault::Vault& vault, std::span<const ContextPassage> passages,
    std::span<const std::string> category_ids, std::string_view question) {
  std::vector<TableCandidate> candidates;
  for (const ContextPassage& p : passages) {
    auto rows = overlapping_tables(vault, p);
    if (!rows) return std::unexpected(rows.error());
    for (TableCandidateRow& row : *rows) {
      auto it = std::find_if(candidates.begin(), candidates.end(),
                             [&row](const TableCandidate& c) { return c.id == row.id; });
      if (it == candidates.end()) {
        if (auto d = decode_profile(row); !d) return std::unexpected(d.error());
        TableCandidate c = candidate_from_row(row);
        // Starting below every finite score lets the first passage set both score and title, even
        // when its score is 0 or negative.
        c.score = -std::numeric_limits<float>::infinity();
        candidates.push_back(std::move(c));
        it = candidates.end() - 1;
      }
      // The title follows the best passage; on a tie the earlier one stays. Chunk ids are merged
      // below whatever the score.
      if (p.score > it->score) {
        it->score = p.score;
        it->title = p.title;
      }
      for (const std::string& id : p.chunk_ids) {
        if (std::find(it->chunk_ids.begin(), it->chunk_ids.end(), id) == it->chunk_ids.end()) {
          it->chunk_ids.push_back(id);
        }
      }
    }
  }
  if (candidates.empty()) {
    auto listed = list_scope_tables(vault, category_ids);
    if (!listed) return std::unexpected(listed.error());
    std::vector<TableCandidateRow> rows;
    rows.reserve(listed->size());
    // table_header_names takes a contiguous span of rows, so they are copied out of the pairs.
    // rows, headers, terms and listed share one index, which the ranked positions rely on.
    for (const auto& [row, title] : *listed) rows.push_back(row);
    auto headers = table_header_names(rows);
    if (!headers) return std::unexpected(headers.error());
    std::vector<TableTerms> terms;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      terms.push_back({rows[i].name, rows[i].caption.value_or(""), (*headers)[i]});
    }
    for (std::size_t pos : rank_tables_by_terms(question, terms)) {
      TableCandidate c = candidate_from_row(rows[pos]);
      c.title = (*listed)[pos].second;
      c.score = 0.0f;
      candidates.push_back(std::move(c));
    }
  } else {
    // Ranking comes before the cut, so the tables dropped beyond four are the lowest ranked.
    if (candidates.size() >= 2) rank_table_candidates(candidates);
    if (candidates.size() > kMaxTableCandidates) candidates.resize(kMaxTableCandidates);
  }
  // Labels are given after ranking and cutting, so they run from T1 without gaps in the order the
  // prompt lists the tables.
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    candidates[i].label = fmt::format("T{}", i + 1);
  }
  return candidates;
}

// Joins whole lines at the end, so no newline follows the question. One candidate whose profile is
// not JSON fails the whole prompt, while a profile without a columns array leaves just the head
// line of its table.
std::expected<std::string, TableStorageError> table_plan_prompt(
    std::string_view question, std::span<const TableCandidate> candidates) {
  std::vector<std::string> lines(std::begin(kPromptLines), std::end(kPromptLines));
  lines.emplace_back();
  lines.emplace_back("【可用表格】");
  for (const TableCandidate& c : candidates) {
    nlohmann::json profile = nlohmann::json::parse(c.profile, nullptr, false);
    if (profile.is_discarded()) return planning_fail("table profile is not JSON");
    std::string head = c.label + " 表：" + c.name;
    if (c.caption && !c.caption->empty()) head += "（" + *c.caption + "）";
    if (!c.title.empty()) head += "；文档：《" + c.title + "》";
    // The counts come from the profile, not from the candidate's own row count fields; a missing
    // one prints as 0.
    head += fmt::format("；数据行 {} 行；合计行 {} 行",
                        common::json_int_member(profile, "rowCount").value_or(0),
                        common::json_int_member(profile, "summaryRowCount").value_or(0));
    lines.push_back(std::move(head));
    const nlohmann::json* columns = nullptr;
    if (profile.is_object()) {
      if (auto it = profile.find("columns"); it != profile.end() && it->is_array()) {
        columns = &*it;
      }
    }
    if (columns == nullptr) continue;
    for (std::size_t i = 0; i < columns->size() && i < kMaxDescribedColumns; ++i) {
      lines.push_back(column_line((*columns)[i]));
    }
    // Columns past the limit lose their type and values but keep their names, so a query can still
    // refer to them. Of 61 columns, the last is only named here.
    if (columns->size() > kMaxDescribedColumns) {
      std::string rest = "其余列：";
      for (std::size_t i = kMaxDescribedColumns; i < columns->size(); ++i) {
        if (i > kMaxDescribedColumns) rest += "、";
        rest += text_of((*columns)[i], "name");
      }
      lines.push_back(std::move(rest));
    }
  }
  lines.emplace_back();
  lines.emplace_back("【问题】");
  lines.emplace_back(question);
  std::string prompt;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) prompt.push_back('\n');
    prompt += lines[i];
  }
  return prompt;
}

std::string clean_model_answer(std::string_view answer) {
  return std::string(helpers::trim_white_space_start(chat::strip_answer_preamble(answer)));
}

// An empty query list is still a plan of kind queries and later yields no results, unlike a
// failure, which yields a block for each candidate. The parser's error code is kept because
// run_table_queries prints it.
TablePlan read_table_plan(std::string_view answer) {
  TablePlan plan;
  auto queries = table::read_query_plan(answer);
  if (!queries) {
    plan.kind = TablePlan::Kind::failure;
    plan.failure = queries.error();
    return plan;
  }
  plan.kind = TablePlan::Kind::queries;
  plan.queries = std::move(*queries);
  return plan;
}

// The prompt is built before round is checked, so a bad profile is reported as a storage error
// even when round is empty.
std::expected<TablePlan, TablePlanError> plan_table_queries(
    const ModelCall& round, std::uint64_t& usage, std::string_view question,
    std::span<const TableCandidate> candidates) {
  auto prompt = table_plan_prompt(question, candidates);
  if (!prompt) return std::unexpected(TablePlanError(prompt.error()));
  ModelCallRequest request;
  chat::ChatMessage message;
  message.role = chat::ChatRole::user;
  message.content = std::move(*prompt);
  request.messages.push_back(std::move(message));
  request.max_output_tokens = kPlanOutputTokens;
  request.temperature = 0.0f;
  if (!round)
    return std::unexpected(TablePlanError(ModelCallError{"CHAT_PROVIDER_UNAVAILABLE", {}}));
  auto reply = round(request);
  if (!reply) return std::unexpected(TablePlanError(reply.error()));
  // Counted before the stop check, so a stopped round still adds its tokens; a failed call adds
  // none.
  usage += reply->tokens_used;
  // The default plan has kind none, so the text of a stopped reply is not parsed.
  if (reply->stopped) return TablePlan{};
  return read_table_plan(clean_model_answer(reply->text.value_or("")));
}

// Results follow the order of the queries, and a table queried twice appears twice with its
// passage. A storage error discards the results gathered so far, while an error in one query
// becomes that query's text and the others still run.
std::expected<std::vector<TableResult>, TableStorageError> run_table_queries(
    vault::Vault& vault, const TablePlan& plan, std::span<const TableCandidate> candidates) {
  std::vector<TableResult> results;
  VersionTextCache texts;
  if (plan.kind == TablePlan::Kind::none) return results;
  if (plan.kind == TablePlan::Kind::failure) {
    for (const TableCandidate& c : candidates) {
      results.push_back({table::format_table_query_failure(c.name, plan.failure),
                         table_passage(vault, texts, c)});
    }
    return results;
  }
  // One slot per candidate, filled by the first query that names it: two queries on T1 read the
  // rows once, and a table without a query is not read.
  std::vector<std::optional<table::QueryTable>> loaded(candidates.size());
  for (const table::TableQuery& q : plan.queries) {
    std::size_t at = candidates.size();
    for (std::size_t i = 0; i < candidates.size(); ++i) {
      if (candidates[i].label == q.table) {
        at = i;
        break;
      }
    }
    // An unknown label, such as T5 among two candidates, is passed over without a result.
    if (at == candidates.size()) continue;
    if (!loaded[at]) {
      auto t = load_table_rows(vault, candidates[at]);
      if (!t) return std::unexpected(t.error());
      loaded[at] = std::move(*t);
    }
    auto computed = table::execute_table_query(q, *loaded[at]);
    std::string text =
        computed ? table::format_table_query_result(*computed)
                 : table::format_table_query_failure(candidates[at].name, computed.error());
    results.push_back({std::move(text), table_passage(vault, texts, candidates[at])});
  }
  return results;
}

}  // namespace lorvex::rag
