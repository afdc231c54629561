// Local embedding and rerank model files and devices: installed weight variants, the rerank model
// the configuration means, verification of a model folder, the default adapter and device labels.
#include "infra/embedding/rag_model_files.h"

#include <gtest/gtest.h>

#include "core/base/sha256.h"
#include "infra/testing/app_home_fixture.h"

namespace lorvex::embedding {
namespace {

using onnx::WeightVariant;

engine::GpuAdapter adapter(std::string id, bool usable, bool integrated) {
  engine::GpuAdapter a;
  a.id = std::move(id);
  a.selectable = usable;
  a.kind = integrated ? engine::GpuAdapterKind::integrated : engine::GpuAdapterKind::discrete;
  return a;
}

TEST(RagModelFiles, DefaultAdapterAndDeviceLabels) {
  EXPECT_EQ(default_gpu_adapter_of({}), "");
  EXPECT_EQ(default_gpu_adapter_of({adapter("A", false, false)}), "");
  EXPECT_EQ(default_gpu_adapter_of({adapter("A", true, true), adapter("B", true, false)}), "B");
  EXPECT_EQ(default_gpu_adapter_of({adapter("A", true, true), adapter("C", true, true)}), "A");
  EXPECT_EQ(default_gpu_adapter_of({adapter("X", false, false), adapter("A", true, true)}), "A");
  EXPECT_EQ(gpu_device_label(false, "10de:2684:889e1043:a1"), "cpu");
  EXPECT_EQ(gpu_device_label(true, "10de:2684:889e1043:a1"), "gpu:10de:2684:889e1043:a1");
  EXPECT_EQ(gpu_device_label(true, std::nullopt), "gpu:default");
}

TEST(RagModelFiles, InstalledVariantsNeedTheListedSize) {
  config::ScopedAppHome home;
  const std::string fp16(10, 'h');
  const std::string int8(6, 'i');
  const std::string tokenizer = "{}";
  auto entry = [](std::string name, const std::string& content) {
    return R"({"name":")" + name + R"(","size":)" + std::to_string(content.size()) +
           R"(,"sha256":")" + base::sha256_hex(content) + R"("})";
  };
  const std::string manifest =
      R"({"schema":1,"modelId":"tiny-embed","revision":"1","dimensions":8,"pooling":"mean",)"
      R"("queryPrefix":"","maxSeq":64,"files":[)" +
      entry("tiny-embed.fp16.onnx", fp16) + "," + entry("tiny-embed.int8.onnx", int8) + "," +
      entry("tokenizer.json", tokenizer) + "]}";
  EXPECT_TRUE(installed_embedding_variants("tiny-embed").empty());  // no folder yet
  home.write("models/tiny-embed/manifest.json", manifest);
  home.write("models/tiny-embed/tokenizer.json", tokenizer);
  home.write("models/tiny-embed/tiny-embed.fp16.onnx", fp16.substr(1));  // one byte short
  home.write("models/tiny-embed/tiny-embed.int8.onnx", int8);
  EXPECT_EQ(installed_embedding_variants("tiny-embed"),
            std::vector<WeightVariant>{WeightVariant::int8});
  home.write("models/tiny-embed/tiny-embed.fp16.onnx", fp16);
  EXPECT_EQ(installed_embedding_variants("tiny-embed"),
            (std::vector<WeightVariant>{WeightVariant::fp16, WeightVariant::int8}));
  home.write("models/tiny-embed/manifest.json", "{broken");
  EXPECT_TRUE(installed_embedding_variants("tiny-embed").empty());
}

TEST(RagModelFiles, RerankModelFallsBackToTheCataloguesRole) {
  config::ScopedAppHome home;
  home.write("config.toml", "[rerank]\nmodel = \"no-such-reranker\"\n");
  auto fallback = configured_reranker_model();
  ASSERT_TRUE(fallback.has_value()) << fallback.error().code;
  auto registry = catalog::embedding_model_registry();
  ASSERT_TRUE(registry.has_value());
  EXPECT_EQ((*fallback)->model_id, (*registry)->reranker);
  home.write("config.toml", "this is = = not toml");
  EXPECT_EQ((*configured_reranker_model())->model_id, (*registry)->reranker);
}

TEST(RagModelFiles, VerificationOfAModelFolder) {
  config::ScopedAppHome home;
  auto registry = catalog::embedding_model_registry();
  ASSERT_TRUE(registry.has_value());
  const catalog::ModelSpec& spec = *(*registry)->rerank_models.front();
  EXPECT_EQ(verify_rag_model(spec, WeightVariant::int8).kind, ModelStateKind::absent);
  const config::ScopedNoAppHome unset_homes;
  const ModelState no_home = verify_rag_model(spec, WeightVariant::int8);
  EXPECT_EQ(no_home.kind, ModelStateKind::error);
  ASSERT_TRUE(no_home.error.has_value());
  EXPECT_EQ(no_home.error->code, "RAG_HOME_UNAVAILABLE");
}

}  // namespace
}  // namespace lorvex::embedding
