// The retrieval status: why keyword-indexed passages lack vectors, the readiness answer of the
// configured embedding model that the hub keeps between questions, and the GPU verdicts of the
// embedding engine and the reranker from what the hub recorded (a GPU fallback the runner
// reported, a failed reranker build, a loaded reranker's own GPU failure, a running probe).
#include "gui/rag_status.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "gui/testing/gpu_reporting_reranker.h"
#include "infra/config/config_load.h"
#include "infra/config/config_save.h"
#include "infra/i18n/message_keys.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace lorvex::gui {
namespace {

using nlohmann::json;

// Works on hand-made records alone, with no hub, vault or configuration, so each row isolates one
// branch of the function.
TEST(EmbeddingsMissingReason, FollowsCountsSourceModelAndErrors) {
  struct Case {
    // Printed when the row fails, since the loop reports the same source line for every row.
    const char* what;
    std::uint64_t total;
    std::uint64_t indexed;
    const char* source;
    const char* model_id;
    const char* model_state;
    const char* index_error;
    std::string_view reason;
  };
  // Several rows pin the order of the tests in the function. In the first, the zero total wins
  // over the "absent" model; in the two provider rows, the empty model id and "absent" state must
  // not lead to `kVectorsNoModel`.
  const std::vector<Case> cases = {
      {"nothing chunked", 0, 0, "local", "m", "absent", "", ""},
      {"every chunk embedded", 5, 5, "local", "m", "ready", "", ""},
      {"no model configured", 5, 0, "local", "", "absent", "", kVectorsNoModel},
      {"model not installed", 5, 2, "local", "m", "absent", "", kVectorsNoModel},
      {"model downloading", 5, 0, "local", "m", "downloading", "", kVectorsModelDownloading},
      {"model verifying", 5, 0, "local", "m", "verifying", "", kVectorsModelDownloading},
      {"model files broken", 5, 0, "local", "m", "error", "", kVectorsEngineNotLoaded},
      {"engine failed its load", 5, 0, "local", "m", "ready", "self-check",
       kVectorsEngineNotLoaded},
      {"ready model, runner busy", 5, 1, "local", "m", "ready", "", kVectorsIndexing},
      {"provider embedding", 5, 1, "external", "", "absent", "", kVectorsIndexing},
      {"provider failing", 5, 1, "external", "", "absent", "timeout", kVectorsEngineNotLoaded},
  };
  for (const Case& c : cases) {
    // Holds exactly the six fields the function reads; a new input to the function needs a column
    // here too.
    const json status = {{"totalChunks", c.total},      {"indexedChunks", c.indexed},
                         {"source", c.source},          {"modelId", c.model_id},
                         {"modelState", c.model_state}, {"indexError", c.index_error}};
    EXPECT_EQ(embeddings_missing_reason(status), c.reason) << c.what;
  }
  // A record without the fields reads as nothing indexed.
  EXPECT_EQ(embeddings_missing_reason(json::object()), "");
}

// Each test gets its own empty app home and a fresh hub, so no kept answer or configuration passes
// from one test to the next.
class ModelReadinessCheck : public ::testing::Test {
 protected:
  // Declared before `home_env`, whose initializer reads its path. Members are destroyed in reverse
  // order, so the variable's guard goes before the directory does.
  lorvex::testing::TempDir home;
  lorvex::testing::ScopedEnv home_env{"LORVEX_HOME", home.path().string()};
  RuntimeServices rt;
};

// The files on disk say "absent" throughout. A planted "ready" can therefore only come from the
// kept answer, and getting `first` back proves that the files were checked again.
TEST_F(ModelReadinessCheck, KeepsItsAnswerUntilForcedOrReset) {
  // A fresh app home has no model installed.
  const ModelReadiness first = check_rag_model_ready(rt, true, false);
  EXPECT_EQ(first.kind, ModelReadiness::Kind::absent);
  // The default configuration must name a model; with an empty subject the comparisons below would
  // say nothing about matching by model.
  EXPECT_FALSE(first.subject.empty());
  {
    // The block releases the mutex before the next check. `check_rag_model_ready` locks the same
    // one, and a thread must not lock a `std::mutex` it already holds.
    std::lock_guard lock(rt.readiness_mutex);
    // Stops the test here if nothing was kept, because the next lines dereference the optional.
    ASSERT_TRUE(rt.readiness.has_value());
    EXPECT_EQ(*rt.readiness, first);
    // Stand in for an answer given earlier for the same model, so the kept one is seen.
    rt.readiness->kind = ModelReadiness::Kind::ready;
  }
  // The planted kind comes back because the subject was left as it was and no refresh is asked
  // for.
  EXPECT_EQ(check_rag_model_ready(rt, true, false).kind, ModelReadiness::Kind::ready);
  // Forced, the files are checked again.
  EXPECT_EQ(check_rag_model_ready(rt, true, true), first);
  {
    std::lock_guard lock(rt.readiness_mutex);
    // Planted again, since the forced check has just replaced the first marker with the true
    // answer.
    rt.readiness->kind = ModelReadiness::Kind::ready;
  }
  reset_rag_model_readiness(rt);
  // Without the reset, this call would return the planted "ready" as the earlier unforced one did.
  EXPECT_EQ(check_rag_model_ready(rt, true, false), first);
  // An answer about another model is not reused.
  {
    std::lock_guard lock(rt.readiness_mutex);
    // Here the kind is "ready" but the subject differs, so the comparison of subjects alone has to
    // reject it.
    rt.readiness = ModelReadiness{ModelReadiness::Kind::ready, {}, "other-model|int8"};
  }
  EXPECT_EQ(check_rag_model_ready(rt, true, false), first);
}

// The failure to load is not passed up as an error: the question is settled at its first step and
// the caller gets an ordinary answer with a code.
TEST_F(ModelReadinessCheck, AnUnreadableConfigurationIsNotReady) {
  // The unnamed stream closes at the end of this statement, so the broken text is in the file
  // before the check reads it.
  std::ofstream(home.path() / "config.toml") << "this is [not toml";
  const ModelReadiness answer = check_rag_model_ready(rt, true, true);
  EXPECT_EQ(answer.kind, ModelReadiness::Kind::error);
  EXPECT_EQ(answer.code, "RAG_MODEL_NOT_READY");
}

using testing::GpuReportingReranker;

// Goes through `build_rag_status` without a vault, so the verdicts are seen together with the
// defaults they overwrite.
TEST(RagStatusGpuVerdicts, FollowTheRecordedFallbacksTheRerankerAndARunningProbe) {
  struct Case {
    std::string name;
    std::string accelerator;
    // Copied into `embedding_gpu_disabled_reason`; when set, the device must read "cpu" whatever
    // the accelerator setting is.
    std::optional<std::string> embedding_fallback;  // the runner's report
    std::optional<std::string> rerank_build_error;  // the last failed reranker build
    // `busy` loads the same working reranker as `healthy` but has its slot locked during the call,
    // so the two rows differ only in the lock.
    enum class Reranker : std::uint8_t { none, healthy, failed_gpu, busy } reranker;
    bool probing;
    std::string device, gpu_state, gpu_reason, rerank_state, rerank_reason;
  };
  using R = Case::Reranker;
  // "auto" appears only in rows with a running probe, where the state is "testing" whatever the
  // device choice would be. The rows that expect a plain verdict set "cpu", which keeps them
  // independent of the machine's GPU.
  const std::vector<Case> cases = {
      {"processor chosen, nothing recorded",
       "cpu",
       {},
       {},
       R::none,
       false,
       "cpu",
       "unavailable",
       "",
       "",
       ""},
      {"embedding fell back to the processor",
       "cpu",
       "ORT_DML_DEVICE_REMOVED",
       {},
       R::none,
       false,
       "cpu",
       "disabled",
       "ORT_DML_DEVICE_REMOVED",
       "",
       ""},
      {"fallback while a probe runs",
       "auto",
       "ORT_DML_DEVICE_REMOVED",
       {},
       R::none,
       true,
       "cpu",
       "testing",
       "",
       "",
       ""},
      {"probe runs, nothing recorded", "auto", {}, {}, R::none, true, "cpu", "testing", "", "", ""},
      {"reranker build failed",
       "cpu",
       {},
       "RAG_MODEL_INTEGRITY_FAILURE",
       R::none,
       false,
       "cpu",
       "unavailable",
       "",
       "disabled",
       "RAG_MODEL_INTEGRITY_FAILURE"},
      {"reranker build failed, probe runs",
       "cpu",
       {},
       "RAG_MODEL_INTEGRITY_FAILURE",
       R::none,
       true,
       "cpu",
       "testing",
       "",
       "testing",
       ""},
      {"loaded reranker left the GPU",
       "cpu",
       {},
       "stale build error",
       R::failed_gpu,
       false,
       "cpu",
       "unavailable",
       "",
       "disabled",
       "DXGI_ERROR_DEVICE_HUNG"},
      {"loaded reranker, processor chosen",
       "cpu",
       {},
       {},
       R::healthy,
       false,
       "cpu",
       "unavailable",
       "",
       "unavailable",
       ""},
      {"reranker slot busy counts as not loaded",
       "cpu",
       {},
       {},
       R::busy,
       false,
       "cpu",
       "unavailable",
       "",
       "",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new home for each row, so the accelerator saved by one row cannot be loaded by the next.
    lorvex::testing::TempDir home;
    lorvex::testing::ScopedEnv home_env("LORVEX_HOME", home.path().string());
    auto config = config::load_global_config();
    ASSERT_TRUE(config.has_value());
    config->performance.accelerator = c.accelerator;
    // Has to be written to disk, because `build_rag_status` loads the configuration itself and
    // does not see this object.
    ASSERT_TRUE(config::save_global_config(*config).has_value());
    // Only the runtime is filled in: `build_rag_status` does not touch `events`, which
    // `emit_rag_status` alone uses.
    ServiceHandles handles;
    handles.runtime = std::make_shared<RuntimeServices>();
    RuntimeServices& rt = *handles.runtime;
    // Written without the hub's mutexes, as no other thread knows this hub yet.
    rt.embedding_gpu_disabled_reason = c.embedding_fallback;
    rt.rerank_last_error = c.rerank_build_error;
    // An empty run is enough, since the status only asks whether the pointer is set.
    if (c.probing) rt.gpu_probe = std::make_shared<GpuProbeRun>();
    // The busy row needs a loaded reranker too. If the status read the slot in spite of the lock,
    // the verdict would be "unavailable" and not the expected empty text.
    if (c.reranker == R::healthy || c.reranker == R::busy) {
      rt.reranker.engine = std::make_shared<GpuReportingReranker>(std::nullopt);
    } else if (c.reranker == R::failed_gpu) {
      rt.reranker.engine = std::make_shared<GpuReportingReranker>("DXGI_ERROR_DEVICE_HUNG");
    }
    // Starts as a failure, so a row that never assigned a status would stop at the assertion
    // below.
    std::expected<json, CommandError> status = std::unexpected(CommandError{});
    if (c.reranker == R::busy) {
      // Another thread holds the slot (a reranker being built): the status does not wait for it.
      std::lock_guard busy(rt.reranker.engine_mutex);
      // The build needs a thread of its own, because trying a `std::mutex` that the calling thread
      // holds is undefined. The join lies inside the block: the slot stays locked for the whole
      // build, and `status` is written before it is read.
      std::thread([&] { status = build_rag_status(handles, nullptr, false); }).join();
    } else {
      status = build_rag_status(handles, nullptr, false);
    }
    // Guards the dereferences that follow.
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ((*status)["device"], c.device);
    EXPECT_EQ((*status)["gpuState"], c.gpu_state);
    EXPECT_EQ((*status)["gpuDisabledReason"], c.gpu_reason);
    EXPECT_EQ((*status)["rerankGpuState"], c.rerank_state);
    EXPECT_EQ((*status)["rerankGpuReason"], c.rerank_reason);
    // The same in every row: neither a fallback nor a probe changes this field.
    EXPECT_EQ((*status)["gpuSupported"], true);
  }
}

// Each row gives an incoming code with a retry flag and expects the code sent, both keys and the
// resulting flag, so a slip in any column of the table shows up.
TEST(RagCommandError, OneTableWordsEveryRetrievalFailure) {
  struct Case {
    std::string incoming;
    // Chosen against the expected flag where the table overrides the caller: RAG_MODEL_ABSENT
    // passes true and expects false, RAG_EMBEDDING_REQUEST_FAILED passes false and expects true.
    bool retryable_in;
    std::string code, message_key, next_key;
    bool retryable;
  };
  // Shared by the storage, blocked and cancelled rows, which must all be worded as one failed
  // download.
  const std::string download_failed =
      std::string(i18n::keys::backend::error::rag_model_download_failed_aef3d1d41b);
  const std::string download_next =
      std::string(i18n::keys::backend::next::rag_model_download_failed_de243d3be5);
  // The general wording, expected for codes without a row of their own in the table.
  const std::string unavailable =
      std::string(i18n::keys::backend::error::rag_embedding_unavailable_30293a57d5);
  const std::string unavailable_next =
      std::string(i18n::keys::backend::next::rag_embedding_unavailable_148ca19ef9);
  // RAG_PROFILE_BUSY appears with both flags to show that the caller's choice passes through. The
  // lower-case "rag_model_absent" must miss its upper-case row and fall through to the general
  // wording.
  const std::vector<Case> cases = {
      {"RAG_MODEL_ABSENT", true, "RAG_MODEL_ABSENT",
       std::string(i18n::keys::backend::error::rag_model_absent_6c1d2ab430),
       std::string(i18n::keys::backend::next::rag_model_absent_9f0e5d7a18), false},
      {"RAG_PROFILE_BUSY", true, "RAG_PROFILE_BUSY",
       std::string(i18n::keys::backend::error::rag_profile_busy_f92f7de8c5),
       std::string(i18n::keys::backend::next::rag_profile_busy_8f432bee27), true},
      {"RAG_PROFILE_BUSY", false, "RAG_PROFILE_BUSY",
       std::string(i18n::keys::backend::error::rag_profile_busy_f92f7de8c5),
       std::string(i18n::keys::backend::next::rag_profile_busy_8f432bee27), false},
      {"RAG_MODEL_NOT_READY", true, "RAG_MODEL_NOT_READY",
       std::string(i18n::keys::backend::error::rag_model_not_ready_d70c568667),
       std::string(i18n::keys::backend::next::rag_model_not_ready_346326b04f), false},
      {"RAG_ENGINE_UNAVAILABLE", true, "RAG_ENGINE_UNAVAILABLE",
       "backend.error.rag_engine_unavailable", "backend.next.rag_engine_unavailable", false},
      {"RAG_GPU_ENGINE_MISSING", false, "RAG_GPU_ENGINE_MISSING",
       "backend.error.rag_gpu_engine_missing", "backend.next.rag_gpu_engine_missing", false},
      {"RAG_MODEL_CANARY_FAILED", true, "RAG_MODEL_CANARY_FAILED",
       std::string(i18n::keys::backend::error::rag_model_canary_failed_5d4771633f),
       std::string(i18n::keys::backend::next::rag_model_integrity_failure_b0a8e5394c), false},
      {"RAG_MODEL_STORAGE_FAILED", true, "RAG_MODEL_DOWNLOAD_FAILED", download_failed,
       download_next, true},
      {"RAG_MODEL_DOWNLOAD_BLOCKED", false, "RAG_MODEL_DOWNLOAD_FAILED", download_failed,
       download_next, false},
      {"RAG_MODEL_DOWNLOAD_CANCELLED", true, "RAG_MODEL_DOWNLOAD_FAILED", download_failed,
       download_next, true},
      {"RAG_GPU_PROBE_INDEXING_BUSY", true, "RAG_GPU_PROBE_INDEXING_BUSY",
       std::string(i18n::keys::backend::error::rag_gpu_probe_indexing_busy_c5867fb91c),
       std::string(i18n::keys::backend::next::rag_gpu_probe_indexing_busy_51bad8cb67), true},
      {"RAG_EMBEDDING_REQUEST_FAILED", false, "RAG_EMBEDDING_REQUEST_FAILED",
       std::string(i18n::keys::backend::error::rag_embedding_request_failed_afd2385480),
       std::string(i18n::keys::backend::next::rag_embedding_request_failed_4d1f7a6c22), true},
      {"RAG_EMBEDDING_CONFIG_INVALID", true, "INVALID_INPUT",
       std::string(i18n::keys::backend::error::invalid_rag_config_40c0857e9a),
       "error.invalid_input_next_step", false},
      {"RAG_EMBEDDING_ENDPOINT_INVALID", true, "INVALID_INPUT",
       std::string(i18n::keys::backend::error::invalid_rag_config_40c0857e9a),
       "error.invalid_input_next_step", false},
      {"RAG_EMBEDDING_RESPONSE_INVALID", true, "RAG_EMBEDDING_RESPONSE_INVALID",
       std::string(i18n::keys::backend::error::rag_embedding_response_invalid_d5c04b6f40),
       std::string(i18n::keys::backend::next::rag_embedding_response_invalid_8b7e0c5d31), false},
      {"RAG_EMBEDDING_UNAVAILABLE", false, "RAG_EMBEDDING_UNAVAILABLE", unavailable,
       unavailable_next, false},
      {"rag_model_absent", true, "RAG_EMBEDDING_UNAVAILABLE", unavailable, unavailable_next, true},
      {"CHAT_MODEL_REGISTRY_FAILED", false, "RAG_EMBEDDING_UNAVAILABLE", unavailable,
       unavailable_next, false},
  };
  for (const Case& c : cases) {
    // The flag is part of the trace because the two RAG_PROFILE_BUSY rows could not be told apart
    // by code alone.
    SCOPED_TRACE(c.incoming + (c.retryable_in ? " retryable" : " final"));
    const CommandError e = rag_command_error(c.incoming, c.retryable_in);
    EXPECT_EQ(e.code, c.code);
    EXPECT_EQ(e.message_key, c.message_key);
    EXPECT_EQ(e.next_step_key, c.next_key);
    EXPECT_EQ(e.retryable, c.retryable);
    EXPECT_FALSE(e.message.empty());
    EXPECT_NE(e.message, e.message_key) << "the message key has no catalogue text";
    EXPECT_NE(e.next_step, e.next_step_key) << "the next-step key has no catalogue text";
  }
}

}  // namespace
}  // namespace lorvex::gui
