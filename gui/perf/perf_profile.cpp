// The performance profile: see perf_profile.h.
#include "gui/perf/perf_profile.h"

#include <algorithm>
#include <cmath>
#include <filesystem>

#include "core/helpers/unicode_text.h"
#include "core/rag/calibration.h"
#include "gui/local_models/chat_model_status.h"
#include "gui/rag_status.h"
#include "gui/vault_access.h"
#include "infra/catalog/chat_models.h"
#include "infra/catalog/model_registry.h"
#include "infra/embedding/rag_model_files.h"
#include "infra/engine/hardware_facts.h"
#include "infra/engine/performance_profile.h"
#include "infra/engine/resource_plan.h"
#include "infra/llama/llama_library.h"
#include "infra/llama/local_engine.h"
#include "infra/llama/probe_client.h"
#include "infra/llama/probed_devices.h"
#include "infra/onnx/local_model.h"

namespace lorvex::gui {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// JSON has no NaN or infinity. Turning them into null here means code that tests the value in
// memory sees the same null that the written text would show.
json finite_or_null(double v) { return std::isfinite(v) ? json(v) : json(nullptr); }

// Returns a copy, so the result doesn't depend on the lifetime of text. For " cpu\n" first is 1
// and last is 3, giving 3 characters, "cpu". Text of nothing but whitespace gives an empty string,
// which the callers read as no setting.
std::string trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n\f\v");
  return std::string(text.substr(first, last - first + 1));
}

// Clamps instead of cutting off the high bits: 4294967296 becomes 4294967295, where a plain cast
// would give 0.
std::uint32_t saturate32(std::uint64_t v) {
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(v, UINT32_MAX));
}

// Bridges the 64-bit overrides and the 32-bit inputs of the profile rules. Numbers too large for
// the field stay at its maximum, so a huge setting can't turn into a small one.
profile::PerformanceInputs performance_inputs(const config::GlobalConfig& config) {
  const auto o = engine::performance_overrides(config);
  profile::PerformanceInputs in;
  in.index_threads = saturate32(o.index_threads);
  in.memory_budget_mb = saturate32(o.memory_budget_mb);
  in.chat_threads = saturate32(o.chat_threads);
  in.chat_prefill_chunk = saturate32(o.chat_prefill_chunk);
  // The core rule compares with "auto" exactly; the setting is compared ignoring case.
  in.vector_precision = o.vector_precision_auto ? "auto" : config.performance.vector_precision;
  in.accelerator = o.accelerator_auto ? "auto" : config.performance.accelerator;
  return in;
}

// The switch has no default label, so a compiler that checks enum switches can point out a newly
// added source here. Untested leaves by break and shares the final return.
std::string_view chat_source_word(profile::ChoiceSource s) {
  switch (s) {
    case profile::ChoiceSource::Profile:
      return "probe";
    case profile::ChoiceSource::Requested:
      return "user";
    case profile::ChoiceSource::Untested:
      break;
  }
  return "default";
}

// "downloading" while its download runs; else the files decide.
std::string chat_model_state_text(RuntimeServices& runtime, const catalog::ChatModelSpec& model) {
  // The slot is asked before the disk, so a model that is still arriving isn't judged by the files
  // written so far.
  if (runtime.downloads.slot_label() == model.model_id) return "downloading";
  auto status = llama::local_chat_model_status(model);
  if (!status) return "error";
  switch (status->kind) {
    case model_pack::ModelPackStateKind::absent:
      return "absent";
    case model_pack::ModelPackStateKind::ready:
      return "ready";
    case model_pack::ModelPackStateKind::error:
      return "error";
    default:
      // A kind other than the three named above also reads as "downloading", even though the slot
      // carries no download under this model's id.
      return "downloading";
  }
}

// An estimate of 0 stands for no size in the catalogue, so the default estimate is reported rather
// than 0 bytes.
std::uint64_t catalogue_bytes(const catalog::ChatModelSpec& model) {
  return model.estimated_bytes == 0 ? kDefaultChatModelEstimate : model.estimated_bytes;
}

