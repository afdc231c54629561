// The chat engine slot with fakes at its seams (this machine has no GPU): reuse and reload,
// candidates and fallbacks, crash markers of dead and live processes, the remembered failed GPU,
// thread counts and context sizes, CPU reasons, the state report without loading, and the idle
// release.
#include "infra/llama/local_engine.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <thread>
#include <tuple>

#include "infra/llama/llama_library.h"
#include "infra/testing/llama_fixture.h"
#include "testing/scoped_env.h"

namespace lorvex::llama {
namespace {

namespace fs = std::filesystem;
using test::ScriptedSession;

// One call of the fake loader. The cases tell reuse from a reload, and see which candidates were
// tried, by the number and order of these records.
struct LoadCall {
  std::string key;  // empty for the CPU
  ModelLoadParams params;
};

// Wires a slot to fakes that a case steers through the members below. The lambdas read those
// members at the time of the call, so a change to `gpus_`, `failing_`, `live_` or `bind_error_`
// takes effect on the next `ensure` without building a new slot.
class EngineSlot : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = dir_.path() / "pack";
    spec_ = test::install_chat_pack(folder_, "weights", env_);
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no case runs with a null
    // `spec_`.
    ASSERT_NE(spec_, nullptr);
    // One NVIDIA card with a CUDA and a Vulkan view, and an integrated card.
    LlamaGpu nvidia;
    nvidia.key = "CUDA0|GPU Model X";
    nvidia.name = "GPU Model X";
    nvidia.memory_total = 8ull << 30;
    // The fake loader reads only the key, so the handles are just distinct non-null values that
    // point at nothing.
    nvidia.handle = reinterpret_cast<DeviceHandle>(1);
    nvidia.fallbacks = {{"Vulkan0|GPU Model X", reinterpret_cast<DeviceHandle>(2)}};
    gpus_ = {nvidia};
    slot_ = LocalEngineSlot::create(backend());
  }

  // The lambdas hold a raw `this` and are valid only while the fixture lives. `idle_poll` and
  // `idle_limit` keep their defaults, and the idle case depends on the 600 second limit.
  LocalEngineBackend backend() {
    LocalEngineBackend b;
    b.bind = [this]() -> std::optional<LlamaLoadError> { return bind_error_; };
    b.list_gpus = [this] { return gpus_; };
    b.load = [this](const fs::path& path, const LlamaGpu* gpu, const ModelLoadParams& params)
        -> std::expected<std::unique_ptr<ModelSession>, LocalEngineError> {
      // Recorded before the outcome is decided, so a failed attempt counts as a call too.
      calls_.push_back({gpu != nullptr ? gpu->key : "", params});
      EXPECT_EQ(path, folder_ / spec_->model_file);
      if (gpu != nullptr) {
        // What a process killed during this load leaves behind.
        marker_during_load_ = lorvex::testing::read_file(folder_ / kLoadingMarkerName);
      }
      // The CPU is named "cpu" in `failing_` but recorded with an empty key in `calls_`.
      if (failing_.count(gpu != nullptr ? gpu->key : "cpu") != 0) {
        return std::unexpected(local_engine_error(kChatLocalEngineFailed));
      }
      auto s = std::make_unique<ScriptedSession>();
      return std::unique_ptr<ModelSession>(std::move(s));
    };
    b.logical_processors = [this] { return logical_; };
    // With `live_` empty, the process id of a marker counts as dead, which makes the marker stale.
    b.process_exists = [this](std::uint32_t pid) { return live_.count(pid) != 0; };
    return b;
  }

  // Takes the slot lock itself and drops it on return. A case must not call this while its own
  // thread holds the lock, because `std::mutex` is not recursive.
  std::expected<LocalChatEngine*, LocalEngineError> ensure(const LocalEngineSettings& settings) {
    std::unique_lock lock(slot_->lock());
    return ensure_local_chat_engine(*slot_, lock, *spec_, settings);
  }

  static LocalEngineSettings gpu_settings(std::string device = "CUDA0|GPU Model X") {
    LocalEngineSettings s;
    s.device = std::move(device);
    // Needed by the reuse checks: with this flag off, a second `ensure` loads again even when the
    // options are equal.
    s.llama_selected = true;
    return s;
  }

