// Local embedding and rerank model files and devices: installed weight variants, the rerank model
// the configuration means, verification of a model folder, the default adapter and device labels.
#include "infra/embedding/rag_model_files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "core/base/sha256.h"
#include "infra/testing/app_home_fixture.h"

namespace lorvex::embedding {
namespace {

using onnx::WeightVariant;

// Checks the model file functions on real small files below a ScopedAppHome, and the adapter
// choice on lists made in memory. The manifests are assembled from the same contents or sizes as
// the files, so a test breaks one thing at a time on purpose. The deletion tests start from a
// complete PackFolder, disturb it, run the removal or pruning and then look at what is left. The
// home object has to exist before any file is written, since all paths lie under it. Where the
// catalogue matters, results are compared with the registry's own values instead of fixed model
// names.
engine::GpuAdapter adapter(std::string id, bool usable, bool integrated) {
  engine::GpuAdapter a;
  a.id = std::move(id);
  a.selectable = usable;
  a.kind = integrated ? engine::GpuAdapterKind::integrated : engine::GpuAdapterKind::discrete;
  return a;
}

TEST(RagModelFiles, DefaultAdapterAndDeviceLabels) {
  EXPECT_EQ(default_gpu_adapter_of({}), "");
  // A list without a selectable adapter gives the same empty id as an empty list.
  EXPECT_EQ(default_gpu_adapter_of({adapter("A", false, false)}), "");
  EXPECT_EQ(default_gpu_adapter_of({adapter("A", true, true), adapter("B", true, false)}), "B");
  EXPECT_EQ(default_gpu_adapter_of({adapter("A", true, true), adapter("C", true, true)}), "A");
  // The discrete X cannot be selected, so the usable integrated A wins although it stands later.
  EXPECT_EQ(default_gpu_adapter_of({adapter("X", false, false), adapter("A", true, true)}), "A");
  // Without the GPU the adapter id is ignored.
  EXPECT_EQ(gpu_device_label(false, "10de:2684:889e1043:a1"), "cpu");
  EXPECT_EQ(gpu_device_label(true, "10de:2684:889e1043:a1"), "gpu:10de:2684:889e1043:a1");
  EXPECT_EQ(gpu_device_label(true, std::nullopt), "gpu:default");
}

TEST(RagModelFiles, InstalledVariantsNeedTheListedSize) {
  config::ScopedAppHome home;
  const std::string fp16(10, 'h');
  const std::string int8(6, 'i');
  const std::string tokenizer = "{}";
  // Size and digest are computed from the content, so the entry describes exactly the file that
  // belongs to it.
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
  // Nine bytes where the manifest lists ten: fp16 drops out, while int8 with its full 6 bytes
  // stays.
  home.write("models/tiny-embed/tiny-embed.fp16.onnx", fp16.substr(1));  // one byte short
  home.write("models/tiny-embed/tiny-embed.int8.onnx", int8);
  EXPECT_EQ(installed_embedding_variants("tiny-embed"),
            std::vector<WeightVariant>{WeightVariant::int8});
  home.write("models/tiny-embed/tiny-embed.fp16.onnx", fp16);
  EXPECT_EQ(installed_embedding_variants("tiny-embed"),
            (std::vector<WeightVariant>{WeightVariant::fp16, WeightVariant::int8}));
  // Both weight files are still complete on disk; without a readable manifest they no longer
  // count.
  home.write("models/tiny-embed/manifest.json", "{broken");
  EXPECT_TRUE(installed_embedding_variants("tiny-embed").empty());
}

TEST(RagModelFiles, RerankModelFallsBackToTheCataloguesRole) {
  config::ScopedAppHome home;
  // This file parses but names an unknown model, so the fallback is reached through the failed
  // resolution.
  home.write("config.toml", "[rerank]\nmodel = \"no-such-reranker\"\n");
  auto fallback = configured_reranker_model();
  ASSERT_TRUE(fallback.has_value()) << fallback.error().code;
  auto registry = catalog::embedding_model_registry();
  ASSERT_TRUE(registry.has_value());
  EXPECT_EQ((*fallback)->model_id, (*registry)->reranker);
  // Here the file itself does not parse, the other way into the same fallback.
  home.write("config.toml", "this is = = not toml");
  EXPECT_EQ((*configured_reranker_model())->model_id, (*registry)->reranker);
}

TEST(RagModelFiles, VerificationOfAModelFolder) {
  config::ScopedAppHome home;
  auto registry = catalog::embedding_model_registry();
  ASSERT_TRUE(registry.has_value());
  // front() needs a catalogue with at least one rerank model.
  const catalog::ModelSpec& spec = *(*registry)->rerank_models.front();
  // The home exists but holds no model folder, which is the state absent and not an error.
  EXPECT_EQ(verify_rag_model(spec, WeightVariant::int8).kind, ModelStateKind::absent);
  // Declared after `home` and therefore destroyed before it, so the two scopes unwind in reverse
  // order.
  const config::ScopedNoAppHome unset_homes;
  // With no home the model folder cannot be resolved, and the error of that step arrives inside
  // the state.
  const ModelState no_home = verify_rag_model(spec, WeightVariant::int8);
  EXPECT_EQ(no_home.kind, ModelStateKind::error);
  ASSERT_TRUE(no_home.error.has_value());
  EXPECT_EQ(no_home.error->code, "RAG_HOME_UNAVAILABLE");
}

}  // namespace
}  // namespace lorvex::embedding