// symlink_status looks at the entry itself and doesn't follow links, so a symbolic link to a
// regular file gives false. A missing entry or a failed query gives false too; the error_code
// overload keeps such failures from throwing.
bool regular_file_no_link(const fs::path& p) {
  std::error_code ec;
  const auto st = fs::symlink_status(p, ec);
  return !ec && fs::is_regular_file(st);
}

// A GPU back end of the local engine lies in one of its library folders.
bool llama_gpu_backend_installed() {
  // Only the presence of one of the two file names is tested; nothing is loaded. One hit in one
  // folder is enough, and without a library folder the answer is false.
  const auto folder = llama::find_llama_library_dir();
  if (!folder) return false;
  for (const auto& dir : llama::llama_backend_dirs(*folder)) {
    for (const char* name : {"libggml-vulkan.so", "libggml-cuda.so"}) {
      if (regular_file_no_link(dir / name)) return true;
    }
  }
  return false;
}

// No progress gives a JSON null instead of an object. Inside an object, an absent device or an
// absent speed is written as null, so the keys stay the same throughout a run.
json tuning_json(const std::optional<ChatTuneProgress>& p) {
  if (!p) return nullptr;
  return json{{"engine", p->engine},
              {"step", p->step},
              {"index", p->index},
              {"total", p->total},
              {"device", p->device ? json(*p->device) : json(nullptr)},
              {"percent", p->percent},
              {"decodeTps", p->decode_tps ? finite_or_null(*p->decode_tps) : json(nullptr)}};
}

// The chat devices: every probed device's key and fallback keys with the stored measurement of
// that key, else the selectable graphics adapters.
json device_list(const std::optional<std::vector<llama::ProbeDevice>>& probed,
                 const std::optional<profile::Profile>& stored, const PerfProfileSources& sources) {
  json list = json::array();
  const auto entry_of = [&](const std::string& key, const std::string& name) {
    // The three measurement fields start as null, so the entry has the same keys whether or not a
    // stored measurement is found.
    json d{{"key", key},           {"name", name},          {"api", device_key_api(key)},
           {"decodeTps", nullptr}, {"prefillTps", nullptr}, {"verdict", nullptr}};
    if (stored && stored->llama) {
      for (const auto& m : stored->llama->devices) {
        if (m.key != key) continue;
        // Speeds are copied only when decoding has a positive rate, but the verdict is copied
        // either way. A device tested without a usable speed thus shows a verdict beside null
        // speeds. The first record with the key ends the search.
        if (m.decode_tps > 0) {
          d["decodeTps"] = finite_or_null(m.decode_tps);
          d["prefillTps"] = finite_or_null(m.prefill_tps);
        }
        d["verdict"] = m.verdict;
        break;
      }
    }
    return d;
  };
  if (probed) {
    for (const auto& card : *probed) {
      list.push_back(entry_of(card.key, card.name));
      // A fallback key becomes an entry of its own under the card's name and looks up its own
      // measurement. A card with two fallback keys therefore gives three entries.
      for (const auto& alias : card.fallback_keys) list.push_back(entry_of(alias, card.name));
    }
  }
  // The adapter listing is a substitute, reached both when there was no probe result and when the
  // probe found no device. The two sources are never mixed in one list.
  if (!list.empty()) return list;
  const auto adapters = sources.adapters ? sources.adapters() : std::vector<engine::GpuAdapter>{};
  for (const auto& a : adapters) {
    if (!a.selectable) continue;
    std::string upper = a.vendor;
    // The vendor is upper-cased so that "nvidia" and "NVIDIA" both match. The unsigned char
    // parameter matters, because std::toupper is undefined for negative char values.
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    const std::string api = upper.find("NVIDIA") != std::string::npos ? "cuda" : "vulkan";
    // These keys have the form "cuda:" or "vulkan:" plus the adapter id. device_key_api looks for
    // "CUDA" or "Vulkan" in exactly that case and would return an empty string for them, so the
    // api is written directly. No stored measurement is looked up here.
    list.push_back({{"key", api + ":" + a.id},
                    {"name", a.name},
                    {"api", api},
                    {"decodeTps", nullptr},
                    {"prefillTps", nullptr},
                    {"verdict", nullptr}});
  }
  return list;
}

}  // namespace

