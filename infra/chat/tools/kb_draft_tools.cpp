// kb_create, kb_edit and kb_delete; see kb_draft_tools.h. The arguments are read strictly: an
// unknown key, a missing required value or a value of the wrong JSON type (a null `append`
// included) makes the whole call invalid before anything is looked up.
//
// kb_edit works on a copy of the draft text: every check (the edits themselves, the sizes, the
// asset references) runs before the one save, so a refused call stores nothing. kb_delete's row
// carries the version the proposal was made against; the commit deletes only while that version
// is still the newest.
#include "infra/chat/tools/kb_draft_tools.h"

#include <algorithm>
#include <cstdint>
#include <nlohmann/json.hpp>

#include "core/base/utf8.h"
#include "core/chat/document_edits.h"
#include "core/helpers/unicode_text.h"
#include "infra/chat/store/create_delete_drafts.h"
#include "infra/chat/store/edit_drafts.h"
#include "infra/chat/store/row_reading.h"
#include "infra/chat/tools/document_targets.h"
#include "infra/chat/tools/new_document_drafts.h"
#include "infra/chat/tools/tool_argument_record.h"
#include "infra/chat/tools/tool_run_context.h"
#include "infra/library/document_reads.h"
#include "infra/library/document_records.h"

namespace lorvex::tools {
namespace {

// Counted in UTF-8 characters, not bytes, and after trimming, so 120 Chinese characters are still
// accepted.
constexpr std::size_t kMaxTitleChars = 120;
// Limits one call, not the document: longer drafts grow through further calls with append.
constexpr std::size_t kMaxMarkdownChars = 32000;
// A raw string, so each \n in it stays a backslash and an n, which is how the line break must be
// written in the JSON the model sends.
constexpr std::string_view kCreateUsage =
    R"(参数无效。用法：{"title": "月球简介", "markdown": "# 月球简介\n\n正文……", "category": "已有分类名（可省略）"})";

// The arguments after their types were checked. Lengths and blank values are not checked yet;
// KbCreateTool::execute does that. category is unset when the key is absent or null.
struct CreateArgs {
  std::string title;
  std::string markdown;
  std::optional<std::string> category;
  bool append = false;
};

// Accepts an object, or an array read by position in the order of kKeys: ["Moon", "# Moon"]
// becomes title "Moon" and markdown "# Moon". An array of more than four values or any other JSON
// type yields nullopt, which execute answers with the usage text.
std::optional<CreateArgs> read_create_args(const nlohmann::json& arguments) {
  static constexpr std::string_view kKeys[] = {"title", "markdown", "category", "append"};
  nlohmann::json record;
  if (arguments.is_object()) {
    record = arguments;
  } else if (arguments.is_array() && arguments.size() <= std::size(kKeys)) {
    record = nlohmann::json::object();
    for (std::size_t i = 0; i < arguments.size(); ++i) record[std::string(kKeys[i])] = arguments[i];
  } else {
    return std::nullopt;
  }
  // Refuses the call on an unknown key, so a misspelt "apend" cannot silently turn an append into
  // a replacement of the draft.
  for (const auto& [key, value] : record.items()) {
    if (std::find(std::begin(kKeys), std::end(kKeys), key) == std::end(kKeys)) return std::nullopt;
  }
  auto title = record.find("title");
  auto markdown = record.find("markdown");
  if (title == record.end() || !title->is_string() || markdown == record.end() ||
      !markdown->is_string())
    return std::nullopt;
  CreateArgs out;
  out.title = title->get<std::string>();
  out.markdown = markdown->get<std::string>();
  // A null category counts as left out, while any other non-string value refuses the call.
  if (auto category = record.find("category"); category != record.end() && !category->is_null()) {
    if (!category->is_string()) return std::nullopt;
    out.category = category->get<std::string>();
  }
  if (auto append = record.find("append"); append != record.end()) {
    if (!append->is_boolean()) return std::nullopt;
    out.append = append->get<bool>();
  }
  return out;
}

// Keeps the code invalid_arguments but replaces the content, so the model reads which rule it
// broke.
ToolOutcome refused_create(std::string text) {
  ToolOutcome out = ToolOutcome::failure("invalid_arguments");
  out.content = content::Text{std::move(text)};
  return out;
}

// Lines end at line feeds; a final line feed starts no further line.
std::size_t line_count(std::string_view text) {
  // Must precede the call to back(), which is undefined on an empty view.
  if (text.empty()) return 0;
  const auto feeds = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  // "a\nb" has one feed and two lines; "a\nb\n" has two feeds and also two lines.
  return text.back() == '\n' ? feeds : feeds + 1;
}

// ---- kb_edit ----

constexpr std::size_t kMaxEditsPerCall = 20;
// Used by kb_edit and kb_delete alike, but each counts its own kind, so a session can hold three
// edit drafts and three deletion proposals at once.
constexpr std::int64_t kMaxPendingDrafts = 3;
// An absolute ceiling for the text in bytes, which applies however large the committed version is.
constexpr std::size_t kMaxDraftBytes = 8'388'608;
// The most bytes a draft may have beyond the committed version. It is measured against that
// version and not the previous draft, so many small calls cannot add up past it.
constexpr std::size_t kMaxDraftGrowth = 524'288;
// Floor for the edit log limit, which is otherwise four times the committed size. It decides for
// documents under 65536 bytes, since 4 × 65536 = 262144.
constexpr std::size_t kMinEditLogBytes = 262'144;
constexpr std::string_view kEditUsage =
    R"({"document": "D1", "edits": [{"old_text": "原文", "new_text": "新文"}]})";

// The edits sorted by form. Once execute has refused mixed calls, only one of the two lists has
// entries, and their order is that of the call. count covers both lists.
struct EditArgs {
  std::string document;
  std::vector<chat::TextEdit> text_edits;
  std::vector<chat::LineEdit> line_edits;
  bool mixed = false;  // both forms in one call
  std::optional<std::int64_t> revision;
  std::size_t count = 0;
};

// Checks only for foreign keys; whether the needed ones are present is left to the caller.
bool only_keys(const nlohmann::json& object, std::initializer_list<std::string_view> keys) {
  for (const auto& [key, value] : object.items()) {
    if (std::find(keys.begin(), keys.end(), key) == keys.end()) return false;
  }
  return true;
}

// An empty old_text passes here, because the type is right; edit_failure_outcome has a message for
// it that names the edit.
std::optional<chat::TextEdit> read_text_edit(const nlohmann::json& entry) {
  if (!only_keys(entry, {"old_text", "new_text"})) return std::nullopt;
  auto old_text = entry.find("old_text");
  auto new_text = entry.find("new_text");
  if (old_text == entry.end() || !old_text->is_string() || new_text == entry.end() ||
      !new_text->is_string()) {
    return std::nullopt;
  }
  return chat::TextEdit{old_text->get<std::string>(), new_text->get<std::string>()};
}

// Both line numbers are mandatory, so a read that fails and a value left unset refuse the entry
// alike. Their range is not checked here: that depends on the length of the text and is reported
// as InvalidLineRange.
std::optional<chat::LineEdit> read_line_edit(const nlohmann::json& entry) {
  if (!only_keys(entry, {"from_line", "to_line", "new_text"})) return std::nullopt;
  std::optional<std::uint64_t> from, to;
  if (!read_optional_unsigned(entry, "from_line", from) ||
      !read_optional_unsigned(entry, "to_line", to) || !from || !to) {
    return std::nullopt;
  }
  auto new_text = entry.find("new_text");
  if (new_text == entry.end() || !new_text->is_string()) return std::nullopt;
  return chat::LineEdit{new_text->get<std::string>(), static_cast<std::size_t>(*from),
                        static_cast<std::size_t>(*to)};
}

// Gathers the whole call or nothing: one malformed entry makes the result nullopt. Faults that
// deserve their own message, namely too few or too many edits and mixed forms, are only recorded
// in count and mixed.
std::optional<EditArgs> read_edit_args(const nlohmann::json& arguments) {
  auto record = read_argument_record(arguments, {"document", "edits", "revision"});
  if (!record) return std::nullopt;
  EditArgs out;
  auto document = record->find("document");
  auto edits = record->find("edits");
  if (document == record->end() || !document->is_string() || edits == record->end() ||
      !edits->is_array()) {
    return std::nullopt;
  }
  out.document = document->get<std::string>();
  if (auto revision = record->find("revision"); revision != record->end() && !revision->is_null()) {
    // True for signed and unsigned integers but not for floating-point values, so 3.0 is refused.
    if (!revision->is_number_integer()) return std::nullopt;
    // An unsigned value above INT64_MAX would change its value in the conversion below;
    // 9223372036854775808 is the first one refused.
    if (revision->is_number_unsigned() &&
        revision->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
      return std::nullopt;
    }
    out.revision = revision->get<std::int64_t>();
  }
  for (const nlohmann::json& entry : *edits) {
    if (!entry.is_object()) return std::nullopt;
    // Each reader rejects keys of the other form, so the order of the two attempts does not
    // matter, and an entry with both old_text and from_line fits neither.
    if (auto text = read_text_edit(entry)) {
      out.text_edits.push_back(std::move(*text));
    } else if (auto line = read_line_edit(entry)) {
      out.line_edits.push_back(std::move(*line));
    } else {
      return std::nullopt;
    }
    ++out.count;
  }
  out.mixed = !out.text_edits.empty() && !out.line_edits.empty();
  return out;
}

// The failure outcome with its content replaced by a message for the model. kb_delete uses it too.
ToolOutcome edit_outcome(std::string code, ToolStatus status, std::string text) {
  ToolOutcome out = ToolOutcome::failure(std::move(code), status);
  out.content = content::Text{std::move(text)};
  return out;
}

// Turns an edit error into advice for the next attempt. Each message names the failing edit and
// says that nothing was changed, which holds because execute returns this outcome before it saves.
// no_match and ambiguous_match have codes of their own; the other kinds share invalid_arguments.
ToolOutcome edit_failure_outcome(const chat::EditError& error) {
  const std::string k = std::to_string(error.edit_number);
  switch (error.kind) {
    case chat::EditErrorKind::EmptyOldText:
      return edit_outcome("invalid_arguments", ToolStatus::failed,
                          "第 " + k + " 处修改的 old_text 为空，整体未修改");
    case chat::EditErrorKind::NoChange:
      return edit_outcome("invalid_arguments", ToolStatus::failed,
                          "第 " + k + " 处修改没有改变任何内容，整体未修改");
    case chat::EditErrorKind::TooLong:
      return edit_outcome("invalid_arguments", ToolStatus::failed,
                          "第 " + k + " 处修改的文本或被替换的行超过 " +
                              std::to_string(chat::kEditMaxChars) +
                              " 字符，请拆成更小的修改，整体未修改");
    case chat::EditErrorKind::NoMatch:
      return edit_outcome("no_match", ToolStatus::failed,
                          "第 " + k +
                              " 处修改的原文在文档中找不到。请先用 kb_read_section "
                              "核对原文，注意空白与换行，整体未修改");
    case chat::EditErrorKind::AmbiguousMatch:
      return edit_outcome("ambiguous_match", ToolStatus::failed,
                          "第 " + k +
                              " 处修改的原文在文档中出现不止一次，请加长 old_text "
                              "使其唯一，整体未修改");
    // The braces are needed: without them the jump to the next case label would cross the
    // initialization of n, which does not compile.
    case chat::EditErrorKind::InvalidLineRange: {
      const std::string n = std::to_string(error.line_count);
      return edit_outcome("invalid_arguments", ToolStatus::failed,
                          "第 " + k + " 处修改的行号无效：需要 1 ≤ from_line ≤ to_line ≤ " + n +
                              "（文档共 " + n + " 行），整体未修改");
    }
    case chat::EditErrorKind::OverlappingLines:
      return edit_outcome("invalid_arguments", ToolStatus::failed,
                          "第 " + k + " 处修改与其他修改的行区间重叠，整体未修改");
  }
  // Reached only by a kind without a case above; the switch has no default label, so a compiler
  // can warn when a new kind is not handled.
  return ToolOutcome::failure("invalid_arguments");
}

// ---- kb_delete ----

constexpr std::size_t kMaxReasonChars = 300;
constexpr std::string_view kDeleteUsage = R"({"document": "D1", "reason": "已过时文档"})";

struct DeleteArgs {
  std::string document;
  std::optional<std::string> reason;
};

// document must be a string, while reason may be absent. A blank document is not caught here;
// resolve_target_document answers it with not_found.
std::optional<DeleteArgs> read_delete_args(const nlohmann::json& arguments) {
  auto record = read_argument_record(arguments, {"document", "reason"});
  if (!record) return std::nullopt;
  auto document = record->find("document");
  if (document == record->end() || !document->is_string()) return std::nullopt;
  DeleteArgs out;
  out.document = document->get<std::string>();
  if (!read_optional_text(*record, "reason", out.reason)) return std::nullopt;
  return out;
}

}  // namespace

// Arguments that cannot be read give an empty summary instead of an error. Length limits are not
// applied, so the count may show more characters than execute accepts.
std::string KbCreateTool::summarize_arguments(const nlohmann::json& arguments) const {
  auto args = read_create_args(arguments);
  if (!args) return {};
  return tool_text_preview(std::string(helpers::trim_white_space(args->title)) + " · " +
                           std::to_string(base::utf8_char_count(args->markdown)) + " 字");
}

// Checks everything that needs no storage first, then leaves the draft to draft_new_document. A
// refusal from there is returned as it is.
ToolOutcome KbCreateTool::execute(const ToolCallContext& context,
                                  const nlohmann::json& arguments) const {
  auto args = read_create_args(arguments);
  if (!args) return refused_create(std::string(kCreateUsage));
  // A view into args->title, so args must outlive every use of it.
  const std::string_view title = helpers::trim_white_space(args->title);
  if (title.empty() || base::utf8_char_count(title) > kMaxTitleChars) {
    return refused_create("title 需要 1 到 " + std::to_string(kMaxTitleChars) + " 个字符");
  }
  // Only the test trims; the markdown is handed on as received, with its leading and trailing line
  // breaks.
  if (helpers::trim_white_space(args->markdown).empty()) return refused_create("markdown 不能为空");
  if (base::utf8_char_count(args->markdown) > kMaxMarkdownChars) {
    return refused_create("单次 markdown 最多 " + std::to_string(kMaxMarkdownChars) +
                          " 字符：先写前一部分，再用相同的 title 和 append=true 继续");
  }
  if (!context.settings.vault) return ToolOutcome::failure("retrieval_failed");
  auto draft = draft_new_document(*context.settings.vault, context.settings, title, args->category,
                                  args->markdown, args->append);
  if (!draft) return std::move(draft.error());
  const std::string category =
      draft->category.empty() ? std::string() : "（分类：" + draft->category + "）";
  // The line count is taken from the markdown of the returned draft and not from this call's
  // argument.
  return ToolOutcome::text(
      "已起草新文档（尚未创建；用户在对话下方的卡片中确认后才会创建）：《" + draft->title + "》" +
      category + "，草稿 r" + std::to_string(draft->revision) + "，共 " +
      std::to_string(line_count(draft->markdown)) +
      " 行。回答中不要复述全文，只用一两句说明内容，并提醒用户在下方卡片中查看并确认创建。");
}

std::string KbEditTool::summarize_arguments(const nlohmann::json& arguments) const {
  auto args = read_edit_args(arguments);
  if (!args) return {};
  return tool_text_preview(std::string(helpers::trim_white_space(args->document)) + " · " +
                           std::to_string(args->count) + " 处");
}

// Resolves the document, loads the committed text and any draft of this session, applies the edits
// in memory, runs the checks on the result and only then writes. Each early return before the
// write leaves an existing draft as it was.
ToolOutcome KbEditTool::execute(const ToolCallContext& context,
                                const nlohmann::json& arguments) const {
  auto args = read_edit_args(arguments);
  if (!args) return invalid_arguments(kEditUsage);
  if (args->count == 0 || args->count > kMaxEditsPerCall) {
    return edit_outcome("invalid_arguments", ToolStatus::failed,
                        "edits 需要 1 到 " + std::to_string(kMaxEditsPerCall) + " 处修改");
  }
  if (args->mixed) {
    return edit_outcome("invalid_arguments", ToolStatus::failed,
                        "同一次调用不能混用 old_text 与 from_line 两种修改");
  }
  const bool by_lines = !args->line_edits.empty();
  // Line numbers mean something only for the text they were read from, and revision identifies
  // that text. Edits by text find their place by content and need no such proof.
  if (by_lines && !args->revision) {
    return edit_outcome("invalid_arguments", ToolStatus::failed,
                        "按行修改必须带 revision：kb_read_section 结果里 r "
                        "后面的数字（已提交版本为 0）");
  }
  auto target = resolve_target_document(context, args->document);
  if (!target) return std::move(target.error());
  if (!context.settings.vault) return ToolOutcome::failure("retrieval_failed");
  vault::Vault& vault = *context.settings.vault;
  const std::string& session = context.settings.session_id;

  // The committed text is needed even when a draft exists: the growth limit, the log limit, the
  // asset check and the final comparison all measure against it.
  auto committed = library::read_version_markdown(vault, target->version_id);
  if (!committed) return ToolOutcome::failure("retrieval_failed");
  // Two levels of result: a failed read is an error, while a successful read without a value means
  // this session has no draft for the document yet.
  auto draft = chat_store::load_edit_draft(vault, session, target->document_id);
  if (!draft) return ToolOutcome::failure("retrieval_failed");

  std::string working;
  std::vector<chat::TextEdit> log;
  // Stays 0 while there is no draft, the number the tool schema gives for a committed version.
  std::int64_t current_revision = 0;
  if (!*draft) {
    auto pending = chat_store::count_edit_drafts(vault, session);
    if (!pending) return ToolOutcome::failure("retrieval_failed");
    // Applies only when a new draft would be started. With three drafts open, further edits to any
    // of those three still go through.
    if (*pending >= kMaxPendingDrafts) {
      return edit_outcome("limit_reached", ToolStatus::rejected,
                          "本会话待保存的修改已达 " + std::to_string(kMaxPendingDrafts) +
                              " 篇，请先让用户保存到知识库或放弃");
    }
    // Copied and not moved, because committed is compared with the result further down.
    working = *committed;
  } else if ((*draft)->base_version_id != target->version_id) {
    // The draft was built on an older version, so edits on top of it would ignore what the newer
    // version changed. The user has to choose first; the draft is kept.
    return edit_outcome("version_conflict", ToolStatus::failed,
                        "文档在修改方案生成后已有新版本，未作改动。请告诉用户在对话下方的卡片中"
                        "选择“同步并更新”或“放弃修改”，之后再继续修改。");
  } else {
    // Continues from the stored draft, so the edits are matched against the drafted text and the
    // log keeps growing from the first edit on.
    working = std::move((*draft)->markdown);
    log = std::move((*draft)->edits);
    current_revision = (*draft)->revision;
  }

  std::string text;
  std::vector<chat::ChangedRange> changed;
  if (by_lines) {
    if (*args->revision != current_revision) {
      return edit_outcome("stale_revision", ToolStatus::failed,
                          "行号对应的版本已过期（当前为 r" + std::to_string(current_revision) +
                              "）。请用 kb_read_section 重新读取，按新的行号和 revision "
                              "再修改，整体未修改");
    }
    auto applied = chat::apply_text_edits(working, args->line_edits);
    if (!applied) return edit_failure_outcome(applied.error());
    text = std::move(applied->text);
    changed = std::move(applied->changed);
    // Line edits are logged through their replay, which consists of text edits, so the log has one
    // form whichever way the call was made.
    for (chat::TextEdit& e : applied->replay) log.push_back(std::move(e));
  } else {
    auto applied = chat::apply_document_edits(working, args->text_edits, /*limit_length=*/true);
    if (!applied) return edit_failure_outcome(applied.error());
    text = std::move(applied->text);
    changed = std::move(applied->changed);
    // Edits by text are already in the form of the log and are added as given, in call order.
    for (const chat::TextEdit& e : args->text_edits) log.push_back(e);
  }

  // The sizes are unsigned, so the comparison before the subtraction is needed: for a shortened
  // text the difference would wrap to a huge number. A committed text of 100000 bytes may grow to
  // 624288.
  if (text.size() > kMaxDraftBytes ||
      (text.size() > committed->size() && text.size() - committed->size() > kMaxDraftGrowth)) {
    return edit_outcome("limit_reached", ToolStatus::rejected,
                        "草稿比原文档多出的内容已达上限，请精简新增内容");
  }
  // Serialized here to measure the size the log has when stored; the save below receives the log
  // itself.
  auto stored_log = chat_store::serialize_text_edits(log);
  if (!stored_log) return ToolOutcome::failure("retrieval_failed");
  // A committed text of 100000 bytes allows a log of 400000 bytes, and one of 10000 bytes gets the
  // floor of 262144. The log holds all edits since the draft began, so this can be reached even
  // when the text hardly grows.
  if (stored_log->size() > std::max(committed->size() * 4, kMinEditLogBytes)) {
    return edit_outcome("limit_reached", ToolStatus::rejected,
                        "累计的改动记录已过大，请先让用户保存当前改动到知识库或放弃，再继续修改");
  }

  auto assets = library::list_asset_names(vault, target->version_id);
  if (!assets) return ToolOutcome::failure("retrieval_failed");
  for (const library::AssetName& asset : *assets) {
    // An empty name is found in every text and would tell nothing.
    if (asset.name.empty()) continue;
    // Refuses only when the last mention disappears: a name that occurs twice may lose one. Assets
    // that the committed text does not mention are not protected, and names are compared as plain
    // substrings.
    if (committed->find(asset.name) != std::string::npos &&
        text.find(asset.name) == std::string::npos) {
      return edit_outcome(
          "asset_reference_removed", ToolStatus::failed,
          "这些修改会删除文档中的图片/素材引用「" + asset.name + "」，已拒绝。请保留该引用");
    }
  }

  // Edits can cancel earlier ones, for example red to blue in one call and back to red in the
  // next. The draft then proposes nothing and is removed, and a later edit starts again from the
  // committed text at revision 0.
  if (text == *committed) {
    auto removed = chat_store::delete_edit_draft(vault, session, target->document_id);
    if (!removed) return ToolOutcome::failure("retrieval_failed");
    return ToolOutcome::text("修改后与原文相同，草稿已清除");
  }
  // The single write of a changed draft: the text, the full log and the version they are based on
  // go in together. That version is what the next call compares to detect a conflict.
  auto revision = chat_store::save_edit_draft(vault, session, target->document_id,
                                              target->version_id, text, log);
  if (!revision) return ToolOutcome::failure("retrieval_failed");
  const std::string title = target_document_title(vault, *target);
  // Shows the changed lines and the new revision, so the next call can edit by lines without
  // reading the section again.
  return ToolOutcome::text("已整理修改方案（未保存；用户在对话下方确认后才会保存到知识库）：《" +
                           title + "》，修订 r" + std::to_string(*revision) + "，本次 " +
                           std::to_string(args->count) + " 处修改。\n修改后的内容：\n" +
                           chat::preview_changed_lines(text, changed));
}

std::string KbDeleteTool::summarize_arguments(const nlohmann::json& arguments) const {
  auto args = read_delete_args(arguments);
  if (!args) return {};
  return tool_text_preview("删除 · " + std::string(helpers::trim_white_space(args->document)));
}

// Records a proposal and deletes nothing. The steps are the arguments, the scope, the document,
// the limit on open proposals and finally the row in chat_delete_draft.
ToolOutcome KbDeleteTool::execute(const ToolCallContext& context,
                                  const nlohmann::json& arguments) const {
  auto args = read_delete_args(arguments);
  if (!args) return invalid_arguments(kDeleteUsage);
  // Counts the reason as sent, before trimming, so surrounding blanks use up the limit.
  if (args->reason && base::utf8_char_count(*args->reason) > kMaxReasonChars) {
    return edit_outcome("invalid_arguments", ToolStatus::failed,
                        "reason 最多 " + std::to_string(kMaxReasonChars) + " 个字符");
  }
  if (context.settings.knowledge_scope == 1) {
    return ToolOutcome::failure("out_of_scope", ToolStatus::rejected);
  }
  auto target = resolve_target_document(context, args->document);
  if (!target) return std::move(target.error());
  if (!context.settings.vault) return ToolOutcome::failure("retrieval_failed");
  vault::Vault& vault = *context.settings.vault;
  const std::string& session = context.settings.session_id;

  auto pending = chat_store::count_delete_drafts(vault, session);
  if (!pending) return ToolOutcome::failure("retrieval_failed");
  // At the limit a document that already has a proposal is let through, because its row is updated
  // and none is added. With proposals for A, B and C, a new one for D is refused while C can be
  // proposed again.
  if (*pending >= kMaxPendingDrafts) {
    auto existing = chat_store::load_delete_draft(vault, session, target->document_id);
    if (!existing) return ToolOutcome::failure("retrieval_failed");
    if (!*existing) {
      return edit_outcome("limit_reached", ToolStatus::rejected,
                          "本会话待确认删除的文档已达 " + std::to_string(kMaxPendingDrafts) +
                              " 篇，请先让用户确认删除或取消");
    }
  }
  // A missing reason and one of blanks both become an empty string, which also drops the reason
  // from the answer below.
  const std::string reason =
      args->reason ? std::string(helpers::trim_white_space(*args->reason)) : std::string();

  // Declared outside the block so that it survives the release of the lock at the closing brace;
  // the answer is composed after that.
  std::string title;
  {
    // One hold of the lock: no other statement of the program runs between the three.
    auto db = vault.lock_db();
    // The left join keeps documents without a category in the result. A missing row ends the call
    // before anything is written.
    auto row = db->query_row(
        "SELECT d.title, COALESCE(c.name, '') FROM local_document d LEFT JOIN document_category c "
        "ON c.id = d.category_id WHERE d.id = ?1",
        target->document_id);
    if (!row) return ToolOutcome::failure("retrieval_failed");
    auto read_title = chat_store::text_at(*row, 0);
    if (!read_title) return ToolOutcome::failure("retrieval_failed");
    title = std::move(*read_title);
    // One row for each session and document: a repeated proposal overwrites the reason, the
    // version and updated_at, while created_at keeps the time of the first. Renewing
    // base_version_id ties the proposal to the version just resolved, even if the earlier one was
    // made against an older version.
    auto written = db->execute(
        "INSERT INTO chat_delete_draft (session_id, document_id, reason, created_at, updated_at, "
        "base_version_id) VALUES (?1, ?2, ?3, strftime('%Y-%m-%dT%H:%M:%fZ','now'), "
        "strftime('%Y-%m-%dT%H:%M:%fZ','now'), ?4) ON CONFLICT(session_id, document_id) DO UPDATE "
        "SET reason = excluded.reason, base_version_id = excluded.base_version_id, updated_at = "
        "strftime('%Y-%m-%dT%H:%M:%fZ','now')",
        session, target->document_id, reason, target->version_id);
    if (!written) return ToolOutcome::failure("retrieval_failed");
    // Reads the row back under the same lock; success is reported only if the proposal is there
    // with its time stamp.
    auto stamp = db->query_optional_text(
        "SELECT updated_at FROM chat_delete_draft WHERE session_id = ?1 AND document_id = ?2",
        session, target->document_id);
    if (!stamp || !*stamp) return ToolOutcome::failure("retrieval_failed");
  }
  const std::string reason_part = reason.empty() ? std::string() : "（原因：" + reason + "）";
  return ToolOutcome::text("已生成删除提议（尚未删除；用户在下方卡片确认后才会生效）：《" + title +
                           "》" + reason_part +
                           "。请用极其简短的一两句话作答，告知用户已生成提议并提醒其在下方卡片中"
                           "核对并确认，切勿罗列冗长的依据或免责声明列表。");
}

}  // namespace lorvex::tools
