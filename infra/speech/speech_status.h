// Whether dictation can run and why not: the status record of the speech settings (the local
// model's state, the chosen speech provider's data boundary, key and confirmation), and the rules
// that decide it. The record is computed from facts the caller gathers (the configuration, the
// catalogue entry and folder state, the provider row and its key); nothing here reads storage.
//
// Data boundaries: "local_network" for an endpoint on a local or private host (no key, no
// confirmation), "platform" for the maker's platform (a connected account instead of a key),
// "third_party" otherwise (a key and the user's confirmation of this provider, endpoint and
// model).
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "infra/config/global_config.h"
#include "infra/model_pack/pack_manifest.h"
#include "infra/speech/speech_catalog.h"

namespace lorvex::speech {

struct SpeechLocalStatus {
  std::string model_id;
  std::string label;
  std::string state;  // "absent", "downloading", "ready" or "error"
  std::optional<std::string> error;
  std::uint64_t downloaded_bytes = 0;
  std::uint64_t total_bytes = 0;
  std::uint64_t estimated_bytes = 0;
  std::string install_path;
  bool engine_installed = false;
  bool operator==(const SpeechLocalStatus&) const = default;
};

struct SpeechCloudStatus {
  std::string provider_id;
  std::string name;
  std::string host;
  std::string model_name;
  bool has_key = false;
  std::string boundary;  // "local_network", "third_party" or "platform"
  bool confirmed = false;
  bool operator==(const SpeechCloudStatus&) const = default;
};

struct SpeechStatus {
  std::string model;
  std::string configured_model;
  std::string kind;  // "off", "local" or "cloud"
  std::string language;
  bool ready = false;
  std::optional<std::string> not_ready;
  std::optional<SpeechLocalStatus> local;
  std::optional<SpeechCloudStatus> cloud;
  bool operator==(const SpeechStatus&) const = default;
};

nlohmann::json speech_status_json(const SpeechStatus& status);

// The local model's section: "downloading" with the running download's counts, else the
// folder's state (an error with its code).
SpeechLocalStatus local_speech_status(
    const SpeechModelTrust& entry, const model_pack::ModelPackState& folder_state,
    std::optional<std::pair<std::uint64_t, std::uint64_t>> download_progress,
    std::string install_path, bool engine_installed);

// What the status needs of a chosen speech provider row.
struct SpeechProviderFacts {
  std::string id;
  std::string name;
  std::string provider_type;
  std::optional<std::string> endpoint;
  std::string model_name;
  bool has_key = false;             // the key resolves and is not blank (endpoints)
  bool platform_connected = false;  // a platform account is connected (the platform)
};

// The text after the first "://" up to the next "/" (the whole endpoint without "://").
std::string speech_endpoint_host(std::string_view endpoint);
// "platform", "local_network" or "third_party".
std::string speech_boundary(const SpeechProviderFacts& provider);
bool is_platform_provider(std::string_view provider_type);

// The status of a configuration: `chosen_local` when the configured model is the local model's
// id, else `provider` when it names a speech provider row, else off.
SpeechStatus compute_speech_status(const config::SpeechConfig& config,
                                   std::optional<SpeechLocalStatus> local, bool chosen_local,
                                   const std::optional<SpeechProviderFacts>& provider);

}  // namespace lorvex::speech
