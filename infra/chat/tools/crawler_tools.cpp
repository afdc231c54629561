// crawler_plan, crawler_status and crawler_stop; see crawler_tools.h.
#include "infra/chat/tools/crawler_tools.h"

#include <chrono>
#include <nlohmann/json.hpp>

#include "core/base/utf8.h"
#include "core/helpers/rfc3339.h"
#include "core/helpers/unicode_text.h"
#include "infra/chat/tools/tool_argument_record.h"
#include "infra/chat/tools/tool_run_context.h"
#include "infra/common/ids.h"

namespace lorvex::tools {
namespace {

using nlohmann::json;

// Returned to the model as an example when the arguments cannot be read. Only goal is needed for a
// successful read.
constexpr std::string_view kPlanUsage =
    R"({"goal": "采集最近的行业新闻", "dataset": "新闻", "fields": ["title"], "window_minutes": 5})";
constexpr std::string_view kJobUsage = R"({"job_id": "<可选>"})";
// Counts characters of the trimmed goal, not bytes: 2000 Chinese characters take 6000 bytes in
// UTF-8 and still pass, while 2001 are refused.
constexpr std::size_t kMaxGoalChars = 2000;

// Gives a failure both a code and a readable text.
ToolOutcome failed_text(std::string code, std::string text) {
  ToolOutcome out = ToolOutcome::failure(std::move(code));
  out.content = content::Text{std::move(text)};
  return out;
}

// An empty optional means that the argument was not given, which execute treats differently from
// an empty value: no fields selects every writable field, while an empty list is refused.
struct PlanArgs {
  std::string goal;
  std::optional<std::string> dataset;
  std::optional<std::vector<std::string>> fields;
  std::optional<std::uint64_t> window;
};

// Checks shape and types only. A blank goal or a window of 500 is read without complaint and
// refused later by execute, with a more precise answer than the usage example.
std::optional<PlanArgs> read_plan_args(const json& arguments) {
  auto record = read_argument_record(arguments, {"goal", "dataset", "fields", "window_minutes"});
  if (!record) return std::nullopt;
  auto goal = record->find("goal");
  if (goal == record->end() || !goal->is_string()) return std::nullopt;
  PlanArgs out;
  out.goal = goal->get<std::string>();
  // One optional argument that cannot be read fails the whole read, so a bad value is not silently
  // replaced by a default.
  if (!read_optional_text(*record, "dataset", out.dataset) ||
      !read_optional_text_list(*record, "fields", out.fields) ||
      !read_optional_unsigned(*record, "window_minutes", out.window)) {
    return std::nullopt;
  }
  return out;
}

// A crawler error of the plan checks, as the model sees it.
ToolOutcome plan_refused(std::string_view code, const std::optional<std::string>& detail = {}) {
  // These two codes become invalid_arguments for the caller; another code, such as
  // crawler_window_range, is passed on as it is. The text names the original code in both cases.
  const bool plan_code = code == "CRAWLER_INVALID_PLAN" || code == "CRAWLER_DATASET_UNAVAILABLE";
  return failed_text(plan_code ? "invalid_arguments" : std::string(code),
                     "无法创建采集计划（" + std::string(code) + "）：" + detail.value_or(""));
}

// Ignores case for ASCII letters only: "News" equals "news", and Chinese names must match exactly.
bool ascii_same(std::string_view a, std::string_view b) { return helpers::ascii_iequals(a, b); }

std::string joined_names(const std::vector<const dataset::DatasetSummary*>& list) {
  std::string out;
  for (std::size_t i = 0; i < list.size(); ++i) out += (i ? ", " : "") + list[i]->name;
  return out;
}

// A nullopt result has two meanings, and ok tells them apart: false means the arguments could not
// be read, true means that no job id was given. Callers must test ok first.
std::optional<std::string> read_job_id(const json& arguments, bool& ok) {
  ok = false;
  auto record = read_argument_record(arguments, {"job_id"});
  if (!record) return std::nullopt;
  std::optional<std::string> id;
  if (!read_optional_text(*record, "job_id", id)) return std::nullopt;
  ok = true;
  return id;
}

// The fallback covers unreadable arguments, a missing id and an id whose preview is empty, so the
// summary is blank only if the fallback is.
std::string job_summary(const json& arguments, std::string_view fallback) {
  bool ok = false;
  auto id = read_job_id(arguments, ok);
  if (!ok || !id) return std::string(fallback);
  std::string preview = tool_text_preview(*id);
  return preview.empty() ? std::string(fallback) : preview;
}

// Whole minutes, rounded down: 119 seconds left give 1 and 59 give 0. A deadline that has passed
// or cannot be parsed also gives 0, which keeps a negative value from being cast to a huge
// unsigned one.
std::uint64_t remaining_minutes(std::string_view deadline) {
  auto at = helpers::rfc3339_unix_millis(deadline);
  if (!at) return 0;
  const std::int64_t now = common::unix_millis_now();
  const std::int64_t seconds = (*at - now) / 1000;  // truncated toward zero
  return seconds <= 0 ? 0 : static_cast<std::uint64_t>(seconds) / 60;
}

std::string status_line(const crawler::CrawlerJobRecord& j) {
  std::string text =
      "采集任务 " + j.id + "：状态 " + std::string(crawler::crawler_job_status_text(j.status)) +
      "；数据集《" + j.dataset_name + "》；目标：" + j.goal + "；截止时间 " + j.deadline_at +
      "（剩余约 " + std::to_string(remaining_minutes(j.deadline_at)) + " 分钟）；已抓取 " +
      std::to_string(j.pages_fetched) + " 页、新建 " + std::to_string(j.records_created) +
      " 条、更新 " + std::to_string(j.records_updated) + " 条、跳过 " +
      std::to_string(j.records_skipped) + " 条；搜索 " + std::to_string(j.searches_used) +
      " 次、模型调用 " + std::to_string(j.model_calls) + " 次。";
  if (j.error_code) text += "最近错误：" + *j.error_code + "。";
  return text;
}

}  // namespace

// Unreadable arguments give an empty summary; the error itself is reported by execute, which reads
// them again.
std::string CrawlerPlanTool::summarize_arguments(const json& arguments) const {
  auto args = read_plan_args(arguments);
  return args ? tool_text_preview(args->goal) : std::string();
}

// Checks run from arguments to vault, running job, goal, dataset, fields and window, and the plan
// is inserted only after all of them pass, so a refusal leaves no plan behind. The dataset service
// is not asked before the local checks have passed.
ToolOutcome CrawlerPlanTool::execute(const ToolCallContext& context, const json& arguments) const {
  auto args = read_plan_args(arguments);
  if (!args) return invalid_arguments(kPlanUsage);
  vault::Vault* v = context.settings.vault.get();
  if (!v) return failed_text("CRAWLER_STORAGE_FAILED", "无法读取采集状态。");
  // Two layers: the outer result tells whether the lookup worked, the inner one whether this
  // session has an active job. A failed lookup refuses the plan instead of counting as "no job".
  auto active = crawler::find_active_crawler_job(*v, context.settings.session_id);
  if (!active) return failed_text("CRAWLER_STORAGE_FAILED", "无法读取采集状态。");
  if (*active) {
    return failed_text("CRAWLER_BUSY", "当前会话已有采集任务在运行，请等待结束或先停止它。");
  }
  const std::string goal(helpers::trim_white_space(args->goal));
  if (goal.empty() || base::utf8_char_count(goal) > kMaxGoalChars) {
    return plan_refused("CRAWLER_INVALID_PLAN");
  }
  if (!client_) return plan_refused("CRAWLER_DATASET_UNAVAILABLE");
  auto datasets = dataset::list_dataset_objects(*client_);
  if (!datasets) return plan_refused("CRAWLER_DATASET_UNAVAILABLE", datasets.error());
  // Points into the datasets list, which must stay unchanged until the plan has been inserted.
  const dataset::DatasetSummary* chosen = nullptr;
  // A blank dataset argument counts as not given.
  const std::string wanted(args->dataset ? helpers::trim_white_space(*args->dataset) : "");
  if (!wanted.empty()) {
    for (const auto& d : *datasets) {
      if (d.id == wanted) {
        chosen = &d;
        break;
      }
    }
    // No id matched exactly, so codes are tried, and names only if no code matched. A code
    // therefore wins over a name: with "news", a dataset of code NEWS is chosen even if another is
    // named "news", and this is not seen as ambiguous. Two matches at the same level are refused
    // with their names listed.
    if (!chosen) {
      std::vector<const dataset::DatasetSummary*> matches;
      for (const auto& d : *datasets)
        if (ascii_same(d.code, wanted)) matches.push_back(&d);
      if (matches.empty()) {
        for (const auto& d : *datasets)
          if (ascii_same(d.name, wanted)) matches.push_back(&d);
      }
      if (matches.size() > 1) {
        return plan_refused("CRAWLER_INVALID_PLAN", "more than one dataset is named " + wanted +
                                                        ": " + joined_names(matches));
      }
      if (matches.empty()) {
        return plan_refused("CRAWLER_DATASET_UNAVAILABLE", "no dataset is named " + wanted);
      }
      chosen = matches[0];
    }
  } else {
    if (datasets->empty()) return plan_refused("CRAWLER_DATASET_UNAVAILABLE");
    // Without a wanted dataset the choice is made only when there is exactly one. With several,
    // the names go back to the model so that its next call can pick.
    if (datasets->size() > 1) {
      std::vector<const dataset::DatasetSummary*> all;
      for (const auto& d : *datasets) all.push_back(&d);
      return plan_refused("CRAWLER_INVALID_PLAN",
                          "the account has several datasets, name one of: " + joined_names(all));
    }
    chosen = &datasets->front();
  }
  auto definition = dataset::get_dataset_object(*client_, chosen->id);
  if (!definition) return plan_refused("CRAWLER_DATASET_UNAVAILABLE", definition.error());
  const auto fields = dataset::crawl_fields_from_schema(definition->fields);
  std::vector<crawler::CrawlField> selected;
  // No field list means every writable field.
  if (!args->fields) {
    for (const auto& f : fields)
      if (f.writable) selected.push_back(f);
    if (selected.empty()) return plan_refused("CRAWLER_INVALID_PLAN");
  } else {
    // Rejected entries are gathered rather than refused at the first, so one answer names them
    // all.
    std::vector<std::string> rejected;
    for (const auto& entry : *args->fields) {
      const std::string e(helpers::trim_white_space(entry));
      const crawler::CrawlField* found = nullptr;
      for (const auto& f : fields) {
        if (f.code == e) {
          found = &f;
          break;
        }
      }
      // The code must match exactly; the name, tried second, ignores ASCII case and outer spaces.
      // The first match wins in both loops.
      if (!found) {
        for (const auto& f : fields) {
          if (ascii_same(helpers::trim_white_space(f.name), e)) {
            found = &f;
            break;
          }
        }
      }
      // A field that exists but is not writable is rejected just like an unknown one.
      if (found && found->writable) {
        selected.push_back(*found);
      } else {
        rejected.push_back(e);
      }
    }
    if (!rejected.empty()) {
      std::string list;
      for (std::size_t i = 0; i < rejected.size(); ++i) list += (i ? ", " : "") + rejected[i];
      return plan_refused("CRAWLER_INVALID_PLAN", "fields the crawl cannot fill: " + list);
    }
    // Reached with nothing selected when the list given was empty.
    if (selected.empty()) return plan_refused("CRAWLER_INVALID_PLAN");
  }
  // Each required field must be among the selected ones. If title and url are required and only
  // title was asked for, the plan is refused with url as missing. A required field that is not
  // writable can never be selected, so a dataset with one refuses every plan.
  std::string missing;
  for (const auto& f : fields) {
    if (!f.required) continue;
    const bool picked = std::any_of(selected.begin(), selected.end(),
                                    [&](const crawler::CrawlField& s) { return s.code == f.code; });
    if (!picked) missing += (missing.empty() ? "" : ", ") + f.name;
  }
  if (!missing.empty()) {
    return plan_refused("CRAWLER_INVALID_PLAN",
                        "the dataset requires fields the crawl cannot fill: " + missing);
  }
  // Both ends are allowed, 1 and 60 minutes. The configured default goes through the same check as
  // a value from the model.
  const std::uint64_t window = args->window.value_or(default_window_);
  if (window < 1 || window > 60) return plan_refused("crawler_window_range");

  const std::string id = common::new_uuid_v4();
  // A dataset with a blank name is stored and shown under its code.
  const std::string name =
      helpers::trim_white_space(chosen->name).empty() ? chosen->code : chosen->name;
  // The plan carries an expiry 24 hours from now, separate from the crawl window in minutes.
  const std::string expires =
      common::utc_timestamp(std::chrono::system_clock::now() + std::chrono::hours(24));
  crawler::CrawlerPlan plan;
  {
    // Taken only now, after the dataset requests, so the database is not locked while they run.
    // The insert and the read below share this one lock, and the block ends it before the answer
    // is put together.
    auto db = v->lock_db();
    auto inserted =
        crawler::insert_crawler_plan(db.conn(), id, context.settings.session_id, goal, chosen->id,
                                     name, crawler::crawl_fields_json(selected), window, expires);
    if (!inserted) {
      return failed_text(
          "CRAWLER_STORAGE_FAILED",
          "采集计划未能保存（" + vault::vault_error_code_text(inserted.error()) + "）。");
    }
    // The answer is built from the stored plan, not from the local values, so it shows what was
    // saved.
    auto read = crawler::get_crawler_plan(db.conn(), id);
    if (!read) {
      return failed_text(
          "CRAWLER_STORAGE_FAILED",
          "采集计划未能保存（" + vault::vault_error_code_text(read.error()) + "）。");
    }
    plan = std::move(*read);
  }
  std::string names;
  for (std::size_t i = 0; i < plan.fields.size(); ++i) {
    const auto& f = plan.fields[i];
    names += (i ? "、" : "") + (f.required ? f.name + "（必填）" : f.name);
  }
  ToolOutcome out = ToolOutcome::text("采集计划已创建（" + plan.id + "）：数据集《" +
                                      plan.dataset_name + "》，字段 " + names + "，时长 " +
                                      std::to_string(plan.window_minutes) + " 分钟。");
  // Tells the model that creating the plan has started nothing, so it should neither write the
  // records itself nor plan the same goal again.
  out.note = "等待用户在采集卡片确认后才会开始；不要直接写入数据集，也不要再次为同一目标创建计划。";
  return out;
}

std::string CrawlerStatusTool::summarize_arguments(const json& arguments) const {
  return job_summary(arguments, "采集状态");
}

ToolOutcome CrawlerStatusTool::execute(const ToolCallContext& context,
                                       const json& arguments) const {
  // A given id is looked up directly; without one, the latest job of the session is reported.
  bool ok = false;
  auto id = read_job_id(arguments, ok);
  if (!ok) return invalid_arguments(kJobUsage);
  vault::Vault* v = context.settings.vault.get();
  if (!v) return ToolOutcome::failure("CRAWLER_STORAGE_FAILED");
  if (id) {
    auto db = v->lock_db();
    auto job = crawler::get_crawler_job(db.conn(), helpers::trim_white_space(*id));
    if (!job) return failed_text("not_found", "没有这个采集任务。");
    return ToolOutcome::text(status_line(*job));
  }
  // Declared outside the block so that the record outlives the lock, and the status line is built
  // after the lock is released.
  std::optional<crawler::CrawlerJobRecord> job;
  {
    auto db = v->lock_db();
    auto latest = crawler::find_latest_crawler_job(db.conn(), context.settings.session_id);
    if (!latest) return ToolOutcome::failure("CRAWLER_STORAGE_FAILED");
    job = std::move(*latest);
  }
  // Having no job is a normal answer here, not a failure; only a failed lookup is one.
  if (!job) return ToolOutcome::text("当前会话没有采集任务。");
  return ToolOutcome::text(status_line(*job));
}

std::string CrawlerStopTool::summarize_arguments(const json& arguments) const {
  return job_summary(arguments, "停止采集");
}

ToolOutcome CrawlerStopTool::execute(const ToolCallContext& context, const json& arguments) const {
  bool ok = false;
  auto id = read_job_id(arguments, ok);
  if (!ok) return invalid_arguments(kJobUsage);
  // An id that is given is first resolved through the vault. With no id, or a blank one, the
  // target is the crawl job named in the settings of the call, and if that is empty too there is
  // nothing to stop.
  std::string target;
  if (id && !helpers::trim_white_space(*id).empty() && context.settings.vault) {
    auto db = context.settings.vault->lock_db();
    if (auto job = crawler::get_crawler_job(db.conn(), helpers::trim_white_space(*id))) {
      target = job->id;
    }
  }
  if (target.empty()) target = context.settings.crawl_job_id;
  if (target.empty()) return failed_text("not_found", "当前会话没有正在运行的采集任务。");
  // The handle may be empty, and calling an empty std::function throws, so it is tested first.
  if (!stop_) return ToolOutcome::failure("CRAWLER_VAULT_CLOSED");
  auto stopped = stop_(target);
  if (!stopped) {
    // The scheduler's "not found" is given the same not_found code as the other lookups; its other
    // codes are passed on unchanged.
    if (stopped.error().code == crawler::kCrawlerNotFound) {
      return failed_text("not_found", "没有这个采集任务。");
    }
    return ToolOutcome::failure(stopped.error().code);
  }
  return ToolOutcome::text("已请求停止采集：当前页面处理完毕后结束。");
}

// The dataset client goes to the plan tool alone and the stop handle to the stop tool alone; the
// status tool needs only the vault of the call. A null client is accepted: crawler_plan is still
// made and answers CRAWLER_DATASET_UNAVAILABLE once it gets as far as the dataset.
std::vector<ToolHandle> make_crawler_tools(std::shared_ptr<const dataset::DatasetEndpoint> client,
                                           std::uint64_t default_window, CrawlStopHandle stop) {
  return {std::make_shared<CrawlerPlanTool>(std::move(client), default_window),
          std::make_shared<CrawlerStatusTool>(),
          std::make_shared<CrawlerStopTool>(std::move(stop))};
}

}  // namespace lorvex::tools
