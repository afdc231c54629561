// The turn's chat model and its limits, and the silent rounds made with it; see turn_phases.h.
// The active chat provider is read once per turn (and once per budget); the platform catalogue
// entry comes from the client's cache.
#include <algorithm>
#include <nlohmann/json.hpp>

#include "infra/chat/context_meter/turn_budget.h"
#include "infra/chat/model/chat_dispatch.h"
#include "infra/chat/model/provider_messages.h"
#include "infra/chat/store/attachments.h"
#include "infra/chat/turn/turn_phases.h"
#include "infra/platform_client/platform_session.h"
#include "infra/trace/decision_trace.h"

namespace lorvex::chat_turn {
namespace {

using chat::chat_failure;

// Fills catalog_entry only for a platform provider. A missing client, a failed lookup and an
// unlisted model all leave it empty without an error; turn_model_limits then keeps the configured
// limits, and choose_turn_model treats the platform model as having no vision.
void find_catalog_entry(const chat::ModelCallServices& services, TurnProvider& chosen) {
  if (chosen.local || chosen.provider.provider_type != providers::kProviderPlatform) return;
  platform_client::SharedPlatformClient client =
      services.platform ? services.platform : platform_client::current_platform_session();
  if (!client) return;
  auto entry =
      platform_client::cached_platform_catalog(*client, "chat", chosen.provider.model_name);
  if (entry && *entry) chosen.catalog_entry = std::move(**entry);
}

}  // namespace

// The storage error is first mapped to a chat code; the detail is copied separately because
// chat_failure is given only the code.
ChatError turn_storage_error(const vault::VaultError& error) {
  const auto mapped = chat_store::chat_storage_error(error);
  ChatError out = chat_failure(mapped.code);
  out.detail = mapped.detail;
  return out;
}

void trace_turn_line(const std::string& trace_id, std::string_view line) {
  trace::append_decision_trace(trace_id + " " + std::string(line));
}

// Takes the messages by value so that their contents can be moved out. Ordinals must not be
// negative: the cast to unsigned would turn -1 into a huge position.
std::vector<rag::HistoryEntry> history_entries(std::vector<OrdinalMessage> messages) {
  std::vector<rag::HistoryEntry> out;
  out.reserve(messages.size());
  for (auto& [ordinal, message] : messages) {
    out.push_back({static_cast<std::uint64_t>(ordinal), std::move(message)});
  }
  return out;
}

std::expected<TurnProvider, ChatError> load_turn_provider(const ChatServiceContext& context) {
  auto record = chat::load_chat_provider(*context.vault);
  if (!record) return std::unexpected(turn_storage_error(record.error()));
  TurnProvider out;
  out.record = *record;
  // No stored provider record is not a failure: it selects the local model.
  out.local = !record->has_value();
  if (out.local) {
    out.provider.id = std::string(providers::kProviderLocal);
    out.provider.name = std::string(providers::kProviderLocal);
    out.provider.provider_type = std::string(providers::kProviderLocal);
  } else {
    out.provider = chat::stored_provider_of(**record);
  }
  // Must come after the provider is filled in, since the lookup reads its type and model name.
  find_catalog_entry(*context.services, out);
  return out;
}

std::expected<TurnLimits, ChatError> turn_model_limits(ChatServiceContext& context,
                                                       const TurnProvider& chosen) {
  chat::ModelCallServices& services = *context.services;
  const config::ChatConfig& settings = services.chat;
  // Starts from the configured limits with tools off; the branches below decide whether tools are
  // usable.
  TurnLimits out{settings.context_tokens, settings.max_output_tokens, false};
  if (chosen.local) {
    if (!services.local_engine) return std::unexpected(chat_failure("CHAT_LOCAL_MODEL_NOT_READY"));
    auto model = services.local_engine->chat_model_registry();
    if (!model) return std::unexpected(chat_failure(model.error().code, model.error().retryable));
    const auto w = chat::local_turn_window(
        settings.context_tokens, settings.max_output_tokens,
        context.local_engine_on_gpu ? chat::kLocalGpuWindowCap : chat::kLocalCpuWindowCap);
    out.window = w.context_window;
    out.max_output = w.answer_reserve;
    out.tools_usable = services.local_engine->supports_tool_calling(*model);
  } else {
    {
      // The lock covers only the lookup in the shared refusal set and is released before the
      // limits are worked out.
      std::lock_guard lock(services.native_tool_refusals.mutex);
      out.tools_usable =
          !services.native_tool_refusals.keys.contains(chat::provider_key(chosen.provider));
    }
    if (chosen.catalog_entry) {
      // The platform model's own limits narrow the settings.
      const platform_client::AccountCatalogItem& entry = *chosen.catalog_entry;
      if (entry.max_input_tokens > 0) {
        // A quarter of the entry's input limit, but at least 512, caps the window: 32768 gives
        // 8192, and a configured window of 6000 stays 6000. A limit of zero or less changes
        // nothing.
        out.window = std::min<std::uint64_t>(
            out.window,
            std::max<std::uint64_t>(static_cast<std::uint64_t>(entry.max_input_tokens) / 4, 512));
      }
      if (entry.max_output_tokens > 0) {
        const auto entry_output = static_cast<std::uint64_t>(entry.max_output_tokens);
        // Uses the window already narrowed above, so the order matters. In automatic mode, an
        // entry output of 8192 with a window of 8192 gives min(8192, 2048) = 2048, and the
        // configured maximum plays no part. Otherwise the smaller of the two maxima applies.
        out.max_output =
            settings.max_output_tokens_auto
                ? std::clamp<std::uint64_t>(std::min(entry_output, out.window / 4), 128, 32768)
                : std::min(entry_output, out.max_output);
      }
      // The catalogue can only withdraw tools; it cannot bring them back after a recorded refusal.
      out.tools_usable = out.tools_usable && entry.capabilities.tools;
    }
  }
  return out;
}

// The returned callable holds context by reference and cancel as a pointer, so both must outlive
// it; round is moved in. Values set on a request take precedence over those of the round or the
// settings.
rag::ModelCall silent_model_round(ChatServiceContext& context, const std::atomic<bool>* cancel,
                                  SilentRound round) {
  return [&context, cancel, round = std::move(round)](const rag::ModelCallRequest& request)
             -> std::expected<rag::ModelCallReply, rag::ModelCallError> {
    // A fresh record and sink for each call, so answers and usage do not carry over between
    // rounds.
    chat::ChatStreamRecord record;
    chat::SilentChatSink silent;
    auto out = chat::run_model_round(
        *context.services,
        {.messages = request.messages,
         .provider = round.provider,
         .context_tokens = round.window,
         .max_output_tokens = request.max_output_tokens.value_or(round.max_output),
         .temperature = request.temperature.value_or(context.services->chat.temperature),
         .attempt_key = request.request_id.value_or(round.unkeyed_attempt),
         .session_key = round.session_id,
         .cancel = cancel},
        record, silent);
    if (!out) {
      return std::unexpected(
          rag::ModelCallError{out.error().code, out.error().detail.value_or("")});
    }
    rag::ModelCallReply reply;
    // Cancellation arrives as a successful outcome, not an error, so callers must check stopped
    // before treating the text as a whole answer.
    reply.stopped = out->kind == chat::RoundOutcome::Kind::Cancelled;
    if (!record.answer.empty()) reply.text = record.answer;
    if (record.usage)
      reply.tokens_used = record.usage->prompt_tokens + record.usage->completion_tokens;
    return reply;
  };
}

}  // namespace lorvex::chat_turn