namespace lorvex::embedding {
namespace {

namespace fs = std::filesystem;

// A model folder holding a pack of "m": the tokenizer and the fp16 and int8 weights.
struct PackFolder {
  // Must stay above `folder`: members are initialised in this order, and `folder` reads
  // home.path().
  config::ScopedAppHome home;
  fs::path folder = home.path() / "models" / "m";

  PackFolder() {
    // Takes a size instead of the content: the files below are runs of 'x' of that length, so the
    // digest fits them.
    auto entry = [](const std::string& name, std::size_t size) {
      return R"({"name":")" + name + R"(","size":)" + std::to_string(size) + R"(,"sha256":")" +
             base::sha256_hex(std::string(size, 'x')) + R"("})";
    };
    home.write("models/m/manifest.json",
               R"({"schema":1,"modelId":"m","revision":"1","dimensions":8,"pooling":"mean",)"
               R"("queryPrefix":"","maxSeq":64,"files":[)" +
                   entry("tokenizer.json", 3) + "," + entry("m.fp16.onnx", 10) + "," +
                   entry("m.int8.onnx", 6) + "]}");
    // The three files have 3, 10 and 6 bytes as listed; the pruning test counts freed bytes from
    // the last two.
    home.write("models/m/tokenizer.json", std::string(3, 'x'));
    home.write("models/m/m.fp16.onnx", std::string(10, 'x'));
    home.write("models/m/m.int8.onnx", std::string(6, 'x'));
    home.write("models/m/.verified", "{}");
  }
  bool present(const std::string& name) const {
    // Looks at the entry itself, so a link counts as present even when its target is gone.
    return fs::exists(fs::symlink_status(folder / name));
  }
};