  // Makes the next `ensure` load afresh. Only the engine goes: marker files and the remembered
  // failed GPU stay, so a case can check their effect on a second load.
  void unload() {
    std::lock_guard lock(slot_->lock());
    slot_->engine().reset();
  }

  void write_marker(std::string_view name, std::string_view text) {
    // The temporary stream is closed at the end of the statement, so the whole text is on disk
    // before the next line of the case runs.
    std::ofstream(folder_ / name, std::ios::binary | std::ios::trunc) << text;
  }

  testing::TempDir dir_;
  testing::ScopedEnvs env_;  // the pack's variables and those a case changes
  fs::path folder_;
  catalog::ChatModelSpecHandle spec_;
  std::vector<LlamaGpu> gpus_;
  std::shared_ptr<LocalEngineSlot> slot_;
  std::optional<LlamaLoadError> bind_error_;
  std::vector<LoadCall> calls_;
  std::set<std::string> failing_;
  std::set<std::uint32_t> live_;
  std::uint64_t logical_ = 8;
  std::string marker_during_load_;
};

TEST_F(EngineSlot, SameOptionsReuseTheEngineAndOtherOptionsReload) {
  LocalEngineSettings s = gpu_settings();
  s.prefill_chunk = 256;
  ASSERT_TRUE(ensure(s).has_value());
  ASSERT_TRUE(ensure(s).has_value());
  EXPECT_EQ(calls_.size(), 1u);
  s.strict_backend = true;  // not part of the reuse test
  ASSERT_TRUE(ensure(s).has_value());
  EXPECT_EQ(calls_.size(), 1u);
  // Going from 256 to 128 changes the micro-batch, which is part of the reuse test, so a second
  // load is recorded as `calls_[1]`.
  s.prefill_chunk = 128;
  ASSERT_TRUE(ensure(s).has_value());
  EXPECT_EQ(calls_.size(), 2u);
  EXPECT_EQ(calls_[1].params.micro_batch, 128u);
  // Without the llama engine selected nothing is reused.
  s.llama_selected = false;
  ASSERT_TRUE(ensure(s).has_value());
  EXPECT_EQ(calls_.size(), 3u);
}

TEST_F(EngineSlot, GpuLoadWritesTheLoadingMarkerAndRemovesIt) {
  auto engine = ensure(gpu_settings());
  ASSERT_TRUE(engine.has_value());
  EXPECT_FALSE((*engine)->on_cpu);
  EXPECT_EQ((*engine)->device_key, "CUDA0|GPU Model X");
  EXPECT_EQ((*engine)->device_name, "GPU Model X");
  // The exact text matters: process id, one line feed, device key and no line feed at the end. The
  // id tells a live loader from a dead one, the key tells which GPU to avoid.
  EXPECT_EQ(marker_during_load_, std::to_string(::getpid()) + "\nCUDA0|GPU Model X");
  EXPECT_FALSE(fs::exists(folder_ / kLoadingMarkerName));
  ASSERT_EQ(calls_.size(), 1u);
  EXPECT_EQ(calls_[0].params.context_size, 32768u);
  EXPECT_FALSE(calls_[0].params.cpu_only);
  EXPECT_EQ(calls_[0].params.threads, 3u);  // 8 processors: 8 / 2 - 1
}

TEST_F(EngineSlot, CrashWhileLoadingIsRecognisedAndTheFallbackTried) {
  // A process (not running any more) died while loading CUDA0.
  write_marker(kLoadingMarkerName, "4000000\nCUDA0|GPU Model X");
  // 4000000 is not in `live_`, so the marker is stale. The load turns it into a crash marker that
  // holds the key alone, then goes on to the card's next view.
  auto engine = ensure(gpu_settings());
  ASSERT_TRUE(engine.has_value());
  EXPECT_EQ(lorvex::testing::read_file(folder_ / kCrashedMarkerName), "CUDA0|GPU Model X");
  ASSERT_EQ(calls_.size(), 1u);
  EXPECT_EQ(calls_[0].key, "Vulkan0|GPU Model X");  // the crashed view was skipped
  EXPECT_FALSE((*engine)->on_cpu);
  EXPECT_EQ((*engine)->device_key, "Vulkan0|GPU Model X");
  // The crash marker stays; the next load skips the CUDA view again. When the fallback fails
  // too, the engine runs on the CPU and the crash is the reason.
  failing_.insert("Vulkan0|GPU Model X");
  // Without this the engine on the Vulkan view would be reused and the second load never happen.
  unload();
  auto cpu = ensure(gpu_settings());
  ASSERT_TRUE(cpu.has_value());
  EXPECT_TRUE((*cpu)->on_cpu);
  // The Vulkan view also failed to load in this attempt, yet the crash takes precedence over
  // `GpuLoadFailed`.
  EXPECT_EQ((*cpu)->reason, CpuReason::GpuCrashed);
}

