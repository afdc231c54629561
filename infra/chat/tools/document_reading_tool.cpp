// read_document: more of a document than the passages the model was given. The passage form
// widens a numbered reference by the chunks just before and after it; the document form reads a
// handle's document a few chunks at a time from a position. What comes back are passages the
// runner numbers after the turn's other references; chunks the turn has shown are never sent
// again.
#include <limits>
#include <nlohmann/json.hpp>

#include "core/helpers/unicode_text.h"
#include "core/rag/chunker.h"
#include "infra/chat/tools/document_targets.h"
#include "infra/chat/tools/knowledge_scope_data.h"
#include "infra/chat/tools/knowledge_tools.h"
#include "infra/chat/tools/tool_argument_record.h"
#include "infra/chat/tools/tool_run_context.h"
#include "infra/rag/index_queries.h"

namespace lorvex::tools {
namespace {

constexpr std::string_view kReadUsage =
    R"({"passage": 2, "before": 1, "after": 1} 或 {"document": "D1", "start": 0, "count": 3})";
// Requests above these limits are cut down, not refused. Three neighbours on each side could give
// more than four chunks, so the passage form also caps what it returns.
constexpr std::uint64_t kMaxNeighbours = 3;
constexpr std::uint64_t kMaxReadCount = 4;
constexpr std::size_t kMaxPassageFormPassages = 4;

// The fields of both forms side by side; read_read_args lets through only sets that have exactly
// one of passage and document.
struct ReadArgs {
  std::optional<std::uint64_t> passage, before, after;
  std::optional<std::string> document;
  std::optional<std::uint64_t> start, count;
};

std::optional<ReadArgs> read_read_args(const nlohmann::json& arguments) {
  auto record =
      read_argument_record(arguments, {"passage", "before", "after", "document", "start", "count"});
  if (!record) return std::nullopt;
  ReadArgs out;
  if (!read_optional_unsigned(*record, "passage", out.passage) ||
      !read_optional_unsigned(*record, "before", out.before) ||
      !read_optional_unsigned(*record, "after", out.after) ||
      !read_optional_text(*record, "document", out.document) ||
      !read_optional_unsigned(*record, "start", out.start) ||
      !read_optional_unsigned(*record, "count", out.count)) {
    return std::nullopt;
  }
  // Equal flags mean both or neither was given, and either way the form would be unclear. The
  // execution and the summary rely on this when they dereference document after finding no
  // passage. Options of the other form are not refused: start beside passage is simply not used.
  if (out.passage.has_value() == out.document.has_value()) return std::nullopt;
  return out;
}

// Expects a to be zero or more, since kMax - a would itself overflow for a negative one. Near the
// top the sum stops at the maximum: kMax - 1 plus 3 gives kMax.
std::int64_t saturating_add(std::int64_t a, std::uint64_t b) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  if (b > static_cast<std::uint64_t>(kMax - a)) return kMax;
  return a + static_cast<std::int64_t>(b);
}

// Takes the text out of the row by move, so a row must not be used for its text afterwards. Each
// passage holds exactly one chunk, and the score is zero because the chunk was chosen by position,
// not by a search.
ToolPassage passage_of(rag::ChunkRow& row) {
  rag::ContextPassage p;
  p.document_id = row.document_id;
  p.version_id = row.version_id;
  p.title = row.title;
  p.heading_path = row.heading_path.value_or("");
  p.content = std::move(row.text);
  p.chunk_ids = {row.id};
  p.start_byte = static_cast<std::uint64_t>(row.start_byte);
  p.end_byte = static_cast<std::uint64_t>(row.end_byte);
  p.score = 0.0f;
  return {std::move(p), std::nullopt};
}

// The scope check both forms share: none without a scope, the version outside it rejected.
std::optional<ToolOutcome> check_scope(const ToolCallContext& context, std::string_view document,
                                       std::string_view version) {
  // An empty result means the read may go on; otherwise the outcome is returned to the model as it
  // stands. The vault is dereferenced below without a test, so execute has to check it first.
  if (knowledge_scope_kind(context.settings) == KnowledgeScopeKind::none) {
    return ToolOutcome::failure("out_of_scope", ToolStatus::rejected);
  }
  auto scope = rag::rag_scope_sql(*context.settings.vault, scope_category_ids(context.settings));
  if (!scope) return ToolOutcome::failure("retrieval_failed");
  // The scope is computed anew on each read, so a handle or reference from earlier in the turn is
  // refused if its version is no longer the one in scope.
  if (is_handle_outdated(*scope, document, version)) {
    return ToolOutcome::failure("out_of_scope", ToolStatus::rejected);
  }
  return std::nullopt;
}

ToolOutcome read_around_passage(const ToolCallContext& context, const ReadArgs& args) {
  const std::uint64_t number = *args.passage;
  const TurnToolState& state = context.run.state;
  const TurnCitation* reference = nullptr;
  // Matched by the reference number itself, not by position in the list, so the numbers need not
  // be contiguous.
  for (const TurnCitation& c : state.citations) {
    if (c.citation.ref == number) {
      reference = &c;
      break;
    }
  }
  if (reference == nullptr) {
    ToolOutcome out = ToolOutcome::text("没有编号为 [" + std::to_string(number) + "] 的参考资料");
    out.code = "not_found";
    out.status = ToolStatus::failed;
    return out;
  }
  const auto& ids = reference->citation.chunk_ids;
  // Must come before front() and back() below, which are undefined on an empty list. A reference
  // without chunks has no place in a document to widen from.
  if (ids.empty()) {
    ToolOutcome out =
        ToolOutcome::text("参考资料 [" + std::to_string(number) + "] 是计算结果，没有可展开的原文");
    out.code = "not_found";
    out.status = ToolStatus::failed;
    return out;
  }
  vault::Vault& vault = *context.settings.vault;
  auto first = rag::find_chunk_location(vault, ids.front());
  auto last = rag::find_chunk_location(vault, ids.back());
  // Two layers are tested for each end: the query may fail, or it may succeed without finding the
  // chunk. Both are reported as not_found.
  if (!first || !last || !*first || !*last) return ToolOutcome::failure("not_found");
  if (auto refused = check_scope(context, (*first)->document_id, (*first)->version_id)) {
    return *refused;
  }
  // An absent side widens by one chunk, and 0 is allowed and leaves that side alone.
  const std::uint64_t before = std::min(args.before.value_or(1), kMaxNeighbours);
  const std::uint64_t after = std::min(args.after.value_or(1), kMaxNeighbours);
  // Stops at the start of the document: a reference at ordinal 2 with before 3 reads from 0. With
  // chunks 5 to 6 and the defaults, the window runs from 4 to 7, the reference's own chunks
  // included.
  const std::int64_t from = (*first)->ordinal > static_cast<std::int64_t>(before)
                                ? (*first)->ordinal - static_cast<std::int64_t>(before)
                                : 0;
  const std::int64_t to = saturating_add((*last)->ordinal, after);
  // Uses the version and chunker version of the reference's own first chunk, because an ordinal
  // has a meaning only within one chunking of one version.
  auto rows =
      rag::load_chunk_window(vault, (*first)->version_id, (*first)->chunker_version, from, to);
  if (!rows) return ToolOutcome::failure("retrieval_failed");
  content::Passages passages;
  // Chunks already shown are skipped before they count, so they do not use up any of the four
  // places.
  for (rag::ChunkRow& row : *rows) {
    if (passages.passages.size() >= kMaxPassageFormPassages) break;
    if (state.seen_chunk_ids.contains(row.id)) continue;
    passages.passages.push_back(passage_of(row));
  }
  if (passages.passages.empty()) {
    return ToolOutcome::text("[" + std::to_string(number) + "] 前后的内容已全部在参考资料中");
  }
  ToolOutcome out;
  out.content = std::move(passages);
  return out;
}

// Positions count chunks from 0. The window moves by position whether or not its chunks were shown
// before, so the start given in the note always leads onward.
ToolOutcome read_from_handle(const ToolCallContext& context, const ReadArgs& args) {
  const std::string label(helpers::trim_white_space(*args.document));
  const DocumentHandle* handle = find_document_handle(context, label);
  if (handle == nullptr) {
    ToolOutcome out =
        ToolOutcome::text("没有名为 " + label + " 的文档句柄，请先用 find_documents 查找");
    out.code = "not_found";
    out.status = ToolStatus::failed;
    return out;
  }
  if (auto refused = check_scope(context, handle->document_id, handle->version_id)) {
    return *refused;
  }
  vault::Vault& vault = *context.settings.vault;
  auto total = rag::count_version_chunks(vault, handle->version_id);
  if (!total) return ToolOutcome::failure("retrieval_failed");
  // Without chunks there is nothing to page through, and answering "finished" would mislead; the
  // degraded status keeps this apart from a failed read.
  if (*total == 0) return ToolOutcome::failure("not_indexed", ToolStatus::degraded);
  const std::uint64_t count_total = static_cast<std::uint64_t>(*total);
  const std::uint64_t start = args.start.value_or(0);
  const std::string counted = handle->handle + " 共 " + std::to_string(count_total) + " 段";
  // Reading past the end is a normal finish, not an error. With 7 chunks, start 7 ends here, and
  // this test is also what keeps the addition and the casts below within range.
  if (start >= count_total) return ToolOutcome::text(counted + "，已读完");
  // Absent means 3, 0 becomes 1 and 9 becomes 4.
  const std::uint64_t count = std::clamp<std::uint64_t>(args.count.value_or(3), 1, kMaxReadCount);
  const std::uint64_t end = start + count;  // start < count_total, count <= 4: no overflow
  // The last position is inclusive, hence the minus one. With 7 chunks, start 5 and count 3, end
  // is 8, cut to 7, and the window is 5 to 6.
  auto rows = rag::load_chunk_window(vault, handle->version_id, rag::kChunkerVersion,
                                     static_cast<std::int64_t>(start),
                                     static_cast<std::int64_t>(std::min(end, count_total)) - 1);
  if (!rows) return ToolOutcome::failure("retrieval_failed");
  content::Passages passages;
  for (rag::ChunkRow& row : *rows) {
    // If every chunk of the window was already shown, the passages stay empty, but the note is
    // still set and tells the model where to go on.
    if (!context.run.state.seen_chunk_ids.contains(row.id)) {
      passages.passages.push_back(passage_of(row));
    }
  }
  ToolOutcome out;
  out.content = std::move(passages);
  // For 7 chunks read from 0 with count 3, the note gives start=3; once end reaches the total it
  // says that the document is finished.
  out.note = end < count_total ? counted + "，下一段起点 start=" + std::to_string(end)
                               : counted + "，已读到末尾";
  return out;
}

}  // namespace

std::string ReadDocumentTool::summarize_arguments(const nlohmann::json& arguments) const {
  auto args = read_read_args(arguments);
  if (!args) return {};
  if (args->passage) return "[" + std::to_string(*args->passage) + "]";
  return tool_text_preview(*args->document);
}

ToolOutcome ReadDocumentTool::execute(const ToolCallContext& context,
                                      const nlohmann::json& arguments) const {
  auto args = read_read_args(arguments);
  if (!args) return invalid_arguments(kReadUsage);
  // Checked once for both forms, since each of them and check_scope dereference the vault
  // directly.
  if (!context.settings.vault) return ToolOutcome::failure("retrieval_failed");
  return args->passage ? read_around_passage(context, *args) : read_from_handle(context, *args);
}

}  // namespace lorvex::tools
