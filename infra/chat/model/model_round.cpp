// The model round. Invariants: a failure is returned without failover once the record's answer
// or reasoning grew during the attempt; the tried list holds every provider used by the round,
// the turn's own first; the provider label is cleared when the round gives up.
#include "infra/chat/model/model_round.h"

#include <nlohmann/json.hpp>

#include "core/chat/answer_preamble.h"
#include "infra/chat/model/chat_dispatch.h"
#include "infra/providers/provider_record.h"

namespace lorvex::chat {
namespace {

// Runs one model round, on the local engine or on a remote provider, and adds its text and usage
// to the caller's record. The remote path works in a loop: a failed attempt is classified, then
// repeated, moved to another provider or returned, with cool-downs shared between turns through
// the services. The local path writes the tool definitions into the system message and reads calls
// back from the generated text, which passes a filter before it is shown.
bool round_needs_vision(std::span<const ChatMessage> messages) {
  return std::any_of(messages.begin(), messages.end(),
                     [](const ChatMessage& m) { return !m.images.empty(); });
}

bool in_cooldown(ModelCallServices& services, const std::string& id) {
  std::lock_guard lock(services.failover_cooldowns.mutex);
  return helpers::is_in_failover_cooldown(services.failover_cooldowns.ends, id,
                                          providers::failover_instant(services.now()));
}

// Assigning by key replaces an earlier end, so a provider that fails again cools down for the full
// period counted from now.
void start_cooldown(ModelCallServices& services, const std::string& id) {
  std::lock_guard lock(services.failover_cooldowns.mutex);
  services.failover_cooldowns.ends[id] =
      providers::failover_instant(services.now() + kFailoverCooldown);
}

enum class FailureRoute : std::uint8_t { retry_same, fail_over_cooling, fail_over, give_up };

// A first 503 repeats the same provider and a second one cools it down and moves on, while a 429
// moves on at once. Other failures, such as a 400, end the round on the turn's own provider but
// move on from a failover provider, without a cool-down.
FailureRoute route_of(const ChatError& error, bool retried, bool is_turn_provider) {
  if (error.failure_class == ChatFailureClass::error_status) {
    const std::uint16_t s = error.status;
    if (s == 403 || s == 429 || s == 451) return FailureRoute::fail_over_cooling;
    if (s >= 500 && s <= 599)
      return retried ? FailureRoute::fail_over_cooling : FailureRoute::retry_same;
  }
  if (error.failure_class == ChatFailureClass::transport && error.network_failure) {
    return FailureRoute::fail_over_cooling;
  }
  return is_turn_provider ? FailureRoute::give_up : FailureRoute::fail_over;
}

std::expected<RoundOutcome, ChatError> remote_round(ModelCallServices& services,
                                                    const ModelRoundRequest& request,
                                                    ChatStreamRecord& record, ChatEventSink& sink) {
  const providers::StoredProvider& turn_provider = request.provider;
  const std::atomic<bool>* cancel = request.cancel;
  // Each attempt gets its own copy of the request, so a failover's provider and token limit never
  // reach the caller's. Record and sink are shared by the attempts.
  auto dispatch = [&](const providers::StoredProvider& p, std::uint64_t max_tokens) {
    ModelRoundRequest attempt = request;
    attempt.provider = p;
    attempt.max_output_tokens = max_tokens;
    return call_chat_provider(services, attempt, record, sink);
  };
  // With failover off there is exactly one attempt: a 5xx is not repeated here, and cool-downs are
  // neither read nor started.
  if (!services.chat.auto_failover) return dispatch(turn_provider, request.max_output_tokens);

  providers::FailoverServices selection{services.chat, services.list_chat_providers,
                                        services.secrets.get(), &services.native_tool_refusals,
                                        &services.failover_cooldowns};
  const providers::FailoverRequirements requirements{services.chat.context_tokens,
                                                     round_needs_vision(request.messages)};
  const bool offers_tools = request.tools != nullptr;
  std::vector<std::string> tried{turn_provider.id};
  providers::StoredProvider current = turn_provider;
  std::uint64_t max_tokens = request.max_output_tokens;
  auto switch_to = [&](const providers::StoredProvider& chosen) {
    std::string label;
    providers::switch_to_failover_provider(services.chat, chosen, tried, max_tokens, label);
    record.provider_label = std::move(label);
    current = chosen;
  };
  // A turn provider that is still cooling down is passed over before the first attempt. If the
  // selection finds no other, it is called all the same.
  if (in_cooldown(services, turn_provider.id)) {
    if (auto chosen = providers::pick_failover_provider(selection, turn_provider, tried,
                                                        requirements, offers_tools)) {
      switch_to(*chosen);
    }
  }

  // Holds the error of the first provider the loop moved away from, which is the one returned when
  // the choices run out: a 429 followed by a 400 from the failover provider reports the 429.
  std::optional<ChatError> first_failure;
  bool retried = false;
  for (;;) {
    // Measured anew for each attempt, because the record may already hold text from earlier
    // rounds; a test for an empty answer would then rule out failover for the rest of the turn.
    const std::size_t answer_before = record.answer.size();
    const std::uint64_t reasoning_before = record.reasoning_bytes;
    auto result = dispatch(current, max_tokens);
    if (result) return result;
    if (record.answer.size() != answer_before || record.reasoning_bytes != reasoning_before) {
      return result;  // something reached the user: no failover
    }
    // Checked before routing, so a failure that follows a cancel neither starts a cool-down nor
    // calls another provider.
    if (cancel != nullptr && cancel->load()) return result;
    const FailureRoute route = route_of(result.error(), retried, current.id == turn_provider.id);
    if (route == FailureRoute::give_up) return result;
    if (route == FailureRoute::retry_same) {
      retried = true;
      continue;
    }
    if (!first_failure) first_failure = result.error();
    if (route == FailureRoute::fail_over_cooling) start_cooldown(services, current.id);
    auto chosen = providers::pick_failover_provider(selection, turn_provider, tried, requirements,
                                                    offers_tools);
    if (!chosen) {
      record.provider_label.reset();
      return std::unexpected(std::move(*first_failure));
    }
    switch_to(*chosen);
    // The single repeat on a 5xx is counted per provider, so the new one gets its own.
    retried = false;
  }
}

std::expected<RoundOutcome, ChatError> local_round(ModelCallServices& services,
                                                   const ModelRoundRequest& round,
                                                   ChatStreamRecord& record, ChatEventSink& sink) {
  const nlohmann::json* tools = round.tools;
  const bool offered = tools != nullptr && tools->is_array() && !tools->empty();
  LocalGenerationRequest request;
  // Copied because the tool prompt is written into the messages below; the caller's history stays
  // unchanged.
  request.messages.assign(round.messages.begin(), round.messages.end());
  if (offered) {
    const auto& definitions = tools->get_ref<const nlohmann::json::array_t&>();
    if (request.messages.empty() || request.messages.front().role != ChatRole::system) {
      ChatMessage system;
      system.role = ChatRole::system;
      system.content = build_text_tool_prompt(definitions, "");
      request.messages.insert(request.messages.begin(), std::move(system));
    } else {
      ChatMessage& system = request.messages.front();
      // The existing system text goes through the prompt builder and is replaced by its result, so
      // no second system message is put in front.
      system.content = build_text_tool_prompt(definitions, system.content);
    }
  }
  if (!services.local_engine) return std::unexpected(chat_failure("CHAT_LOCAL_ENGINE_FAILED"));
  LocalGenerator& engine = *services.local_engine;
  auto model = engine.chat_model_registry();
  if (!model) return std::unexpected(chat_failure(model.error().code, model.error().retryable));

  LocalRoundText text;
  // Arming depends on the model and not on the tools offered, since a model may write a call
  // unasked and that text must not be shown.
  text.filter.armed = engine.supports_tool_calling(*model);
  text.record = &record;
  text.sink = &sink;
  request.cancel = round.cancel;
  request.context_tokens = round.context_tokens;
  request.max_output_tokens = round.max_output_tokens;
  request.temperature = round.temperature;
  request.thinking = round.thinking != config::ThinkingEffort::Off;
  const LocalTextCallback content = [&text, thinking = request.thinking](std::string_view chunk) {
    if (thinking) {
      text.on_local_content_thinking(chunk);
    } else {
      text.on_local_content(chunk);
    }
  };
  const LocalTextCallback reasoning = [&text](std::string_view chunk) {
    text.on_local_reasoning(chunk);
  };
  auto generated = engine.run_local_generation(*model, request, content,
                                               request.thinking ? &reasoning : nullptr);
  if (!generated) {
    return std::unexpected(chat_failure(generated.error().code, generated.error().retryable));
  }
  std::vector<ChatToolCall> calls;
  // An armed filter that captured no call is flushed, so text it still holds at the end reaches
  // the answer. A captured call is parsed only if tools were offered; otherwise its text is
  // dropped.
  if (text.filter.armed && !text.filter.captured) {
    text.emit(flush_tool_text_filter(text.filter));
  } else if (text.filter.captured && offered) {
    calls = parse_text_tool_calls(*text.filter.captured, *tools);
  }
  UsageStats usage;
  usage.prompt_tokens = generated->prompt_tokens;
  usage.completion_tokens = generated->completion_tokens;
  // Only the two sums change on an existing total: 100 prompt tokens, then 150, give 250, while
  // its cached count and snippet figures stay as they are.
  if (record.usage) {
    record.usage->prompt_tokens += usage.prompt_tokens;
    record.usage->completion_tokens += usage.completion_tokens;
  } else {
    record.usage = usage;
  }
  record.output_truncated = generated->stop == LocalStopReason::length;
  // Comes after the usage update, so a cancelled round's tokens are still counted, and before the
  // calls are looked at, so calls parsed from a cancelled generation are discarded.
  if (generated->stop == LocalStopReason::cancelled) {
    return RoundOutcome{RoundOutcome::Kind::Cancelled, false, {}};
  }
  if (!calls.empty()) return RoundOutcome{RoundOutcome::Kind::ToolCalls, false, std::move(calls)};
  return RoundOutcome{RoundOutcome::Kind::Finished, false, {}};
}

}  // namespace

void LocalRoundText::emit(std::string_view text) {
  // The filter can hold a whole chunk back; returning early keeps content_emitted false until
  // there is real text.
  if (text.empty()) return;
  record->answer += text;
  record->content_emitted = true;
  sink->emit_chat_token(text);
}

void LocalRoundText::on_local_content(std::string_view chunk) {
  emit(filter_tool_text_chunk(filter, chunk));
}

void LocalRoundText::on_local_content_thinking(std::string_view chunk) {
  // Stripping is tried only while the record's answer is empty. Once text is there, even from an
  // earlier round, chunks go to the filter unchanged.
  if (record->answer.empty()) chunk = strip_answer_preamble(chunk, PreambleMarkers::think_end);
  on_local_content(chunk);
}

void LocalRoundText::on_local_reasoning(std::string_view chunk) { sink->emit_chat_thinking(chunk); }

std::expected<RoundOutcome, ChatError> run_model_round(ModelCallServices& services,
                                                       const ModelRoundRequest& request,
                                                       ChatStreamRecord& record,
                                                       ChatEventSink& sink) {
  // The local path has no failover: its failure goes straight back to the caller, and no remote
  // provider is tried.
  if (request.provider.provider_type == providers::kProviderLocal) {
    return local_round(services, request, record, sink);
  }
  return remote_round(services, request, record, sink);
}

}  // namespace lorvex::chat
