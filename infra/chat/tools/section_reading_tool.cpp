// kb_read_section: a document's numbered lines, read before an edit. With a search text it lists
// the lines that contain it; otherwise a window of lines. When the session holds a pending edit
// draft of the document made from its current version, the draft is read, so that the line
// numbers fit the text the next edit changes; every result names the revision its numbers
// belong to (r0 for the committed text).
#include <nlohmann/json.hpp>

#include "core/chat/document_lines.h"
#include "core/helpers/unicode_text.h"
#include "infra/chat/store/edit_drafts.h"
#include "infra/chat/tools/document_targets.h"
#include "infra/chat/tools/knowledge_scope_data.h"
#include "infra/chat/tools/knowledge_tools.h"
#include "infra/chat/tools/tool_argument_record.h"
#include "infra/chat/tools/tool_run_context.h"
#include "infra/library/document_reads.h"

namespace lorvex::tools {
namespace {

// Shown to the model when the arguments are refused; its line_count is the same as the ordinary
// default below.
constexpr std::string_view kSectionUsage =
    R"({"document": "D1", "start_line": 1, "line_count": 120})";
constexpr std::size_t kDefaultLines = 120;
// The on-device scope gets a smaller window: 50 lines when no count is given and at most 80 when
// one is.
constexpr std::size_t kOnDeviceDefaultLines = 50;
constexpr std::size_t kOnDeviceMaxLines = 80;

// Absent fields stay empty instead of taking defaults here, because the default line count depends
// on the scope, which only execute knows.
struct SectionArgs {
  std::string document;
  std::optional<std::uint64_t> start_line, line_count;
  std::optional<std::string> find;
};

// Used by both the label and execute, so a call that execute refuses as malformed has an empty
// label. Only "document" is required.
std::optional<SectionArgs> read_section_args(const nlohmann::json& arguments) {
  auto record = read_argument_record(arguments, {"document", "start_line", "line_count", "find"});
  if (!record) return std::nullopt;
  SectionArgs out;
  auto document = record->find("document");
  if (document == record->end() || !document->is_string()) return std::nullopt;
  out.document = document->get<std::string>();
  if (!read_optional_unsigned(*record, "start_line", out.start_line) ||
      !read_optional_unsigned(*record, "line_count", out.line_count) ||
      !read_optional_text(*record, "find", out.find)) {
    return std::nullopt;
  }
  // An empty optional never equals 0, so a missing field passes and only an explicit zero is
  // refused. Line numbers start at 1.
  if (out.start_line == 0u || out.line_count == 0u) return std::nullopt;
  return out;
}

}  // namespace

std::string SectionReadingTool::summarize_arguments(const nlohmann::json& arguments) const {
  auto args = read_section_args(arguments);
  if (!args) return {};
  const std::string document(helpers::trim_white_space(args->document));
  // A blank search text is labelled like a window read, for example "D1 L1" when no start line is
  // given.
  if (args->find && !helpers::trim_white_space(*args->find).empty()) {
    return tool_text_preview(document + " find " +
                             std::string(helpers::trim_white_space(*args->find)));
  }
  return tool_text_preview(document + " L" + std::to_string(args->start_line.value_or(1)));
}

ToolOutcome SectionReadingTool::execute(const ToolCallContext& context,
                                        const nlohmann::json& arguments) const {
  auto args = read_section_args(arguments);
  if (!args) return invalid_arguments(kSectionUsage);
  auto target = resolve_target_document(context, args->document);
  // The error already is a complete outcome with its own explanation, so it is handed on
  // unchanged.
  if (!target) return std::move(target.error());
  vault::Vault& vault = *context.settings.vault;
  const KnowledgeScopeData* scope = context.settings.scope_data.get();
  const std::string& session = context.settings.session_id;

  std::string body;
  std::string label = "已提交版本 r0";
  auto draft = chat_store::load_edit_draft(vault, session, target->document_id);
  // There are two levels here: the outer result fails when loading failed, and the inner optional
  // is empty when there is no draft. Only the first is an error; the second falls through to the
  // committed text.
  if (!draft) return ToolOutcome::failure("retrieval_failed");
  // A draft made from another version is passed over, since its line numbers would not fit the
  // version being targeted. Body and label are set together in each branch, so the revision named
  // always belongs to the text read.
  if (*draft && (*draft)->base_version_id == target->version_id) {
    body = std::move((*draft)->markdown);
    label = "草稿 r" + std::to_string((*draft)->revision) + "（未提交）";
  } else {
    auto committed = library::read_version_markdown(vault, target->version_id);
    if (!committed) return ToolOutcome::failure("retrieval_failed");
    body = std::move(*committed);
  }
  const std::string title = target_document_title(vault, *target);
  const std::string heading = "《" + title + "》" + label;

  // The search text is used untrimmed, so its spaces count. An empty one is treated as absent and
  // leads to the window read, and any start_line or line_count is ignored during a search.
  if (args->find && !args->find->empty()) {
    const chat::FindLinesResult found = chat::find_lines_containing(body, *args->find);
    const std::string total = std::to_string(found.total_lines);
    // Finding nothing is a normal answer and not a failure; it still gives the number of lines.
    if (found.total_matches == 0) {
      return ToolOutcome::text(heading + "，共 " + total + " 行，没有一行包含「" + *args->find +
                               "」");
    }
    std::string out = heading + "，共 " + total + " 行，" + std::to_string(found.total_matches) +
                      " 行包含「" + *args->find + "」：";
    for (const chat::LineHit& hit : found.hits) {
      out += "\n" + chat::numbered_line(hit.line, hit.snippet);
    }
    // `total_matches` also counts matches beyond the listed hits, so the reader learns that the
    // list was cut.
    if (found.total_matches > chat::kFindMaxHits) {
      out += "\n只列出前 " + std::to_string(chat::kFindMaxHits) +
             " 行；换更长或更具体的字符串缩小范围";
    }
    return ToolOutcome::text(std::move(out));
  }

  // No scope data means the ordinary limits.
  const bool on_device = scope != nullptr && scope->on_device;
  std::size_t lines = on_device ? kOnDeviceDefaultLines : kDefaultLines;
  if (args->line_count) {
    // The clamp runs in 64 bits before the cast, so a huge request cannot wrap to a small one. On
    // device, a line_count of 500 becomes 80.
    lines = static_cast<std::size_t>(
        on_device ? std::min<std::uint64_t>(*args->line_count, kOnDeviceMaxLines)
                  : std::min<std::uint64_t>(*args->line_count, chat::kSectionMaxLines));
  }
  const std::size_t start =
      static_cast<std::size_t>(std::min<std::uint64_t>(args->start_line.value_or(1), SIZE_MAX));
  const chat::SectionRead read = chat::read_markdown_section(body, start, lines);
  // The range comes from the read itself and not from the request, so it describes the lines
  // returned.
  std::string out = heading + "，第 " + std::to_string(read.start_line) + "-" +
                    std::to_string(read.end_line) + " 行 / 共 " + std::to_string(read.total_lines) +
                    " 行\n" + read.text;
  // Gives the model the exact start_line for its next call, so that it can page on without a gap
  // or an overlap.
  if (read.next_line) out += "\n下一段 start_line=" + std::to_string(*read.next_line);
  return ToolOutcome::text(std::move(out));
}

}  // namespace lorvex::tools
