// GPU folding and lookup over enumerated devices (fakes: this machine has no GPU back end).
#include "infra/llama/gpu_devices.h"

#include <gtest/gtest.h>

namespace lorvex::llama {
namespace {

DeviceHandle handle(int n) {
  return reinterpret_cast<DeviceHandle>(static_cast<std::uintptr_t>(n));
}

LlamaDeviceInfo device(std::string name, std::string description, std::optional<std::string> id,
                       int h, std::uint64_t memory = 8ull << 30) {
  LlamaDeviceInfo d;
  d.kind = llama_backend_kind(name);
  d.key = name + "|" + description;
  d.description = std::move(description);
  d.device_id = std::move(id);
  d.memory_total = memory;
  d.handle = handle(h);
  return d;
}

TEST(LlamaBackendKind, PrefixBeforeTheBar) {
  EXPECT_EQ(llama_backend_kind("CUDA0|GPU"), BackendKind::Cuda);
  EXPECT_EQ(llama_backend_kind("Vulkan1"), BackendKind::Vulkan);
  EXPECT_EQ(llama_backend_kind("cuda0|GPU"), BackendKind::Other);
  EXPECT_EQ(llama_backend_kind("ROCm0|CUDA"), BackendKind::Other);
  EXPECT_EQ(llama_backend_kind(""), BackendKind::Other);
}

TEST(LlamaGpuGrouping, FoldsViewsOfOneGpuAndKeepsOthersApart) {
  // One NVIDIA card through Vulkan (listed first) and CUDA, same PCI id in other letter case.
  const auto gpus = group_llama_devices({
      device("Vulkan0", "NVIDIA RTX", "0000:01:00.0", 1),
      device("CUDA0", "NVIDIA RTX", "0000:01:00.0", 2),
  });
  ASSERT_EQ(gpus.size(), 1u);
  EXPECT_EQ(gpus[0].key, "CUDA0|NVIDIA RTX");
  EXPECT_EQ(gpus[0].handle, handle(2));
  EXPECT_EQ(gpus[0].fallbacks, (std::vector<GpuFallback>{{"Vulkan0|NVIDIA RTX", handle(1)}}));
  auto upper = device("CUDA0", "NVIDIA RTX", "0000:01:00.0", 2);
  auto lower = device("Vulkan0", "other name", "0000:01:00.0", 1);
  upper.device_id = "0000:0A:00.0";
  lower.device_id = "0000:0a:00.0";
  EXPECT_EQ(group_llama_devices({upper, lower}).size(), 1u);

  // Two cards with one description and no ids: folded across back ends, apart on one back end.
  EXPECT_EQ(group_llama_devices({device("CUDA0", " Same ", std::nullopt, 1),
                                 device("Vulkan0", "same", std::nullopt, 2)})
                .size(),
            1u);
  EXPECT_EQ(group_llama_devices({device("CUDA0", "Same", std::nullopt, 1),
                                 device("CUDA1", "Same", std::nullopt, 2)})
                .size(),
            2u);
  // Another back end is never folded, in either order.
  EXPECT_EQ(group_llama_devices({device("ROCm0", "Same", std::nullopt, 1),
                                 device("CUDA0", "Same", std::nullopt, 2)})
                .size(),
            2u);
  EXPECT_EQ(group_llama_devices({device("CUDA0", "Same", std::nullopt, 1),
                                 device("ROCm0", "Same", std::nullopt, 2)})
                .size(),
            2u);
  EXPECT_TRUE(group_llama_devices({}).empty());
}

TEST(LlamaGpuLookup, ByKeyFallbackKeyOrDescription) {
  const auto gpus = group_llama_devices({device("CUDA0", "GPU Model X", "id", 1),
                                         device("Vulkan0", "GPU Model X", "id", 2),
                                         device("Vulkan1", "Other Card", std::nullopt, 3)});
  ASSERT_EQ(gpus.size(), 2u);
  // The Vulkan key of the folded GPU finds the Vulkan view, without fallbacks.
  auto view = find_llama_gpu(gpus, "Vulkan0|GPU Model X");
  ASSERT_TRUE(view.has_value());
  EXPECT_EQ(view->key, "Vulkan0|GPU Model X");
  EXPECT_EQ(view->handle, handle(2));
  EXPECT_TRUE(view->fallbacks.empty());
  EXPECT_EQ(view->name, "GPU Model X");
  // No key matches; the description after the bar does (case and blanks aside).
  auto by_name = find_llama_gpu(gpus, "CUDA7|  gpu model x ");
  ASSERT_TRUE(by_name.has_value());
  EXPECT_EQ(by_name->key, "CUDA0|GPU Model X");
  EXPECT_EQ(by_name->fallbacks.size(), 1u);
  EXPECT_FALSE(find_llama_gpu(gpus, "CUDA0|").has_value());
  EXPECT_FALSE(find_llama_gpu({}, "CUDA0|GPU Model X").has_value());

  // Strict: only a view on the requested back end.
  EXPECT_EQ(find_llama_gpu_strict(gpus, "Vulkan3|GPU Model X")->key, "Vulkan0|GPU Model X");
  EXPECT_EQ(find_llama_gpu_strict(gpus, "GPU Model X")->key, "CUDA0|GPU Model X");
  EXPECT_FALSE(find_llama_gpu_strict(gpus, "CUDA0|Other Card").has_value());
  const auto cuda_only = group_llama_devices({device("CUDA0", "Solo", std::nullopt, 5)});
  EXPECT_FALSE(find_llama_gpu_strict(cuda_only, "Vulkan0|Solo").has_value());
}

}  // namespace
}  // namespace lorvex::llama
