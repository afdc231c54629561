// The model rounds of a turn; see turn_phases.h. Each round rebuilds the request from the prompt
// and the tool results so far (tool results ride in the user message, not as tool messages) and
// offers, while rounds are left, the tools the turn's state admits at that moment (the same rule
// by which the runner admits calls); calls asked for without tools on offer get one last round,
// still without tools. Every request passes the size guard.
#include "core/rag/budget.h"
#include "core/rag/prompt.h"
#include "infra/chat/turn/request_size_guard.h"
#include "infra/chat/turn/turn_ids.h"
#include "infra/chat/turn/turn_phases.h"

namespace lorvex::chat_turn {
namespace {

using chat::chat_failure;

constexpr std::string_view kToolPassagesLabel = "检索到的参考资料";

chat_routing::ToolStepEvent tool_step_event(const tools::ToolCallEvent& e) {
  chat_routing::ToolStepEvent out;
  out.call_id = e.call_id;
  out.tool = e.tool;
  out.argument_preview = e.label;
  out.finished = e.phase == tools::ToolCallPhase::finished;
  if (out.finished) {
    out.status = e.status == tools::ToolStatus::ok ? "ok" : "failed";
    out.error_code = e.reason;
    out.result_count = e.item_count;
    out.provider_label = e.provider.value_or("");
    out.web_items = e.web_items;
  }
  return out;
}

// The passages the tools found, numbered like the references (they follow the `seeded` citations
// of the turn's own retrieval), then the tools' texts: a tool's note that speaks of the numbered
// passages above finds them there.
std::vector<rag::ToolResultText> prompt_tool_results(const tools::TurnToolState& state,
                                                     std::size_t seeded) {
  std::vector<rag::ToolResultText> out;
  out.reserve(state.result_texts.size() + 1);
  std::string passages;
  for (std::size_t i = seeded; i < state.citations.size(); ++i) {
    const chat_store::Citation& c = state.citations[i].citation;
    if (!passages.empty()) passages += "\n\n";
    passages += rag::knowledge_reference_block(
        {c.title, c.heading_path, c.excerpt, c.ref,
         state.citations[i].kind == tools::CitationKind::table_result});
  }
  if (!passages.empty()) out.emplace_back(std::string(kToolPassagesLabel), std::move(passages));
  for (const auto& r : state.result_texts) out.emplace_back(r.tool, r.text);
  return out;
}

// One request of the turn: the prompt with the tool results so far, within the size guard.
std::expected<std::vector<chat::ChatMessage>, ChatError> request_messages(
    const TurnPrompt& prompt, const TurnKnowledge& knowledge, const tools::ToolRunContext& run,
    bool with_tools) {
  auto messages = rag::build_prompt_messages(
      prompt.prompts->chat, prompt.prompts->knowledge, prompt.skill_head, prompt.history,
      prompt.user_part, prompt.images, prompt.knowledge.references, knowledge.web_results,
      prompt_tool_results(run.state, prompt.knowledge.citations.size()), with_tools,
      knowledge.retrieval_wanted);
  auto guarded = guard_request_size(messages);
  if (!guarded) return std::unexpected(guarded.error());
  return messages;
}

// The knowledge part of the usage, measured on the first request.
std::expected<std::optional<KnowledgeUsage>, ChatError> knowledge_usage_base(
    vault::Vault& vault, const TurnSnapshot& snapshot, const TurnKnowledge& knowledge,
    const TurnPrompt& prompt, const OfferedTools& offer, const tools::ToolRunContext& run) {
  if (!knowledge.retrieval_wanted) return std::optional<KnowledgeUsage>();
  auto first = request_messages(prompt, knowledge, run, !offer.specs.empty());
  if (!first) return std::unexpected(first.error());
  const std::uint64_t request_tokens =
      first->empty() ? 0 : rag::estimate_tokens(first->back().content);
  auto base = knowledge_usage_stats(vault, snapshot.job.session_id, snapshot.user_message_id,
                                    prompt.knowledge.citations, request_tokens, 0);
  if (!base) return std::unexpected(base.error());
  return std::optional<KnowledgeUsage>(std::move(*base));
}

}  // namespace

std::expected<TurnRounds, ChatError> run_turn_rounds(
    ChatServiceContext& context, const TurnSnapshot& snapshot, const TurnKnowledge& knowledge,
    const TurnPrompt& prompt, const OfferedTools& offer, const TurnTools& tools,
    tools::ToolRunContext& run, TurnProgress& progress, ChatTurnSink& sink) {
  TurnRounds out;
  auto usage_base = knowledge_usage_base(*context.vault, snapshot, knowledge, prompt, offer, run);
  if (!usage_base) return std::unexpected(usage_base.error());
  out.usage_base = std::move(*usage_base);

  chat::ChatStreamRecord record;
  OfferedTools round_offer;
  auto round_request = [&](std::span<const chat::ChatMessage> messages, bool with_tools,
                           std::string step) {
    return chat::ModelRoundRequest{.messages = messages,
                                   .tools = with_tools ? &*round_offer.definitions : nullptr,
                                   .provider = snapshot.chosen.provider,
                                   .thinking = snapshot.effort,
                                   .context_tokens = snapshot.limits.window,
                                   .max_output_tokens = snapshot.limits.max_output,
                                   .temperature = context.services->chat.temperature,
                                   .attempt_key = turn_call_id(snapshot.request_id, step),
                                   .session_key = snapshot.job.session_id,
                                   .cancel = snapshot.job.cancel_flag.get()};
  };
  auto fail_with_answer = [&](ChatError error) -> std::expected<TurnRounds, ChatError> {
    progress.answer = record.answer;
    progress.usage = record.usage;
    return std::unexpected(std::move(error));
  };
  bool calls_left = false;
  for (std::uint64_t round = 0;; ++round) {
    round_offer = OfferedTools();
    if (!offer.specs.empty() && round < tools.caps.max_rounds) {
      round_offer = round_tool_offer(offer, prompt.tool_room, *tools.catalogue, tools.settings, run,
                                     snapshot.chosen.local);
    }
    const bool with_tools = !round_offer.specs.empty();
    auto messages = request_messages(prompt, knowledge, run, with_tools);
    if (!messages) return fail_with_answer(messages.error());
    trace_turn_line(snapshot.trace_id,
                    "round=" + std::to_string(round) +
                        " generate tools_offered=" + (with_tools ? "true" : "false"));
    const std::string step = std::to_string(round);
    auto answered = chat::run_model_round(*context.services,
                                          round_request(*messages, with_tools, step), record, sink);
    if (!answered) return fail_with_answer(answered.error());
    if (answered->kind != chat::RoundOutcome::Kind::ToolCalls) {
      out.outcome = answered->kind;
      break;
    }
    record.answer.clear();
    if (!with_tools) {
      // Calls asked for without tools on offer: one last round, still without tools.
      auto last_messages = request_messages(prompt, knowledge, run, false);
      if (!last_messages) return fail_with_answer(last_messages.error());
      auto last = chat::run_model_round(
          *context.services, round_request(*last_messages, false, step + ":final"), record, sink);
      if (!last) return fail_with_answer(last.error());
      out.outcome = last->kind;
      calls_left = last->kind == chat::RoundOutcome::Kind::ToolCalls;
      break;
    }
    std::vector<tools::ModelToolCall> calls;
    std::string names;
    for (const auto& c : answered->tool_calls) {
      calls.push_back({c.id, c.name, c.arguments});
      names += (names.empty() ? "" : ",") + c.name;
    }
    trace_turn_line(snapshot.trace_id, "round=" + std::to_string(round) + " model_calls=" +
                                           std::to_string(calls.size()) + " names=" + names);
    const bool stopped = tools::run_tool_calls(
        run, std::move(calls), round,
        [&sink](const tools::ToolCallEvent& e) { sink.emit_chat_tool(tool_step_event(e)); });
    if (stopped) {
      out.outcome = chat::RoundOutcome::Kind::Cancelled;
      break;
    }
  }
  progress.answer = record.answer;
  progress.usage = record.usage;
  progress.finish_truncated = record.output_truncated;
  if (calls_left) return std::unexpected(chat_failure("CHAT_STREAM_FAILED", true));
  return out;
}

}  // namespace lorvex::chat_turn
