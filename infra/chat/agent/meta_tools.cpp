// The meta tool table and its handlers; see meta_tools.h.
#include "infra/chat/agent/meta_tools.h"

#include <nlohmann/json.hpp>

#include "core/base/utf8.h"
#include "core/helpers/unicode_text.h"
#include "infra/agent/agent_tasks.h"
#include "infra/chat/agent/delivery_prepare.h"
#include "infra/chat/deck/deck_draft_tools.h"

namespace lorvex::chat_agent {
namespace {

using agent::AgentPlan;
using agent::PlanItemStatus;
using nlohmann::json;

// Turns the JSON arguments of the meta tools into checked outcomes and holds the table through
// which those tools are found and described. A handler wraps its arguments in an `ArgumentRecord`,
// answers an error outcome when they do not fit, and only then acts: the plan handlers write to
// the plan lent by the context, while the artifact and deck handlers go through the vault with the
// task id. A question to the user changes nothing here and travels back as a payload. The caller
// reads `effect` to learn which other fields of the outcome matter; error outcomes keep the plain
// text effect.
constexpr std::size_t kMaxPlanItems = 30;
// Serves as both the default page and the upper bound of `limit`. The schema in
// `read_artifact_parameters` spells out 4000 by itself, so the two must change together.
constexpr std::uint64_t kArtifactPage = 4000;

// The `replace` handler turns invalid UTF-8 into U+FFFD, where the default one would throw while
// dumping. Keys come out sorted, so `code` precedes `status` whatever the order in the source.
std::string compact(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

MetaToolOutcome json_outcome(const json& object, MetaToolEffect effect) {
  MetaToolOutcome out;
  out.effect = effect;
  out.text = compact(object);
  return out;
}

bool blank(std::string_view s) { return helpers::trim_white_space(s).empty(); }

// The arguments of a tool as a record: a JSON object read by key, or an array holding every
// field in order. Each field is looked up through `field`; nullptr means absent (or null).
class ArgumentRecord {
 public:
  // Keeps pointers into `arguments`, not copies, so that value must outlive the record. The array
  // form needs exactly one entry per name: for `plan_step_update`, [0,1,"completed"] is
  // unreadable, while [0,1,"completed",null] is read with the summary absent. Unknown object keys
  // are ignored.
  ArgumentRecord(const json& arguments, std::vector<const char*> names) {
    if (arguments.is_object()) {
      readable_ = true;
      for (const char* n : names) {
        auto it = arguments.find(n);
        values_.push_back(it == arguments.end() || it->is_null() ? nullptr : &*it);
      }
    } else if (arguments.is_array() && arguments.size() == names.size()) {
      readable_ = true;
      for (const auto& v : arguments) values_.push_back(v.is_null() ? nullptr : &v);
    }
  }
  bool readable() const { return readable_; }
  // There is no bounds check, and an unreadable record holds no values, so callers test
  // `readable()` first.
  const json* operator[](std::size_t i) const { return values_[i]; }

 private:
  bool readable_ = false;
  std::vector<const json*> values_;
};

// A non-negative JSON integer (no fraction, not 1.0).
std::optional<std::uint64_t> unsigned_value(const json* v) {
  if (!v || !v->is_number_integer()) return std::nullopt;
  // The library counts signed and unsigned storage both as integers. Taking the unsigned case
  // first keeps values above the signed range intact, and the sign check below stops -1 from
  // becoming a huge index.
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  const auto i = v->get<std::int64_t>();
  if (i < 0) return std::nullopt;
  return static_cast<std::uint64_t>(i);
}

json function_schema(json properties, json required) {
  return json{
      {"type", "object"}, {"properties", std::move(properties)}, {"required", std::move(required)}};
}

// ---- plan_create ----

constexpr std::string_view kPlanCreateUsage =
    R"({"phases":[{"name":"阶段名称（字符串）","items":["子任务标题（字符串）"]}]})";

// The limit of `kMaxPlanItems` is not part of this schema; the model learns of it only through the
// `plan_too_many_items` error.
json plan_create_parameters() {
  json phase = function_schema(
      json{{"name", {{"type", "string"}, {"description", "阶段名称，如：知识库检索与事实收集"}}},
           {"items",
            {{"type", "array"},
             {"minItems", 1},
             {"items", {{"type", "string"}}},
             {"description", "子任务标题列表"}}}},
      json::array({"name", "items"}));
  return function_schema(
      json{{"phases", {{"type", "array"}, {"minItems", 1}, {"items", std::move(phase)}}}},
      json::array({"phases"}));
}

// Works in two passes: the arguments are first copied into local phases and checked as a whole,
// then moved into a new plan. A rejected call therefore leaves the task's earlier plan as it was.
MetaToolOutcome plan_create(MetaToolContext& context, const json& arguments) {
  ArgumentRecord args(arguments, {"phases"});
  // Wrong shapes get the usage text, so the model sees the expected form; well-formed but
  // unacceptable plans get a short code further down.
  if (!args.readable() || !args[0] || !args[0]->is_array()) {
    return meta_usage_error(kPlanCreateUsage);
  }
  struct Phase {
    std::string name;
    std::vector<std::string> items;
  };
  std::vector<Phase> phases;
  for (const json& p : *args[0]) {
    ArgumentRecord phase(p, {"name", "items"});
    if (!phase.readable() || !phase[0] || !phase[0]->is_string() || !phase[1] ||
        !phase[1]->is_array()) {
      return meta_usage_error(kPlanCreateUsage);
    }
    Phase out{phase[0]->get<std::string>(), {}};
    for (const json& item : *phase[1]) {
      if (!item.is_string()) return meta_usage_error(kPlanCreateUsage);
      out.items.push_back(item.get<std::string>());
    }
    phases.push_back(std::move(out));
  }
  if (phases.empty()) return meta_error_outcome("plan_empty");
  std::size_t items = 0;
  for (const auto& p : phases) items += p.items.size();
  // The limit covers the sum over all phases, not each phase: three phases of 10 items pass, while
  // 10, 10 and 11 fail. It is tested before the blank checks, so an oversized plan reports its
  // size even if some titles are blank.
  if (items > kMaxPlanItems) return meta_error_outcome("plan_too_many_items");
  for (const auto& p : phases) {
    // A phase without items is refused as well, so each phase of a stored plan has at least one
    // step that `plan_step_update` can address.
    if (blank(p.name) || p.items.empty()) return meta_error_outcome("plan_empty");
    for (const auto& title : p.items) {
      if (blank(title)) return meta_error_outcome("plan_empty");
    }
  }
  AgentPlan plan;
  for (auto& p : phases) {
    agent::AgentPhase phase{std::move(p.name), {}};
    for (auto& title : p.items) {
      // Each step starts as pending without a summary; replacing a plan carries over no progress
      // from the earlier one.
      phase.items.push_back(agent::AgentPlanItem{std::move(title), PlanItemStatus::pending, {}});
    }
    plan.phases.push_back(std::move(phase));
  }
  context.plan = std::move(plan);
  MetaToolOutcome out = json_outcome(json{{"status", "ok"}}, MetaToolEffect::plan_changed);
  // Both plan handlers report `plan_changed`; this flag is what sets a replaced plan apart from a
  // single updated step.
  out.new_plan = true;
  return out;
}

// ---- plan_step_update ----

constexpr std::string_view kPlanStepUsage =
    R"({"phase_index":0,"item_index":0,"status":"running|completed|failed","summary":"可选"})";

json plan_step_update_parameters() {
  return function_schema(
      json{{"phase_index", {{"type", "integer"}, {"minimum", 0}}},
           {"item_index", {{"type", "integer"}, {"minimum", 0}}},
           {"status",
            {{"type", "string"}, {"enum", json::array({"running", "completed", "failed"})}}},
           {"summary", {{"type", "string"}, {"description", "该步骤的关键结论（可选）"}}}},
      json::array({"phase_index", "item_index", "status"}));
}

// Addresses a step by zero-based phase and item index and changes it in place. All checks come
// before the first write, so a refused update leaves status and summary alone.
MetaToolOutcome plan_step_update(MetaToolContext& context, const json& arguments) {
  ArgumentRecord args(arguments, {"phase_index", "item_index", "status", "summary"});
  if (!args.readable()) return meta_usage_error(kPlanStepUsage);
  const auto phase_index = unsigned_value(args[0]);
  const auto item_index = unsigned_value(args[1]);
  if (!phase_index || !item_index || !args[2] || !args[2]->is_string() ||
      (args[3] && !args[3]->is_string())) {
    return meta_usage_error(kPlanStepUsage);
  }
  const auto status = agent::plan_item_status_from_text(args[2]->get<std::string>());
  // Pending is a status the plan knows but not one the model may set, so a step cannot be put back
  // to its starting state through this tool.
  if (!status || *status == PlanItemStatus::pending) return meta_usage_error(kPlanStepUsage);
  std::optional<std::string> summary;
  // A blank summary counts as not given, so it does not wipe one stored earlier.
  if (args[3] && !blank(args[3]->get<std::string>())) summary = args[3]->get<std::string>();
  auto& phases = context.plan.phases;
  // The phase index must be tested first, since the item test already indexes `phases` with it.
  // With two phases, index 2 is out of range.
  if (*phase_index >= phases.size() || *item_index >= phases[*phase_index].items.size()) {
    return meta_error_outcome("plan_index_out_of_range");
  }
  auto& item = phases[*phase_index].items[*item_index];
  item.status = *status;
  if (summary) item.summary = std::move(summary);
  // The progress is computed after the write above, so it already includes this update.
  return json_outcome(json{{"status", "ok"}, {"progress", agent::plan_progress_of(context.plan)}},
                      MetaToolEffect::plan_changed);
}

// ---- ask_user ----

json ask_user_parameters() {
  return function_schema(
      json{{"question", {{"type", "string"}}},
           {"options",
            {{"type", "array"}, {"items", {{"type", "string"}}}, {"minItems", 2}, {"maxItems", 6}}},
           {"recommended_index", {{"type", "integer"}, {"minimum", 0}}}},
      json::array({"question", "options"}));
}

// Checks and trims the question and its options, then hands them back as a payload; the plan is
// not touched. The bounds of 2 and 6 options repeat those in the schema, because the handler does
// not rely on the model having kept to it.
MetaToolOutcome ask_user(MetaToolContext& context, const json& arguments) {
  ArgumentRecord args(arguments, {"question", "options", "recommended_index"});
  if (!args.readable() || !args[0] || !args[0]->is_string() || !args[1] || !args[1]->is_array()) {
    return meta_error_outcome("invalid_arguments");
  }
  std::optional<std::uint64_t> recommended;
  if (args[2]) {
    recommended = unsigned_value(args[2]);
    // A recommendation of the wrong type fails the call, unlike one that is merely out of range,
    // which is dropped below.
    if (!recommended) return meta_error_outcome("invalid_arguments");
  }
  agent::AgentAskPayload ask;
  // Copies the view into an owned string, so the payload does not depend on the context's buffer.
  ask.tool_call_id = std::string(context.tool_call_id);
  ask.question = std::string(helpers::trim_white_space(args[0]->get<std::string>()));
  for (const json& o : *args[1]) {
    if (!o.is_string()) return meta_error_outcome("invalid_arguments");
    ask.options.emplace_back(helpers::trim_white_space(o.get<std::string>()));
  }
  const bool accepted = !ask.question.empty() && ask.options.size() >= 2 &&
                        ask.options.size() <= 6 &&
                        std::none_of(ask.options.begin(), ask.options.end(),
                                     [](const std::string& o) { return o.empty(); });
  if (!accepted) return meta_error_outcome("invalid_arguments");
  // With three options, index 2 is kept and index 3 is left out; the question is still asked, just
  // without a recommendation.
  if (recommended && *recommended < ask.options.size()) ask.recommended_index = recommended;
  MetaToolOutcome out = json_outcome(json{{"status", "waiting_for_user"}}, MetaToolEffect::ask);
  out.ask = std::move(ask);
  return out;
}

// ---- read_artifact ----

json read_artifact_parameters() {
  return function_schema(
      json{{"artifact_id", {{"type", "string"}}},
           {"offset", {{"type", "integer"}, {"minimum", 0}, {"description", "字符偏移，默认 0"}}},
           {"limit",
            {{"type", "integer"},
             {"minimum", 1},
             {"maximum", 4000},
             {"description", "读取字符数，默认 4000"}}}},
      json::array({"artifact_id"}));
}

MetaToolOutcome read_artifact(MetaToolContext& context, const json& arguments) {
  ArgumentRecord args(arguments, {"artifact_id", "offset", "limit"});
  if (!args.readable() || !args[0] || !args[0]->is_string()) {
    return meta_error_outcome("invalid_arguments");
  }
  std::uint64_t offset = 0;
  std::uint64_t limit = kArtifactPage;
  if (args[1]) {
    auto v = unsigned_value(args[1]);
    if (!v) return meta_error_outcome("invalid_arguments");
    offset = *v;
  }
  if (args[2]) {
    auto v = unsigned_value(args[2]);
    if (!v) return meta_error_outcome("invalid_arguments");
    // An out-of-range limit is adjusted and not refused: 0 becomes 1 and 9000 becomes 4000.
    limit = std::clamp<std::uint64_t>(*v, 1, kArtifactPage);
  }
  auto page = agent::read_artifact_page(context.vault, context.task_id, args[0]->get<std::string>(),
                                        offset, limit);
  // The result has two layers: the outer one is empty when the read itself failed, the inner one
  // when no such artifact was found. They map to different codes.
  if (!page) return meta_error_outcome("internal");
  if (!*page) return meta_error_outcome("artifact_not_found");
  // Counts characters and not bytes, to match the unit of `offset`. Byte lengths would overstate
  // the range for Chinese text.
  const std::uint64_t shown = base::utf8_char_count((*page)->text);
  MetaToolOutcome out;
  // The footer tells the model where to go on: offset 4000 with 1200 characters shown gives
  // 4000..5200, and 5200 is the next offset to ask for.
  out.text = (*page)->text + "\n[已展示 " + std::to_string(offset) + ".." +
             std::to_string(offset + shown) + " / 总长 " + std::to_string((*page)->char_count) +
             "]";
  return out;
}

// ---- deck_set_slide, deck_remove_slide ----

MetaToolOutcome draft_outcome(chat_deck::DeckDraftResult r) {
  MetaToolOutcome out;
  out.ok = r.ok;
  out.text = std::move(r.text);
  if (r.ok) {
    out.effect = MetaToolEffect::deck_changed;
    out.deck_title = r.deck_title.value_or("");
    out.slide_titles = std::move(r.slide_titles);
  }
  return out;
}

MetaToolOutcome deck_set_slide(MetaToolContext& context, const json& arguments) {
  return draft_outcome(
      chat_deck::deck_set_slide(context.vault, context.task_id, context.slide_limit, arguments));
}

// Takes no slide limit, unlike `deck_set_slide`, since removing a slide cannot push a deck past
// it.
MetaToolOutcome deck_remove_slide(MetaToolContext& context, const json& arguments) {
  return draft_outcome(chat_deck::deck_remove_slide(context.vault, context.task_id, arguments));
}

// The order here is the order in which the definitions are sent. A new tool needs just one entry,
// as lookup and definitions both walk this table.
constexpr MetaTool kTable[] = {
    {"plan_create",
     "在任务开始时建立执行阶段与步骤清单。必须在检索或阅读之前调用一次；再次调用会整体替换计划。",
     plan_create_parameters, plan_create},
    {"plan_step_update", "更新计划中某个子任务的状态", plan_step_update_parameters,
     plan_step_update},
    {"ask_user",
     "遇到关键分歧或缺少必要信息时调用，任务会挂起等待用户答复。question 按 Markdown "
     "显示：列表、分点请逐行书写，不要挤在一行",
     ask_user_parameters, ask_user},
    {"read_artifact", "分页读取先前步骤保存的产物全文", read_artifact_parameters, read_artifact},
    {"deck_set_slide", chat_deck::kDeckSetSlideDescription, chat_deck::deck_set_slide_parameters,
     deck_set_slide},
    {"deck_remove_slide", chat_deck::kDeckRemoveSlideDescription,
     chat_deck::deck_remove_slide_parameters, deck_remove_slide},
    {"delivery_prepare", kDeliveryPrepareDescription, delivery_prepare_parameters,
     delivery_prepare},
};

}  // namespace

std::span<const MetaTool> meta_tool_table() { return kTable; }

// Compares the exact name, case included; nullptr tells the caller that the name is not a meta
// tool. The pointer refers to the static table and stays valid.
const MetaTool* find_meta_tool(std::string_view name) {
  for (const auto& t : kTable) {
    if (t.name == name) return &t;
  }
  return nullptr;
}

// Calls each entry's `parameters` function anew, so the returned JSON belongs to the caller and
// can be changed freely.
json meta_tool_definitions() {
  json out = json::array();
  for (const auto& t : kTable) {
    out.push_back(json{{"type", "function"},
                       {"function",
                        {{"name", std::string(t.name)},
                         {"description", std::string(t.description)},
                         {"parameters", t.parameters()}}}});
  }
  return out;
}

// Sits outside the unnamed namespace because the header declares it for handlers defined
// elsewhere.
MetaToolOutcome meta_error_outcome(std::string_view code) {
  MetaToolOutcome out =
      json_outcome(json{{"code", std::string(code)}, {"status", "error"}}, MetaToolEffect::text);
  out.ok = false;
  return out;
}

MetaToolOutcome meta_usage_error(std::string_view usage) {
  MetaToolOutcome out = json_outcome(
      json{{"code", "invalid_arguments"}, {"status", "error"}, {"usage", std::string(usage)}},
      MetaToolEffect::text);
  out.ok = false;
  return out;
}

}  // namespace lorvex::chat_agent
