// The tool runner; see tool_runner.h. Phases of one invocation, in this order: admission, started
// events, execution, completion (absorption, steps, finished events), suppression. Each worker
// thread writes only its own outcome slot, and every slot is read after all workers have been
// joined, so the slots need no lock.
#include "infra/chat/tools/tool_runner.h"

#include <pthread.h>

#include <algorithm>
#include <limits>
#include <nlohmann/json.hpp>
#include <system_error>
#include <thread>

#include "infra/chat/tools/tool_absorption.h"
#include "infra/chat/tools/tool_catalogue.h"
#include "infra/chat/tools/tool_notices.h"
#include "infra/chat/tools/tool_schema_check.h"
#include "infra/chat/tools/tool_selection.h"

namespace lorvex::tools {
namespace {

// Thread names hold 15 bytes here; the kernel would refuse "lorvex-chat-tool" whole.
constexpr char kToolThreadName[] = "lorvex-chat-too";

// One call on its way through the phases: admission fills everything but the slot, unless it
// refuses the call, execution fills the slot, and completion empties it.
struct PreparedCall {
  std::string call_id;
  std::string name;  // the tool's own name when admitted, the name as written when refused
  std::string label;
  const Tool* tool = nullptr;  // null for a refused call
  nlohmann::json arguments;
  std::optional<ToolOutcome> slot;
};

std::uint32_t saturate_u32(std::uint64_t n) {
  return static_cast<std::uint32_t>(
      std::min<std::uint64_t>(n, std::numeric_limits<std::uint32_t>::max()));
}

ToolOutcome failed_outcome(std::string_view code) {
  return ToolOutcome::failure(std::string(code), ToolStatus::failed);
}

// The outcome of one execute; anything thrown becomes "internal".
ToolOutcome execute_guarded(const Tool& tool, const ToolCallContext& context,
                            const nlohmann::json& arguments) noexcept {
  // An exception that left a worker's thread function would end the whole process, so it is caught
  // here for worker and inline calls alike.
  try {
    return tool.execute(context, arguments);
  } catch (...) {
    return failed_outcome("internal");
  }
}

// Arguments that do not satisfy the tool's parameter schema never reach the tool: the call ends
// as the tool would have ended it, "invalid_arguments", with what is wrong for the model.
bool refuse_malformed_arguments(PreparedCall& call) {
  auto violation = schema_violation(call.tool->spec().parameters(), call.arguments);
  if (!violation) return false;
  // An outcome made from text counts as a success, so code and status are set by hand below. The
  // code also makes completion consider a refund.
  ToolOutcome out = ToolOutcome::text(std::string(tool_notice_or_code("invalid_arguments")) + "（" +
                                      *violation + "）");
  out.code = "invalid_arguments";
  out.status = ToolStatus::failed;
  call.slot = std::move(out);
  return true;
}

// The null tool is what keeps both execution loops away from a refused call; the filled slot gives
// completion its reason.
void refuse(PreparedCall& call, std::string_view code) {
  call.tool = nullptr;
  call.slot = ToolOutcome::failure(std::string(code), ToolStatus::rejected);
}

std::string call_key(std::string_view name, std::string_view canonical) {
  std::string key(name);
  // The zero byte separates the two parts, so that no other split of the same characters between
  // name and arguments gives an equal key.
  key += '\0';
  key += canonical;
  return key;
}

// Runs the checks from cheapest to most specific and changes the counters only when all have
// passed. A refused call therefore uses up no cap, and one refused for a limit can be made again
// in a later round without counting as a duplicate.
PreparedCall admit(ToolRunContext& ctx, ModelToolCall& call, std::size_t n, std::uint64_t& accepted,
                   const std::string& call_id) {
  const ToolSettings& s = ctx.settings;
  PreparedCall p;
  p.call_id = call_id;
  p.name = std::move(call.name);
  // The first comparison keeps the unsigned subtraction from wrapping. With a cap of 4, calls 0 to
  // 7 go on to the checks below, and call 8 is the first to be refused here, before its arguments
  // are parsed.
  if (n >= s.per_round_cap && n - s.per_round_cap >= 4) {
    p.label = tool_text_preview(p.name);
    refuse(p, "too_many_calls");
    return p;
  }
  p.arguments = parse_tool_arguments(call.arguments);
  const Tool* tool = ctx.tools ? find_tool(*ctx.tools, p.name) : nullptr;
  if (tool == nullptr) {
    p.label = tool_text_preview(p.name);
    refuse(p, "unknown_tool");
    return p;
  }
  const AvailabilityContext availability{s, ctx};
  if (!tool_offered_for_turn(*ctx.tools, *tool, availability)) {
    p.label = tool_text_preview(p.name);
    refuse(p, tool->unavailable_reason(availability).value_or("unknown_tool"));
    return p;
  }
  p.label = tool->summarize_arguments(p.arguments);
  const ToolSpec& spec = tool->spec();
  std::string key = call_key(spec.name, canonical_arguments_text(p.arguments));
  // Comes before the caps, so a repeated call is told to use the earlier result even when the caps
  // are used up.
  if (ctx.call_keys.contains(key)) {
    refuse(p, "duplicate");
    return p;
  }
  if (accepted >= s.per_round_cap || ctx.executed_total >= s.per_turn_cap) {
    refuse(p, "limit_reached");
    return p;
  }
  auto count = ctx.call_counts.find(spec.name);
  const std::uint64_t made = count == ctx.call_counts.end() ? 0 : count->second;
  // In solve intent the tool's own cap gives way to the cap of the whole turn.
  const std::uint64_t cap = s.tool_intent == ToolIntent::solve ? s.per_turn_cap : spec.call_cap;
  if (made >= cap) {
    refuse(p, "limit_reached");
    return p;
  }
  // Charged at admission, before anything runs, so that later calls of the same round already see
  // it. A call that is cancelled afterwards keeps its charge.
  ctx.call_keys.insert(std::move(key));
  ++ctx.call_counts[spec.name];
  ++ctx.executed_total;
  ++accepted;
  // Completion looks up counts and refunds by this name, so it must be the one used as key above.
  p.name = spec.name;
  p.tool = tool;
  return p;
}

}  // namespace

bool run_tool_calls(ToolRunContext& ctx, std::vector<ModelToolCall> calls,
                    std::uint64_t round_index, const ToolEventSink& on_event) {
  // The index starts at 0 and the round shown at 1, so index 0 gives ids such as "r1-0". At the
  // top of the range it stays put instead of wrapping to 0.
  const std::uint32_t round = round_index >= std::numeric_limits<std::uint32_t>::max()
                                  ? std::numeric_limits<std::uint32_t>::max()
                                  : static_cast<std::uint32_t>(round_index + 1);
  auto emit = [&](const ToolCallEvent& e) {
    if (on_event) on_event(e);
  };

  // Admission.
  std::vector<PreparedCall> prepared;
  prepared.reserve(calls.size());
  std::uint64_t accepted = 0;
  for (std::size_t n = 0; n < calls.size(); ++n) {
    std::string id = "r" + std::to_string(round) + "-" + std::to_string(n);
    prepared.push_back(admit(ctx, calls[n], n, accepted, id));
  }

  // Started events, before anything runs.
  for (const PreparedCall& p : prepared) {
    ToolCallEvent e;
    e.phase = ToolCallPhase::started;
    e.call_id = p.call_id;
    e.tool = p.name;
    e.label = p.label;
    e.round = round;
    emit(e);
  }

  // Call contexts.
  std::vector<ToolCallContext> contexts;
  contexts.reserve(prepared.size());
  for (const PreparedCall& p : prepared) {
    const std::uint8_t cls = tool_result_class(ctx.state.solve_flag, p.name);
    // A snapshot for the whole round: two calls of one class are shown the same free amount, and
    // the real charge follows in completion. A notice can push the used count past the budget,
    // hence the stop at 0 below.
    const std::uint64_t used = ctx.state.used_tokens[cls];
    const std::uint64_t budget = ctx.class_budgets[cls];
    contexts.push_back(ToolCallContext{ctx.environment.get(), ctx.settings, ctx.locale, ctx,
                                       ctx.services.get(), ctx.cancel_flag,
                                       used >= budget ? 0 : budget - used});
  }

  // Execution: external calls on threads of their own, then the others inline.
  std::vector<std::pair<std::size_t, std::thread>> workers;
  // External calls start first so that they make progress while the inline ones occupy this
  // thread.
  for (std::size_t i = 0; i < prepared.size(); ++i) {
    PreparedCall& p = prepared[i];
    if (p.tool == nullptr || !p.tool->external()) continue;
    // The slot stays empty, which completion reports as "cancelled". The flag is read before the
    // arguments are checked, so a cancelled call is not reported as malformed.
    if (ctx.cancel_flag.load()) continue;
    if (refuse_malformed_arguments(p)) continue;
    try {
      // The thread works on references into both vectors, so neither may grow or shrink until the
      // join below.
      workers.emplace_back(i, std::thread([&p, &context = contexts[i]] {
                             (void)pthread_setname_np(pthread_self(), kToolThreadName);
                             p.slot = execute_guarded(*p.tool, context, p.arguments);
                           }));
    } catch (const std::system_error&) {
      // The system gave no thread; only this call fails and the loop goes on.
      p.slot = failed_outcome("internal");
    }
  }
  for (std::size_t i = 0; i < prepared.size(); ++i) {
    PreparedCall& p = prepared[i];
    if (p.tool == nullptr || p.tool->external()) continue;
    if (ctx.cancel_flag.load()) break;
    if (refuse_malformed_arguments(p)) continue;
    p.slot = execute_guarded(*p.tool, contexts[i], p.arguments);
  }
  for (auto& [index, worker] : workers) worker.join();

  // Completion, in call order.
  bool all_duplicates = !prepared.empty();
  for (PreparedCall& p : prepared) {
    // Refused calls already have a slot, so an empty one belongs to an admitted call that the
    // cancel flag kept from running.
    ToolOutcome outcome = p.slot ? std::move(*p.slot) : failed_outcome("cancelled");
    const std::uint8_t cls = tool_result_class(ctx.state.solve_flag, p.name);
    // Built anew from the running total, so earlier calls take their share first, whichever
    // finished first. With 6000 tokens and 5000 used by the first call, the second has 1000.
    ResultBudget budget{ctx.class_budgets[cls], ctx.state.used_tokens[cls], false};
    // Status and code are copied now because the outcome is moved away two lines down.
    const ToolStatus outcome_status = outcome.status;
    std::optional<std::string> reason = outcome.code;
    AbsorbedOutcome absorbed = absorb_outcome(ctx, p.name, std::move(outcome), budget);
    ctx.state.used_tokens[cls] = budget.used;

    ToolStatus status = outcome_status;
    // Only a success is downgraded; a failed call keeps its own status and code even when its text
    // did not fit.
    if (budget.exhausted && outcome_status == ToolStatus::ok) {
      status = ToolStatus::degraded;
      reason = "budget_exhausted";
    }
    all_duplicates = all_duplicates && reason == "duplicate";

    // The insert succeeds once per tool, so only its first such failure in the turn is given back.
    // The call key stays, so repeating the same bad arguments is a duplicate.
    if (reason == "invalid_arguments" && ctx.refunded_tools.insert(p.name).second) {
      if (auto count = ctx.call_counts.find(p.name);
          count != ctx.call_counts.end() && count->second > 0) {
        --count->second;
      }
      if (ctx.executed_total > 0) --ctx.executed_total;
    }

    chat_store::ChatToolStep step;
    step.tool = p.name;
    step.label = p.label;
    step.web_items = absorbed.web_items;
    step.reason = reason;
    // Taken before the step is added, so ordinals start at 0 and run on across the rounds of the
    // turn.
    step.ordinal = saturate_u32(ctx.steps.size());
    step.round = round;
    step.item_count = absorbed.item_count;
    step.status = status;
    ctx.steps.push_back(std::move(step));

    ToolCallEvent e;
    e.phase = ToolCallPhase::finished;
    e.call_id = p.call_id;
    e.tool = p.name;
    e.label = p.label;
    e.round = round;
    // The step above already has its own copy, so the event can take the items.
    e.web_items = std::move(absorbed.web_items);
    e.reason = std::move(reason);
    if (p.tool != nullptr) {
      if (auto provider = p.tool->provider(ctx.locale)) e.provider = std::string(*provider);
    }
    e.item_count = absorbed.item_count;
    e.status = status;
    emit(e);
  }

  // Suppression: a round of nothing but duplicates takes those tools off later rounds.
  if (all_duplicates) {
    for (const PreparedCall& p : prepared) ctx.suppressed_tools.insert(p.name);
  }
  return ctx.cancel_flag.load();
}

// The order of the tests decides: a local engine gets its small caps whatever the intent, and
// solve intent with pending drafts gets 24 calls, not 16.
ToolCaps chat_turn_tool_caps(bool local_engine, ToolIntent intent, bool pending_drafts) {
  if (local_engine) return {2, 2, 3};
  if (intent == ToolIntent::edit) return {8, 4, 16};
  if (intent == ToolIntent::solve) return {8, 4, 24};
  if (pending_drafts) return {8, 4, 16};
  return {4, 4, 8};
}

// Each class is limited by the room on its own, not the sum of them: a room of 10000 gives 6000,
// 10000 and 10000.
std::array<std::uint64_t, 3> chat_turn_class_budgets(std::uint64_t room) {
  return {std::min<std::uint64_t>(room, 6000), std::min<std::uint64_t>(room, 24000),
          std::min<std::uint64_t>(room, 16000)};
}

}  // namespace lorvex::tools
