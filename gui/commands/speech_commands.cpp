// The speech commands: the dictation status and settings (the model, the language, the cloud
// confirmation), the local model's download and removal, the warm-up of the local recogniser,
// and the transcription of one recording by the local model, a cloud provider or the platform.
//
// Invariants: none of them takes the vault access gate (the provider lookup copes with a closed
// vault). One transcription runs at a time in the whole program (`speech_transcribing`, a
// try-lock: a second one is refused with SPEECH_BUSY, never queued). Audio goes to an outside
// endpoint only with a stored key and the user's confirmation of exactly that provider id,
// endpoint and model; a local or private endpoint needs neither. The model's removal deletes only
// the files its manifest names (and the folder when it is the app home's own and empty), never
// a folder the user named through LORVEX_SPEECH_MODEL_DIR.
#include <atomic>
#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/helpers/base64.h"
#include "core/helpers/unicode_text.h"
#include "gui/app_log.h"
#include "gui/chat/commands/provider_activation.h"
#include "gui/command_family.h"
#include "gui/commands/register_commands.h"
#include "gui/local_models/chat_model_download.h"
#include "gui/vault_access.h"
#include "infra/config/config_save.h"
#include "infra/engine/engine_dirs.h"
#include "infra/http/provider_agent.h"
#include "infra/i18n/message_keys.h"
#include "infra/model_pack/pack_download.h"
#include "infra/model_pack/pack_removal.h"
#include "infra/platform_client/platform_session.h"
#include "infra/providers/provider_record.h"
#include "infra/providers/provider_store.h"
#include "infra/speech/speech_catalog.h"
#include "infra/speech/speech_platform.h"
#include "infra/speech/speech_provider.h"
#include "infra/speech/speech_status.h"
#include "infra/speech/wav_audio.h"

