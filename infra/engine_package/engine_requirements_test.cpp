// The engine package rules: candidates per purpose and the GPU llama.cpp packages a machine's
// CUDA driver and devices allow, as a table of machines.
#include "infra/engine_package/engine_requirements.h"

#include <gtest/gtest.h>

namespace lorvex::engine_package {
namespace {

using K = catalog::EnginePackageKind;

// Turns kinds into their catalogue ids in the same order, so that the expectations also pin the
// order of the candidates and a failure prints readable names.
std::vector<std::string_view> ids(const std::vector<K>& kinds) {
  std::vector<std::string_view> out;
  for (K k : kinds) out.push_back(catalog::engine_package_id(k));
  return out;
}

TEST(ApplicableGpuLlamaPackages, MachinesTable) {
  struct Case {
    const char* name;
    CudaFacts cuda;
    std::vector<K> installed;
    std::vector<std::string_view> expected;
  };
  // The rows sit on both sides of each bound. With driver 13000 and devices 8.6 and 6.1, the
  // second device misses 7.5 and rules out llama_cuda13 for the whole machine, yet both meet 5.0,
  // so llama_cuda12 is expected. Driver 11080 is below 12000 and ends the search even though
  // llama_cuda12 is installed.
  const std::vector<Case> cases = {
      {"no CUDA device", {13010, {}}, {}, {"llama-vulkan"}},
      {"driver too old", {11080, {{8, 6}}}, {K::llama_cuda12}, {"llama-vulkan"}},
      {"12.8 driver, 8.6", {12080, {{8, 6}}}, {}, {"llama-vulkan", "llama-cuda12"}},
      {"12.8 driver, 8.6, cuda12 installed",
       {12080, {{8, 6}}},
       {K::llama_cuda12},
       {"llama-vulkan", "llama-cuda12"}},
      {"one device below 7.5", {13000, {{8, 6}, {6, 1}}}, {}, {"llama-vulkan", "llama-cuda12"}},
      {"installed cuda12 stays the choice",
       {13010, {{8, 9}}},
       {K::llama_cuda12},
       {"llama-vulkan", "llama-cuda12"}},
      {"neither installed: cuda13", {13010, {{8, 9}}}, {}, {"llama-vulkan", "llama-cuda13"}},
      {"exactly 7.5 and 13000", {13000, {{7, 5}}}, {}, {"llama-vulkan", "llama-cuda13"}},
      {"7.4 is below 7.5", {13000, {{7, 4}}}, {}, {"llama-vulkan", "llama-cuda12"}},
      {"below 5.0 fits nothing", {13000, {{3, 7}}}, {}, {"llama-vulkan"}},
      {"ROCm never offered",
       {13000, {{8, 0}}},
       {K::llama_rocm_rdna3},
       {"llama-vulkan", "llama-cuda13"}},
  };
  for (const Case& c : cases) {
    // The rows share this one assertion, so the name is what tells which machine failed.
    EXPECT_EQ(ids(applicable_gpu_llama_packages(c.installed, c.cuda)), c.expected) << c.name;
  }
}

TEST(EngineCandidates, PerPurposeAndGpu) {
  // Counts the calls of the callback, which stands in for the CUDA query; the five calls up to the
  // zero check must leave it untouched.
  int asked = 0;
  const auto gpu_llama = [&] {
    ++asked;
    return std::vector<K>{K::llama_vulkan, K::llama_cuda12};
  };
  EXPECT_EQ(ids(engine_candidates(EnginePurpose::rerank, true, gpu_llama)),
            (std::vector<std::string_view>{"ort", "ort-directml"}));
  EXPECT_EQ(ids(engine_candidates(EnginePurpose::embedding, false, gpu_llama)),
            (std::vector<std::string_view>{"ort"}));
  EXPECT_EQ(ids(engine_candidates(EnginePurpose::speech, true, gpu_llama)),
            (std::vector<std::string_view>{"ort"}));
  EXPECT_EQ(ids(engine_candidates(EnginePurpose::chat_ort, true, gpu_llama)),
            (std::vector<std::string_view>{"ort"}));
  EXPECT_EQ(ids(engine_candidates(EnginePurpose::chat_llama, false, gpu_llama)),
            (std::vector<std::string_view>{"llama"}));
  EXPECT_EQ(asked, 0);  // the CUDA question is asked only when it matters
  // The callback's packages follow the plain llama package in the order it returned them.
  EXPECT_EQ(ids(engine_candidates(EnginePurpose::chat_llama, true, gpu_llama)),
            (std::vector<std::string_view>{"llama", "llama-vulkan", "llama-cuda12"}));
  EXPECT_EQ(asked, 1);

  EXPECT_EQ(engine_purpose("chat_llama"), EnginePurpose::chat_llama);
  // The match is exact: another case or a trailing space already makes the text unknown, as the
  // caller is the one who trims.
  for (const char* bad : {"CHAT_LLAMA", "", "chat_llama ", "gpu"}) {
    EXPECT_FALSE(engine_purpose(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace lorvex::engine_package