// The lambdas capture nothing and query the system when called, not when the struct is built. A
// source left empty is allowed: measure_perf_profile and device_list then use default facts, no
// adapters or no probe result.
PerfProfileSources system_perf_profile_sources() {
  PerfProfileSources s;
  s.facts = [] { return engine::build_hardware_facts(engine::probe_hardware()); };
  s.adapters = [] { return engine::list_gpu_adapters(true); };
  s.probed_devices = [] { return llama::probed_llama_devices(); };
  return s;
}

// The order of the tests is the precedence. A stored reranking result wins over a recorded
// failure, so a profile holding both is "ready". Without a ready reranker the answer is "none"
// even if a failure is stored; "failed" needs a reranker that could run.
std::string_view perf_profile_state(bool job_running, const std::optional<profile::Profile>& stored,
                                    bool reranker_ready) {
  if (job_running) return "measuring";
  if (stored && stored->rerank) return "ready";
  if (!reranker_ready) return "none";
  if (stored && stored->last_failure) return "failed";
  return "fallback";
}

std::uint32_t default_chat_threads(std::uint32_t logical_cores) {
  // This guard also protects the subtraction below: 2 or 3 cores would give 0 threads, and 0 or 1
  // would wrap around below zero to a huge unsigned number.
  if (logical_cores < 4) return 1;
  // Half the logical cores less one, capped at 8: 4 cores give 1, 8 give 3, 16 give 7, and from 18
  // on the result is 8.
  return std::min<std::uint32_t>(logical_cores / 2 - 1, 8);
}

std::string_view device_key_api(std::string_view key) {
  // Only the part before the first '|' is examined; without a '|', find returns npos and substr
  // keeps the whole key. A key such as "CUDA0|x" is judged by "CUDA0".
  const std::string_view head = key.substr(0, key.find('|'));
  if (head.starts_with("CUDA")) return "cuda";
  if (head.starts_with("Vulkan")) return "vulkan";
  return "";
}

// Maps the free-text setting to a key of the device list. "CPU" in any case becomes "cpu", and
// otherwise the first card that matches wins. The result is empty both for an empty setting and
// for one that matches nothing, so a caller that must tell them apart has to look at the setting
// as well.
std::string chat_device_choice_key(std::string_view configured,
                                   const std::vector<llama::ProbeDevice>& devices) {
  const std::string setting = trimmed(configured);
  if (helpers::ascii_iequals(setting, "cpu")) return "cpu";
  if (setting.empty()) return {};
  for (const auto& card : devices) {
    if (auto key = llama::match_probe_device(card, setting)) return *key;
  }
  return {};
}

// Every condition must hold: reranking enabled, a model configured, a minimum score known, a model
// folder found and the files verified. Failures collapse to false, so the reason is not available
// to the caller.
bool reranker_model_ready(const config::GlobalConfig& config) {
  if (!config.rerank.enabled) return false;
  auto model = embedding::configured_reranker_model();
  if (!model) return false;
  // A model without a known minimum score counts as not ready, even with its files in place.
  if (!rag::reranker_min_score((*model)->model_id)) return false;
  const auto& w = config.embedding.local.weights;
  // Any weights setting other than exactly "fp32" or "fp16" selects int8. The variant matters
  // because the file check below is made for that variant.
  const onnx::WeightVariant variant = w == "fp32"   ? onnx::WeightVariant::fp32
                                      : w == "fp16" ? onnx::WeightVariant::fp16
                                                    : onnx::WeightVariant::int8;
  auto folder = catalog::rag_model_dir((*model)->model_id);
  if (!folder) return false;
  return embedding::verify_model_files(*folder, (*model)->manifest_sha256, variant).kind ==
         embedding::ModelStateKind::ready;
}

