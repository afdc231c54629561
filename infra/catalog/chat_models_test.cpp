/*
 * Checks the chat model registry from a catalogue text up to the active model, and the
 * configuration lookups that rest on the same catalogue. The rule tests edit one thing in the
 * built-in catalogue and build a registry straight from the text, so they touch no process state.
 * The selection and lookup tests go through a CatalogHome, whose set_models changes the catalogue
 * that the loading functions see. The active model id is shared by the whole process, so the steps
 * of the selection test depend on their order. Environment variables are set through ScopedEnv,
 * one scope for each case.
 */
#include "infra/catalog/chat_models.h"

#include <gtest/gtest.h>

#include "infra/catalog/catalog_lookups.h"
#include "infra/config/config_setter.h"
#include "infra/testing/catalog_fixture.h"

namespace lorvex::catalog {
namespace {

using nlohmann::json;

// Starts from a fresh parse of the built-in catalogue on each call, so one case's edit cannot leak
// into the next and a refusal comes from that edit.
std::string edited_models(const std::function<void(json&)>& edit) {
  json doc = json::parse(builtin_models_json());
  edit(doc);
  return doc.dump();
}

// Pins the values and the order of the built-in entries. Later tests rely on that order: entry 0
// is the default, entry 1 the 2B model and entry 2 the 4B model.
TEST(ChatModels, BuiltInCatalogue) {
  auto registry = build_chat_model_registry(builtin_models_json());
  ASSERT_TRUE(registry) << registry.error().code;
  ASSERT_EQ((*registry)->chat_models.size(), 3u);
  EXPECT_EQ((*registry)->default_chat_model_id, "qwen3.5-0.8b-gguf");
  const ChatModelSpec& small = *(*registry)->chat_models[0];
  EXPECT_EQ(small.label, "Qwen3.5-0.8B");
  EXPECT_EQ(small.format, "gguf");
  EXPECT_EQ(small.quantization, "q4_k_m");
  EXPECT_EQ(small.model_file, "Qwen3.5-0.8B-Q4_K_M.gguf");
  EXPECT_EQ(small.estimated_bytes, 532517120u);
  EXPECT_EQ((*registry)->chat_models[2]->estimated_bytes, 2740937888u);
}

TEST(ChatModels, CatalogueRules) {
  struct Case {
    const char* what;
    std::function<void(json&)> edit;
    bool ok;
  };
  // The return type `json&` matters: without it the lambda would return a copy and the edits would
  // be lost. Entry 0 is the default model, so giving it format "onnx" fails on the rule for the
  // default, not because that format is refused.
  const auto first = [](json& d) -> json& { return d["chatModels"][0]; };
  const std::vector<Case> cases = {
      {"default names an onnx entry", [&](json& d) { first(d)["format"] = "onnx"; }, false},
      {"default names an entry without format", [&](json& d) { first(d).erase("format"); }, false},
      {"default unknown", [](json& d) { d["roles"]["chatLlama"] = "nope"; }, false},
      {"no chat roles", [](json& d) { d["roles"].erase("chatLlama"); }, false},
      {"chatOrt when chatLlama is absent",
       [](json& d) {
         // Both edits are needed: with chatLlama still present, chatOrt would not be looked at.
         d["roles"].erase("chatLlama");
         d["roles"]["chatOrt"] = "qwen3.5-4b-gguf";
       },
       true},
      {"upper-case suffix", [&](json& d) { first(d)["modelFile"] = "model.GGUF"; }, false},
      {"slash in file name", [&](json& d) { first(d)["modelFile"] = "a/b.gguf"; }, false},
      {"backslash in file name", [&](json& d) { first(d)["modelFile"] = "a\\b.gguf"; }, false},
      {"colon in file name", [&](json& d) { first(d)["modelFile"] = "c:b.gguf"; }, false},
      {"file name too short", [&](json& d) { first(d)["modelFile"] = "gguf"; }, false},
      {"gguf file name missing", [&](json& d) { first(d).erase("modelFile"); }, false},
      {"file name of exactly .gguf", [&](json& d) { first(d)["modelFile"] = ".gguf"; }, true},
      {"onnx entry needs no file name",
       [](json& d) {
         // Entry 1 is not the default, so it may change its format; the file name rule then no
         // longer applies to it.
         d["chatModels"][1]["format"] = "onnx";
         d["chatModels"][1].erase("modelFile");
       },
       true},
      {"optional members missing",
       [&](json& d) {
         first(d).erase("label");
         first(d).erase("quantization");
         first(d).erase("estimatedBytes");
       },
       true},
      {"estimated size fractional", [&](json& d) { first(d)["estimatedBytes"] = 1.5; }, false},
      {"bad digest", [&](json& d) { first(d)["manifestSha256"] = "00"; }, false},
      {"base URL with a query", [&](json& d) { first(d)["baseUrl"] = "https://x.example/?a"; },
       false},
      {"bad model id", [&](json& d) { first(d)["modelId"] = ".hidden"; }, false},
      {"blank revision", [&](json& d) { first(d)["revision"] = ""; }, false},
      {"no chat models", [](json& d) { d["chatModels"] = json::array(); }, false},
  };
  for (const auto& c : cases) {
    auto registry = build_chat_model_registry(edited_models(c.edit));
    EXPECT_EQ(registry.has_value(), c.ok) << c.what;
    if (!registry) {
      EXPECT_EQ(code_of(registry), kRagModelIntegrityFailure) << c.what;
    }
  }
  // Cases 4 (chatOrt in place of chatLlama) and 13 (optional members missing) are picked by
  // position, so a case inserted before them shifts these numbers.
  auto via_ort = build_chat_model_registry(edited_models(cases[4].edit));
  ASSERT_TRUE(via_ort);
  EXPECT_EQ((*via_ort)->default_chat_model_id, "qwen3.5-4b-gguf");
  auto defaults = build_chat_model_registry(edited_models(cases[13].edit));
  ASSERT_TRUE(defaults);
  // Missing optional members leave the defaults of ChatModelSpec: an empty label and a size of 0.
  EXPECT_EQ(defaults.value()->chat_models[0]->label, "");
  EXPECT_EQ(defaults.value()->chat_models[0]->estimated_bytes, 0u);
}

// Each step starts from the active id the previous one left. The first check expects the default
// model, which takes an active id that is unset or already that model.
TEST(ChatModels, ActiveModelSelectionAndReload) {
  CatalogHome home;
  auto active = chat_model_registry();
  ASSERT_TRUE(active) << active.error().code;
  EXPECT_EQ((*active)->model_id, "qwen3.5-0.8b-gguf");

  // A refused selection must not disturb the active model, which the next line confirms.
  EXPECT_EQ(code_of(chat_model_spec("no-such")), kChatModelUnknown);
  EXPECT_EQ((*chat_model_registry())->model_id, "qwen3.5-0.8b-gguf");
  EXPECT_EQ(default_chat_model_id(), "qwen3.5-0.8b-gguf");

  auto chosen = chat_model_spec("qwen3.5-4b-gguf");
  ASSERT_TRUE(chosen);
  EXPECT_EQ((*chat_model_registry())->model_id, "qwen3.5-4b-gguf");
  EXPECT_EQ((*find_chat_model("qwen3.5-2b-rag-finetune-v2-gguf"))->label,
            "Qwen3.5-2B-rag-finetune-v2");
  // Ids are compared with their case, so the upper-case spelling is a different, unknown id.
  EXPECT_EQ(code_of(find_chat_model("QWEN3.5-4b-gguf")), kChatModelUnknown);

  // Only "gguf" entries can be selected; an empty id selects the default.
  home.set_models([](json& d) { d["chatModels"][1]["format"] = "onnx"; });
  // Entry 1 still exists after the edit, but no longer as "gguf", so it cannot be selected. The 4B
  // selection made earlier survives both the reload and this refusal.
  EXPECT_EQ(code_of(chat_model_spec("qwen3.5-2b-rag-finetune-v2-gguf")), kChatModelUnknown);
  EXPECT_EQ((*chat_model_registry())->model_id, "qwen3.5-4b-gguf");
  EXPECT_EQ((*chat_model_spec(""))->model_id, "qwen3.5-0.8b-gguf");
  // The empty id has just recorded the default as the active model. The 4B model is selected again
  // so that the next reload drops the model that is active.
  ASSERT_TRUE(chat_model_spec("qwen3.5-4b-gguf"));

  // A reload that drops the selected model leaves the active model unknown.
  home.set_models([](json& d) { d["chatModels"].erase(2); });
  // The recorded id is still the 4B one, which the registry no longer has; there is no silent
  // return to the default. Selecting another model ends that state.
  EXPECT_EQ(code_of(chat_model_registry()), kChatModelUnknown);
  ASSERT_TRUE(chat_model_spec("qwen3.5-0.8b-gguf"));
  EXPECT_EQ((*chat_model_registry())->model_id, "qwen3.5-0.8b-gguf");

  // A broken chat section fails every operation.
  home.set_models([](json& d) {
    d["chatModels"][0]["manifestSha256"] = "x";
    d["chatModels"][0]["allowOverride"] = true;
  });
  // Only entry 0 was damaged, yet the whole registry fails. The error is therefore the integrity
  // code, not "unknown", for a lookup by id and for the active model alike.
  EXPECT_EQ(code_of(find_chat_model("qwen3.5-0.8b-gguf")), kRagModelIntegrityFailure);
  EXPECT_EQ(code_of(chat_model_registry()), kRagModelIntegrityFailure);
}

TEST(ChatModels, ToolCalling) {
  struct Case {
    std::optional<std::string> variable;
    const char* id;
    bool expected;
  };
  // An unset variable leaves just the built-in id. Pieces are trimmed but must match in full and
  // in case, so the id with "-x" appended does not count. The text "\xff" is not valid UTF-8 and
  // is treated like an unset variable.
  const std::vector<Case> cases = {
      {std::nullopt, "qwen3.5-4b-gguf", true},
      {std::nullopt, "qwen3.5-0.8b-gguf", false},
      {"a, qwen3.5-0.8b-gguf ,b", "qwen3.5-0.8b-gguf", true},
      {"a,  QWEN3.5-0.8b-gguf", "qwen3.5-0.8b-gguf", false},
      {"qwen3.5-0.8b-gguf-x", "qwen3.5-0.8b-gguf", false},
      {"", "", true},  // the one empty piece equals the empty id
      {"\xff", "qwen3.5-0.8b-gguf", false},
  };
  for (const auto& c : cases) {
    ScopedEnv env{{"LORVEX_CHAT_TOOL_CALLING_MODELS", c.variable}};
    EXPECT_EQ(supports_tool_calling(c.id), c.expected) << c.variable.value_or("(unset)");
  }
}

TEST(ChatModels, ManifestDigestOverrides) {
  ChatModelSpec gguf;
  gguf.format = "gguf";
  gguf.manifest_sha256 = std::string(64, 'c');
  ChatModelSpec onnx = gguf;
  // The empty format takes the same path as any format other than "gguf", so this entry reads the
  // variable without the _GGUF ending.
  onnx.format = "";
  // White space on both sides and upper-case digits: the override is accepted only because it is
  // trimmed and lower-cased before its form is checked.
  const std::string upper = "  " + std::string(64, 'A') + " \n";
  const std::string lower(64, 'a');
  {
    ScopedEnv env{{"LORVEX_CHAT_MODEL_MANIFEST_SHA256_GGUF", upper},
                  {"LORVEX_CHAT_MODEL_MANIFEST_SHA256", std::string(64, 'b')}};
    EXPECT_EQ(chat_model_manifest_digest(gguf), lower);
    EXPECT_EQ(chat_model_manifest_digest(onnx), std::string(64, 'b'));
  }
  {
    ScopedEnv env{{"LORVEX_CHAT_MODEL_MANIFEST_SHA256_GGUF", std::string(63, 'a')},
                  {"LORVEX_CHAT_MODEL_MANIFEST_SHA256", std::string(64, 'b')}};
    // 63 characters are one too few. The fallback is the entry's own digest, not the valid value
    // in the other format's variable.
    EXPECT_EQ(chat_model_manifest_digest(gguf), gguf.manifest_sha256);
  }
  {
    ScopedEnv env{{"LORVEX_CHAT_MODEL_MANIFEST_SHA256_GGUF", std::nullopt},
                  {"LORVEX_CHAT_MODEL_MANIFEST_SHA256", std::string(64, 'g')}};
    // The two entries fall back for different reasons: the "gguf" variable is unset, while the
    // other has the right length but "g" is not a hexadecimal digit.
    EXPECT_EQ(chat_model_manifest_digest(gguf), gguf.manifest_sha256);
    EXPECT_EQ(chat_model_manifest_digest(onnx), onnx.manifest_sha256);
  }
}

// The setter accepts a model id only for the role the catalogue gives it: a reranker is refused as
// an embedding model and the reverse. A refused value leaves the earlier setting in place.
TEST(CatalogLookups, TheConfigurationSetterAsksTheCatalogue) {
  CatalogHome home;
  install_catalog_model_lookups();
  config::GlobalConfig config;
  EXPECT_TRUE(config::set_config_value(config, "embedding.local.model", "bge-small-en-v1.5"));
  EXPECT_EQ(config.embedding.local.model, "bge-small-en-v1.5");
  EXPECT_FALSE(config::set_config_value(config, "embedding.local.model", "bge-reranker-base"));
  EXPECT_EQ(config.embedding.local.model, "bge-small-en-v1.5");
  EXPECT_TRUE(config::set_config_value(config, "rerank.model", "bge-reranker-base"));
  EXPECT_FALSE(config::set_config_value(config, "rerank.model", "bge-small-zh-v1.5"));

  // With entry 1 turned into "onnx", the llama list keeps the other two in catalogue order, and
  // the single-id check agrees with the list.
  home.set_models([](json& d) { d["chatModels"][1]["format"] = "onnx"; });
  auto llama = config::list_llama_chat_models();
  ASSERT_TRUE(llama);
  std::vector<std::string> ids;
  for (const auto& e : *llama) ids.push_back(e.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"qwen3.5-0.8b-gguf", "qwen3.5-4b-gguf"}));
  EXPECT_TRUE(config::is_llama_chat_model("qwen3.5-4b-gguf"));
  EXPECT_FALSE(config::is_llama_chat_model("qwen3.5-2b-rag-finetune-v2-gguf"));

  CatalogModelLookups lookups;
  const auto unknown = lookups.find_embedding_model("nope");
  ASSERT_FALSE(unknown);
  // An unknown embedding model has its own code, kRagModelUnknown, distinct from the
  // kChatModelUnknown of the chat functions.
  EXPECT_EQ(unknown.error(), kRagModelUnknown);
  config::install_model_catalog_lookups(nullptr);
}

}  // namespace
}  // namespace lorvex::catalog