TEST_F(EngineSlot, MarkerOfALiveProcessIsLeftAlone) {
  live_.insert(4000001);
  write_marker(kLoadingMarkerName, "4000001\nCUDA0|GPU Model X");
  auto engine = ensure(gpu_settings());
  ASSERT_TRUE(engine.has_value());
  EXPECT_EQ(calls_[0].key, "CUDA0|GPU Model X");  // tried without writing a marker
  // The loader still saw the other process's text, so the marker was not overwritten before the
  // load; the next check shows that it was not deleted afterwards either.
  EXPECT_EQ(marker_during_load_, "4000001\nCUDA0|GPU Model X");
  EXPECT_EQ(lorvex::testing::read_file(folder_ / kLoadingMarkerName), "4000001\nCUDA0|GPU Model X");
  EXPECT_FALSE(fs::exists(folder_ / kCrashedMarkerName));
}

TEST_F(EngineSlot, CpuReasonsAndContextSizes) {
  // `gpu_tries` is the number of GPU loads expected before the engine is settled. `reason` is
  // compared only when the engine ends on the CPU.
  struct Case {
    std::string device;
    bool strict;
    std::optional<std::string> tuned;
    std::set<std::string> failing;
    std::optional<CpuReason> reason;
    std::size_t gpu_tries;
  };
  // An unknown key gives `NoGpu` without strict and `ForcedBackendMissing` with it. A recorded
  // tuning word becomes the reason only when it is a known word. The strict ROCm0 row names a back
  // end that the list lacks, but its card name matches, and one GPU load is expected.
  const Case cases[] = {
      {"CUDA3|Unknown card", false, std::nullopt, {}, CpuReason::NoGpu, 0},
      {"CPU", false, std::nullopt, {}, std::nullopt, 0},
      {"cpu", false, std::string("gpu_slower"), {}, CpuReason::GpuSlower, 0},
      {"", false, std::string("gpu_mismatch"), {}, CpuReason::GpuMismatch, 0},
      {"", false, std::string("not a word"), {}, std::nullopt, 0},
      {"CUDA0|GPU Model X",
       false,
       std::nullopt,
       {"CUDA0|GPU Model X", "Vulkan0|GPU Model X"},
       CpuReason::GpuLoadFailed,
       2},
      {"Vulkan9|Other", true, std::nullopt, {}, CpuReason::ForcedBackendMissing, 0},
      {"ROCm0|GPU Model X", true, std::nullopt, {}, std::nullopt, 1},
  };
  for (const Case& c : cases) {
    calls_.clear();
    failing_ = c.failing;
    // Each row starts from an empty slot, so an engine left by the row before cannot be reused and
    // hide the loads being counted.
    unload();
    LocalEngineSettings s = gpu_settings(c.device);
    s.strict_backend = c.strict;
    s.cpu_reason = c.tuned;
    auto engine = ensure(s);
    ASSERT_TRUE(engine.has_value()) << c.device;
    // Holds for this table: 0 tries means the CPU was chosen at once, 2 means both views failed,
    // and 1 means the first GPU load succeeded.
    const bool expect_cpu = c.gpu_tries != 1;
    EXPECT_EQ((*engine)->on_cpu, expect_cpu) << c.device;
    if (expect_cpu) {
      EXPECT_EQ((*engine)->reason, c.reason) << c.device;
      EXPECT_EQ(calls_.back().key, "");
      EXPECT_EQ(calls_.back().params.context_size, 16384u);
      EXPECT_EQ(calls_.back().params.micro_batch, 512u);
      EXPECT_TRUE(calls_.back().params.cpu_only);
    }
    // The final CPU load is taken off the total. With both views failing there are 3 calls, 3 - 1
    // = 2 tries; a GPU success has 1 call and nothing to take off.
    EXPECT_EQ(calls_.size() - (expect_cpu ? 1 : 0), c.gpu_tries) << c.device;
  }
  // Strict with a CUDA-only request on a card the list shows only through CUDA: forced missing.
  gpus_[0].fallbacks.clear();
  unload();
  calls_.clear();
  LocalEngineSettings strict = gpu_settings("Vulkan0|GPU Model X");
  strict.strict_backend = true;
  auto forced = ensure(strict);
  ASSERT_TRUE(forced.has_value());
  EXPECT_EQ((*forced)->reason, CpuReason::ForcedBackendMissing);
  // The single call is the CPU load: under strict the CUDA view of the same card is not tried in
  // place of the missing Vulkan one.
  EXPECT_EQ(calls_.size(), 1u);

  // Context sizes: 0 gives 32768 on a GPU and 16384 on the CPU; 20000 stays on a GPU.
  for (auto [requested, gpu, cpu] :
       {std::tuple{0u, 32768u, 16384u}, std::tuple{20000u, 20000u, 16384u},
        std::tuple{40000u, 32768u, 16384u}, std::tuple{1000u, 1000u, 1000u}}) {
    gpus_[0].fallbacks.clear();
    unload();
    calls_.clear();
    LocalEngineSettings s = gpu_settings();
    s.context_size = requested;
    ASSERT_TRUE(ensure(s).has_value());
    // A request is cut to the limit of the place it runs: 40000 becomes 32768 here and 16384 on
    // the CPU below, while 1000 is under both limits and passes unchanged.
    EXPECT_EQ(calls_[0].params.context_size, gpu) << requested;
    unload();
    s.device.clear();
    ASSERT_TRUE(ensure(s).has_value());
    // `calls_` is not cleared between the two loads, so the CPU load is the second record.
    EXPECT_EQ(calls_[1].params.context_size, cpu) << requested;
  }
}

