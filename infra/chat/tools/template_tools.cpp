// template_lookup and template_apply; see template_tools.h.
#include "infra/chat/tools/template_tools.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "core/base/utf8.h"
#include "core/helpers/unicode_text.h"
#include "infra/chat/tools/new_document_drafts.h"
#include "infra/chat/tools/tool_argument_record.h"
#include "infra/chat/tools/tool_run_context.h"

namespace lorvex::tools {
namespace {

using nlohmann::json;

constexpr std::string_view kLookupTemplateUsage =
    R"({"template": "劳动合同模板", "keyword": "张三"})";
// Both values are quoted because read_apply accepts only strings; a bare 345 is refused.
constexpr std::string_view kApplyTemplateUsage = R"({"template": "12", "record": "345"})";
// Counted in characters, not bytes, so a Chinese title is not cut short or split inside a
// character.
constexpr std::size_t kTemplateTitleChars = 120;

// Stands in when a tool has no service. Every call fails with the same code, which template_error
// turns into the sign-in failure, so the tools need no separate path for a missing account.
class Unconnected final : public TemplateService {
 public:
  std::expected<TemplatePage, std::string> list_templates(const std::optional<std::string>&,
                                                          std::uint32_t,
                                                          std::uint32_t) const override {
    return std::unexpected(std::string("ACCOUNT_NOT_CONNECTED"));
  }
  std::expected<TemplateDetail, std::string> get_template(const std::string&) const override {
    return std::unexpected(std::string("ACCOUNT_NOT_CONNECTED"));
  }
  std::expected<TemplateRecordPage, std::string> list_records(const std::string&,
                                                              const std::optional<std::string>&,
                                                              std::uint32_t,
                                                              std::uint32_t) const override {
    return std::unexpected(std::string("ACCOUNT_NOT_CONNECTED"));
  }
  std::expected<std::vector<RenderedTemplate>, std::string> render(
      const std::string&, const std::vector<std::string>&) const override {
    return std::unexpected(std::string("ACCOUNT_NOT_CONNECTED"));
  }
};

// Reduces the service's codes to three outcomes: sign in, no access, and a general failure for any
// other code. A missing template and a forbidden one share a code and cannot be told apart here.
ToolOutcome template_error(std::string_view code) {
  if (code == "ACCOUNT_NOT_CONNECTED" || code == "CREDENTIAL_EXPIRED") {
    return ToolOutcome::failure("template_signin");
  }
  if (code == "PERMISSION_DENIED" || code == "RESOURCE_NOT_FOUND_OR_FORBIDDEN") {
    return ToolOutcome::failure("template_forbidden");
  }
  return ToolOutcome::failure("template_failed");
}

// Keeps the failure's code and status but replaces its content with a specific sentence.
ToolOutcome failed_template(std::string code, std::string text) {
  ToolOutcome out = ToolOutcome::failure(std::move(code));
  out.content = content::Text{std::move(text)};
  return out;
}

// Checks only the characters and the length, not a numeric range. The id stays text throughout, so
// leading zeros survive.
bool is_number_id(std::string_view s) {
  return !s.empty() && s.size() <= 20 &&
         std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::uint32_t low_page(std::uint64_t page) { return static_cast<std::uint32_t>(page); }

// Title and dataset are empty when the reference was given as an id, because no request has been
// made for them yet.
struct TemplateRef {
  std::string id;
  std::optional<std::string> title;
  std::optional<std::string> dataset;
  bool searched = false;
};

// An id, or the title search's exact (else first) item; none when the search finds nothing.
std::expected<std::optional<TemplateRef>, ToolOutcome> resolve_template_reference(
    const TemplateService& service, std::string_view text) {
  // An id is taken as it is, without asking the service, so an unknown one is only noticed by the
  // call that uses it.
  if (is_number_id(text)) return TemplateRef{std::string(text), {}, {}, false};
  // The exact title is looked for only among these first five hits.
  auto page = service.list_templates(std::string(text), 1, 5);
  if (!page) return std::unexpected(template_error(page.error()));
  // An empty optional means the search worked but found nothing. Callers must test it separately
  // from the error, and each words it in its own way.
  if (page->items.empty()) return std::optional<TemplateRef>();
  // Starts from the first hit and moves to an exact title if there is one. For "合同", the hits
  // "劳动合同" and "合同" give the second; without it the first would be used.
  const TemplateSummary* hit = &page->items.front();
  for (const auto& item : page->items) {
    if (item.title == text) {
      hit = &item;
      break;
    }
  }
  // Copies the fields, because the hit points into the page, which ends with this function.
  return TemplateRef{hit->template_id, hit->title, hit->dataset_name, true};
}

struct LookupTemplateArgs {
  std::optional<std::string> name;
  std::optional<std::string> keyword;
  std::optional<std::uint64_t> page;
};

// Used by both the summary and the run, so the two always agree on which arguments are valid.
std::optional<LookupTemplateArgs> read_lookup(const json& arguments) {
  auto record = read_argument_record(arguments, {"template", "keyword", "page"});
  if (!record) return std::nullopt;
  LookupTemplateArgs out;
  if (!read_optional_text(*record, "template", out.name) ||
      !read_optional_text(*record, "keyword", out.keyword) ||
      !read_optional_unsigned(*record, "page", out.page)) {
    return std::nullopt;
  }
  return out;
}

struct ApplyTemplateArgs {
  std::string name;
  std::string record;
  std::optional<std::string> title;
  std::optional<std::string> category;
};

std::optional<ApplyTemplateArgs> read_apply(const json& arguments) {
  auto record = read_argument_record(arguments, {"template", "record", "title", "category"});
  if (!record) return std::nullopt;
  auto name = record->find("template");
  auto rec = record->find("record");
  // The tests for a missing key must come before is_string, since the end iterator must not be
  // dereferenced.
  if (name == record->end() || !name->is_string() || rec == record->end() || !rec->is_string()) {
    return std::nullopt;
  }
  ApplyTemplateArgs out{name->get<std::string>(), rec->get<std::string>(), {}, {}};
  if (!read_optional_text(*record, "title", out.title) ||
      !read_optional_text(*record, "category", out.category)) {
    return std::nullopt;
  }
  return out;
}

}  // namespace

// The static pointer keeps the one instance alive for the whole program. The tools rely on this
// when they hold a reference to the service after the returned pointer is gone.
std::shared_ptr<const TemplateService> unconnected_template_service() {
  static const auto service = std::make_shared<const Unconnected>();
  return service;
}

std::string TemplateLookupTool::summarize_arguments(const json& arguments) const {
  auto args = read_lookup(arguments);
  if (!args || !args->name) return {};
  return tool_text_preview(*args->name);
}

// Works in two steps across calls. Without a template it lists templates, and the keyword filters
// those; with one it lists that template's records, and the keyword filters the records instead.
ToolOutcome TemplateLookupTool::execute(const ToolCallContext&, const json& arguments) const {
  auto args = read_lookup(arguments);
  if (!args) return invalid_arguments(kLookupTemplateUsage);
  const TemplateService& service = service_ ? *service_ : *unconnected_template_service();
  // A missing page and page 0 both mean the first page.
  const std::uint64_t page = args->page && *args->page >= 1 ? *args->page : 1;
  if (!args->name) {
    auto list = service.list_templates(args->keyword, low_page(page), 20);
    if (!list) return template_error(list.error());
    if (list->items.empty()) return ToolOutcome::text("账号下没有可用的知识库模板");
    std::string text = "知识库模板（共 " + std::to_string(list->total);
    if (list->total > list->items.size()) {
      text += "，当前显示前 " + std::to_string(list->items.size()) + " 个";
    }
    text += "）：";
    for (const auto& t : list->items) {
      std::string placeholders;
      for (const auto& p : t.placeholders) placeholders += (placeholders.empty() ? "" : "、") + p;
      text += "\n- 《" + t.title + "》（id: " + t.template_id + "，关联数据集: " + t.dataset_name +
              "，占位符: " + (placeholders.empty() ? "无" : placeholders) + "）";
    }
    ToolOutcome out = ToolOutcome::text(std::move(text));
    out.note = "用 template 指定模板 id 或标题，即可查看其关联的数据集记录列表。";
    return out;
  }
  // Trimmed first, so that " 12 " counts as an id and a title with stray blanks can still match
  // exactly.
  const std::string wanted(helpers::trim_white_space(*args->name));
  auto ref = resolve_template_reference(service, wanted);
  if (!ref) return std::move(ref.error());
  // Finding nothing is an ordinary answer here, while template_apply reports it as a failure.
  if (!*ref) return ToolOutcome::text("未找到标题为「" + wanted + "」的知识库模板");
  TemplateRef& t = **ref;
  // Fetches the title and dataset only for the heading. If this fails, the heading shows the id
  // alone and the record list is still requested.
  if (!t.searched) {
    if (auto detail = service.get_template(t.id)) {
      t.title = detail->title;
      t.dataset = detail->dataset_name;
    }
  }
  auto records = service.list_records(t.id, args->keyword, low_page(page), 8);
  if (!records) return template_error(records.error());
  std::string heading = "模板 " + t.id;
  if (t.title && !t.title->empty()) heading += "《" + *t.title + "》";
  if (t.dataset && !t.dataset->empty()) heading += "（关联数据集：" + *t.dataset + "）";
  if (records->items.empty()) return ToolOutcome::text("模板 " + t.id + " 下没有可用的记录");
  std::string text = heading + "的可选记录（共 " + std::to_string(records->total);
  if (records->total > records->items.size()) {
    text += "，当前显示前 " + std::to_string(records->items.size()) + " 条";
  }
  text += "）：";
  for (const auto& r : records->items) text += "\n- 记录 " + r.record_id + "：《" + r.title + "》";
  ToolOutcome out = ToolOutcome::text(std::move(text));
  // Gives the resolved id, not the title, so the following template_apply call skips the title
  // search and gets the same template.
  out.note = "选定记录后，使用 template_apply(template: \"" + t.id +
             "\", record: \"记录编号\") 即可渲染并起草新文档。";
  return out;
}

// Reads as "12 ← 345" for template 12 and record 345.
std::string TemplateApplyTool::summarize_arguments(const json& arguments) const {
  auto args = read_apply(arguments);
  if (!args) return {};
  return tool_text_preview(std::string(helpers::trim_white_space(args->name)) + " ← " +
                           std::string(helpers::trim_white_space(args->record)));
}

// Resolves the template, renders one record and stores the result as a draft; the document itself
// is created only once the user confirms it. Every check on the rendering comes before the draft,
// so a failed one leaves no draft behind.
ToolOutcome TemplateApplyTool::execute(const ToolCallContext& context,
                                       const json& arguments) const {
  auto args = read_apply(arguments);
  if (!args) return invalid_arguments(kApplyTemplateUsage);
  const TemplateService& service = service_ ? *service_ : *unconnected_template_service();
  const std::string wanted(helpers::trim_white_space(args->name));
  auto ref = resolve_template_reference(service, wanted);
  if (!ref) return std::move(ref.error());
  if (!*ref) return failed_template("template_failed", "未找到模板「" + wanted + "」");
  const std::string record(helpers::trim_white_space(args->record));
  if (!is_number_id(record)) {
    return failed_template("invalid_arguments",
                           "record 必须是纯数字的记录编号，取自 template_lookup 的记录列表");
  }
  auto rendered = service.render((*ref)->id, {record});
  if (!rendered) return template_error(rendered.error());
  // Must come before front(), which is undefined on an empty list.
  if (rendered->empty()) return failed_template("template_failed", "服务端未返回渲染结果");
  const RenderedTemplate& item = rendered->front();
  // Any reported error refuses the rendering, even if it also returned text.
  if (!item.errors.empty()) {
    std::string errors;
    for (const auto& e : item.errors) errors += (errors.empty() ? "" : "、") + e;
    return failed_template("template_failed", "模板渲染失败：" + errors);
  }
  if (helpers::trim_white_space(item.markdown).empty()) {
    return failed_template("template_failed", "渲染内容为空，未生成草稿");
  }
  // The title is the caller's, else the rendered one, else one made from the record number, such
  // as "模板文档 - 345". Each is trimmed before the test, so a blank title counts as missing.
  std::string title(args->title ? helpers::trim_white_space(*args->title) : "");
  if (title.empty()) title = std::string(helpers::trim_white_space(item.title));
  if (title.empty()) title = "模板文档 - " + record;
  // Trimmed again after the cut, which may have left a blank at the end.
  title =
      std::string(helpers::trim_white_space(base::utf8_prefix_chars(title, kTemplateTitleChars)));
  // Listing and rendering need no vault, so it is checked only here, before it is dereferenced.
  if (!context.settings.vault) return ToolOutcome::failure("retrieval_failed");
  auto draft = draft_new_document(*context.settings.vault, context.settings, title, args->category,
                                  item.markdown, false);
  // The drafting step already returns a complete outcome as its error, so it is passed on
  // unchanged.
  if (!draft) return std::move(draft.error());
  ToolOutcome out = ToolOutcome::text(
      "已根据知识库模板起草新文档（尚未创建；用户在对话下方的卡片中确认后才会创建，原模板未改动）："
      "《" +
      draft->title + "》，草稿 r" + std::to_string(draft->revision) + "。\n文档内容已按记录 " +
      record + " 渲染就绪，请提醒用户在下方卡片中查看并确认创建。");
  out.note =
      "回答中不要复述全文，不要猜测数值；只用一两句告知用户文档已生成草稿，并提醒其在下方卡片中确认"
      "。";
  return out;
}

}  // namespace lorvex::tools