TEST(RagModelFiles, RemovalTakesOnlyWhatTheManifestNames) {
  struct Case {
    std::string name;
    std::function<void(PackFolder&)> arrange;
    // Paths relative to the folder, with nested entries listed too, because their number is
    // compared with a recursive count.
    std::vector<std::string> kept;  // entries of the folder still there afterwards
    bool folder_kept = false;
    std::function<void(PackFolder&)> check = [](PackFolder&) {};
  };
  const std::vector<Case> cases = {
      {"a clean pack goes whole", [](PackFolder&) {}, {}, false},
      {"partial downloads of listed files go too",
       [](PackFolder& p) {
         // Neither the partial files nor canary.json stand in the manifest. The first two are
         // derived from a listed name, the third is removed by its fixed name, so the folder ends
         // up empty and goes.
         p.home.write("models/m/m.int8.onnx.part", "par");
         p.home.write("models/m/m.int8.onnx.part.meta", "{}");
         p.home.write("models/m/canary.json", "{}");
       },
       {},
       false},
      {"a file of the user's stays, and so does the folder",
       [](PackFolder& p) { p.home.write("models/m/notes.txt", "mine"); },
       {"notes.txt"},
       true},
      {"a listed name that is a link goes as a link, its target stays",
       [](PackFolder& p) {
         // The target lies in the home beside `models`, outside the pack, so following the link
         // would destroy a foreign file.
         p.home.write("outside/keep.json", "keep");
         fs::remove(p.folder / "tokenizer.json");
         fs::create_symlink(p.home.path() / "outside" / "keep.json", p.folder / "tokenizer.json");
       },
       {},
       false,
       [](PackFolder& p) {
         EXPECT_TRUE(fs::is_regular_file(p.home.path() / "outside" / "keep.json"));
       }},
      {"a folder under a listed name stays with its content",
       [](PackFolder& p) {
         // Puts a folder with content where the weights were. It is passed over without an error,
         // and two entries remain: the folder and its inner file.
         fs::remove(p.folder / "m.fp16.onnx");
         p.home.write("models/m/m.fp16.onnx/inner.bin", "inner");
       },
       {"m.fp16.onnx", "m.fp16.onnx/inner.bin"},
       true},
      {"a manifest that is a link names nothing",
       [](PackFolder& p) {
         // Read through the link, the manifest would still list all three pack files; that they
         // stay shows it was not used. The link itself goes under its fixed name.
         fs::rename(p.folder / "manifest.json", p.home.path() / "elsewhere.json");
         fs::create_symlink(p.home.path() / "elsewhere.json", p.folder / "manifest.json");
       },
       {"tokenizer.json", "m.fp16.onnx", "m.int8.onnx"},
       true,
       [](PackFolder& p) { EXPECT_TRUE(fs::is_regular_file(p.home.path() / "elsewhere.json")); }},
      {"names that would leave the folder are not followed",
       [](PackFolder& p) {
         // Seen from models/m, "../../victim.txt" is exactly this file. The new manifest lists
         // nothing else, so the tokenizer and both weights stay as unnamed files.
         p.home.write("victim.txt", "v");
         p.home.write("models/m/manifest.json",
                      R"({"schema":1,"modelId":"m","revision":"1","dimensions":8,)"
                      R"("pooling":"mean","queryPrefix":"","maxSeq":64,"files":[)"
                      R"({"name":"../../victim.txt","size":1,"sha256":")" +
                          std::string(64, 'a') + R"("}]})");
       },
       {"tokenizer.json", "m.fp16.onnx", "m.int8.onnx"},
       true,
       [](PackFolder& p) { EXPECT_TRUE(fs::is_regular_file(p.home.path() / "victim.txt")); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a new pack and home, so no removal affects the next case.
    PackFolder p;
    c.arrange(p);
    ASSERT_TRUE(remove_model_folder_files(p.folder).has_value());
    EXPECT_EQ(fs::exists(p.folder), c.folder_kept);
    for (const char* gone : {"manifest.json", ".verified"}) EXPECT_FALSE(p.present(gone)) << gone;
    for (const std::string& name : c.kept) EXPECT_TRUE(p.present(name)) << name;
    if (fs::exists(p.folder)) {
      std::size_t left = 0;
      // The iterator does not descend into linked folders by default, so the count covers entries
      // of this folder alone.
      for (const auto& e : fs::recursive_directory_iterator(p.folder)) {
        (void)e;
        ++left;
      }
      // Together with the presence checks above, equal counts prove that nothing beyond the
      // expected names was left.
      EXPECT_EQ(left, c.kept.size());
    }
    // Runs after the removal but while `p` still lives, since it looks at files in that home.
    c.check(p);
  }
}