TEST_F(EngineSlot, ReadinessAndLibraryFailures) {
  bind_error_ = LlamaLoadError{LlamaLoadErrorKind::Missing, "libggml-base.so"};
  auto missing = ensure(gpu_settings());
  ASSERT_FALSE(missing.has_value());
  // The pack is ready at this point, so the error comes from binding alone, and a missing library
  // is not an engine fault.
  EXPECT_EQ(missing.error(), (LocalEngineError{"CHAT_LOCAL_RUNTIME_MISSING", false}));
  bind_error_.reset();
  failing_.insert("cpu");
  // With no GPU chosen the CPU is the only candidate, so its failure is the final result and
  // counts as an engine fault.
  auto cpu_failed = ensure(gpu_settings(""));
  ASSERT_FALSE(cpu_failed.has_value());
  EXPECT_EQ(cpu_failed.error(), (LocalEngineError{"CHAT_LOCAL_ENGINE_FAILED", true}));
  // A damaged pack or a missing weights file: not ready.
  fs::remove(folder_ / spec_->model_file);
  auto not_ready = ensure(gpu_settings());
  ASSERT_FALSE(not_ready.has_value());
  EXPECT_EQ(not_ready.error(), (LocalEngineError{"CHAT_LOCAL_MODEL_NOT_READY", false}));
  // The only load recorded in this case is the failed CPU one. A GPU key here would mean that a
  // load was tried before the weights file was checked.
  EXPECT_TRUE(calls_.empty() || calls_.back().key == "");
}

TEST_F(EngineSlot, ThreadCounts) {
  EXPECT_EQ(resolve_thread_count(0, 12), 5u);
  EXPECT_EQ(resolve_thread_count(32, 8), 8u);
  // 3 / 2 - 1 would be 0, hence the floor of 1; 4 processors reach 1 by the formula itself.
  EXPECT_EQ(resolve_thread_count(0, 3), 1u);
  EXPECT_EQ(resolve_thread_count(0, 4), 1u);
  EXPECT_EQ(resolve_thread_count(0, 6), 2u);
  EXPECT_EQ(resolve_thread_count(0, 16), 7u);
  // 64 / 2 - 1 = 31 is cut to 8. That cap belongs to the automatic choice; an explicit request is
  // limited only by the processor count.
  EXPECT_EQ(resolve_thread_count(0, 64), 8u);
  // A processor count of 0 is taken as 2, so the request of 5 becomes 2.
  EXPECT_EQ(resolve_thread_count(5, 0), 2u);
  LocalEngineSettings s;
  // 0 stands for the default of 512. Other values pass unchanged up to 512, and 4096 is cut to it.
  for (auto [chunk, expected] : {std::pair{0u, 512u}, {1u, 1u}, {511u, 511u}, {4096u, 512u}}) {
    s.prefill_chunk = chunk;
    EXPECT_EQ(local_engine_options(s, 8).micro_batch, expected);
  }
  EXPECT_EQ(gpu_state_label("gpu_crashed"), CpuReason::GpuCrashed);
  EXPECT_FALSE(gpu_state_label("GPU_CRASHED").has_value());
  EXPECT_EQ(cpu_reason_word(CpuReason::ForcedBackendMissing), "forced_backend_missing");
}