// Assembles the report from stored measurements, settings and current state; it runs no benchmark
// itself. state.runtime must be set, as it is dereferenced at once. Only the two chat model
// registry lookups can return an error; an unreadable configuration, an absent profile or an
// absent probe result leads to defaults or nulls.
std::expected<PerfProfile, CommandError> measure_perf_profile(const AppState& state,
                                                              bool config_file_in_use,
                                                              const PerfProfileSources& sources) {
  RuntimeServices& runtime = *state.runtime;
  // 1. A configuration that cannot be read is replaced by the defaults.
  config::GlobalConfig config;
  if (auto loaded = load_config_for_command(config_file_in_use)) {
    config = std::move(*loaded);
  } else if (auto defaults = load_config_for_command(false)) {
    // If this second load fails too, config keeps its default-constructed values and the report
    // still goes ahead.
    config = std::move(*defaults);
  }
  // 2. Fresh facts.
  const profile::HardwareFacts facts = sources.facts ? sources.facts() : profile::HardwareFacts{};
  // 3. The stored profile.
  const auto stored = engine::read_performance_profile(config.performance.hardware_profile);
  // Points into stored, which must stay alive and unchanged while the pointer is used. Null tells
  // the profile rules that nothing has been stored.
  const profile::Profile* stored_ptr = stored ? &*stored : nullptr;
  // 4, 5. The plan and the settings in effect.
  const auto plan = engine::plan_embedding_resources(config);
  const auto inputs = performance_inputs(config);
  const auto settings =
      profile::rag_runtime_settings(facts.physical_cores, facts.logical_cores, stored_ptr, inputs,
                                    {config.rerank.enabled, config.rerank.auto_disable});
  // 6, 7. Reranking.
  const bool rerank_ready = reranker_model_ready(config);
  json rerank = json::object();
  if (settings.rerank_active) {
    rerank["state"] = "on";
    rerank["fusedTop"] = settings.rerank_candidates;
    // The estimate is candidates times the stored time per pair: 20 candidates at 15 ms give 300.
    // It stays null without a stored reranking result, or while the choice is automatic.
    rerank["estimatedMs"] =
        stored && stored->rerank && !settings.rerank_automatic
            ? finite_or_null(settings.rerank_candidates * stored->rerank->ms_per_pair_ref)
            : json(nullptr);
  } else {
    // The same flag that marks an automatic choice tells here whether reranking was turned off by
    // the performance rule or by the user's setting.
    rerank["state"] = settings.rerank_automatic ? "offPerformance" : "offUser";
    rerank["fusedTop"] = nullptr;
    rerank["estimatedMs"] = nullptr;
  }
  // 9. The current chat model.
  auto model = catalog::chat_model_registry();
  if (!model)
    return std::unexpected(rag_command_error(model.error().code, model.error().retryable));
  // A reference reached through model, so model has to stay in scope until the report is built.
  const catalog::ChatModelSpec& current = **model;
  // 10, 11. The chat device and where the engine runs.
  const std::uint32_t default_threads = default_chat_threads(facts.logical_cores);
  const auto choice = profile::resolve_llama_device(stored_ptr, config.performance.chat_gpu_device,
                                                    default_threads);
  const auto gpu_state = llama::local_engine_gpu_state(*local_chat_engine_slot(runtime), current,
                                                       local_engine_settings(config, facts));
  // 12. Devices.
  const auto probed = sources.probed_devices ? sources.probed_devices() : std::nullopt;
  json devices = device_list(probed, stored, sources);
  // 13. The engine's libraries.
  const auto library_dir = llama::find_llama_library_dir();
  // Short-circuiting keeps the optional from being dereferenced when no folder was found.
  const bool llama_available = library_dir && llama::has_llama_libraries(*library_dir);
  // 14. The configured device.
  const std::string choice_key = chat_device_choice_key(
      config.performance.chat_gpu_device, probed.value_or(std::vector<llama::ProbeDevice>{}));
  const std::string setting = trimmed(config.performance.chat_gpu_device);
  // True only when the setting names a device other than the CPU and no key was found for it.
  // Without a probe result the device list is empty, so any named device then counts as missing.
  const bool choice_missing =
      !setting.empty() && !helpers::ascii_iequals(setting, "cpu") && choice_key.empty();
  // 16. Speeds of the chosen device from the stored tuning.
  json decode = nullptr, prefill = nullptr;
  if (stored && stored->llama) {
    const auto& l = *stored->llama;
    // The top-level speeds belong to the device the tuning settled on, so they apply only if that
    // device is the one now chosen. Otherwise the per-device records are searched for a positive
    // speed, and both values remain null if there is none.
    if (l.device == choice.device) {
      decode = finite_or_null(l.decode_tps);
      prefill = finite_or_null(l.prefill_tps);
    } else {
      for (const auto& d : l.devices) {
        if (d.key == choice.device && d.decode_tps > 0) {
          decode = finite_or_null(d.decode_tps);
          prefill = finite_or_null(d.prefill_tps);
          break;
        }
      }
    }
  }
  // 17, 18. The model's state and size.
  const std::string model_state = chat_model_state_text(runtime, current);
  // 19. The GGUF models of the catalogue.
  auto registry = catalog::load_chat_model_registry();
  if (!registry) {
    return std::unexpected(rag_command_error(registry.error().code, registry.error().retryable));
  }
  json models = json::array();
  for (const auto& spec : (*registry)->chat_models) {
    // Models in other formats are left out, so the current model appears in this list only if its
    // format is "gguf".
    if (spec->format != "gguf") continue;
    models.push_back({{"id", spec->model_id},
                      {"label", spec->label.empty() ? spec->model_id : spec->label},
                      {"state", chat_model_state_text(runtime, *spec)},
                      {"bytes", catalogue_bytes(*spec)},
                      {"selected", spec->model_id == current.model_id}});
  }

  // models and devices are moved in here and must not be read afterwards. The ort and llama keys
  // for state and size are filled from the same current model, so their values agree.
  json chat{
      {"source", chat_source_word(choice.source)},
      {"threads", settings.chat_threads},
      {"prefillChunk", settings.chat_prefill_chunk},
      {"defaultThreads", default_threads},
      {"defaultPrefillChunk", 128},
      {"gainPercent", nullptr},
      {"measuredAt", stored && stored->llama ? json(stored->llama->tested_at) : json(nullptr)},
      {"lowConfidence", stored && stored->llama && stored->llama->low_confidence},
      {"modelReady", model_state == "ready"},
      {"engine", "llama"},
      {"engineChoice", config.performance.chat_engine},
      {"llamaSupported", true},
      {"llamaAvailable", llama_available},
      {"llamaGpuAvailable", llama_gpu_backend_installed()},
      {"ortModelState", model_state},
      {"llamaModelState", model_state},
      {"ortModelBytes", catalogue_bytes(current)},
      {"llamaModelBytes", catalogue_bytes(current)},
      {"llamaModels", std::move(models)},
      {"devices", std::move(devices)},
      {"deviceChoice", config.performance.chat_gpu_device},
      {"deviceChoiceKey", choice_key},
      {"deviceChoiceMissing", choice_missing},
      {"backend", gpu_state.state.empty() ? std::string("cpu") : gpu_state.state},
      {"deviceName", gpu_state.device ? json(*gpu_state.device) : json(nullptr)},
      {"cpuReason",
       gpu_state.reason ? json(llama::cpu_reason_word(*gpu_state.reason)) : json(nullptr)},
      {"decodeTps", decode},
      {"prefillTps", prefill},
      {"nUbatch", choice.n_ubatch},
      {"tuning", tuning_json(runtime.perf->tune_progress())},
  };
  // Only the exact texts "f32" and "sq8" are passed on in the report; anything else is shown as
  // "auto".
  const auto& precision = config.performance.vector_precision;
  // Thread counts and the memory budget come from the resource plan, while the chat thread values
  // inside chat come from the profile settings.
  json effective{
      {"indexThreads", plan.index_threads},
      {"rerankThreads", plan.max_threads},
      {"queryThreads", plan.session_threads},
      {"budgetMb", plan.memory_budget_mb},
      {"vectorPrecision", precision == "f32" || precision == "sq8" ? precision : "auto"},
      {"sq8Preferred", engine::probe_hardware().has_avx2},
      {"rerank", std::move(rerank)},
      {"chat", std::move(chat)},
  };
  json overrides{
      {"indexThreads", settings.index_threads_set},
      {"memoryBudget", settings.memory_budget_set},
      {"vectorPrecision", settings.vector_precision_set},
      {"accelerator", settings.accelerator_set},
      {"rerank", settings.rerank_kept_when_slow},
      {"chatThreads", settings.chat_threads_set},
      {"chatPrefillChunk", settings.chat_prefill_chunk_set},
  };
  // Guards the dereferences of stored->rerank below and keeps source, measuredAt and lowConfidence
  // in step. These describe reranking; the fields of the same names inside chat describe the chat
  // tuning.
  const bool probe = stored && stored->rerank;
  return json{
      {"state", perf_profile_state(runtime.perf->perf_job_running.load(), stored, rerank_ready)},
      {"facts",
       {{"os", facts.os},
        {"arch", facts.arch},
        {"cpuBrand", facts.cpu_brand},
        {"physicalCores", facts.physical_cores},
        {"logicalCores", facts.logical_cores},
        {"totalMemoryMb", facts.total_memory_mb},
        {"hasAvx2", facts.has_avx2}}},
      {"effective", std::move(effective)},
      {"overrides", std::move(overrides)},
      {"autoDisable", config.rerank.auto_disable},
      {"source", probe ? "probe" : "fallback"},
      {"measuredAt", probe ? json(stored->rerank->tested_at) : json(nullptr)},
      {"lowConfidence", probe && stored->rerank->low_confidence},
      {"failureCode", stored && stored->last_failure ? *stored->last_failure : std::string()},
  };
}

