// The agent loop, its steps and the context fitting before each model call; see agent_run.h.
//
// One step is one model call. Before it the loop checks, in order, the stop request, the token
// budget, the step limit and the progress; after it the tool calls of the reply are run one by
// one (meta tools here, chat tools through the run's toolbox) or the text is the answer. Every
// step that continues is stored (conversation without images, counters) before the next.
#include <nlohmann/json.hpp>

#include "core/base/utf8.h"
#include "core/helpers/json_text_length.h"
#include "core/helpers/unicode_text.h"
#include "core/rag/budget.h"
#include "core/rag/fold_range.h"
#include "infra/chat/agent/agent_run.h"
#include "infra/chat/agent/meta_tools.h"

namespace lorvex::chat_agent {
namespace {

using agent::AgentStepStatus;
using agent::AgentTaskStatus;
using chat::ChatMessage;
using chat::ChatRole;
using nlohmann::json;
using Kind = AgentLoopOutcome::Kind;

constexpr std::uint64_t kRequestSizeLimit = 50331648;  // 48 MiB of message JSON
// Limits the digest model calls whose result is kept during one fitting. After that, older
// messages are dropped behind the marker without asking the model.
constexpr std::size_t kMaxDigests = 8;

// Stays at the maximum instead of wrapping, so an enormous total still compares as over a limit.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

AgentLoopOutcome error_outcome(std::string code, std::optional<std::string> detail = {}) {
  AgentLoopOutcome o;
  o.kind = Kind::error;
  o.code = std::move(code);
  o.detail = std::move(detail);
  return o;
}

// Relies on a default-constructed outcome meaning that the run was stopped.
AgentLoopOutcome stopped() { return AgentLoopOutcome{}; }

ChatMessage user_message(std::string_view text) {
  return ChatMessage{ChatRole::user, std::string(text), {}, {}, {}};
}

// A reply without usage leaves the totals as they are. Digest calls and forced answers are added
// here too, so they count towards the token budget.
void add_usage(AgentRunContext& run, const std::optional<agent::AgentTokenUsage>& u) {
  if (!u) return;
  run.usage.prompt = saturating_add(run.usage.prompt, u->prompt);
  run.usage.completion = saturating_add(run.usage.completion, u->completion);
  run.usage.cached = saturating_add(run.usage.cached, u->cached);
  run.usage.cache_base = saturating_add(run.usage.cache_base, u->cache_base);
}

std::uint64_t message_estimate(const ChatMessage& m) { return rag::fold_message_tokens(m); }

std::uint64_t conversation_estimate(const std::vector<ChatMessage>& messages) {
  std::uint64_t total = 0;
  for (const auto& m : messages) total = saturating_add(total, message_estimate(m));
  return total;
}

std::uint64_t request_size(const std::vector<ChatMessage>& messages) {
  std::uint64_t total = 0;
  for (const auto& m : messages) {
    total = saturating_add(total, helpers::json_text_length(chat::chat_message_to_json(m)));
  }
  return total;
}

// The transcript of the folded messages the digest call condenses.
std::string digest_transcript(std::span<const ChatMessage> messages) {
  std::string out;
  for (const auto& m : messages) {
    const std::string_view content = helpers::trim_white_space(m.content);
    switch (m.role) {
      case ChatRole::system:
      case ChatRole::user:
        out += std::string(content) + "\n";
        break;
      case ChatRole::assistant:
        if (!content.empty()) out += "助手: " + std::string(content) + "\n";
        for (const auto& call : m.tool_calls) {
          // Arguments are cut to 120 characters and tool results to 600, so one bulky call does
          // not crowd the rest out of the digest request.
          out += "调用 " + call.name + "(" + one_line_preview(call.arguments, 120) + ")\n";
        }
        break;
      case ChatRole::tool:
        out += "结果: " + one_line_preview(m.content, 600) + "\n";
        break;
    }
  }
  return out;
}

// The range is half-open. With six messages and the range (1, 4), messages 1, 2 and 3 give way to
// the new one, leaving four messages.
std::vector<ChatMessage> replace_range(const std::vector<ChatMessage>& messages,
                                       std::pair<std::size_t, std::size_t> range,
                                       ChatMessage with) {
  std::vector<ChatMessage> out(messages.begin(), messages.begin() + range.first);
  out.push_back(std::move(with));
  out.insert(out.end(), messages.begin() + range.second, messages.end());
  return out;
}

// The longest prefix of `text`, ending on a character boundary, whose estimate is within
// `limit` (the estimate only grows with the prefix, so the first character that does not fit
// ends it).
std::string_view prefix_within_tokens(std::string_view text, std::uint64_t limit) {
  if (rag::estimate_tokens(text) <= limit) return text;
  std::size_t lo = 0;            // fits
  std::size_t hi = text.size();  // does not fit
  while (hi - lo > 1) {
    // The midpoint is moved back to a character boundary and can then land on lo. The search stops
    // in that case, since it could no longer get closer.
    const std::size_t mid = base::utf8_floor_boundary(text, lo + (hi - lo) / 2);
    if (mid <= lo) break;
    if (rag::estimate_tokens(text.substr(0, mid)) <= limit) {
      lo = mid;
    } else {
      hi = mid;
    }
  }
  // Between lo and hi lies at most part of one character, or the binary search stopped at a
  // multi-byte character: walk forward from lo.
  std::size_t pos = lo;
  while (pos < text.size()) {
    std::size_t next = pos;
    (void)base::utf8_next(text, next);
    if (rag::estimate_tokens(text.substr(0, next)) > limit) break;
    pos = next;
  }
  return text.substr(0, pos);
}

// The caller may send the request on go_on, must end as stopped on stop, and cannot make the
// conversation fit on too_large.
enum class Fit : std::uint8_t { go_on, stop, too_large };

// Keeps the conversation and the tool list within the model's window: older steps are first
// condensed by the model into a digest of facts, else dropped behind a marker.
Fit fit_context(AgentRunContext& run, const json* tools) {
  // Room for the reply plus 512 tokens is taken off the window first. A window of 32000 with 4000
  // output tokens leaves a budget of 27488 for messages and tools. A window no larger than the
  // reserve cannot hold any request.
  const std::uint64_t reserve = saturating_add(run.limits.max_output_tokens, 512);
  if (run.limits.context_window <= reserve) return Fit::too_large;
  const std::uint64_t budget = run.limits.context_window - reserve;
  // The tool list is sent with the request, so it takes part of the same budget. Invalid UTF-8 in
  // it is replaced while dumping, because the strict mode would throw.
  const std::uint64_t tools_tokens = rag::estimate_tokens(
      tools ? tools->dump(-1, ' ', false, json::error_handler_t::replace) : std::string("null"));
  std::size_t digests = 0;
  bool elided = false;
  for (;;) {
    const std::uint64_t estimate =
        saturating_add(conversation_estimate(run.conversation), tools_tokens);
    if (estimate <= budget) {
      // A conversation can fit by tokens and still be too big as JSON text, so the size is checked
      // separately once the estimate fits.
      if (!run.conversation.empty() && request_size(run.conversation) > kRequestSizeLimit) {
        return Fit::too_large;
      }
      return Fit::go_on;
    }
    if (run.cancel->load()) return Fit::stop;
    // Digests are tried first because they keep facts. Once a marker has replaced messages, this
    // fitting makes no more digests.
    if (digests < kMaxDigests && !elided) {
      if (auto range = rag::select_fold_range(run.conversation, budget)) {
        const std::string transcript = digest_transcript(
            std::span(run.conversation).subspan(range->first, range->second - range->first));
        const std::string_view instruction = run.texts[AgentText::milestone_instruction];
        const std::uint64_t instruction_tokens = rag::estimate_tokens(instruction);
        // The transcript shares the budget with the instruction added below it: a budget of 27488
        // and an instruction of 100 tokens leave 27388. The limit is kept at 1 or more when the
        // instruction alone uses up the budget.
        std::uint64_t limit = budget > instruction_tokens ? budget - instruction_tokens : 0;
        if (limit == 0) limit = 1;
        std::string cut(prefix_within_tokens(transcript, limit));
        if (cut.size() < transcript.size()) cut += "…";
        cut += "\n\n" + std::string(instruction);
        auto reply = run.call_model({user_message(cut)}, nullptr);
        // Usage is counted before the reply is judged, since a cancelled or unusable digest has
        // spent its tokens as well.
        if (reply) add_usage(run, reply->usage);
        if (reply && !reply->cancelled && !helpers::trim_white_space(reply->text).empty()) {
          auto next = replace_range(
              run.conversation, *range,
              user_message(std::string(run.texts[AgentText::milestone_header]) + "\n" +
                           std::string(helpers::trim_white_space(reply->text))));
          // A digest is accepted only if it makes the conversation smaller. A longer one is thrown
          // away and control falls through to the marker, so the loop cannot go round without
          // gaining room.
          if (conversation_estimate(next) < conversation_estimate(run.conversation)) {
            run.conversation = std::move(next);
            ++digests;
            continue;
          }
        }
      }
    }
    // The stop request may have come during the digest call. Checking again keeps a stopped run
    // from losing messages to the marker.
    if (run.cancel->load()) return Fit::stop;
    auto range = rag::select_fold_range(run.conversation, budget);
    if (!range || run.conversation.empty()) return Fit::too_large;
    auto next =
        replace_range(run.conversation, *range,
                      user_message(std::string(run.texts[AgentText::milestone_header]) + "\n" +
                                   std::string(run.texts[AgentText::elided_notice])));
    // Same rule as for digests: each pass either returns or strictly lowers the estimate, which is
    // what ends the loop.
    if (conversation_estimate(next) >= conversation_estimate(run.conversation)) {
      return Fit::too_large;
    }
    run.conversation = std::move(next);
    elided = true;
  }
}

// The answer step: the answer as its thought, no tool fields. Failures are dropped.
void record_answer_step(AgentRunContext& run, std::uint32_t step, const std::string& answer) {
  if (!run_may_write(run)) return;
  agent::StepRowInput row;
  row.task_id = run.task.id;
  row.step_index = step;
  row.thought = answer;
  row.status = AgentStepStatus::succeeded;
  // The event is sent only after the row is stored, so listeners do not hear of an answer step
  // that is missing from the store.
  if (!agent::insert_step_row(*run.vault, row)) return;
  AgentStepEvent e;
  e.step_index = step;
  e.thought = answer;
  e.status = AgentStepStatus::succeeded;
  run.events->step(run.task.id, e);
}

// Asks the model for one last answer without tools, after a limit was reached or a reply came back
// empty. The given code is reported when the conversation does not fit, the call fails or the text
// is blank. A stop request gives the stopped outcome instead.
AgentLoopOutcome force_final_answer(AgentRunContext& run, AgentText instruction,
                                    std::optional<AgentText> prefix, std::string code,
                                    config::ThinkingEffort effort) {
  AgentLoopOutcome failed;
  failed.kind = Kind::failed;
  failed.code = code;
  switch (fit_context(run, nullptr)) {
    case Fit::too_large:
      return failed;
    case Fit::stop:
      return stopped();
    case Fit::go_on:
      break;
  }
  // The instruction goes into a copy, so run.conversation does not keep it. Folding done by
  // fit_context above does stay in the run.
  std::vector<ChatMessage> copy = run.conversation;
  copy.push_back(user_message(run.texts[instruction]));
  // The effort is changed for this one call and put back before the reply is examined, so no
  // return path leaves the run with the wrong setting.
  const auto saved_effort = run.thinking_effort;
  run.thinking_effort = effort;
  auto reply = run.call_model(copy, nullptr);
  run.thinking_effort = saved_effort;
  if (!reply) {
    failed.detail = reply.error().detail;
    return failed;
  }
  add_usage(run, reply->usage);
  if (reply->cancelled) return stopped();
  const std::string text(helpers::trim_white_space(reply->text));
  if (text.empty()) return failed;
  // The prefix tells the reader why the run ended early. It is part of the answer, both in the
  // stored step and in the outcome.
  const std::string answer = prefix ? std::string(run.texts[*prefix]) + "\n\n" + text : text;
  record_answer_step(run, run.task.current_step, answer);
  AgentLoopOutcome done;
  done.kind = Kind::completed;
  done.answer = answer;
  done.truncated = reply->truncated;
  return done;
}

// What one call hands back to the loop. Control decides what follows: go_on uses text as the tool
// message, ask suspends the run after this step, and error ends the run with error_code.
struct CallOutcome {
  enum class Control : std::uint8_t { go_on, ask, error } control = Control::go_on;
  std::optional<agent::AgentAskPayload> ask;
  std::string error_code;
  std::string text;
  std::string summary;
  std::optional<std::string> artifact_id;
  AgentStepStatus status = AgentStepStatus::succeeded;
};

CallOutcome control_error(std::string code) {
  CallOutcome o;
  o.control = CallOutcome::Control::error;
  o.error_code = std::move(code);
  return o;
}

// The results of these tools stay in the conversation in full, whatever their length, instead of
// being moved into an artifact.
bool artifact_exempt(std::string_view tool) {
  return tool == "kb_edit" || tool == "kb_read_section";
}

// One tool call of the model: the guards, then a meta tool or a chat tool.
CallOutcome execute_tool_call(AgentRunContext& run, const chat::ChatToolCall& call) {
  const json args = parse_tool_arguments(call.arguments);
  const std::uint64_t hash = canonical_arguments_hash(args);
  // A tripped guard returns before record_call, so the list holds only calls that really ran. The
  // model receives the warning as the tool's result, and the guard's code becomes the row summary.
  if (auto trip = check_guards(run.recent_calls, call.name, hash)) {
    ++run.guard_trips;
    CallOutcome o;
    o.text = std::string(run.texts[AgentText::guard_warning]);
    o.summary = std::string(*trip);
    o.status = AgentStepStatus::rejected;
    return o;
  }
  CallOutcome o;
  if (const MetaTool* meta = find_meta_tool(call.name)) {
    MetaToolContext context{*run.vault, run.task.id, call.id, run.plan};
    if (run.services) {
      context.deck_max_images = run.services->deck_max_images;
      context.deck_video_enabled = run.services->deck_video_enabled;
      context.slide_limit = run.services->pptx_max_slides;
    }
    MetaToolOutcome result = meta->handler(context, args);
    if (result.effect == MetaToolEffect::plan_changed) {
      // The plan is saved before it is announced or counted, so a failed write ends the run
      // without a plan event.
      if (!run_may_write(run)) return control_error("VAULT_NOT_OPEN");
      if (auto saved = agent::save_task_plan(*run.vault, run.task.id, run.plan); !saved) {
        return control_error(storage_code(saved.error()));
      }
      run.events->plan(run.task.id, run.plan);
      run.plan_updates = saturating_add(run.plan_updates, 1);
      // The first plan ends the planning phase. Later plan changes find the task running and leave
      // its status alone.
      if (result.new_plan && run.task.status == AgentTaskStatus::planning) {
        if (auto moved = transition_run_task(run, AgentTaskStatus::running, {}); !moved) {
          return control_error(moved.error());
        }
      }
    } else if (result.effect == MetaToolEffect::ask) {
      o.control = CallOutcome::Control::ask;
      o.ask = std::move(result.ask);
    } else if (result.effect == MetaToolEffect::deck_changed) {
      run.file_changes = saturating_add(run.file_changes, 1);
      run.events->deck(run.task.id, result.deck_title, result.slide_titles);
    }
    o.text = std::move(result.text);
    o.summary = one_line_preview(o.text, 200);
    o.status = result.ok ? AgentStepStatus::succeeded : AgentStepStatus::failed;
  } else {
    AgentToolResult result;
    if (run.toolbox) {
      result = run.toolbox->run(call, *run.cancel);
    } else {
      // Without chat tools the call names no tool of this run.
      result.status = AgentToolStatus::rejected;
      result.text = R"({"code":"unknown_tool","status":"error"})";
    }
    // A cancelled call gets the paused text as its result, so the model can later see that it did
    // not finish.
    if (result.status == AgentToolStatus::cancelled) {
      o.text = std::string(run.texts[AgentText::skipped_paused]);
      o.summary = one_line_preview(o.text, 200);
      o.status = AgentStepStatus::cancelled;
    } else {
      // A degraded result counts as succeeded here, because it still carries text the model can
      // use.
      o.status = result.status == AgentToolStatus::failed     ? AgentStepStatus::failed
                 : result.status == AgentToolStatus::rejected ? AgentStepStatus::rejected
                                                              : AgentStepStatus::succeeded;
      // A blank result is replaced by a fixed notice, so the tool message is not empty.
      o.text = helpers::trim_white_space(result.text).empty()
                   ? std::string(run.texts[AgentText::empty_tool_result])
                   : std::move(result.text);
      // Only usable results over the threshold become artifacts; errors stay in view. Length is
      // counted in characters, not bytes: with a threshold of 8000, a text of 8000 stays inline
      // and one of 8001 is moved out.
      const bool usable =
          result.status == AgentToolStatus::ok || result.status == AgentToolStatus::degraded;
      if (usable && !artifact_exempt(call.name) &&
          base::utf8_char_count(o.text) > run.limits.artifact_threshold) {
        if (!run_may_write(run)) return control_error("VAULT_NOT_OPEN");
        const std::string excerpt = one_line_preview(o.text, 300);
        auto artifact = agent::insert_agent_artifact(
            *run.vault, run.task.id, call.name + " · " + result.argument_preview, o.text, excerpt);
        if (!artifact) return control_error(storage_code(artifact.error()));
        run.events->artifact(run.task.id, *artifact);
        run.artifacts_created = saturating_add(run.artifacts_created, 1);
        // The conversation keeps only the artifact's id, its length and a short excerpt, so a long
        // result does not fill the window on later steps.
        o.text = json{{"artifact_id", artifact->id},
                      {"chars", artifact->char_count},
                      {"summary", excerpt}}
                     .dump(-1, ' ', false, json::error_handler_t::replace);
        o.summary = excerpt;
        o.artifact_id = artifact->id;
      } else {
        o.summary = one_line_preview(o.text, 200);
      }
    }
  }
  // Only the failed status feeds the failure guard; rejected and cancelled calls are recorded as
  // not failed. Exits through control_error skip this, as they end the run.
  record_call(run.recent_calls, call.name, hash, o.status == AgentStepStatus::failed);
  return o;
}

// Gathers everything that counts as progress: evidence from the toolbox, plan updates, artifacts
// and file changes. Without a toolbox the evidence part keeps its default values.
ProgressSignature signature_of(const AgentRunContext& run) {
  const EvidenceCounts e = run.toolbox ? run.toolbox->evidence() : EvidenceCounts{};
  return {e.knowledge_refs, e.citations,      e.web_results,         e.other_lists,
          e.last_list,      run.plan_updates, run.artifacts_created, run.file_changes};
}

// Any difference from the last signature resets the count and allows a new notice. An equal one
// adds a step without progress, so a step that only repeats known results moves the run towards
// the stop limit.
void progress_check(AgentRunContext& run) {
  const ProgressSignature now = signature_of(run);
  if (now == run.last_signature) {
    if (run.no_progress_steps < UINT32_MAX) ++run.no_progress_steps;
  } else {
    run.last_signature = now;
    run.no_progress_steps = 0;
    run.no_progress_notice_sent = false;
  }
}

// The step store and the status event with the run's counters.
std::expected<void, std::string> store_step(AgentRunContext& run, std::uint32_t step) {
  if (!run_may_write(run)) return std::unexpected("VAULT_NOT_OPEN");
  // The number stored is that of the next step to run, so after step 4 the task holds 5.
  auto stored =
      agent::store_task_step(*run.vault, run.task.id, step + 1, run.conversation, run.usage);
  if (!stored) return std::unexpected(storage_code(stored.error()));
  // The task in memory is updated only once the store has succeeded, so the status event shows
  // stored counters.
  run.task.current_step = step + 1;
  run.task.usage_prompt = run.usage.prompt;
  run.task.usage_completion = run.usage.completion;
  run.task.usage_cached = run.usage.cached;
  run.task.usage_cache_base = run.usage.cache_base;
  run.task.plan = run.plan;
  run.task.progress = agent::plan_progress_of(run.plan);
  run.events->status(run.task);
  return {};
}

// Writes the running row of each call and announces it; the row ids in call order.
std::expected<std::vector<std::string>, std::string> open_rows(AgentRunContext& run,
                                                               const ModelReply& reply,
                                                               std::uint32_t step) {
  std::vector<std::string> rows;
  // Rows are opened for the whole reply before any call runs, so row i belongs to call i and the
  // loop can close them by index.
  for (std::size_t i = 0; i < reply.tool_calls.size(); ++i) {
    const auto& call = reply.tool_calls[i];
    agent::StepRowInput row;
    row.task_id = run.task.id;
    row.step_index = step;
    // The reply's text belongs to the whole step, so it is put on the first row only and not
    // repeated for each call.
    if (i == 0 && !helpers::trim_white_space(reply.text).empty()) row.thought = reply.text;
    row.tool_name = call.name;
    row.tool_arguments = call.arguments;
    row.tool_call_id = call.id;
    auto id = agent::insert_step_row(*run.vault, row);
    if (!id) return std::unexpected(storage_code(id.error()));
    rows.push_back(*id);
    AgentStepEvent e;
    e.step_index = step;
    e.tool_call_id = call.id;
    e.thought = row.thought;
    e.tool = call.name;
    e.arguments_preview = one_line_preview(call.arguments, 120);
    run.events->step(run.task.id, e);
  }
  return rows;
}

std::expected<void, std::string> close_row(AgentRunContext& run, const std::string& row,
                                           const chat::ChatToolCall& call, std::uint32_t step,
                                           AgentStepStatus status, const std::string& summary,
                                           const std::optional<std::string>& artifact) {
  if (!run_may_write(run)) return std::unexpected("VAULT_NOT_OPEN");
  // The row is updated first and the event follows, so a listener does not see a status that
  // failed to be stored.
  if (auto r = agent::update_step_row(*run.vault, row, status, summary, artifact); !r) {
    return std::unexpected(storage_code(r.error()));
  }
  AgentStepEvent e;
  e.step_index = step;
  e.tool_call_id = call.id;
  e.tool = call.name;
  e.arguments_preview = one_line_preview(call.arguments, 120);
  e.status = status;
  e.summary = summary;
  run.events->step(run.task.id, e);
  return {};
}

// The call id ties the result to the matching call in the assistant message.
ChatMessage tool_message(const chat::ChatToolCall& call, std::string text) {
  return ChatMessage{ChatRole::tool, std::move(text), {}, {}, call.id};
}

ChatMessage assistant_message(const ModelReply& reply) {
  return ChatMessage{ChatRole::assistant, reply.text, {}, reply.tool_calls, {}};
}

}  // namespace

// Joins the text into one line: each run of white space becomes one space, and white space at the
// ends disappears. At most n characters are kept, then an ellipsis if more text follows. "a \n b
// c" with n = 3 gives "a b…": the letters and the space fill the three places before c is reached.
std::string one_line_preview(std::string_view text, std::size_t n) {
  std::string joined;
  // A UTF-8 character takes up to four bytes, so n * 4 covers a full preview apart from the
  // ellipsis.
  joined.reserve(std::min(text.size(), n * 4));
  std::size_t pos = 0;
  bool pending_space = false;
  std::size_t chars = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    const auto c = base::utf8_next(text, pos);
    const bool space = c && helpers::is_white_space(*c);
    if (space) {
      // A space is only remembered here and written when another character follows, so trailing
      // white space adds neither a space nor an ellipsis.
      pending_space = !joined.empty();
      continue;
    }
    if (pending_space) {
      if (chars == n) return joined + "…";
      joined += ' ';
      ++chars;
      pending_space = false;
    }
    if (chars == n) return joined + "…";
    joined.append(text.substr(start, pos - start));
    ++chars;
  }
  return joined;
}