TEST_F(EngineSlot, StateReportWithoutLoading) {
  LocalEngineSettings s = gpu_settings();
  // The report carries the card's display name, not the device key, and says "gpu" before anything
  // is loaded.
  EXPECT_EQ(local_engine_gpu_state(*slot_, *spec_, s),
            (GpuStateReport{"GPU Model X", "gpu", std::nullopt, false}));
  LocalEngineSettings none = gpu_settings("");
  none.cpu_reason = "untested";
  EXPECT_EQ(local_engine_gpu_state(*slot_, *spec_, none),
            (GpuStateReport{std::nullopt, "cpu", CpuReason::Untested, false}));
  // A tuning that chose the processor: the engine will run there, with the tuning's reason.
  for (const char* device : {"cpu", "CPU"}) {
    LocalEngineSettings processor = gpu_settings(device);
    processor.cpu_reason = "gpu_slower";
    EXPECT_EQ(local_engine_gpu_state(*slot_, *spec_, processor),
              (GpuStateReport{std::nullopt, "cpu", CpuReason::GpuSlower, false}));
  }
  EXPECT_TRUE(calls_.empty());

  // A loading marker of this very process: a crash when nobody loads, a load in progress while
  // another thread holds the slot lock.
  write_marker(kLoadingMarkerName, std::to_string(::getpid()) + "\nCUDA0|GPU Model X");
  // `live_` does not hold this process id here or in the busy check below, so the held lock alone
  // makes the two answers differ.
  EXPECT_EQ(local_engine_gpu_state(*slot_, *spec_, s).reason, CpuReason::GpuCrashed);
  {
    std::unique_lock held(slot_->lock());
    GpuStateReport busy;
    // The report tries the lock, and trying a `std::mutex` that the same thread already owns is
    // undefined, so it runs on a second thread. The join comes before `busy` is read.
    std::thread([&] { busy = local_engine_gpu_state(*slot_, *spec_, s); }).join();
    EXPECT_EQ(busy.state, "gpu");
  }
  // Otherwise the marker would still count as a crash and mask the runtime failure checked next.
  fs::remove(folder_ / kLoadingMarkerName);

  // After a runtime failure of that GPU.
  slot_->set_failed_gpu_device("CUDA0|GPU Model X");
  // A runtime failure rules out the whole card: the Vulkan view is still listed but not offered.
  // After a crash while loading, by contrast, that view is still tried.
  EXPECT_EQ(local_engine_gpu_state(*slot_, *spec_, s),
            (GpuStateReport{std::nullopt, "cpu", CpuReason::GpuRuntimeFailed, false}));
  // From the loaded engine.
  auto engine = ensure(s);
  ASSERT_TRUE(engine.has_value());
  // Now answered from the engine in the slot: the same place and reason as the forecast, with only
  // `loaded` changed.
  EXPECT_EQ(local_engine_gpu_state(*slot_, *spec_, s),
            (GpuStateReport{std::nullopt, "cpu", CpuReason::GpuRuntimeFailed, true}));
}