// On failure no event goes out and the caller gets nullopt. The event must be sent before the
// return, since the return moves the profile out of measured.
std::optional<PerfProfile> emit_perf_profile(const PerfContext& context) {
  auto measured = measure_perf_profile(context.app, context.app.config_file_in_use);
  if (!measured) return std::nullopt;
  emit_app_event(*context.app.events, AppEvent::PerfProfile, *measured);
  return std::move(*measured);
}

std::string perf_profile_summary(const PerfProfile& p) {
  // Strings are taken without their JSON quotes, and other values are dumped, so a null fusedTop
  // prints as "null": "rerank=offUser/null".
  const auto text = [](const json& v) { return v.is_string() ? v.get<std::string>() : v.dump(); };
  // value() returns a copy, and binding it to a const reference keeps that copy alive to the end
  // of the function. A missing key falls back to an empty object, but p itself must be an object,
  // because value() throws on other types.
  const json& effective = p.value("effective", json::object());
  const json& rerank = effective.value("rerank", json::object());
  const json& chat = effective.value("chat", json::object());
  return "state=" + text(p.value("state", json())) + " source=" + text(p.value("source", json())) +
         " rerank=" + text(rerank.value("state", json())) + "/" +
         text(rerank.value("fusedTop", json())) + " chat=" + text(chat.value("backend", json())) +
         " devices=" + std::to_string(chat.value("devices", json::array()).size());
}