// Results are matched to calls by id, so a blank one gets a name from the step and position, such
// as "call_7_0" for the first call of step 7. Ids that came with the reply are kept.
void complete_tool_call_ids(std::vector<chat::ChatToolCall>& calls, std::uint32_t step) {
  for (std::size_t i = 0; i < calls.size(); ++i) {
    if (helpers::trim_white_space(calls[i].id).empty()) {
      calls[i].id = "call_" + std::to_string(step) + "_" + std::to_string(i);
    }
  }
}

// Passes on the code of a failed operation when it has one, and otherwise uses one general storage
// code.
std::string storage_code(const vault::VaultError& error) {
  if (const auto* op = error.operation(); op && !op->code.empty()) return op->code;
  return "CHAT_STORAGE_FAILED";
}

// A run without the flag may write. With it, writing ends once the flag is set, so the flag is
// read again before writes instead of being remembered.
bool run_may_write(const AgentRunContext& run) {
  return !run.vault_released || !run.vault_released->load();
}

std::expected<void, std::string> transition_run_task(AgentRunContext& run, AgentTaskStatus to,
                                                     agent::AgentTaskPatch patch) {
  if (!run_may_write(run)) return std::unexpected("VAULT_NOT_OPEN");
  // The run's own counters replace any usage in the caller's patch, so each status change also
  // stores the current totals.
  patch.usage = run.usage;
  auto moved = agent::transition_agent_task(*run.vault, run.task.id, run.task.status, to, patch);
  if (!moved) return std::unexpected(storage_code(moved.error()));
  // The task is replaced by the one the store returns, so the next transition starts from the
  // stored status.
  run.task = std::move(*moved);
  run.events->status(run.task);
  return {};
}

