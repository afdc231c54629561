// The chat engine warm-up over a scripted session: the warm-up token, a busy slot, a failed
// evaluation that marks the GPU and unloads, and the last-use time.
#include "infra/llama/chat_warmup.h"

#include <gtest/gtest.h>

#include <thread>

#include "infra/testing/llama_fixture.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace lorvex::llama {
namespace {

// Runs the warm-up against a backend made of lambdas, so no model or GPU is needed. The lambdas
// capture `this` and read the members when called, so a test can change gpus_ and tokenizer_ after
// SetUp, as long as it does so before the load.
class ChatWarmup : public ::testing::Test {
 protected:
  void SetUp() override {
    spec_ = test::install_chat_pack(dir_.path() / "pack", "weights", pack_env_);
    ASSERT_NE(spec_, nullptr);
    LocalEngineBackend b;
    b.bind = []() -> std::optional<LlamaLoadError> { return std::nullopt; };
    b.list_gpus = [this] { return gpus_; };
    b.load = [this](const std::filesystem::path&, const LlamaGpu*, const ModelLoadParams&)
        -> std::expected<std::unique_ptr<ModelSession>, LocalEngineError> {
      // Each load makes a new session with a copy of tokenizer_; later changes to the map do not
      // reach a session already loaded.
      auto s = std::make_unique<test::ScriptedSession>();
      s->tokenizer = tokenizer_;
      session_ = s.get();
      return std::unique_ptr<ModelSession>(std::move(s));
    };
    b.logical_processors = [] { return std::uint64_t{8}; };
    b.process_exists = [](std::uint32_t) { return false; };
    slot_ = LocalEngineSlot::create(b);
  }

  testing::TempDir dir_;
  testing::ScopedEnvs pack_env_;
  catalog::ChatModelSpecHandle spec_;
  std::vector<LlamaGpu> gpus_;
  std::map<std::string, std::vector<std::int32_t>> tokenizer_;
  // Borrowed from the engine, which owns the session. It is null until the first load and dangles
  // once the engine is unloaded.
  test::ScriptedSession* session_ = nullptr;
  std::shared_ptr<LocalEngineSlot> slot_;
};

TEST_F(ChatWarmup, OneTokenThroughTheLoadedEngine) {
  tokenizer_["<|im_start|>"] = {7};
  const auto before = std::chrono::steady_clock::now();
  ASSERT_TRUE(warm_up_chat_engine(*slot_, *spec_, {}));
  ASSERT_NE(session_, nullptr);
  // The exact list also shows that the warm-up evaluates once and only this token.
  EXPECT_EQ(session_->decodes, (std::vector<std::vector<std::int32_t>>{{7}}));
  // The warm-up has given the lock back by now, so the slot's state is read under it again.
  std::lock_guard lock(slot_->lock());
  EXPECT_TRUE(slot_->engine().has_value());  // stays loaded
  ASSERT_TRUE(slot_->last_used().has_value());
  EXPECT_GE(*slot_->last_used(), before);
}

TEST_F(ChatWarmup, SplitMarkerFallsBackToTheEndToken) {
  ASSERT_TRUE(warm_up_chat_engine(*slot_, *spec_, {}));  // "<|im_start|>" is two tokens here
  // The 2 is the scripted session's first end-of-generation token.
  EXPECT_EQ(session_->decodes, (std::vector<std::vector<std::int32_t>>{{2}}));
}

TEST_F(ChatWarmup, BusySlotIsLeftAlone) {
  std::unique_lock busy(slot_->lock());
  bool done = false;
  // A second thread is needed because this one already holds the lock, and a thread must not try a
  // standard mutex it owns. `done` is true when the warm-up returned false; the join makes reading
  // it race-free.
  std::thread t([&] { done = !warm_up_chat_engine(*slot_, *spec_, {}); });
  t.join();
  EXPECT_TRUE(done);
  EXPECT_EQ(session_, nullptr);  // nothing was loaded
}

TEST_F(ChatWarmup, FailedEvaluationMarksTheGpuAndUnloads) {
  LlamaGpu gpu;
  gpu.key = "Vulkan0|Card";
  gpu.name = "Card";
  gpu.memory_total = 8ull << 30;
  gpu.handle = reinterpret_cast<DeviceHandle>(1);
  gpus_ = {gpu};
  LocalEngineSettings settings;
  settings.device = "Vulkan0|Card";
  settings.llama_selected = true;
  {
    // The block gives the lock back before the warm-up, which would otherwise find the slot busy
    // and do nothing.
    std::unique_lock held(slot_->lock());
    auto e = ensure_local_chat_engine(*slot_, held, *spec_, settings);
    ASSERT_TRUE(e.has_value());
    // The failure can only be blamed on a GPU if the engine runs on one.
    ASSERT_FALSE((*e)->on_cpu);
    // The loaded engine fails at its next evaluation (the load's own check has passed).
    session_->fail_decode_at = session_->decodes.size();
  }
  // True although the evaluation fails: the slot was free and work was done. After this call
  // session_ must not be used, since its engine is gone.
  ASSERT_TRUE(warm_up_chat_engine(*slot_, *spec_, settings));
  EXPECT_EQ(slot_->failed_gpu_device(), "Vulkan0|Card");
  std::lock_guard lock(slot_->lock());
  EXPECT_FALSE(slot_->engine().has_value());
}

}  // namespace
}  // namespace lorvex::llama
