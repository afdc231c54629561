// dataset_lookup, fill_scan and fill_apply; see dataset_tools.h. Argument records are read
// strictly; every failure is an outcome, nothing is stored before the final draft.
#include "infra/chat/tools/dataset_tools.h"

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "core/base/utf8.h"
#include "core/helpers/unicode_text.h"
#include "infra/chat/tools/new_document_drafts.h"
#include "infra/chat/tools/tool_argument_record.h"
#include "infra/chat/tools/tool_run_context.h"
#include "infra/dataset/field_values.h"
#include "infra/library/document_reads.h"

namespace lorvex::tools {
namespace {

using nlohmann::json;

// The three usage samples are handed to invalid_arguments when a record cannot be read. They must
// stay valid for their own readers, because the model is shown them as the pattern to follow.
constexpr std::string_view kLookupUsage = R"({"dataset": "客户档案", "keyword": "张三"})";
constexpr std::string_view kScanUsage = R"({"document": "D1"})";
constexpr std::string_view kApplyUsage =
    R"({"document": "D1", "record": "12/345", "assign": [{"blank": 2, "field": "contract_amount"}, {"blank": 3, "value": "2026年3月5日"}]})";
// Listing and choosing request just the first page, so at most this many datasets are asked for at
// once. The list text gives the total when it is higher.
constexpr std::uint64_t kListPageSize = 20;
constexpr std::uint64_t kRecordPageSize = 8;
constexpr std::size_t kListedFields = 60;
constexpr std::size_t kScanPage = 40;
constexpr std::size_t kMaxAssignments = 200;
// Counted in characters, not bytes, and after trimming, so 200 Chinese characters are still
// accepted.
constexpr std::size_t kMaxLiteralChars = 200;
// The number is also written out in the text of Unfilled::too_long, so change both together.
constexpr std::size_t kMaxFillChars = 2000;
constexpr std::size_t kFilledTitleChars = 120;

// The text replaces whatever content the failure was created with, so the model reads this wording
// while the code stays available to the program.
ToolOutcome failed_with(std::string code, std::string text,
                        ToolStatus status = ToolStatus::failed) {
  ToolOutcome out = ToolOutcome::failure(std::move(code), status);
  out.content = content::Text{std::move(text)};
  return out;
}

ToolOutcome succeeded(std::string text, std::optional<std::string> note = std::nullopt) {
  ToolOutcome out = ToolOutcome::text(std::move(text));
  out.note = std::move(note);
  return out;
}

// Turns a failed call into a finished outcome, so callers can return the error as it is.
std::expected<json, ToolOutcome> dataset_call(const dataset::DatasetEndpoint& client,
                                              std::string_view tool, const json& arguments) {
  auto reply = dataset::call_dataset_tool(client, tool, arguments);
  if (!reply) return std::unexpected(dataset_failure_outcome(reply.error()));
  return std::move(*reply);
}

std::expected<dataset::DatasetObject, ToolOutcome> fetch_dataset_definition(
    const dataset::DatasetEndpoint& client, std::string_view id) {
  auto object = dataset::get_dataset_object(client, id);
  if (!object) return std::unexpected(dataset_failure_outcome(object.error()));
  return std::move(*object);
}

// Reads page.total from a reply. A missing, fractional, negative or non-numeric total gives
// nullopt, which callers report as a failed call and do not take for zero.
std::optional<std::uint64_t> page_total(const json& reply) {
  const json* total = nullptr;
  if (reply.is_object()) {
    auto page = reply.find("page");
    if (page != reply.end() && page->is_object()) {
      auto t = page->find("total");
      if (t != page->end()) total = &*t;
    }
  }
  if (!total || !total->is_number_unsigned()) {
    // The JSON library keeps signed and unsigned integers apart. A value of 5 stored as signed is
    // accepted here, and -1 is not.
    if (total && total->is_number_integer() && total->get<std::int64_t>() >= 0) {
      return static_cast<std::uint64_t>(total->get<std::int64_t>());
    }
    return std::nullopt;
  }
  return total->get<std::uint64_t>();
}

// Line feeds, returns and "|" become spaces; more than 60 characters are cut with "…".
std::string table_cell_text(std::string_view text) {
  // The "|" must go because it separates the columns in the lists of fields and records. Left in a
  // name, it would look like one more column.
  std::string flat(text);
  for (char& c : flat)
    if (c == '\n' || c == '\r' || c == '|') c = ' ';
  if (base::utf8_char_count(flat) > 60) return std::string(base::utf8_prefix_chars(flat, 60)) + "…";
  return flat;
}

std::string summary_text(const dataset::DatasetSummary& d) {
  return d.name + "（编码 " + d.code + "，id " + d.id + "）";
}

std::string summaries_text(const std::vector<const dataset::DatasetSummary*>& list) {
  std::string out;
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out += "；";
    out += summary_text(*list[i]);
  }
  return out;
}

// For comparison only: " News " and "news" become equal. Both sides must go through it, and the
// texts shown to the user keep their original form.
std::string folded(std::string_view text) {
  return helpers::unicode_lower(helpers::trim_white_space(text));
}

struct LookupArgs {
  std::optional<std::string> dataset;
  std::optional<std::string> keyword;
  std::optional<std::uint64_t> page;
};

// Any argument that cannot be read gives nullopt. The call then answers with the usage sample, and
// the summary stays empty.
std::optional<LookupArgs> read_lookup_args(const json& arguments) {
  auto record = read_argument_record(arguments, {"dataset", "keyword", "page"});
  if (!record) return std::nullopt;
  LookupArgs out;
  if (!read_optional_text(*record, "dataset", out.dataset) ||
      !read_optional_text(*record, "keyword", out.keyword) ||
      !read_optional_unsigned(*record, "page", out.page)) {
    return std::nullopt;
  }
  return out;
}

ToolOutcome list_datasets(const dataset::DatasetEndpoint& client) {
  auto reply = dataset_call(client, "dynamic_object_list",
                            json{{"pageIndex", 1}, {"pageSize", kListPageSize}});
  if (!reply) return std::move(reply.error());
  auto rows = dataset::parse_dataset_page(*reply);
  if (!rows) return dataset_failure_outcome(rows.error());
  auto total = page_total(*reply);
  // The total is needed for the heading, so a reply without one fails even if its rows are
  // readable.
  if (!total) return ToolOutcome::failure("dataset_failed");
  if (rows->empty()) return succeeded("账号下没有自定义数据集");
  std::string text = "数据集（共 " + std::to_string(*total);
  // With 35 datasets and 20 rows the heading says 35 in all, first 20 shown. When all fit, that
  // part is left out.
  if (*total > rows->size()) text += "，显示前 " + std::to_string(rows->size()) + " 个";
  text += "）：";
  for (const auto& d : *rows) text += "\n" + summary_text(d);
  return succeeded(std::move(text), "用 dataset 指定其中一个，即可查看字段并查找记录。");
}

// The one dataset the text names, or the failure outcome.
std::expected<dataset::DatasetSummary, ToolOutcome> choose_dataset(
    const dataset::DatasetEndpoint& client, const std::string& wanted) {
  // The platform's keyword search narrows the candidates first. The exact comparison then runs on
  // the returned rows.
  auto reply =
      dataset_call(client, "dynamic_object_list",
                   json{{"keyword", wanted}, {"pageIndex", 1}, {"pageSize", kListPageSize}});
  if (!reply) return std::unexpected(std::move(reply.error()));
  auto rows = dataset::parse_dataset_page(*reply);
  if (!rows) return std::unexpected(dataset_failure_outcome(rows.error()));
  const std::string key = folded(wanted);
  const auto ambiguous = [&](const std::vector<const dataset::DatasetSummary*>& list) {
    return failed_with("invalid_arguments", "「" + wanted + "」匹配多个数据集：" +
                                                summaries_text(list) + "。请写出完整名称或编码");
  };
  // Names are compared before codes, so a dataset named "news" wins over another whose code is
  // "news". Two equal names are refused at once, without trying the codes, because the user has to
  // decide.
  for (const bool by_name : {true, false}) {
    std::vector<const dataset::DatasetSummary*> matches;
    for (const auto& d : *rows) {
      if (folded(by_name ? d.name : d.code) == key) matches.push_back(&d);
    }
    if (matches.size() == 1) return *matches[0];
    if (matches.size() > 1) return std::unexpected(ambiguous(matches));
  }
  // Without an exact match, a single search hit is accepted, so part of a name is enough when it
  // leads to one dataset.
  if (rows->size() == 1) return (*rows)[0];
  std::vector<const dataset::DatasetSummary*> all;
  for (const auto& d : *rows) all.push_back(&d);
  if (rows->size() > 1) return std::unexpected(ambiguous(all));
  // Nothing matched at all. A second request without the keyword fetches the existing datasets, so
  // that the refusal can offer real names.
  auto listed = dataset_call(client, "dynamic_object_list",
                             json{{"pageIndex", 1}, {"pageSize", kListPageSize}});
  if (!listed) return std::unexpected(std::move(listed.error()));
  auto existing = dataset::parse_dataset_page(*listed);
  if (!existing) return std::unexpected(dataset_failure_outcome(existing.error()));
  std::vector<const dataset::DatasetSummary*> names;
  for (const auto& d : *existing) names.push_back(&d);
  return std::unexpected(failed_with(
      "not_found", "没有名为「" + wanted + "」的数据集。现有数据集：" + summaries_text(names)));
}

ToolOutcome describe_dataset(const dataset::DatasetEndpoint& client,
                             const dataset::DatasetSummary& chosen, const LookupArgs& args) {
  auto definition = fetch_dataset_definition(client, chosen.id);
  if (!definition) return std::move(definition.error());
  // A missing page and page 0 both mean the first page, as the platform is asked for pages counted
  // from 1.
  const std::uint64_t page = args.page && *args.page >= 1 ? *args.page : 1;
  const std::string keyword(args.keyword ? helpers::trim_white_space(*args.keyword) : "");
  json query{{"objectId", chosen.id}, {"pageIndex", page}, {"pageSize", kRecordPageSize}};
  // A blank keyword is left out of the query, so it lists the records unfiltered and does not
  // search for an empty text.
  if (!keyword.empty()) query["keyword"] = keyword;
  auto reply = dataset_call(client, "dynamic_record_query", query);
  if (!reply) return std::move(reply.error());
  const json* rows = nullptr;
  if (reply->is_object()) {
    auto it = reply->find("rows");
    if (it != reply->end() && it->is_array()) rows = &*it;
  }
  auto total = page_total(*reply);
  // Without rows or a total the reply is treated as a failure. Otherwise a malformed reply would
  // be reported as an empty dataset.
  if (!rows || !total) return ToolOutcome::failure("dataset_failed");
  const auto& d = *definition;
  std::string text = "数据集《" + d.name + "》（编码 " + d.code + "，id " + d.id + "）\n";
  text += "字段（共 " + std::to_string(d.fields.size()) + " 个）：编码 | 名称 | 类型 | 可自动填写";
  for (std::size_t i = 0; i < d.fields.size() && i < kListedFields; ++i) {
    const auto& f = d.fields[i];
    // A type without a known kind counts as not fillable. fill_apply makes the same test, so this
    // column foretells which fields it will refuse.
    const dataset::FieldKind* kind = dataset::field_kind_of(f.type);
    text += "\n" + f.code + " | " + table_cell_text(f.name) + " | " + f.type + " | " +
            (kind && kind->fillable ? "是" : "否（不支持）");
  }
  if (d.fields.size() > kListedFields) {
    text += "\n另有 " + std::to_string(d.fields.size() - kListedFields) + " 个字段未列出";
  }
  if (rows->empty()) {
    text += keyword.empty() ? "\n数据集里还没有记录" : "\n没有匹配「" + keyword + "」的记录";
  } else {
    text += "\n记录（共 " + std::to_string(*total) + " 条，第 " + std::to_string(page) +
            " 页，本页 " + std::to_string(rows->size()) + " 条）：句柄 | 展示值";
    for (const auto& row : *rows) {
      // The id may arrive as text or as a number. Anything else fails the whole call, because a
      // record without a handle could not be passed to fill_apply. Past this check the row is
      // known to be an object, which the lookup of displayValue relies on.
      std::optional<std::string> id;
      if (row.is_object()) {
        if (auto it = row.find("id"); it != row.end() && (it->is_string() || it->is_number())) {
          id = dataset::json_value_text(*it);
        }
      }
      if (!id) return ToolOutcome::failure("dataset_failed");
      std::string display;
      if (auto it = row.find("displayValue"); it != row.end() && it->is_string()) display = *it;
      // This handle, such as 12/345, is the form that fill_apply expects as its record and splits
      // again at the slash.
      text += "\n" + d.id + "/" + *id + " | " + table_cell_text(display);
    }
  }
  // With 20 records and 8 per page, page 2 ends at 16 and offers page 3. Page 3 ends at 24 and
  // offers nothing more.
  if (*total > page * kRecordPageSize) {
    text += "\n还有更多记录：用 page=" + std::to_string(page + 1) + " 翻页，或换更具体的 keyword";
  }
  return succeeded(
      std::move(text),
      "字段值不在这里：填写时用 fill_apply 的 field 指向字段编码，由程序取值，你不需要也不"
      "应猜测数值。多条记录匹配时先请用户确认是哪一条。下一步用 fill_scan 读出文档里的"
      "空白。");
}

// ---- fill_scan ----

struct ScanArgs {
  std::string document;
  std::optional<std::uint64_t> start;
};

// The document is required and must be a string. A start of 0 still passes here and is refused by
// the call, so the summary can show the document all the same.
std::optional<ScanArgs> read_scan_args(const json& arguments) {
  auto record = read_argument_record(arguments, {"document", "start"});
  if (!record) return std::nullopt;
  auto document = record->find("document");
  if (document == record->end() || !document->is_string()) return std::nullopt;
  ScanArgs out{document->get<std::string>(), std::nullopt};
  if (!read_optional_unsigned(*record, "start", out.start)) return std::nullopt;
  return out;
}

// ---- fill_apply ----

struct Assignment {
  std::uint64_t blank = 0;
  std::optional<std::string> field;
  std::optional<std::string> value;
  bool has_field = false;
  bool has_value = false;
};

struct ApplyArgs {
  std::string document;
  std::string record;
  std::vector<Assignment> assign;
  std::optional<std::string> title;
  std::optional<std::string> category;
};

// A missing or null assign gives an empty list, and filling then rests on the placeholder names
// alone. One unreadable entry rejects the whole call, so no assignment is dropped unnoticed.
std::optional<ApplyArgs> read_apply_args(const json& arguments) {
  auto record =
      read_argument_record(arguments, {"document", "record", "assign", "title", "category"});
  if (!record) return std::nullopt;
  auto document = record->find("document");
  auto rec = record->find("record");
  if (document == record->end() || !document->is_string() || rec == record->end() ||
      !rec->is_string()) {
    return std::nullopt;
  }
  ApplyArgs out;
  out.document = document->get<std::string>();
  out.record = rec->get<std::string>();
  if (!read_optional_text(*record, "title", out.title) ||
      !read_optional_text(*record, "category", out.category)) {
    return std::nullopt;
  }
  if (auto assign = record->find("assign"); assign != record->end() && !assign->is_null()) {
    if (!assign->is_array()) return std::nullopt;
    for (const auto& entry : *assign) {
      auto e = read_argument_record(entry, {"blank", "field", "value"});
      if (!e) return std::nullopt;
      Assignment a;
      std::optional<std::uint64_t> blank;
      // The number is required. Whether such a blank exists is checked later, once the document
      // has been scanned.
      if (!read_optional_unsigned(*e, "blank", blank) || !blank) return std::nullopt;
      a.blank = *blank;
      if (!read_optional_text(*e, "field", a.field) || !read_optional_text(*e, "value", a.value)) {
        return std::nullopt;
      }
      a.has_field = a.field.has_value();
      a.has_value = a.value.has_value();
      out.assign.push_back(std::move(a));
    }
  }
  return out;
}

// Accepts ASCII digits only. The ids stay text on their way to the platform, so a number of 20
// digits cannot overflow here.
bool is_digit_id(std::string_view s) {
  return !s.empty() && s.size() <= 20 &&
         std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Why a blank stays as it is. None of these stops the call: the other blanks are still filled, and
// the reasons are listed in the reply.
enum class Unfilled : std::uint8_t { no_field, ambiguous, empty, unsupported, too_long };

std::string_view unfilled_text(Unfilled reason) {
  switch (reason) {
    case Unfilled::no_field:
      return "没有指定字段";
    case Unfilled::ambiguous:
      return "有多个同名字段";
    case Unfilled::empty:
      return "字段为空";
    case Unfilled::unsupported:
      return "字段类型不支持自动填写";
    case Unfilled::too_long:
      return "字段值超过 2000 字符";
  }
  // Reached only for a value outside the enumeration.
  return "没有指定字段";
}

// The markdown must be the text in which the blanks were found, since the context of each blank is
// taken from it. The list holds pointers, so the scan has to outlive it.
std::string unfilled_blanks_text(
    std::string_view markdown,
    const std::vector<std::pair<const chat::FillBlank*, Unfilled>>& list) {
  std::string out;
  for (const auto& [blank, reason] : list) {
    out += "\n  #" + std::to_string(blank->number) + " " + chat::blank_label(*blank) + " 第 " +
           std::to_string(blank->line) + " 行 " + chat::blank_context(markdown, *blank) + "：" +
           std::string(unfilled_text(reason));
  }
  return out;
}

// Null and white space count as empty. Zero, false and empty arrays do not, and are left to the
// renderer of the field type.
bool is_empty_stored(const json& v) {
  return v.is_null() ||
         (v.is_string() && helpers::trim_white_space(v.get_ref<const std::string&>()).empty());
}

}  // namespace

// Four codes are merged into the general dataset_failed. Other codes pass through unchanged, so
// the caller can still tell them apart.
ToolOutcome dataset_failure_outcome(std::string_view code) {
  if (code == "dataset_invalid" || code == "dataset_rejected" || code == "dataset_not_found" ||
      code == "dataset_not_allowed") {
    return ToolOutcome::failure("dataset_failed");
  }
  return ToolOutcome::failure(std::string(code));
}

// Resolves the document, reads the markdown of that version and finds its blanks. Scan and apply
// both go through here, so the numbers shown by one are valid for the other as long as the text is
// the same.
std::expected<BlankScan, ToolOutcome> scan_document_blanks(const ToolCallContext& context,
                                                           std::string_view reference) {
  auto target = resolve_target_document(context, reference);
  if (!target) return std::unexpected(std::move(target.error()));
  // Both fill tools dereference the vault after a successful scan and rely on this check.
  if (!context.settings.vault) return std::unexpected(ToolOutcome::failure("retrieval_failed"));
  auto markdown = library::read_version_markdown(*context.settings.vault, target->version_id);
  if (!markdown) return std::unexpected(ToolOutcome::failure("retrieval_failed"));
  auto blanks = chat::find_document_blanks(*markdown);
  // No result means too many blanks. An empty list is a different case, a document without blanks,
  // and is handled by the callers.
  if (!blanks) {
    return std::unexpected(failed_with("too_many_blanks", "文档里的空白超过 200 处，不能自动填写",
                                       ToolStatus::rejected));
  }
  return BlankScan{std::move(*target), std::move(*markdown), std::move(*blanks)};
}

std::string DatasetLookupTool::summarize_arguments(const json& arguments) const {
  auto args = read_lookup_args(arguments);
  if (!args) return {};
  if (!args->dataset || helpers::trim_white_space(*args->dataset).empty()) return "数据集列表";
  return tool_text_preview(*args->dataset);
}

// Arguments are checked before the client, so a malformed call gets the usage sample even when no
// account is set up.
ToolOutcome DatasetLookupTool::execute(const ToolCallContext&, const json& arguments) const {
  auto args = read_lookup_args(arguments);
  if (!args) return invalid_arguments(kLookupUsage);
  if (!client_) return ToolOutcome::failure("dataset_key_missing");
  // A blank name asks for the list. The keyword and page are ignored in that case.
  if (!args->dataset || helpers::trim_white_space(*args->dataset).empty()) {
    return list_datasets(*client_);
  }
  auto chosen = choose_dataset(*client_, std::string(helpers::trim_white_space(*args->dataset)));
  if (!chosen) return std::move(chosen.error());
  return describe_dataset(*client_, *chosen, *args);
}

std::string FillScanTool::summarize_arguments(const json& arguments) const {
  auto args = read_scan_args(arguments);
  return args ? tool_text_preview(args->document) : std::string();
}

ToolOutcome FillScanTool::execute(const ToolCallContext& context, const json& arguments) const {
  auto args = read_scan_args(arguments);
  // Blanks are numbered from 1, so a start of 0 is treated as a malformed call.
  if (!args || (args->start && *args->start == 0)) return invalid_arguments(kScanUsage);
  auto scan = scan_document_blanks(context, args->document);
  if (!scan) return std::move(scan.error());
  const std::string title = target_document_title(*context.settings.vault, scan->target);
  const auto& blanks = scan->blanks;
  if (blanks.empty()) {
    return succeeded("《" + title +
                     "》里没有识别到空白（支持 {{名称}}、连续三个以上下划线、空的【】（）［］）");
  }
  // Shows up to 40 blanks from start on. With 95 blanks, start 41 selects 41 to 80, and the reply
  // then offers the other 15 from start 81.
  const std::uint64_t start = args->start.value_or(1);
  std::vector<const chat::FillBlank*> selected;
  for (const auto& b : blanks) {
    if (b.number >= start && selected.size() < kScanPage) selected.push_back(&b);
  }
  if (selected.empty()) {
    return failed_with("invalid_arguments",
                       "start 超出范围：文档共 " + std::to_string(blanks.size()) + " 处空白");
  }
  std::size_t counts[3] = {0, 0, 0};
  // The kind is used as an index, so the order of the enumeration must agree with the three labels
  // in the text below, and a new kind needs a larger array. The counts cover the whole document,
  // not just the blanks shown.
  for (const auto& b : blanks) ++counts[static_cast<int>(b.kind)];
  std::string text = "《" + title + "》共 " + std::to_string(blanks.size()) + " 处空白（占位符 " +
                     std::to_string(counts[0]) + " 处、下划线 " + std::to_string(counts[1]) +
                     " 处、括号 " + std::to_string(counts[2]) + " 处），显示第 " +
                     std::to_string(selected.front()->number) + "–" +
                     std::to_string(selected.back()->number) + " 处：";
  for (const auto* b : selected) {
    text += "\n  " + std::to_string(b->number) + " " + chat::blank_label(*b) + " 第 " +
            std::to_string(b->line) + " 行 " + chat::blank_context(scan->markdown, *b);
  }
  const std::size_t last = selected.back()->number;
  // The subtraction works because the numbers run from 1 to the size of the list without gaps.
  if (blanks.size() > last) {
    text += "\n还有 " + std::to_string(blanks.size() - last) +
            " 处，用 start=" + std::to_string(last + 1) + " 继续。";
  }
  return succeeded(
      std::move(text),
      "{{名称}} 占位符在 fill_apply 里会按字段编码或名称自动匹配，不必逐个指派；下划线和"
      "括号要按上下文指派字段（field）或给出字面量（value）。");
}

std::string FillApplyTool::summarize_arguments(const json& arguments) const {
  auto args = read_apply_args(arguments);
  if (!args) return {};
  return tool_text_preview(std::string(helpers::trim_white_space(args->document)) + " ← " +
                           std::string(helpers::trim_white_space(args->record)));
}

// Checks go from cheap to costly: the arguments, then the document, then two requests to the
// platform for the definition and the record. The draft comes last, so a refusal on the way leaves
// no half-made document behind.
ToolOutcome FillApplyTool::execute(const ToolCallContext& context, const json& arguments) const {
  auto args = read_apply_args(arguments);
  if (!args) return invalid_arguments(kApplyUsage);
  // The record reference: dataset number and record number.
  const std::string_view reference = helpers::trim_white_space(args->record);
  // Splits at the first slash: 12/345 gives 12 and 345, while 12/3/4 leaves 3/4, which fails the
  // digit test. Both parts are views into args->record, so args must stay unchanged while they are
  // in use.
  const std::size_t slash = reference.find('/');
  const std::string_view object_id =
      slash == std::string_view::npos ? reference : reference.substr(0, slash);
  const std::string_view record_id =
      slash == std::string_view::npos ? std::string_view() : reference.substr(slash + 1);
  if (slash == std::string_view::npos || !is_digit_id(object_id) || !is_digit_id(record_id)) {
    return failed_with(
        "invalid_arguments",
        "record 必须是 数据集编号/记录编号，例如 12/345，取自 dataset_lookup 的记录表");
  }
  if (args->assign.size() > kMaxAssignments) {
    return failed_with("invalid_arguments",
                       "assign 最多 " + std::to_string(kMaxAssignments) + " 项");
  }
  // Per blank: a field code or a literal value.
  std::map<std::uint64_t, std::pair<bool, std::string>> assigned;  // blank -> (is field, text)
  for (const auto& a : args->assign) {
    const std::string n = std::to_string(a.blank);
    // The two flags are equal when both or neither were given, so one comparison catches both
    // mistakes.
    if (a.has_field == a.has_value ||
        (a.has_field && helpers::trim_white_space(*a.field).empty())) {
      return failed_with("invalid_arguments",
                         "第 " + n + " 个空白必须且只能给出 field 或 value 之一");
    }
    if (a.has_value) {
      const std::string_view v = helpers::trim_white_space(*a.value);
      const std::size_t chars = base::utf8_char_count(v);
      if (chars < 1 || chars > kMaxLiteralChars) {
        return failed_with("invalid_arguments", "第 " + n + " 个空白的 value 需要 1 到 " +
                                                    std::to_string(kMaxLiteralChars) + " 个字符");
      }
    }
    // A blank named twice is refused, since keeping either text would silently drop the other.
    if (assigned.contains(a.blank)) {
      return failed_with("invalid_arguments", "空白编号 " + n + " 出现了两次");
    }
    assigned[a.blank] = {a.has_field,
                         std::string(helpers::trim_white_space(a.has_field ? *a.field : *a.value))};
  }
  auto scan = scan_document_blanks(context, args->document);
  if (!scan) return std::move(scan.error());
  const auto& blanks = scan->blanks;
  // A document without blanks is a success without a draft. This comes before the range check, so
  // assignments in the call are not reported as wrong numbers.
  if (blanks.empty()) return succeeded("没有可填写的空白");
  for (const auto& [number, what] : assigned) {
    if (number < 1 || number > blanks.size()) {
      return failed_with("invalid_arguments",
                         "空白编号 " + std::to_string(number) + " 不存在：文档共 " +
                             std::to_string(blanks.size()) + " 处空白，编号从 1 开始");
    }
  }
  // The account is needed only from here on, so mistakes in the arguments or the document are
  // reported even without one.
  if (!client_) return ToolOutcome::failure("dataset_key_missing");
  auto definition = fetch_dataset_definition(*client_, object_id);
  if (!definition) return std::move(definition.error());
  // Compares the code exactly, including case, and returns a pointer into the definition, which
  // must therefore stay alive and unchanged until the fills are done.
  const auto field_of = [&](std::string_view code) -> const dataset::DatasetField* {
    for (const auto& f : definition->fields)
      if (f.code == code) return &f;
    return nullptr;
  };
  // An unknown code stops the whole call before the record is fetched. Up to 30 valid codes are
  // listed, so the model can correct itself without another lookup.
  for (const auto& [number, what] : assigned) {
    if (what.first && !field_of(what.second)) {
      std::string codes;
      for (std::size_t i = 0; i < definition->fields.size() && i < 30; ++i) {
        if (i > 0) codes += "、";
        codes += definition->fields[i].code;
      }
      return failed_with("invalid_arguments",
                         "数据集里没有字段「" + what.second + "」。有效的字段编码：" + codes);
    }
  }
  auto reply = dataset_call(
      *client_, "dynamic_record_get",
      json{{"objectId", std::string(object_id)}, {"recordId", std::string(record_id)}});
  if (!reply) return std::move(reply.error());
  const json* values = nullptr;
  const json* display = nullptr;
  if (reply->is_object()) {
    auto data = reply->find("data");
    if (data != reply->end() && data->is_object()) {
      // The field values sit one level deeper than the display text: data.data holds them by field
      // code, and data.displayValue stands beside it.
      if (auto v = data->find("data"); v != data->end() && v->is_object()) values = &*v;
      if (auto d = data->find("displayValue"); d != data->end()) display = &*d;
    }
  }
  // The displayValue key has to be there, but its value need not be a string. Null gives an empty
  // text, and the title then uses the record number.
  if (!values || !display) return ToolOutcome::failure("dataset_failed");
  const std::string display_text(
      display->is_string() ? helpers::trim_white_space(display->get_ref<const std::string&>())
                           : std::string_view());

  std::vector<chat::FieldChoice> choices;
  // The choices keep the order of the definition's fields, because the index returned by
  // resolve_fill_field is used on that list.
  for (const auto& f : definition->fields) choices.push_back({f.code, f.name});
  std::vector<chat::FillAssignment> fills;
  // Runs in step with fills: entry i tells where fill i came from. Every push to one needs a push
  // to the other, or the reply names the wrong sources.
  std::vector<std::string> sources;
  std::vector<std::pair<const chat::FillBlank*, Unfilled>> unfilled;
  // Each blank ends up in exactly one of the two lists, fills or unfilled, so their sizes add up
  // to the number of blanks.
  for (const auto& blank : blanks) {
    const dataset::DatasetField* field = nullptr;
    // An assignment takes precedence over the placeholder's own name, so the model can override
    // the automatic match.
    if (auto it = assigned.find(blank.number); it != assigned.end()) {
      if (!it->second.first) {
        fills.push_back({blank.number, it->second.second});
        sources.push_back("字面量");
        continue;
      }
      // Not null, because unknown field codes were refused before the record was fetched.
      field = field_of(it->second.second);
    } else if (blank.kind == chat::BlankKind::Placeholder && !blank.name.empty()) {
      // A placeholder without an assignment is matched by its name. Several matching fields leave
      // it open, as a guess could put a wrong value into the document.
      const auto match = chat::resolve_fill_field(blank.name, choices);
      if (match.kind == chat::FieldResolution::Kind::Ambiguous) {
        unfilled.push_back({&blank, Unfilled::ambiguous});
        continue;
      }
      if (match.kind == chat::FieldResolution::Kind::NotFound) {
        unfilled.push_back({&blank, Unfilled::no_field});
        continue;
      }
      field = &definition->fields[match.index];
    } else {
      unfilled.push_back({&blank, Unfilled::no_field});
      continue;
    }
    const dataset::FieldKind* kind = dataset::field_kind_of(field->type);
    if (!kind || !kind->fillable) {
      unfilled.push_back({&blank, Unfilled::unsupported});
      continue;
    }
    auto stored = values->find(field->code);
    // A field missing from the record and one stored as blank are reported alike, as empty.
    if (stored == values->end() || is_empty_stored(*stored)) {
      unfilled.push_back({&blank, Unfilled::empty});
      continue;
    }
    const dataset::RenderedValue rendered = kind->render(*stored, *field);
    // Rendering has three results: a text, a value that cannot be shown, or neither. The last is
    // reported as an empty field.
    if (std::holds_alternative<dataset::NotRenderable>(rendered)) {
      unfilled.push_back({&blank, Unfilled::unsupported});
      continue;
    }
    const auto* text = std::get_if<std::string>(&rendered);
    if (!text) {
      unfilled.push_back({&blank, Unfilled::empty});
      continue;
    }
    // Measured on the rendered text before flattening. A longer value is left out entirely, not
    // cut, so the document holds no partial values.
    if (base::utf8_char_count(*text) > kMaxFillChars) {
      unfilled.push_back({&blank, Unfilled::too_long});
      continue;
    }
    std::string shaped = chat::flatten_fill_value(*text, blank.in_table);
    // Flattening can leave nothing, and an empty fill would erase the blank without a trace in the
    // list of unfilled ones.
    if (shaped.empty()) {
      unfilled.push_back({&blank, Unfilled::empty});
      continue;
    }
    fills.push_back({blank.number, std::move(shaped)});
    sources.push_back(field->code);
  }
  // With nothing filled, the draft would be a mere copy of the document, so the call fails and
  // gives the reasons.
  if (fills.empty()) {
    return failed_with("nothing_filled", "没有任何空白被填写，未生成草稿。未填写的原因：" +
                                             unfilled_blanks_text(scan->markdown, unfilled));
  }
  auto filled = chat::replace_blanks(scan->markdown, blanks, fills);
  if (!filled) return ToolOutcome::failure("internal");
  std::string title(args->title ? helpers::trim_white_space(*args->title) : "");
  // Without a title of its own, the draft is named after the document and the record, as in "合同 -
  // 张三", or "合同 - 345" when the record has no display text.
  if (title.empty()) {
    title = target_document_title(*context.settings.vault, scan->target) + " - " +
            (display_text.empty() ? std::string(record_id) : display_text);
  }
  // Cut first, then trimmed, because the cut at 120 characters can leave a space at the end.
  title = std::string(helpers::trim_white_space(base::utf8_prefix_chars(title, kFilledTitleChars)));
  auto draft = draft_new_document(*context.settings.vault, context.settings, title, args->category,
                                  *filled, false);
  if (!draft) return std::move(draft.error());
  std::string filled_text;
  for (std::size_t i = 0; i < fills.size(); ++i) {
    if (i > 0) filled_text += "、";
    filled_text += "#" + std::to_string(fills[i].blank_number) + " " + sources[i];
  }
  std::string text =
      "已起草填写后的新文档（尚未创建；用户在对话下方的卡片中确认后才会创建，原文档"
      "未改动）：《" +
      draft->title + "》，草稿 r" + std::to_string(draft->revision) + "。\n已填写 " +
      std::to_string(fills.size()) + " 处：" + filled_text;
  // A partly filled document still counts as success. The open blanks are listed with their
  // reasons, so the user knows what to complete by hand.
  if (!unfilled.empty()) {
    text += "\n未填写 " + std::to_string(unfilled.size()) + " 处：" +
            unfilled_blanks_text(scan->markdown, unfilled);
  }
  return succeeded(
      std::move(text),
      "回答中不要复述全文，不要猜测数值；只用一两句说明已填和未填的处数，并提醒用户在下"
      "方卡片中查看并确认创建。");
}

// Lookup and apply share one client. The scan reads just the vault and takes none, so it works
// without an account.
std::vector<ToolHandle> make_dataset_tools(SharedDatasetClient client) {
  return {std::make_shared<DatasetLookupTool>(client), std::make_shared<FillScanTool>(),
          std::make_shared<FillApplyTool>(client)};
}

}  // namespace lorvex::tools