AgentLoopOutcome run_agent_loop(AgentRunContext& run) {
  // A run that begins with a plan has its planning behind it and goes straight to running. Without
  // one, the task moves on when a meta tool reports a new plan.
  if (!run.plan.phases.empty()) {
    if (auto moved = transition_run_task(run, AgentTaskStatus::running, {}); !moved) {
      return error_outcome(moved.error());
    }
  }
  for (;;) {
    if (run.cancel->load()) return stopped();
    const std::uint32_t step = run.task.current_step;
    // A budget of 0 means no limit. The check comes before the call, so the last call may take the
    // total past the budget, and the next pass then asks for the final answer.
    if (run.limits.token_budget != 0 &&
        saturating_add(run.usage.prompt, run.usage.completion) >= run.limits.token_budget) {
      return force_final_answer(run, AgentText::token_budget_instruction,
                                AgentText::token_budget_prefix, "token_budget_exceeded",
                                run.thinking_effort);
    }
    if (run.limits.max_steps != 0 && step >= run.limits.max_steps) {
      return force_final_answer(run, AgentText::step_limit_instruction,
                                AgentText::step_limit_prefix, "step_limit_exceeded",
                                run.thinking_effort);
    }
    // A limit of 0 turns this stop off. The count comes from progress_check, which runs after each
    // stored step.
    if (run.limits.no_progress_stop_after != 0 &&
        run.no_progress_steps >= run.limits.no_progress_stop_after) {
      return force_final_answer(run, AgentText::no_progress_instruction,
                                AgentText::no_progress_prefix, "no_progress", run.thinking_effort);
    }
    // Warns the model while it still has three steps: with a limit of 20 the notice comes at step
    // 17, leaving 17, 18 and 19. Limits below 4 get no warning.
    if (run.limits.max_steps >= 4 && step == run.limits.max_steps - 3) {
      run.conversation.push_back(user_message(run.texts[AgentText::few_steps_notice]));
    }
    // Sent once per stall; progress_check clears the flag when the signature changes, so a later
    // stall is announced again.
    if (run.limits.no_progress_notice_after != 0 &&
        run.no_progress_steps >= run.limits.no_progress_notice_after &&
        !run.no_progress_notice_sent) {
      run.conversation.push_back(user_message(run.texts[AgentText::no_progress_notice]));
      run.no_progress_notice_sent = true;
    }
    json tools = meta_tool_definitions();
    if (run.toolbox) {
      // The chat tools are asked for anew at each step, because the selection is made with the
      // toolbox's current state.
      json offered = run.toolbox->definitions();
      if (offered.is_array()) {
        for (auto& t : offered) tools.push_back(std::move(t));
      }
    }
    // Fitting comes after the notices and the tool list are ready, so the estimate covers what is
    // really sent.
    switch (fit_context(run, &tools)) {
      case Fit::too_large:
        return error_outcome("CHAT_REQUEST_TOO_LARGE");
      case Fit::stop:
        return stopped();
      case Fit::go_on:
        break;
    }
    auto reply = run.call_model(run.conversation, &tools);
    if (!reply) return error_outcome(reply.error().code, reply.error().detail);
    // Usage is added before the cancel check, so a stopped reply still counts.
    add_usage(run, reply->usage);
    if (reply->cancelled) return stopped();

    if (reply->tool_calls.empty()) {
      const std::string answer(helpers::trim_white_space(reply->text));
      if (!answer.empty()) {
        record_answer_step(run, step, answer);
        AgentLoopOutcome done;
        done.kind = Kind::completed;
        done.answer = answer;
        done.truncated = reply->truncated;
        return done;
      }
      // There is neither text nor a call, so the answer is asked for once more. If the output
      // limit cut the reply off, thinking is turned off for that call to leave its room to the
      // answer.
      return reply->truncated
                 ? force_final_answer(run, AgentText::no_answer_instruction, std::nullopt,
                                      "chat_output_truncated", config::ThinkingEffort::Off)
                 : force_final_answer(run, AgentText::no_answer_instruction, std::nullopt,
                                      "empty_answer", run.thinking_effort);
    }

    // Must come before the rows are opened, so that rows, events and tool messages all carry the
    // same id.
    complete_tool_call_ids(reply->tool_calls, step);
    auto rows = open_rows(run, *reply, step);
    if (!rows) return error_outcome(rows.error());
    std::vector<ChatMessage> queued;
    std::optional<agent::AgentAskPayload> ask;
    // A cut-off reply may hold incomplete arguments, so none of its calls is run. Each still gets
    // a closed row and a tool message that tells the model why.
    if (reply->truncated) {
      const std::string skip(run.texts[AgentText::skipped_truncated]);
      for (std::size_t i = 0; i < reply->tool_calls.size(); ++i) {
        const auto& call = reply->tool_calls[i];
        if (auto r = close_row(run, (*rows)[i], call, step, AgentStepStatus::rejected,
                               one_line_preview(skip, 200), std::nullopt);
            !r) {
          return error_outcome(r.error());
        }
        queued.push_back(tool_message(call, skip));
      }
    } else {
      std::uint64_t handled = 0;
      for (std::size_t i = 0; i < reply->tool_calls.size(); ++i) {
        const auto& call = reply->tool_calls[i];
        CallOutcome outcome;
        std::optional<AgentText> skipped;
        // The reasons to skip are tested in order: a question already asked, the call cap, then a
        // stop request. A skipped call still gets a closed row and a result.
        if (ask) {
          skipped = AgentText::skipped_question;
          outcome.status = AgentStepStatus::rejected;
        } else if (run.limits.call_cap != 0 && handled >= run.limits.call_cap) {
          skipped = AgentText::skipped_call_cap;
          outcome.status = AgentStepStatus::rejected;
        } else if (run.cancel->load()) {
          skipped = AgentText::skipped_paused;
          outcome.status = AgentStepStatus::cancelled;
        } else {
          outcome = execute_tool_call(run, call);
          if (outcome.control == CallOutcome::Control::error) {
            return error_outcome(outcome.error_code);
          }
          // Edits made through these chat tools count as file changes, and so as progress, only
          // when the call succeeded.
          if (outcome.status == AgentStepStatus::succeeded &&
              (call.name == "kb_edit" || call.name == "kb_create" || call.name == "kb_delete")) {
            run.file_changes = saturating_add(run.file_changes, 1);
          }
        }
        if (skipped) {
          outcome.text = std::string(run.texts[*skipped]);
          outcome.summary = one_line_preview(outcome.text, 200);
        }
        if (auto r = close_row(run, (*rows)[i], call, step, outcome.status, outcome.summary,
                               outcome.artifact_id);
            !r) {
          return error_outcome(r.error());
        }
        // The count belongs to the run, not to the step, so trips in separate steps add up; the
        // third ends the run as failed.
        if (run.guard_trips > 2) {
          AgentLoopOutcome failed;
          failed.kind = Kind::failed;
          failed.code = "guard_tripped";
          return failed;
        }
        ++handled;
        if (outcome.control == CallOutcome::Control::ask) {
          // The question gets no tool message here. It is kept aside until the step is stored, and
          // the remaining calls of the reply are skipped.
          ask = std::move(outcome.ask);
        } else {
          queued.push_back(tool_message(call, std::move(outcome.text)));
        }
      }
    }
    // The assistant message must stand before the results that answer its calls, so the results
    // wait in the queue until all calls are handled. An error return before this point leaves the
    // conversation without a half-finished step.
    run.conversation.push_back(assistant_message(*reply));
    for (auto& m : queued) run.conversation.push_back(std::move(m));
    // The step is stored before a question suspends the run, so the suspended task already holds
    // this step's conversation and counters.
    if (auto stored = store_step(run, step); !stored) return error_outcome(stored.error());
    if (ask) {
      AgentLoopOutcome suspended;
      suspended.kind = Kind::suspended;
      suspended.ask = std::move(ask);
      return suspended;
    }
    // Measured only for steps after which the loop goes on. The result is used by the notice and
    // stop checks of the next pass.
    progress_check(run);
  }
}

}  // namespace lorvex::chat_agent