namespace lorvex::gui {
namespace {

using json = nlohmann::json;
using providers::ProviderRecord;

// Base64 carries three bytes in four characters, so 2,700,000 characters decode to at most
// 2,025,000 bytes. speech_transcribe compares the text's length with this bound before it decodes,
// and a text of exactly this length still passes.
constexpr std::size_t kMaxWavBase64 = 2700000;
// Speech downloads share the runtime's download slot, which is told apart by a text label. The
// prefix lets the cancel command address whatever speech download holds the slot without knowing
// its model id.
constexpr std::string_view kSpeechDownloadPrefix = "speech:";

// Only the ASCII letters A to Z change; underscores, digits and other bytes pass through. That is
// enough for the error codes, and the result does not depend on the process locale.
std::string lower(std::string_view code) {
  std::string out(code);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The speech codes all follow one key rule: backend.error.<code> and backend.next.<code> in
// lower case. A code outside the table keeps its text and takes the inference failure's keys.
CommandError speech_error(std::string_view code, bool retryable) {
  // Codes that have their own message keys. A new speech code must be added here as well as in the
  // message catalogue, or it is shown with the inference failure's text.
  static constexpr std::string_view kTable[] = {"SPEECH_NOT_CONFIGURED",
                                                "SPEECH_ENGINE_NOT_INSTALLED",
                                                "SPEECH_MODEL_NOT_READY",
                                                "SPEECH_MODEL_LOAD_FAILED",
                                                "SPEECH_INFERENCE_FAILED",
                                                "SPEECH_PROVIDER_MISSING",
                                                "SPEECH_KEY_MISSING",
                                                "SPEECH_CONFIRMATION_REQUIRED",
                                                "SPEECH_AUDIO_INVALID",
                                                "SPEECH_AUDIO_TOO_SHORT",
                                                "SPEECH_AUDIO_TOO_LONG",
                                                "SPEECH_AUDIO_SILENT",
                                                "SPEECH_NO_SPEECH",
                                                "SPEECH_BUSY",
                                                "SPEECH_PROVIDER_REJECTED",
                                                "SPEECH_PROVIDER_RATE_LIMITED",
                                                "SPEECH_PROVIDER_FAILED",
                                                "SPEECH_TIMEOUT",
                                                "SPEECH_NETWORK",
                                                "SPEECH_MODEL_BUSY",
                                                "SPEECH_PLATFORM_NOT_CONNECTED",
                                                "SPEECH_PLATFORM_UPGRADE_REQUIRED",
                                                "SPEECH_PLATFORM_CREDIT_EXHAUSTED",
                                                "SPEECH_PLATFORM_IN_PROGRESS",
                                                "SPEECH_PLATFORM_UNKNOWN_OUTCOME",
                                                "SPEECH_PLATFORM_RESULT_EXPIRED",
                                                "SPEECH_PLATFORM_RESULT_MISMATCH"};
  // The fallback changes the message keys and nothing else. SPEECH_BUSY gives
  // backend.error.speech_busy and backend.next.speech_busy, while an unlisted code is still
  // returned as itself but with the two speech_inference_failed keys.
  std::string_view keyed = "SPEECH_INFERENCE_FAILED";
  for (std::string_view row : kTable) {
    if (row == code) keyed = row;
  }
  return command_error(code, "backend.error." + lower(keyed), "backend.next." + lower(keyed),
                       retryable);
}

// Turns a recogniser, recording or cloud failure into a command error. The code and the retry flag
// both come from the kind, so callers cannot pair a code with the wrong flag.
CommandError speech_kind_error(speech::SpeechErrorKind kind) {
  return speech_error(speech::speech_error_code(kind), speech::speech_error_retryable(kind));
}

// The platform route has its own failure enumeration, so it needs its own mapping, but it ends in
// speech_error and follows the same key rule.
CommandError platform_kind_error(speech::PlatformSpeechErrorKind kind) {
  return speech_error(speech::platform_speech_error_code(kind),
                      speech::platform_speech_error_retryable(kind));
}

// A row of model type "speech" whose id or name is `model`; none without an open vault.
std::expected<std::optional<ProviderRecord>, CommandError> find_speech_provider(
    const AppState& state, std::string_view model) {
  // A closed vault gives an empty optional instead of an error, so the status can still be built
  // while the vault is locked. A caller that needs a provider turns the empty result into
  // SPEECH_PROVIDER_MISSING.
  auto vault = current_vault(*state.vault_slot);
  if (!vault) return std::optional<ProviderRecord>();
  auto row = providers::get_provider_config(*vault, model);
  if (!row) return std::unexpected(map_vault_error(row.error()));
  // A row of another model type counts as no match, so a chat provider's id cannot be chosen for
  // dictation.
  if (!*row || (*row)->model_type != "speech") return std::optional<ProviderRecord>();
  return std::move(*row);
}

// A failed lookup counts as no key here, and so does a key made of white space alone.
// transcribe_routed resolves the key itself instead, because there the lookup's own error has to
// reach the caller.
bool speech_key_present(const AppState& state, const ProviderRecord& row) {
  auto key = resolve_provider_secret(state, row);
  return key && !helpers::trim_white_space(*key).empty();
}

// The local route needs both the model's files and the ONNX Runtime package. The two are checked
// separately, so a missing runtime gets its own error code.
bool ort_installed() {
  return engine::installed_engine_dir(catalog::EnginePackageKind::ort).has_value();
}

// Builds the label for both the download and the removal of a model, for instance
// "speech:sensevoice-small-int8". Both sides must use this function, since the busy checks compare
// the label as a whole.
std::string download_key(std::string_view model_id) {
  return std::string(kSpeechDownloadPrefix) + std::string(model_id);
}

// An empty slot has no label and compares unequal, so the answer is false when nothing is
// downloading as well as when the slot holds some other download.
bool is_speech_download_active(const AppState& state, std::string_view model_id) {
  return state.runtime->downloads.slot_label() == download_key(model_id);
}

// The local model's state, when the catalogue lists it.
std::optional<speech::SpeechLocalStatus> local_model_status(const AppState& state,
                                                            const speech::SpeechModelTrust& e) {
  // Progress is passed on only while this model's own download holds the slot. Without the check,
  // the numbers of another download in the shared slot would appear as this model's.
  std::optional<std::pair<std::uint64_t, std::uint64_t>> progress;
  if (is_speech_download_active(state, e.model_id)) progress = state.runtime->downloads.progress();
  auto folder = speech::speech_model_folder(e);
  return speech::local_speech_status(e, speech::speech_model_dir(e), progress,
                                     folder ? folder->string() : std::string(), ort_installed());
}

// Gathers the facts behind the status: the saved settings, the local model's state and, for any
// other choice, the provider row. compute_speech_status then decides from them. The function
// changes nothing, so it serves both the status command and the events.
std::expected<speech::SpeechStatus, CommandError> build_speech_status(const AppState& state) {
  auto config = load_config_for_command(state.config_file_in_use);
  if (!config) return std::unexpected(std::move(config.error()));
  const config::SpeechConfig& speech_config = config->speech;
  // The local model is examined even when it is not the chosen one, because the settings show its
  // download and install state either way.
  std::optional<speech::SpeechLocalStatus> local;
  if (auto entry = speech::find_speech_model(speech::kSenseVoiceModelId)) {
    local = local_model_status(state, **entry);
  }
  // The local choice counts only while the catalogue lists the model. Otherwise the saved id is
  // looked up among the provider rows like any other.
  const bool chosen_local = local && speech_config.model == speech::kSenseVoiceModelId;
  // The facts stay empty when nothing is chosen, when no speech row matches, or when the vault is
  // closed. None of these is an error for the status.
  std::optional<speech::SpeechProviderFacts> facts;
  if (!speech_config.model.empty() && !chosen_local) {
    auto row = find_speech_provider(state, speech_config.model);
    if (!row) return std::unexpected(std::move(row.error()));
    if (*row) {
      const ProviderRecord& r = **row;
      facts = speech::SpeechProviderFacts{r.id, r.name, r.provider_type, r.endpoint, r.model_name};
      // A platform row works through the connected account, so the session is checked in place of
      // a stored key.
      if (speech::is_platform_provider(r.provider_type)) {
        facts->platform_connected = platform_client::current_platform_session() != nullptr;
      } else {
        facts->has_key = speech_key_present(state, r);
      }
    }
  }
  return speech::compute_speech_status(speech_config, std::move(local), chosen_local, facts);
}

// Sends the status event after a change. A status that cannot be built sends no event and reports
// nothing, because the change itself has already been made by then.
void emit_speech_status(const AppState& state) {
  auto status = build_speech_status(state);
  if (status) state.emit(AppEvent::SpeechStatus, speech::speech_status_json(*status));
}

// Empties the recogniser slot and forgets its last use. A transcription that is under way holds
// its own shared pointer, so its recogniser lives until that call ends.
void unload_speech_engine(RuntimeServices& runtime) {
  // Declared before both locks so that it is destroyed after them. If this is the last reference,
  // the recogniser is torn down with neither mutex held, and other threads do not wait for it.
  std::shared_ptr<speech::SpeechRecognizer> dropped;
  {
    std::lock_guard lock(runtime.speech_engine.engine_mutex);
    dropped = std::move(runtime.speech_engine.engine);
  }
  std::lock_guard lock(runtime.speech_engine.last_use_mutex);
  runtime.speech_engine.last_use.reset();
}

// The loaded recogniser, loading it into the slot once when it is empty.
std::expected<std::shared_ptr<speech::SpeechRecognizer>, speech::SpeechErrorKind>
prepare_speech_model(RuntimeServices& runtime, const speech::SpeechModelTrust& entry) {
  // The slot is checked, then checked again behind the load gate. If the warm-up thread and a
  // transcription arrive together, one loads while the other waits at the gate and then finds the
  // finished recogniser, so the model is not held in memory twice.
  auto& slot = runtime.speech_engine;
  auto loaded = [&]() -> std::shared_ptr<speech::SpeechRecognizer> {
    std::lock_guard lock(slot.engine_mutex);
    if (slot.engine) slot.touch();
    return slot.engine;
  };
  if (auto engine = loaded()) return engine;
  // The gate covers the slow load, while engine_mutex is held only for short looks at the slot.
  // speech_prepare can therefore test the slot during a load without waiting for it.
  std::lock_guard gate(runtime.speech_load_gate);
  if (auto engine = loaded()) return engine;
  auto folder = speech::speech_model_folder(entry);
  if (!folder) return std::unexpected(speech::SpeechErrorKind::model_not_ready);
  auto engine =
      speech::load_sense_voice(*folder, entry.model_file, entry.tokens_file,
                               speech::speech_thread_count(std::thread::hardware_concurrency()));
  // A failed load leaves the slot empty, so the next call tries again instead of meeting a
  // remembered failure.
  if (!engine) return std::unexpected(engine.error());
  std::shared_ptr<speech::SpeechRecognizer> shared = std::move(*engine);
  {
    std::lock_guard lock(slot.engine_mutex);
    slot.engine = shared;
  }
  slot.touch();
  return shared;
}

CommandError config_save_failed() {
  return command_error("CONFIG_SAVE_FAILED", "error.config_save_failed",
                       i18n::keys::backend::next::config_save_failed_d392741bbb, true);
}

// Callers hold config_lock from loading the configuration until this save. Releasing it in between
// would let two settings commands each write back a copy that lacks the other's change.
std::expected<void, CommandError> save_if_in_use(const AppState& state,
                                                 const config::GlobalConfig& config) {
  // With no configuration file in use there is nothing to write, and this counts as success.
  if (!state.config_file_in_use) return {};
  if (!config::save_global_config(config)) return std::unexpected(config_save_failed());
  return {};
}

// Checks and applies a speech model choice; the provider rows are put back when the save fails.
std::expected<void, CommandError> resolve_speech_status(const AppState& state,
                                                        std::string_view requested) {
  // Trimmed first, so a text of spaces means the same as an empty one: dictation is turned off.
  const std::string model(helpers::trim_white_space(requested));
  std::unique_lock config_guard(config::config_lock());
  auto config = load_config_for_command(state.config_file_in_use);
  if (!config) return std::unexpected(std::move(config.error()));
  auto vault = require_open_vault(*state.vault_slot);
  if (!vault) return std::unexpected(std::move(vault.error()));
  // The active row is read before anything changes, since it is what gets restored if the
  // configuration cannot be saved.
  auto previous = providers::get_active_provider_config(**vault, "speech");
  if (!previous) return std::unexpected(map_vault_error(previous.error()));

  bool local = false;
  std::optional<ProviderRecord> chosen;
  // Every refusal in this block comes before the first write, so a rejected choice leaves both the
  // vault and the configuration as they were.
  if (!model.empty()) {
    if (auto entry = speech::find_speech_model(model)) {
      local = true;
      if (speech::speech_model_dir(**entry).kind != model_pack::ModelPackStateKind::ready) {
        return std::unexpected(speech_error("SPEECH_MODEL_NOT_READY", false));
      }
      if (!ort_installed())
        return std::unexpected(speech_error("SPEECH_ENGINE_NOT_INSTALLED", false));
    } else {
      auto row = find_speech_provider(state, model);
      if (!row) return std::unexpected(std::move(row.error()));
      if (!*row) return std::unexpected(speech_error("SPEECH_PROVIDER_MISSING", false));
      const ProviderRecord& r = **row;
      // A platform row skips the endpoint, key and confirmation checks. A missing connection does
      // not prevent the choice either; it shows in the status and is refused at transcription.
      if (!speech::is_platform_provider(r.provider_type)) {
        const std::string endpoint = r.endpoint.value_or("");
        if (helpers::trim_white_space(endpoint).empty()) {
          return std::unexpected(speech_error("SPEECH_PROVIDER_MISSING", false));
        }
        // Outside endpoints need a key first and then the confirmation, so a provider with neither
        // reports SPEECH_KEY_MISSING. A private host skips both checks.
        if (!http::is_private_host(endpoint)) {
          if (!speech_key_present(state, r)) {
            return std::unexpected(speech_error("SPEECH_KEY_MISSING", false));
          }
          // The fingerprint is computed from the row as it stands now. Editing the endpoint or the
          // model name after confirming makes it differ, and the user has to confirm again.
          if (speech::speech_confirmation_fingerprint(r.id, endpoint, r.model_name) !=
              config->speech.confirmed) {
            return std::unexpected(speech_error("SPEECH_CONFIRMATION_REQUIRED", false));
          }
        }
      }
      chosen = std::move(**row);
    }
  }
  // The vault is changed before the configuration, so a vault failure returns with the
  // configuration untouched. The local model has no provider row, so choosing it deactivates the
  // speech rows just as choosing nothing does.
  if (chosen) {
    if (auto done = providers::activate_provider_config(**vault, chosen->id); !done) {
      return std::unexpected(map_vault_error(done.error()));
    }
  } else if (auto done = providers::deactivate_provider_type(**vault, "speech"); !done) {
    return std::unexpected(map_vault_error(done.error()));
  }
  config->speech.model = model;
  // Vault and configuration have no common transaction, so a failed save is undone by hand: the
  // earlier row is activated again, or none if there was none. The results of the undo are
  // dropped, because the save's error is the one to report.
  if (auto saved = save_if_in_use(state, *config); !saved) {
    if (*previous) {
      (void)providers::activate_provider_config(**vault, (*previous)->id);
    } else {
      (void)providers::deactivate_provider_type(**vault, "speech");
    }
    return std::unexpected(std::move(saved.error()));
  }
  // The settings are complete at this point, so the lock is released before the recogniser is torn
  // down and the event goes out.
  config_guard.unlock();
  // Without the local model as the choice, transcriptions no longer reach the recogniser, so its
  // memory is given back.
  if (!local) unload_speech_engine(*state.runtime);
  emit_speech_status(state);
  return {};
}

// --- status and settings -------------------------------------------------------------------

CommandResult speech_status(CommandContext& ctx, const args::speech_status&) {
  auto status = build_speech_status(ctx.state);
  if (!status) return std::unexpected(std::move(status.error()));
  return speech::speech_status_json(*status);
}

// An empty model turns dictation off. The checks, the vault change and the status event all happen
// in resolve_speech_status, which the end of a download and the hand-over hook also use.
CommandResult speech_set_model(CommandContext& ctx, const args::speech_set_model& args) {
  if (auto done = resolve_speech_status(ctx.state, args.model); !done) {
    return std::unexpected(std::move(done.error()));
  }
  return json::object();
}

// The text is parsed before the lock is taken, and the table's own word is saved instead of the
// input. " en " is therefore stored as "en", while "fr" is refused and the saved language stays.
CommandResult speech_set_language(CommandContext& ctx, const args::speech_set_language& args) {
  auto language = speech::parse_speech_language(args.language);
  if (!language) {
    return std::unexpected(command_error("INVALID_INPUT", "common.config.speech_language_invalid",
                                         "error.invalid_input_next_step", false));
  }
  {
    std::lock_guard guard(config::config_lock());
    auto config = load_config_for_command(ctx.state.config_file_in_use);
    if (!config) return std::unexpected(std::move(config.error()));
    config->speech.language = std::string(speech::kSpeechLanguageWords[*language]);
    if (auto saved = save_if_in_use(ctx.state, *config); !saved) {
      return std::unexpected(std::move(saved.error()));
    }
  }
  emit_speech_status(ctx.state);
  return json::object();
}

// Records the user's consent to send audio to one outside endpoint. The configuration holds a
// single fingerprint, so confirming a second provider replaces the first one's confirmation. A
// stored key is not required at this step.
CommandResult speech_confirm_cloud(CommandContext& ctx, const args::speech_confirm_cloud& args) {
  auto row = find_speech_provider(ctx.state, helpers::trim_white_space(args.providerId));
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::unexpected(speech_error("SPEECH_PROVIDER_MISSING", false));
  const std::string endpoint = (*row)->endpoint.value_or("");
  // A private endpoint needs no confirmation, so the command succeeds without saving or sending an
  // event, and an earlier confirmation of another provider is kept.
  if (http::is_private_host(endpoint)) return json::object();
  {
    std::lock_guard guard(config::config_lock());
    auto config = load_config_for_command(ctx.state.config_file_in_use);
    if (!config) return std::unexpected(std::move(config.error()));
    config->speech.confirmed =
        speech::speech_confirmation_fingerprint((*row)->id, endpoint, (*row)->model_name);
    if (auto saved = save_if_in_use(ctx.state, *config); !saved) {
      return std::unexpected(std::move(saved.error()));
    }
  }
  emit_speech_status(ctx.state);
  return json::object();
}

// Writes three yes-or-no facts reported by the caller to the application log and answers null.
// Neither the settings nor the status depend on them.
CommandResult speech_report_capabilities(CommandContext&,
                                         const args::speech_report_capabilities& args) {
  auto flag = [](bool v) { return v ? "true" : "false"; };
  append_log_line(std::string("speech capabilities secure_context=") + flag(args.secureContext) +
                  " media_devices=" + flag(args.mediaDevices) +
                  " audio_worklet=" + flag(args.audioWorklet));
  return json(nullptr);
}

// --- transcription and warm-up -------------------------------------------------------------

struct BusyFlag {
  // A reference to the shared flag, which the destructor clears on every way out of
  // speech_transcribe. Create it only after the flag has been won; a refused call that built one
  // would release the recording still being transcribed.
  std::atomic<bool>& flag;
  ~BusyFlag() { flag.store(false); }
};

std::expected<speech::Transcript, CommandError> transcribe_routed(
    const AppState& state, const config::SpeechConfig& settings, const std::string& model,
    const speech::WavAudio& audio, speech::SpeechLanguage language, std::string& source) {
  // The catalogue is asked before the provider rows, so an id listed there takes the local route
  // even if a row has the same id or name.
  if (auto entry = speech::find_speech_model(model)) {
    source = "local";
    // The model was ready when it was chosen, but its files or the runtime may have gone since, so
    // both are checked again for each recording.
    if (speech::speech_model_dir(**entry).kind != model_pack::ModelPackStateKind::ready) {
      return std::unexpected(speech_error("SPEECH_MODEL_NOT_READY", false));
    }
    if (!ort_installed())
      return std::unexpected(speech_error("SPEECH_ENGINE_NOT_INSTALLED", false));
    // Loads the recogniser if no warm-up has done so; the first recording then waits for the load.
    // The shared pointer held here keeps it alive if another command unloads it meanwhile.
    auto engine = prepare_speech_model(*state.runtime, **entry);
    if (!engine) return std::unexpected(speech_kind_error(engine.error()));
    auto text = (*engine)->transcribe(audio.samples(), language);
    if (!text) return std::unexpected(speech_kind_error(text.error()));
    return std::move(*text);
  }
  auto row = find_speech_provider(state, model);
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::unexpected(speech_error("SPEECH_PROVIDER_MISSING", false));
  const ProviderRecord& r = **row;
  // The platform receives the recording as a WAV file together with the row's model name, whereas
  // the local recogniser takes the decoded samples.
  if (speech::is_platform_provider(r.provider_type)) {
    source = "platform";
    auto session = platform_client::current_platform_session();
    if (!session) return std::unexpected(speech_error("SPEECH_PLATFORM_NOT_CONNECTED", false));
    auto text = speech::transcribe_via_platform(*session, r.model_name, audio.file, language);
    if (!text) return std::unexpected(platform_kind_error(text.error()));
    return std::move(*text);
  }
  source = "cloud";
  const std::string endpoint = r.endpoint.value_or("");
  if (helpers::trim_white_space(endpoint).empty()) {
    return std::unexpected(speech_error("SPEECH_PROVIDER_MISSING", false));
  }
  const bool local_network = http::is_private_host(endpoint);
  // The key is resolved for private endpoints too, since such a server may want one. An empty key
  // is accepted there, but a failed lookup ends the call on either kind of endpoint.
  auto key = resolve_provider_secret(state, r);
  if (!key) return std::unexpected(std::move(key.error()));
  if (!local_network) {
    if (helpers::trim_white_space(*key).empty()) {
      return std::unexpected(speech_error("SPEECH_KEY_MISSING", false));
    }
    // Checked again for each recording, because the row can be edited after it was chosen. A row
    // confirmed with whisper-1 and then saved with whisper-2 is refused here, before any audio
    // leaves.
    if (speech::speech_confirmation_fingerprint(r.id, endpoint, r.model_name) !=
        settings.confirmed) {
      return std::unexpected(speech_error("SPEECH_CONFIRMATION_REQUIRED", false));
    }
  }
  speech::ProviderSpeechRequest request{endpoint, r.model_name, std::move(*key)};
  auto text = speech::transcribe_cloud_recording(request, audio);
  std::fill(request.api_key.begin(), request.api_key.end(), '\0');
  if (!text) return std::unexpected(speech_kind_error(text.error().kind));
  return std::move(*text);
}

// Runs the cheap checks first: busy flag, text length, base64, WAV content, then the settings. A
// bad recording therefore gets its own error even when no model is chosen, and no route sees audio
// that failed validation.
CommandResult speech_transcribe(CommandContext& ctx, const args::speech_transcribe& args) {
  const AppState& state = ctx.state;
  bool expected = false;
  // The exchange tests and sets the flag in one step, so of two simultaneous calls just one
  // proceeds. The other returns a retryable error at once.
  if (!state.runtime->speech_transcribing.compare_exchange_strong(expected, true)) {
    return std::unexpected(speech_error("SPEECH_BUSY", true));
  }
  BusyFlag release{state.runtime->speech_transcribing};
  if (args.wavBase64.size() > kMaxWavBase64) {
    return std::unexpected(speech_error("SPEECH_AUDIO_TOO_LONG", false));
  }
  auto bytes = helpers::base64_decode(args.wavBase64, helpers::Base64Alphabet::Standard, true);
  if (!bytes) return std::unexpected(speech_error("SPEECH_AUDIO_INVALID", false));
  auto audio = speech::validate_wav(*bytes);
  if (!audio) return std::unexpected(speech_kind_error(audio.error()));
  auto config = load_config_for_command(state.config_file_in_use);
  if (!config) return std::unexpected(std::move(config.error()));
  const std::string model(helpers::trim_white_space(config->speech.model));
  if (model.empty()) return std::unexpected(speech_error("SPEECH_NOT_CONFIGURED", false));
  // A saved language that no longer parses falls back to the first language value instead of
  // failing the transcription.
  const speech::SpeechLanguage language =
      speech::parse_speech_language(config->speech.language).value_or(0);
  // The time covers the whole route, including a model load or a network call, but not the
  // decoding and checking of the recording.
  const auto start = std::chrono::steady_clock::now();
  std::string source;
  auto text = transcribe_routed(state, config->speech, model, *audio, language, source);
  if (!text) return std::unexpected(std::move(text.error()));
  state.runtime->speech_engine.touch();
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::steady_clock::now() - start)
                           .count();
  // The log gets the route and the time, not the recognised text. An empty result is logged as
  // well, because the test for it follows.
  append_log_line("speech transcribe source=" + source + " elapsed_ms=" + std::to_string(elapsed));
  // A route can succeed and still hear nothing. That becomes an error here, so callers do not
  // receive an empty text as a result.
  if (text->text.empty()) return std::unexpected(speech_error("SPEECH_NO_SPEECH", false));
  return json{{"text", text->text},
              {"durationMs", static_cast<std::uint32_t>(audio->duration_ms())},
              {"source", source}};
}

// Answers at once with "unavailable", "ready" or "loading"; the load itself runs on a background
// thread. The caller learns that it has finished by asking again.
CommandResult speech_prepare(CommandContext& ctx, const args::speech_prepare&) {
  auto config = load_config_for_command(ctx.state.config_file_in_use);
  if (!config) return std::unexpected(std::move(config.error()));
  const auto unavailable = json{{"state", "unavailable"}};
  auto entry = speech::find_speech_model(helpers::trim_white_space(config->speech.model));
  if (!entry) return unavailable;
  if (speech::speech_model_dir(**entry).kind != model_pack::ModelPackStateKind::ready ||
      !ort_installed()) {
    return unavailable;
  }
  {
    std::lock_guard lock(ctx.state.runtime->speech_engine.engine_mutex);
    if (ctx.state.runtime->speech_engine.engine) return json{{"state", "ready"}};
  }
  // std::thread throws when the system cannot start a thread. Warming up is optional, so that is
  // reported as unavailable; a later transcription can still load the model itself.
  try {
    // The detached thread may outlive this command, so it captures its own copies of the runtime
    // handle and the model entry, not references into ctx. A failed load is dropped here and is
    // met again by the next transcription, which retries it.
    std::thread([runtime = ctx.state.runtime, model = *entry] {
      pthread_setname_np(pthread_self(), "lorvex-speech-p");  // 15 characters at most
      (void)prepare_speech_model(*runtime, *model);
    }).detach();
  } catch (...) {
    return unavailable;
  }
  return json{{"state", "loading"}};
}

// --- the model download and removal --------------------------------------------------------

std::expected<speech::SharedSpeechModel, CommandError> sense_voice_entry() {
  auto entry = speech::find_speech_model(speech::kSenseVoiceModelId);
  if (!entry) return std::unexpected(speech_error("SPEECH_MODEL_NOT_READY", false));
  return std::move(*entry);
}

// The words are part of the progress event's format. The switch has no default, so the compiler
// can warn about a new phase; the last return serves a value outside the enumeration.
std::string_view phase_text(model_pack::DownloadPhase phase) {
  switch (phase) {
    case model_pack::DownloadPhase::download:
      return "download";
    case model_pack::DownloadPhase::verify:
      return "verify";
    case model_pack::DownloadPhase::ready:
      return "ready";
    case model_pack::DownloadPhase::error:
      return "error";
  }
  return "error";
}

// Body of the download thread: it fetches and verifies the pack, frees the slot, chooses the model
// if asked to, and ends with a status event whatever the outcome.
void run_speech_model_download(const AppState& state, speech::SharedSpeechModel entry, bool select,
                               std::shared_ptr<std::atomic<bool>> cancel) {
  std::mutex throttle_mutex;
  std::optional<std::chrono::steady_clock::time_point> last_event;
  auto report = [&](const model_pack::ModelDownloadProgress& p) {
    // A cancelled download also ends in the error phase. The user asked for that, so no failure
    // event is sent.
    if (p.phase == model_pack::DownloadPhase::error && cancel->load()) return;
    if (p.phase == model_pack::DownloadPhase::download ||
        p.phase == model_pack::DownloadPhase::verify) {
      // The slot's numbers are updated before the throttle, so a status request sees the latest
      // progress even when the event is held back.
      state.runtime->downloads.set_progress(p.downloaded, p.total);
      std::lock_guard lock(throttle_mutex);
      const auto now = std::chrono::steady_clock::now();
      // At most one progress event per 250 ms: reports at 0, 100 and 260 ms send the first and the
      // third. The ready and error phases do not enter this block, so the final event is not lost
      // to the throttle.
      if (last_event && now - *last_event < std::chrono::milliseconds(250)) return;
      last_event = now;
    }
    state.emit(AppEvent::SpeechModelProgress, json{{"code", p.code ? json(*p.code) : json(nullptr)},
                                                   {"downloaded", p.downloaded},
                                                   {"file", p.file},
                                                   {"modelId", entry->model_id},
                                                   {"phase", phase_text(p.phase)},
                                                   {"total", p.total}});
  };
  bool succeeded = false;
  if (auto folder = speech::speech_model_folder(*entry)) {
    succeeded = model_pack::download_model_pack(*folder, entry->base_url, entry->manifest_sha256,
                                                report, *cancel, chat_model_pack_options())
                    .has_value();
  }
  // Freed before the final status event, which would otherwise still describe the model as
  // downloading.
  state.runtime->downloads.clear_slot();
  // A refused choice, for instance with a closed vault or no runtime installed, does not undo the
  // download. The model stays installed, and the status event shows that it is not chosen.
  if (succeeded && select) (void)resolve_speech_status(state, entry->model_id);
  emit_speech_status(state);
}

CommandResult speech_model_download(CommandContext& ctx, const args::speech_model_download& args) {
  auto entry = sense_voice_entry();
  if (!entry) return std::unexpected(std::move(entry.error()));
  // The slot is claimed here, not on the thread, so a second call made before the thread runs is
  // already refused. The returned flag is shared with the thread and carries a cancellation to it.
  auto cancel = ctx.state.runtime->downloads.try_fill_slot(download_key((*entry)->model_id));
  if (!cancel) return std::unexpected(speech_error("SPEECH_MODEL_BUSY", true));
  // Clears the numbers an earlier download may have left, before the first status event can show
  // them.
  ctx.state.runtime->downloads.set_progress(0, 0);
  try {
    std::thread([state = ctx.state, model = *entry, select = args.select, cancel] {
      pthread_setname_np(pthread_self(), "lorvex-speech-d");
      run_speech_model_download(state, model, select, cancel);
    }).detach();
  } catch (...) {
    // No thread will run to free the slot, so it is freed here; otherwise later downloads and
    // removals would be refused as busy.
    ctx.state.runtime->downloads.clear_slot();
    return std::unexpected(speech_error("SPEECH_MODEL_NOT_READY", false));
  }
  emit_speech_status(ctx.state);
  return json::object();
}

CommandResult speech_model_cancel_download(CommandContext& ctx,
                                           const args::speech_model_cancel_download&) {
  (void)ctx.state.runtime->downloads.cancel_running_with_prefix(kSpeechDownloadPrefix);
  // The answer is the same whether or not a download was running. The command does not wait for
  // the download to stop; the download thread frees the slot and sends the status itself.
  return json::object();
}

// Claims the model, unloads the recogniser, deletes the pack's files and then clears the choice.
// The settings are touched only after the files are gone, so a failed removal leaves the choice in
// place.
CommandResult speech_model_delete(CommandContext& ctx, const args::speech_model_delete&) {
  const AppState& state = ctx.state;
  if (is_speech_download_active(state, speech::kSenseVoiceModelId)) {
    return std::unexpected(speech_error("SPEECH_MODEL_BUSY", true));
  }
  auto entry = sense_voice_entry();
  if (!entry) return std::unexpected(std::move(entry.error()));
  const std::string label = download_key((*entry)->model_id);
  // The check above can be overtaken by a download that starts just after it. This claim is the
  // one that counts, and it may still refuse.
  if (!state.runtime->downloads.begin_removal(label)) {
    return std::unexpected(speech_error("SPEECH_MODEL_BUSY", true));
  }
  // Unloaded before the files go, so the slot does not keep serving a model that is no longer
  // installed.
  unload_speech_engine(*state.runtime);
  auto folder = speech::speech_model_folder(**entry);
  // Only the pack's own files go; a folder the user named stays, whatever else it holds.
  const bool user_folder = std::getenv(std::string(speech::kSpeechModelDirVariable).c_str());
  const bool removed =
      folder && model_pack::remove_model_pack_files(*folder, {.remove_empty_folder = !user_folder})
                    .has_value();
  // Released before the result is looked at, so a failed removal does not leave the model marked
  // as busy.
  state.runtime->downloads.end_removal(label);
  if (!removed) return std::unexpected(speech_error("SPEECH_MODEL_NOT_READY", false));
  {
    std::unique_lock guard(config::config_lock());
    auto config = load_config_for_command(state.config_file_in_use);
    if (!config) return std::unexpected(std::move(config.error()));
    // A cloud or platform choice does not depend on these files and is kept.
    if (config->speech.model == speech::kSenseVoiceModelId) {
      config->speech.model.clear();
      if (auto saved = save_if_in_use(state, *config); !saved) {
        return std::unexpected(std::move(saved.error()));
      }
      guard.unlock();
      auto vault = require_open_vault(*state.vault_slot);
      if (!vault) return std::unexpected(std::move(vault.error()));
      (void)providers::deactivate_provider_type(**vault, "speech");
    }
  }
  emit_speech_status(state);
  return json::object();
}

}  // namespace

// Gives other parts of the program two hooks without exposing this file's functions. Activation
// through the hook takes the same path as speech_set_model and meets the same refusals; release
// drops the loaded recogniser and announces the new status.
void install_speech_hand_over() {
  speech_hand_over().activate = [](const AppState& state,
                                   const std::string& id) -> std::expected<void, CommandError> {
    return resolve_speech_status(state, id);
  };
  speech_hand_over().released = [](const AppState& state) {
    unload_speech_engine(*state.runtime);
    emit_speech_status(state);
  };
}

// The command functions above have internal linkage, so these objects are how code outside this
// translation unit reaches them. A new speech command needs a handler here too.
const CommandHandler speech_status_handler = command_handler<speech_status>();
const CommandHandler speech_set_model_handler = command_handler<speech_set_model>();
const CommandHandler speech_set_language_handler = command_handler<speech_set_language>();
const CommandHandler speech_confirm_cloud_handler = command_handler<speech_confirm_cloud>();
const CommandHandler speech_report_capabilities_handler =
    command_handler<speech_report_capabilities>();
const CommandHandler speech_transcribe_handler = command_handler<speech_transcribe>();
const CommandHandler speech_prepare_handler = command_handler<speech_prepare>();
const CommandHandler speech_model_download_handler = command_handler<speech_model_download>();
const CommandHandler speech_model_cancel_download_handler =
    command_handler<speech_model_cancel_download>();
const CommandHandler speech_model_delete_handler = command_handler<speech_model_delete>();

}  // namespace lorvex::gui
