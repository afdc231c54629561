// find_documents: documents of the scope by title or category words, category, status or update
// date, listed one per line with a handle (D1, D2 ...) that later calls of the turn may use. A
// document listed earlier in the turn keeps its handle; new handles continue the numbering.
#include <nlohmann/json.hpp>

#include "core/helpers/unicode_text.h"
#include "infra/chat/tools/knowledge_scope_data.h"
#include "infra/chat/tools/knowledge_tools.h"
#include "infra/chat/tools/tool_argument_record.h"
#include "infra/chat/tools/tool_run_context.h"
#include "infra/library/document_reads.h"
#include "infra/rag/knowledge_scope.h"

namespace lorvex::tools {
namespace {

// The one answer to every refused argument set: unreadable arguments, no usable filter, or a date
// in the wrong shape.
constexpr std::string_view kFindUsage =
    "至少给出 query、category、status、updated_after（YYYY-MM-DD）之一";
constexpr std::uint64_t kDefaultFindLimit = 10;
constexpr std::uint64_t kMaxFindLimit = 20;

struct FindArgs {
  std::optional<std::string> query, category, status, updated_after;
  std::optional<std::uint64_t> limit;
};

// One unreadable argument fails the whole set, so a bad filter is never dropped silently to give a
// wider listing. A new argument needs its name in the key list, a field in FindArgs and a read in
// the chain.
std::optional<FindArgs> read_find_args(const nlohmann::json& arguments) {
  auto record =
      read_argument_record(arguments, {"query", "category", "status", "updated_after", "limit"});
  if (!record) return std::nullopt;
  FindArgs out;
  if (!read_optional_text(*record, "query", out.query) ||
      !read_optional_text(*record, "category", out.category) ||
      !read_optional_text(*record, "status", out.status) ||
      !read_optional_text(*record, "updated_after", out.updated_after) ||
      !read_optional_unsigned(*record, "limit", out.limit)) {
    return std::nullopt;
  }
  return out;
}

// Trimmed; empty counts as absent.
std::optional<std::string> filter_text(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  std::string trimmed(helpers::trim_white_space(*value));
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

// Checks the shape only, so 2026-13-99 passes and 2026-3-5 does not. The fixed width matters
// because execute compares dates as text, which follows date order only when months and days have
// two digits.
bool is_date_shape(std::string_view text) {
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return false;
  for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
    if (!helpers::is_ascii_digit(text[i])) return false;
  }
  return true;
}

}  // namespace

std::string FindDocumentsTool::summarize_arguments(const nlohmann::json& arguments) const {
  auto args = read_find_args(arguments);
  if (!args) return {};
  // The first filter present in this order stands for the whole call; limit alone gives an empty
  // summary.
  for (const auto* field : {&args->query, &args->category, &args->status, &args->updated_after}) {
    if (*field) return tool_text_preview(**field);
  }
  return {};
}

ToolOutcome FindDocumentsTool::execute(const ToolCallContext& context,
                                       const nlohmann::json& arguments) const {
  auto args = read_find_args(arguments);
  if (!args) return invalid_arguments(kFindUsage);
  const auto query = filter_text(args->query);
  const auto category = filter_text(args->category);
  const auto status = filter_text(args->status);
  const auto updated_after = filter_text(args->updated_after);
  // Tested after trimming, so a query of spaces with no other filter is refused instead of listing
  // everything.
  if (!query && !category && !status && !updated_after) return invalid_arguments(kFindUsage);
  if (updated_after && !is_date_shape(*updated_after)) return invalid_arguments(kFindUsage);
  // A limit out of range is adjusted, not refused: 0 becomes 1, 50 becomes 20, and an absent one
  // becomes 10.
  const std::uint64_t limit =
      args->limit ? std::clamp<std::uint64_t>(*args->limit, 1, kMaxFindLimit) : kDefaultFindLimit;

  const ToolSettings& settings = context.settings;
  const KnowledgeScopeKind kind = knowledge_scope_kind(settings);
  if (kind == KnowledgeScopeKind::remote) {
    return ToolOutcome::failure("out_of_scope", ToolStatus::rejected);
  }
  if (!settings.vault) return ToolOutcome::failure("retrieval_failed");
  vault::Vault& vault = *settings.vault;
  auto rows = library::list_documents(vault);
  if (!rows) return ToolOutcome::failure("retrieval_failed");
  // Category ids are passed for a local scope only; the other kinds left at this point pass an
  // empty list. The result maps a document id to the version in scope, and that version goes into
  // the new listing below.
  auto scope =
      rag::rag_scope_sql(vault, kind == KnowledgeScopeKind::local ? scope_category_ids(settings)
                                                                  : std::span<const std::string>());
  if (!scope) return ToolOutcome::failure("retrieval_failed");

  const std::string lowered_query = query ? helpers::unicode_lower(*query) : std::string();
  const std::vector<DocumentHandle>& known = context.run.state.documents;
  content::Documents listed;
  std::string lines;
  std::size_t fresh = 0;
  for (const auto& row : *rows) {
    // The limit counts matches, not rows looked at, so the order of list_documents decides which
    // matches are kept.
    if (listed.documents.size() >= limit) break;
    auto in_scope = scope->find(row.id);
    if (in_scope == scope->end()) continue;
    // The query may be any part of the title or the category name, with Unicode case folded on
    // both sides. The category filter below needs the whole name and ignores ASCII case only. All
    // given filters must hold.
    if (query && helpers::unicode_lower(row.title).find(lowered_query) == std::string::npos &&
        helpers::unicode_lower(row.category_name).find(lowered_query) == std::string::npos) {
      continue;
    }
    if (category &&
        !helpers::ascii_iequals(helpers::trim_white_space(row.category_name), *category)) {
      continue;
    }
    if (status && !helpers::ascii_iequals(row.content_status, *status)) continue;
    // A stamp that begins with the given date and goes on with a time sorts after the bare date,
    // so documents of that day are kept. A document without an update date cannot satisfy the
    // filter.
    if (updated_after && (!row.updated_at || *row.updated_at < *updated_after)) continue;
    std::string label;
    for (const DocumentHandle& handle : known) {
      if (handle.document_id == row.id) {
        label = handle.handle;
        break;
      }
    }
    // With two handles known, the first new document becomes D3 and the next D4. A reused handle
    // does not advance fresh, so the new numbers have no gaps.
    if (label.empty()) label = "D" + std::to_string(known.size() + ++fresh);
    if (!lines.empty()) lines += "\n";
    lines += label + "  《" + row.title + "》 分类：" + row.category_name + " 状态：" +
             row.content_status + " 更新：" + row.updated_at.value_or("-");
    // The label is moved away here, so the line text has to be built first. The version stored is
    // the one in scope now; read_document later checks a handle's version against the scope of
    // that moment.
    listed.documents.push_back({std::move(label), row.id, in_scope->second});
  }
  // Finding nothing is an ordinary answer in words, not a failure code.
  if (listed.documents.empty()) return ToolOutcome::text("没有找到符合条件的文档");
  listed.text = std::move(lines);
  ToolOutcome out;
  out.content = std::move(listed);
  return out;
}

}  // namespace lorvex::tools
