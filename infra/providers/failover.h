// Which stored chat provider takes over a failing chat request, and what the hand-over changes.
//
// A candidate is another OpenAI-compatible chat provider on a remote host with a large enough
// context window, vision when the request carries images, no earlier refusal of native tool
// definitions when tools are offered, no running cool-down, and a usable key. Candidates of the
// primary provider's region (from the provider catalogue) come first. The key is read last, so a
// row without a usable key costs one credential-store read; it is never kept.
//
// The shared tables are each locked only around their own test, never together and never
// across a credential-store read or a limit lookup.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/helpers/shared_helpers.h"
#include "infra/common/secret_reader.h"
#include "infra/config/global_config.h"
#include "infra/providers/stored_provider.h"

namespace lorvex::providers {

struct FailoverRequirements {
  std::uint64_t min_context = 0;  // the configured chat context
  bool needs_vision = false;      // some message of the request carries images
};

// Keys "<id>|<endpoint>|<model name>" of providers that refused native tool definitions.
struct NativeToolRefusals {
  std::mutex mutex;
  std::set<std::string> keys;
};

// Provider id to the monotonic instant at which its cool-down ends.
struct FailoverCooldownTable {
  std::mutex mutex;
  helpers::FailoverCooldowns ends;
};

// The instant of the steady clock in the cool-down table's form.
helpers::FailoverInstant failover_instant(std::chrono::steady_clock::time_point t);

// What the chat services hand the selection: their chat settings, the stored chat providers
// (creation time, then name), the secret reader and the two shared tables.
struct FailoverServices {
  config::ChatConfig chat;
  std::function<std::expected<std::vector<StoredProvider>, std::string>()> list_chat_providers;
  const common::SecretReader* secrets = nullptr;
  NativeToolRefusals* native_tool_refusals = nullptr;
  FailoverCooldownTable* cooldowns = nullptr;
};

// "<id>|<endpoint or empty>|<model name>", as stored.
std::string native_tool_key(const StoredProvider& provider);

// The next provider to try, or none; every problem (a failed read included) means none.
std::optional<StoredProvider> pick_failover_provider(FailoverServices& services,
                                                     const StoredProvider& primary,
                                                     const std::vector<std::string>& tried,
                                                     const FailoverRequirements& requirements,
                                                     bool offers_native_tools);

// Records the switch: appends the id to `tried`, labels the round "<name> · <model>", and lowers
// (never raises) the request's max output tokens to what the new model allows.
void switch_to_failover_provider(const config::ChatConfig& chat, const StoredProvider& chosen,
                                 std::vector<std::string>& tried, std::uint64_t& max_output_tokens,
                                 std::string& provider_label);

}  // namespace lorvex::providers
