// The chat-service bundle a model call receives: the chat settings, the secret reader for provider
// keys, the stream idle time-out, the two tables shared by every turn (providers that refused
// native tool definitions, and the failover cool-downs), the stored chat providers for failover,
// the platform client, the local engine, and how remote requests reach the network.
//
// One bundle is built per open vault (and again when provider settings change) and shared by the
// chat workers, agent threads and the crawler; it is read-only except for the two tables, each
// behind its own lock, which is held only around one lookup or one update.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "infra/chat/model/local_generator.h"
#include "infra/common/secret_reader.h"
#include "infra/config/global_config.h"
#include "infra/http/provider_request.h"
#include "infra/platform_client/platform_client.h"
#include "infra/providers/failover.h"
#include "infra/providers/stored_provider.h"

namespace lorvex::chat {

inline constexpr std::chrono::milliseconds kStreamIdleTimeout{120000};

struct ModelCallServices {
  config::ChatConfig chat;
  std::shared_ptr<const common::SecretReader> secrets;
  std::chrono::milliseconds stream_idle_timeout = kStreamIdleTimeout;
  // Keys "<id>|<endpoint>|<model name>" of providers that refused native tool definitions.
  providers::NativeToolRefusals native_tool_refusals;
  providers::FailoverCooldownTable failover_cooldowns;
  // The stored chat providers (creation time, then name), for the failover selection.
  std::function<std::expected<std::vector<providers::StoredProvider>, std::string>()>
      list_chat_providers;
  // The platform client; none: the session slot's client of the connected account.
  platform_client::SharedPlatformClient platform;
  std::shared_ptr<LocalGenerator> local_engine;
  // How remote provider requests reach the network (the address guards, then the HTTP client).
  http::ProviderTransport transport = http::default_provider_transport();
  // The pause between the retries of the agents' model call.
  std::function<void(std::chrono::milliseconds)> sleep = [](std::chrono::milliseconds d) {
    std::this_thread::sleep_for(d);
  };
  // The monotonic clock of the failover cool-downs.
  std::function<std::chrono::steady_clock::time_point()> now = [] {
    return std::chrono::steady_clock::now();
  };
};

}  // namespace lorvex::chat