TEST(RagModelFiles, RemovalOfALinkedOrMissingFolder) {
  PackFolder p;
  // The whole folder is a link to a pack elsewhere: only the link goes.
  const fs::path target = p.home.path() / "elsewhere";
  // The pack has to move away first, because the link takes over its path.
  fs::rename(p.folder, target);
  fs::create_symlink(target, p.folder);
  ASSERT_TRUE(remove_model_folder_files(p.folder).has_value());
  // Asks about the link itself and not about the target, which still exists.
  EXPECT_FALSE(fs::exists(fs::symlink_status(p.folder)));
  for (const char* kept : {"manifest.json", "tokenizer.json", "m.int8.onnx", ".verified"}) {
    EXPECT_TRUE(fs::is_regular_file(target / kept)) << kept;
  }
  // Nothing there is already removed.
  EXPECT_TRUE(remove_model_folder_files(p.folder).has_value());
  // A plain file where the folder should be is not a model folder.
  p.home.write("models/m", "file");
  // The link is gone by now, so the path was free for a plain file; it is refused with an error
  // instead of being deleted.
  EXPECT_EQ(remove_model_folder_files(p.folder).error().code, "RAG_MODEL_STORAGE_FAILED");
}

TEST(RagModelFiles, OtherVariantsArePruned) {
  struct Case {
    WeightVariant keep;
    // The fp16 file has 10 bytes and int8 has 6, so keeping one frees the size of the other.
    std::uint64_t freed;
    std::vector<std::string> left;
  };
  for (const Case& c : std::vector<Case>{
           {WeightVariant::int8, 10, {"m.int8.onnx"}},
           {WeightVariant::fp16, 6, {"m.fp16.onnx"}},
           // fp32 is not listed: both listed variants go.
           {WeightVariant::fp32, 16, {}},
       }) {
    PackFolder p;
    auto freed = remove_other_weight_variants(p.folder, c.keep);
    ASSERT_TRUE(freed.has_value()) << freed.error().code;
    EXPECT_EQ(*freed, c.freed);
    for (const char* weights : {"m.fp16.onnx", "m.int8.onnx"}) {
      // Derives the expectation for both weight files from `left`, so a case checks the kept file
      // as well as the deleted one.
      const bool expected = std::find(c.left.begin(), c.left.end(), weights) != c.left.end();
      EXPECT_EQ(p.present(weights), expected) << weights;
    }
    EXPECT_TRUE(p.present("manifest.json"));
    EXPECT_TRUE(p.present("tokenizer.json"));
    // The stamp goes along with the weights, while manifest and tokenizer stay in place for the
    // kept variant.
    EXPECT_FALSE(p.present(".verified"));
    // A second run finds nothing more.
    EXPECT_EQ(*remove_other_weight_variants(p.folder, c.keep), 0u);
  }
  // A link in a variant's place is left alone and counts nothing.
  PackFolder p;
  p.home.write("outside.bin", std::string(10, 'x'));
  fs::remove(p.folder / "m.fp16.onnx");
  fs::create_symlink(p.home.path() / "outside.bin", p.folder / "m.fp16.onnx");
  // With int8 kept, fp16 is the one candidate, and it is a link now: the answer is 0, not the 10
  // bytes of its target.
  EXPECT_EQ(*remove_other_weight_variants(p.folder, WeightVariant::int8), 0u);
  EXPECT_TRUE(fs::is_regular_file(p.home.path() / "outside.bin"));
  // Without a readable manifest nothing is pruned.
  p.home.write("models/m/manifest.json", "{broken");
  // An unreadable manifest is reported as an error, which callers can tell from zero bytes freed.
  EXPECT_FALSE(remove_other_weight_variants(p.folder, WeightVariant::int8).has_value());
}

}  // namespace
}  // namespace lorvex::embedding
