// Test support for tests that put tiny ONNX models into an app home: the texts the first load of
// an embedding model checks it with (a test model's vocabulary must know their words), and the
// listing of a model folder in the home's model catalogue (models.json, with a calibrated
// minimum score for a reranker) followed by a reload of the catalogues.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/base/sha256.h"
#include "infra/catalog/builtin_catalogs.h"
#include "infra/catalog/catalog_slots.h"
#include "infra/embedding/verification.h"
#include "testing/temp_dir.h"

namespace lorvex::gui::testing {

// `texts` and the canary questions of both languages with their related and unrelated passages.
inline std::vector<std::string> with_canary_texts(std::vector<std::string> texts) {
  for (bool english : {true, false}) {
    for (const auto& t : embedding::canary_triples(english)) {
      texts.emplace_back(t.query);
      texts.emplace_back(t.related);
      texts.emplace_back(t.unrelated);
    }
  }
  return texts;
}

// Lists `entry` (its manifest digest taken from `folder`) among the built-in embedding models of
// `home`'s catalogue, with `rerank_min_score` as a reranker's calibration, and reloads the
// catalogues. Copies `folder` into the home's models folder first when `install` is set.
inline void list_home_model(const std::filesystem::path& home, const std::filesystem::path& folder,
                            nlohmann::json entry, bool install,
                            std::optional<double> rerank_min_score = std::nullopt) {
  const std::string id = entry["modelId"].get<std::string>();
  if (install) {
    std::filesystem::create_directories(home / "models");
    std::filesystem::copy(folder, home / "models" / id, std::filesystem::copy_options::recursive);
  }
  entry["manifestSha256"] = base::sha256_hex(lorvex::testing::read_file(folder / "manifest.json"));
  nlohmann::json doc = nlohmann::json::parse(catalog::builtin_models_json());
  doc["embeddingModels"].push_back(std::move(entry));
  if (rerank_min_score) {
    doc["calibration"]["rerankers"].push_back({{"modelId", id}, {"minScore", *rerank_min_score}});
  }
  std::ofstream(home / "models.json", std::ios::trunc) << doc.dump(2);
  ASSERT_TRUE(catalog::reload_catalogs().has_value());
}

// The entry of the tiny reranker "rr-good" the rerank model script builds.
inline nlohmann::json tiny_reranker_entry() {
  return {{"modelId", "rr-good"},
          {"revision", "1"},
          {"baseUrl", "https://example.org/models/rr-good"},
          {"dimensions", 1},
          {"task", "rerank"}};
}

}  // namespace lorvex::gui::testing