TEST_F(EngineSlot, IdleEngineIsReleasedAfterTheLimit) {
  ASSERT_TRUE(ensure(gpu_settings()).has_value());
  const auto now = std::chrono::steady_clock::now();
  EXPECT_FALSE(release_idle_engine(*slot_, now));  // never used: the time is unknown
  // Loading alone does not set this time; whoever uses the engine has to. The case passes its own
  // clock values, so it never has to sleep.
  slot_->last_used() = now;
  EXPECT_FALSE(release_idle_engine(*slot_, now + std::chrono::seconds(599)));
  {
    std::unique_lock held(slot_->lock());
    bool released = true;
    // An hour is far past the limit, so only the busy lock can explain a false result. `released`
    // starts as true so that the check cannot pass on its initial value.
    std::thread([&] {
      released = release_idle_engine(*slot_, now + std::chrono::hours(1));
    }).join();
    EXPECT_FALSE(released);  // the lock is busy: this pass is skipped
  }
  // The limit is inclusive: 599 seconds keep the engine, exactly 600 release it.
  EXPECT_TRUE(release_idle_engine(*slot_, now + std::chrono::seconds(600)));
  EXPECT_FALSE(slot_->engine().has_value());
}

TEST_F(EngineSlot, MarkersAndStorageFolders) {
  // A leading "+" is accepted in the process id, whereas "x42" below gives a marker without one.
  write_marker(kLoadingMarkerName, "+42\nCUDA0|X");
  auto marker = read_loading_marker(folder_);
  ASSERT_TRUE(marker.has_value());
  EXPECT_EQ(marker->pid, 42u);
  EXPECT_EQ(marker->key, "CUDA0|X");
  write_marker(kLoadingMarkerName, "CUDA0|X");
  EXPECT_FALSE(read_loading_marker(folder_)->pid.has_value());
  write_marker(kLoadingMarkerName, "x42\nCUDA0|X");
  EXPECT_FALSE(read_loading_marker(folder_)->pid.has_value());
  // A file with nothing but white space counts as no marker at all.
  write_marker(kLoadingMarkerName, "  \n");
  EXPECT_FALSE(read_loading_marker(folder_).has_value());
  write_marker(kCrashedMarkerName, " CUDA0|X \n");
  // White space around the stored key is ignored. The answer is true although each process is
  // reported as alive, because the crash file needs no process check and the blank loading marker
  // adds nothing.
  EXPECT_TRUE(llama_crash_state(folder_, "CUDA0|X", false, [](std::uint32_t) { return true; }));

  // The download address: the override of the entry's format, trimmed, else the catalogue's.
  EXPECT_EQ(chat_model_base_url(*spec_), spec_->base_url);
  // White space goes first, then both trailing slashes.
  env_.set("LORVEX_CHAT_MODEL_BASE_URL_GGUF", "  http://127.0.0.1:9/mirror//  ");
  EXPECT_EQ(chat_model_base_url(*spec_), "http://127.0.0.1:9/mirror");
  // Trimming leaves "/" and then nothing, so the catalogue's address is used as if the variable
  // were unset.
  env_.set("LORVEX_CHAT_MODEL_BASE_URL_GGUF", " / ");
  EXPECT_EQ(chat_model_base_url(*spec_), spec_->base_url);

  // With the folder variable gone, the path is built from the app home.
  env_.set("LORVEX_CHAT_MODEL_DIR_GGUF", std::nullopt);
  env_.set("LORVEX_HOME", dir_.path().string());
  EXPECT_EQ(chat_model_dir(*spec_), dir_.path() / "models" / "chat" / spec_->model_id);
  catalog::ChatModelSpec onnx = *spec_;
  // An entry whose format is not "gguf" reads the variable without the suffix.
  onnx.format = "";
  env_.set("LORVEX_CHAT_MODEL_DIR", "/elsewhere");
  EXPECT_EQ(chat_model_dir(onnx), fs::path("/elsewhere"));
  // All three variables are removed so that no home folder can be found.
  env_.set("LORVEX_HOME", std::nullopt);
  env_.set("HOME", std::nullopt);
  env_.set("USERPROFILE", std::nullopt);
  auto failed = model_storage_dir("m", "speech", std::nullopt);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message, "Failed to resolve LORVEX_HOME directory");
  EXPECT_EQ(failed.error().code, "CHAT_MODEL_STORAGE_FAILED");
  // `LORVEX_CHAT_MODEL_DIR` is still set, but a "gguf" entry does not read it, so the folder
  // cannot be resolved.
  EXPECT_EQ(local_chat_model_status(*spec_).error(), "CHAT_MODEL_STORAGE_FAILED");
}

}  // namespace
}  // namespace lorvex::llama
