// The local chat engine's settings from the configuration, the processor count and the stored
// tuning, and the load settings the engine gets from them.
#include "infra/llama/chat_runtime_settings.h"

#include <gtest/gtest.h>

#include <vector>

namespace lorvex::llama {
namespace {

// A profile holding only a device tuning. It has no chat measurement, so threads and prefill chunk
// still come from the settings or defaults.
profile::Profile tuned_for(std::string device, std::uint32_t n_ubatch, std::uint32_t threads,
                           std::optional<std::string> cpu_reason = std::nullopt) {
  profile::Profile p;
  p.version = 1;
  profile::LlamaBench l;
  l.device = std::move(device);
  l.n_ubatch = n_ubatch;
  l.threads = threads;
  l.cpu_reason = std::move(cpu_reason);
  p.llama = l;
  return p;
}

// The counterpart of tuned_for: only a chat measurement, so the device choice still sees nothing
// tuned.
profile::Profile chat_measured(std::uint32_t threads, std::uint32_t prefill_chunk) {
  profile::Profile p;
  p.version = 1;
  profile::ChatBench c;
  c.threads = threads;
  c.prefill_chunk = prefill_chunk;
  p.chat = c;
  return p;
}

// Each row runs local_chat_runtime_settings once and compares the complete result, so a field a
// row does not mention is checked against `base`.
TEST(LocalChatRuntimeSettings, FollowTheSettingsTheStoredTuningAndTheDefaults) {
  struct Case {
    const char* name;
    std::uint32_t logical;
    std::uint64_t chat_threads = 0;
    std::uint64_t prefill = 0;
    std::string device_setting;
    std::optional<profile::Profile> stored;
    LocalChatSettings expected;
  };
  // Takes the settings by value and returns the changed copy, so `base` stays the same for the
  // next row.
  const auto with = [](LocalChatSettings s, auto change) {
    change(s);
    return s;
  };
  // The values the rows share. The adapter id and context size must equal those put into the
  // configuration in the loop below.
  LocalChatSettings base;
  base.gpu_device_id = "adapter-7";
  base.context_tokens = 6000;
  base.micro_batch = 512;
  const std::vector<Case> cases = {
      {"nothing tuned or set, 12 processors", 12, 0, 0, "", std::nullopt,
       with(base,
            [](auto& s) {
              s.cpu_reason = "untested";
              // 12 / 2 - 1 = 5, used both as the tuned count and as the running count because
              // nothing else is given.
              s.tuned_threads = 5;
              s.threads = 5;
              s.prefill_chunk = 128;
            })},
      {"no processors reported", 0, 0, 0, "", std::nullopt,
       with(base,
            [](auto& s) {
              s.cpu_reason = "untested";
              // Zero processors take the branch for fewer than 4, which gives 1 thread instead of
              // a wrapped value.
              s.tuned_threads = 1;
              s.threads = 1;
              s.prefill_chunk = 128;
            })},
      {"configured threads on a machine that reports none", 0, 6, 0, "", std::nullopt,
       with(base,
            [](auto& s) {
              s.cpu_reason = "untested";
              s.tuned_threads = 1;
              // The configured 6 does not survive here: with no processors reported the running
              // count is held to 1.
              s.threads = 1;
              s.prefill_chunk = 128;
            })},
      {"64 threads on 8 processors, prefill 4", 8, 64, 4, "", std::nullopt,
       with(base,
            [](auto& s) {
              s.cpu_reason = "untested";
              // The default ignores the configured 64 and stays at 8 / 2 - 1 = 3, while the
              // running count is cut to the 8 processors.
              s.tuned_threads = 3;
              s.threads = 8;
              // A prefill of 4 is raised to the lower bound of 16.
              s.prefill_chunk = 16;
            })},
      {"prefill 5000", 64, 0, 5000, "", std::nullopt,
       with(base,
            [](auto& s) {
              s.cpu_reason = "untested";
              // 64 / 2 - 1 = 31 is capped at 8.
              s.tuned_threads = 8;
              s.threads = 8;
              // The upper bound: 5000 is cut to 2048.
              s.prefill_chunk = 2048;
            })},
      {"a stored chat measurement", 12, 0, 0, "", chat_measured(4, 100),
       with(base,
            [](auto& s) {
              s.cpu_reason = "untested";
              // The chat measurement replaces the running count only; the tuned count stays at the
              // default of 5.
              s.tuned_threads = 5;
              s.threads = 4;
              s.prefill_chunk = 100;
            })},
      {"the stored tuning chose a GPU", 12, 0, 0, "", tuned_for("Vulkan0|GPU X", 256, 6),
       with(base,
            [](auto& s) {
              s.device = "Vulkan0|GPU X";
              // The tuning's 6 threads show up here, but the engine still runs with the default 5,
              // since a device tuning is not a chat measurement.
              s.tuned_threads = 6;
              s.micro_batch = 256;
              s.threads = 5;
              s.prefill_chunk = 128;
            })},
      {"the stored tuning fell back to the processor", 12, 0, 0, "",
       tuned_for("cpu", 512, 4, "gpu_slower"),
       with(base,
            [](auto& s) {
              s.device = "cpu";
              // The stored reason is passed on in place of "untested".
              s.cpu_reason = "gpu_slower";
              s.tuned_threads = 4;
              s.threads = 5;
              s.prefill_chunk = 128;
            })},
      {"the user chose the tuned GPU", 12, 0, 0, "Vulkan0|GPU X",
       tuned_for("Vulkan0|GPU X", 128, 6),
       with(base,
            [](auto& s) {
              // The device is the same as in the row where the tuning chose it; what differs is
              // device_set_by_user. No reason for the processor is expected.
              s.device = "Vulkan0|GPU X";
              s.tuned_threads = 6;
              s.micro_batch = 128;
              s.device_set_by_user = true;
              s.threads = 5;
              s.prefill_chunk = 128;
            })},
      {"the user chose the processor over the tuned GPU", 12, 2, 300, "cpu",
       tuned_for("Vulkan0|GPU X", 128, 6),
       with(base,
            [](auto& s) {
              s.device = "cpu";
              // The tuned thread count carries over to the processor, but the micro-batch of 128
              // does not: it was measured for the GPU, so the 512 from `base` is expected.
              s.tuned_threads = 6;
              s.device_set_by_user = true;
              s.threads = 2;
              s.prefill_chunk = 300;
            })},
      {"the user chose a device nothing was tuned for", 12, 0, 0, "CUDA0|GPU Y", std::nullopt,
       with(base,
            [](auto& s) {
              s.device = "CUDA0|GPU Y";
              // With no tuning to draw on, the thread count is the default, and the user's device
              // key is taken over as written.
              s.tuned_threads = 5;
              s.device_set_by_user = true;
              s.threads = 5;
              s.prefill_chunk = 128;
            })},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    config::GlobalConfig config;
    config.performance.gpu_device_id = "adapter-7";
    config.chat.context_tokens = 6000;
    config.performance.chat_threads = c.chat_threads;
    config.performance.chat_prefill_chunk = c.prefill;
    config.performance.chat_gpu_device = c.device_setting;
    // An empty `stored` becomes a null pointer, which is how the function is told that there is no
    // profile.
    const auto got =
        local_chat_runtime_settings(config, c.logical, c.stored ? &*c.stored : nullptr);
    EXPECT_EQ(got, c.expected);
  }
}

// Tuned and running threads differ on purpose, 6 against 3, so the check below shows which of them
// reaches the engine. The reason is set beside a GPU device to show that it is copied regardless
// of the device.
TEST(LocalChatRuntimeSettings, TheEngineLoadsWithTheChosenDeviceThreadsChunkAndWindow) {
  LocalChatSettings s;
  s.device = "Vulkan0|GPU X";
  s.cpu_reason = "gpu_slower";
  s.context_tokens = 6000;
  s.tuned_threads = 6;
  s.micro_batch = 256;
  s.threads = 3;
  s.prefill_chunk = 128;
  const auto e = engine_load_settings(s, true);
  EXPECT_EQ(e.device, "Vulkan0|GPU X");
  EXPECT_EQ(e.cpu_reason, std::optional<std::string>("gpu_slower"));
  EXPECT_EQ(e.context_size, 6000u);
  EXPECT_EQ(e.threads, 3u);
  EXPECT_EQ(e.prefill_chunk, 128u);
  EXPECT_TRUE(e.llama_selected);
  EXPECT_FALSE(e.strict_backend);
  EXPECT_FALSE(engine_load_settings(s, false).llama_selected);
}

}  // namespace
}  // namespace lorvex::llama
