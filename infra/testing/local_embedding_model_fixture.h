// Test support for the local ONNX models: the tiny model folders built once per test program
// by infra/embedding/testdata/make_embedding_models.py (Debian's python3-onnx) and by
// testdata/models/make_onnx_models.py, a fixture that skips cleanly when python3-onnx or the
// ONNX Runtime library (ORT_DYLIB_PATH, set by scripts/env.sh) is missing, and resource plans.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "infra/engine/resource_plan.h"
#include "testing/temp_dir.h"

// The runtime keeps one allocation made with its process-wide environment (which lives until
// exit by design); it is the library's, not ours. Inline and used so that every test program
// including this header gets exactly one definition. The same program may also write a PDF report
// (a whole chat turn with the report tool): cairo 1.16 keeps two small buffers of every finished
// PDF surface that embeds a CFF subset, which does not grow with our use either.
extern "C" __attribute__((used)) inline const char* __lsan_default_suppressions() {
  return "leak:libonnxruntime.so.1\nleak:libcairo.so.2\n";
}

namespace lorvex::embedding::test {

namespace fs = std::filesystem;

// Both fixture scripts run into one temporary folder; nothing when either failed.
inline const std::optional<fs::path>& local_models_dir() {
  static const auto* dir = new lorvex::testing::TempDir();  // lives until exit
  static const std::optional<fs::path> built = []() -> std::optional<fs::path> {
    const fs::path root = lorvex::testing::source_dir();
    for (const char* script : {"infra/embedding/testdata/make_embedding_models.py",
                               "testdata/models/make_onnx_models.py"}) {
      const std::string cmd = "/usr/bin/python3 '" + (root / script).string() + "' '" +
                              dir->path().string() + "' > /dev/null 2>&1";
      if (std::system(cmd.c_str()) != 0) return std::nullopt;
    }
    return dir->path();
  }();
  return built;
}

class LocalModels : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* lib = std::getenv("ORT_DYLIB_PATH");
    if (lib == nullptr || !fs::is_regular_file(lib)) {
      GTEST_SKIP() << "ORT_DYLIB_PATH does not name the ONNX Runtime library (source "
                      "scripts/env.sh)";
    }
    if (!local_models_dir()) GTEST_SKIP() << "python3-onnx could not build the test models";
  }
  static fs::path model(std::string_view id) { return *local_models_dir() / id; }
  static nlohmann::json table() {
    return nlohmann::json::parse(lorvex::testing::read_file(*local_models_dir() / "table.json"));
  }
};

// A plan for an 8-core machine with the given device for batches.
inline engine::EmbeddingResourcePlan plan_for(engine::EmbeddingDevice device) {
  engine::MachineFacts facts;
  facts.physical_cores = 8;
  facts.logical_processors = 16;
  facts.total_bytes = 16ull << 30;
  facts.available_bytes = 8ull << 30;
  return engine::plan_from_facts(facts, {}, device);
}

}  // namespace lorvex::embedding::test
