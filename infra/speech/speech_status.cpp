// The speech status; see the header.
#include "infra/speech/speech_status.h"

#include <nlohmann/json.hpp>

#include "infra/http/provider_agent.h"
#include "infra/speech/speech_provider.h"

namespace lorvex::speech {

// Turns facts about the local model and the chosen provider into one readiness record and writes
// that record as JSON. The caller obtains the local section from local_speech_status and passes it
// to compute_speech_status, which picks off, local or cloud and sets at most one reason for not
// being ready; ready is then the absence of a reason. For a provider, the data boundary is decided
// first, since it determines which conditions apply. In the JSON the top-level keys are present in
// all cases, with null for a missing reason or section.
nlohmann::json speech_status_json(const SpeechStatus& s) {
  nlohmann::json out = {{"model", s.model}, {"configuredModel", s.configured_model},
                        {"kind", s.kind},   {"language", s.language},
                        {"ready", s.ready}, {"notReady", nullptr},
                        {"local", nullptr}, {"cloud", nullptr}};
  if (s.not_ready) out["notReady"] = *s.not_ready;
  if (s.local) {
    const SpeechLocalStatus& l = *s.local;
    out["local"] = {{"modelId", l.model_id},
                    {"label", l.label},
                    {"state", l.state},
                    {"error", l.error ? nlohmann::json(*l.error) : nlohmann::json(nullptr)},
                    {"downloadedBytes", l.downloaded_bytes},
                    {"totalBytes", l.total_bytes},
                    {"estimatedBytes", l.estimated_bytes},
                    {"installPath", l.install_path},
                    {"engineInstalled", l.engine_installed}};
  }
  if (s.cloud) {
    const SpeechCloudStatus& c = *s.cloud;
    out["cloud"] = {{"providerId", c.provider_id}, {"name", c.name},      {"host", c.host},
                    {"modelName", c.model_name},   {"hasKey", c.has_key}, {"boundary", c.boundary},
                    {"confirmed", c.confirmed}};
  }
  return out;
}

SpeechLocalStatus local_speech_status(
    const SpeechModelTrust& entry, const model_pack::ModelPackState& folder_state,
    std::optional<std::pair<std::uint64_t, std::uint64_t>> download_progress,
    std::string install_path, bool engine_installed) {
  SpeechLocalStatus out;
  out.model_id = entry.model_id;
  out.label = entry.label.empty() ? entry.model_id : entry.label;
  out.estimated_bytes = entry.estimated_bytes;
  out.install_path = std::move(install_path);
  out.engine_installed = engine_installed;
  // A running download outranks the folder's state, so a half-filled folder is not reported as
  // absent or broken.
  if (download_progress) {
    out.state = "downloading";
    out.downloaded_bytes = download_progress->first;
    out.total_bytes = download_progress->second;
    return out;
  }
  switch (folder_state.kind) {
    case model_pack::ModelPackStateKind::ready:
      out.state = "ready";
      break;
    case model_pack::ModelPackStateKind::error:
      out.state = "error";
      out.error = folder_state.code;
      break;
    // Kinds other than ready and error count as absent.
    default:
      out.state = "absent";
      break;
  }
  return out;
}

std::string speech_endpoint_host(std::string_view endpoint) {
  const std::size_t scheme = endpoint.find("://");
  if (scheme == std::string_view::npos) return std::string(endpoint);
  std::string_view rest = endpoint.substr(scheme + 3);
  return std::string(rest.substr(0, rest.find('/')));
}

bool is_platform_provider(std::string_view provider_type) {
  return provider_type == "corvane_platform";
}

// The platform check comes first, so a platform row is not classified by its endpoint.
std::string speech_boundary(const SpeechProviderFacts& provider) {
  if (is_platform_provider(provider.provider_type)) return "platform";
  return http::is_private_host(provider.endpoint.value_or("")) ? "local_network" : "third_party";
}

SpeechStatus compute_speech_status(const config::SpeechConfig& config,
                                   std::optional<SpeechLocalStatus> local, bool chosen_local,
                                   const std::optional<SpeechProviderFacts>& provider) {
  SpeechStatus out;
  out.configured_model = config.model;
  out.language = config.language;
  out.local = std::move(local);
  // Off covers an empty model, a model that matches neither side, and a local choice without its
  // section. The configured model is still reported while model stays empty, so the two differ
  // exactly when the setting does not resolve.
  if (config.model.empty() || (!chosen_local && !provider) || (chosen_local && !out.local)) {
    out.kind = "off";
    out.not_ready = "SPEECH_NOT_CONFIGURED";
    return out;
  }
  out.model = config.model;
  // The local choice wins even when a provider is passed too.
  if (chosen_local) {
    out.kind = "local";
    // The model's state is tested before the engine, so with both missing the model is the reason
    // given.
    if (out.local->state != "ready") {
      out.not_ready = "SPEECH_MODEL_NOT_READY";
    } else if (!out.local->engine_installed) {
      out.not_ready = "SPEECH_ENGINE_NOT_INSTALLED";
    }
    out.ready = !out.not_ready;
    return out;
  }
  out.kind = "cloud";
  SpeechCloudStatus cloud;
  cloud.provider_id = provider->id;
  cloud.name = provider->name;
  cloud.model_name = provider->model_name;
  cloud.boundary = speech_boundary(*provider);
  const std::string endpoint = provider->endpoint.value_or("");
  // A connected account takes the place of the key, no confirmation is asked for, and the host
  // stays empty.
  if (cloud.boundary == "platform") {
    cloud.has_key = provider->platform_connected;
    cloud.confirmed = true;
    if (!provider->platform_connected) out.not_ready = "SPEECH_PLATFORM_NOT_CONNECTED";
  } else {
    cloud.host = speech_endpoint_host(endpoint);
    cloud.has_key = provider->has_key;
    // The fingerprint is recomputed from the current row, so editing the endpoint or the model
    // name withdraws an earlier confirmation.
    cloud.confirmed = !config.confirmed.empty() &&
                      config.confirmed == speech_confirmation_fingerprint(provider->id, endpoint,
                                                                          provider->model_name);
    // On a local network the key and confirmation are reported but do not block. For a third party
    // the missing key is named first, and the confirmation is asked for once a key exists.
    if (cloud.boundary == "third_party") {
      if (!cloud.has_key) {
        out.not_ready = "SPEECH_KEY_MISSING";
      } else if (!cloud.confirmed) {
        out.not_ready = "SPEECH_CONFIRMATION_REQUIRED";
      }
    }
  }
  out.cloud = std::move(cloud);
  out.ready = !out.not_ready;
  return out;
}

}  // namespace lorvex::speech