// Returns a reference to one shared function object so that other code can assign it. It starts
// empty, and probe_devices_and_emit does nothing until it is set. Access isn't synchronised here,
// so assign it before another thread may read it.
std::function<std::filesystem::path()>& device_probe_program() {
  static std::function<std::filesystem::path()> program;
  return program;
}

std::optional<PerfProfile> probe_devices_and_emit(const PerfContext& context) {
  const auto folder = llama::find_llama_library_dir();
  if (!folder || !llama::has_llama_libraries(*folder)) return std::nullopt;
  // An existing probe result ends the call, so neither a second probe nor another event follows.
  if (llama::probed_llama_devices()) return std::nullopt;
  const auto& program = device_probe_program();
  const auto executable = program ? program() : std::filesystem::path();
  if (executable.empty()) return std::nullopt;
  // The mutex is held while the pointer is tested and read, so it can't be exchanged in between by
  // code that takes the same lock. A null pointer means no stop is requested. context is captured
  // by reference, so the lambda must not outlive this call.
  auto stop = [&context] {
    std::lock_guard guard(context.app.runtime->rag_runner_stop_mutex);
    return context.app.runtime->rag_runner_stop && context.app.runtime->rag_runner_stop->load();
  };
  auto found = llama::probe_llama_devices(executable, stop, [] { return false; });
  // A failed probe and one that finds no device are treated alike: no event is sent, and the
  // profile last reported stands.
  if (!found || found->empty()) return std::nullopt;
  return emit_perf_profile(context);
}

}  // namespace lorvex::gui
