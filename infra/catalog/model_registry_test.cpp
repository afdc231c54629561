/*
 * Checks how catalogue text becomes a registry and how a model is then chosen from the settings,
 * the locale and the installed files. The build tests hand text straight to
 * `build_embedding_model_registry`, using the built-in catalogue or an edited copy, and need no
 * app home. The tests of lookup and resolution go through the process-wide slot, for which
 * `CatalogHome` supplies the app home, the catalogue in force and the `models` folder. What one
 * case installs there would still be present in the next, so the resolving tests clear that folder
 * before each case.
 */
#include "infra/catalog/model_registry.h"

#include <gtest/gtest.h>

#include <thread>

#include "infra/testing/catalog_fixture.h"

namespace lorvex::catalog {
namespace {

using nlohmann::json;

// Parses the built-in text afresh on each call, so edits do not add up from case to case. A json
// object keeps array order but cannot hold a member twice, which is why the test of repeated
// members edits raw text instead.
std::string edited_registry_models(const std::function<void(json&)>& edit) {
  json doc = json::parse(builtin_models_json());
  edit(doc);
  return doc.dump();
}

// Returns a reference into `d`, so that assigning through it changes the document that is dumped
// later. An unknown id throws, which gtest reports as a failure; a silent miss would leave the
// catalogue unedited.
json& entry(json& d, std::string_view id) {
  for (json& e : d["embeddingModels"]) {
    if (e["modelId"] == id) return e;
  }
  throw std::runtime_error("no such entry");
}

// Reduces handles to their ids in list order, so that one comparison checks both the members and
// their order.
std::vector<std::string> ids(const std::vector<ModelSpecHandle>& list) {
  std::vector<std::string> out;
  for (const auto& spec : list) out.push_back(spec->model_id);
  return out;
}

TEST(EmbeddingRegistry, BuiltInCatalogue) {
  auto registry = build_embedding_model_registry(builtin_models_json());
  // Stops the test on a failed build, because dereferencing an `expected` without a value below
  // would be undefined behaviour.
  ASSERT_TRUE(registry) << registry.error().code;
  const auto& r = **registry;
  EXPECT_EQ(ids(r.embedding_models),
            (std::vector<std::string>{"bge-small-zh-v1.5", "bge-small-en-v1.5",
                                      "gte-multilingual-base"}));
  EXPECT_EQ(ids(r.rerank_models),
            (std::vector<std::string>{"bge-reranker-base", "gte-multilingual-reranker-base",
                                      "DevazUvu-Decision-v1.1-0.8B-Instant"}));
  EXPECT_EQ(r.embed_zh, "bge-small-zh-v1.5");
  EXPECT_EQ(r.embed_en, "bge-small-en-v1.5");
  EXPECT_EQ(r.reranker, "gte-multilingual-reranker-base");
  // This id comes from the `retiredModels` section and stands in neither of the two lists above.
  EXPECT_EQ(r.retired_ids, std::vector<std::string>{"bge-m3"});
  const ModelSpec& zh = *r.embedding_models[0];
  EXPECT_EQ(zh.revision, "1");
  EXPECT_EQ(zh.dimensions, 512u);
  EXPECT_EQ(zh.base_url, "https://files.lorvex.app/corvane/models/bge-small-zh-v1.5");
  // A SHA-256 digest has 32 bytes, hence 64 hex digits.
  EXPECT_EQ(zh.manifest_sha256.size(), 64u);
  EXPECT_EQ(r.rerank_models[0]->task, "rerank");
  EXPECT_EQ(r.rerank_models[0]->dimensions, 1u);
}

TEST(EmbeddingRegistry, RetiredEntriesLeaveTheListsAndJoinTheRetiredIds) {
  auto registry = build_embedding_model_registry(edited_registry_models([](json& d) {
    // Neither of these two entries fills a role. Retiring one that does, such as the `embedEn`
    // model, makes the whole build fail, as a case in `CatalogueRules` shows.
    entry(d, "gte-multilingual-base")["retired"] = true;
    entry(d, "bge-reranker-base")["retired"] = true;
  }));
  ASSERT_TRUE(registry) << registry.error().code;
  EXPECT_EQ(ids((*registry)->embedding_models),
            (std::vector<std::string>{"bge-small-zh-v1.5", "bge-small-en-v1.5"}));
  // The id from `retiredModels` stays in front, and the two entries marked here follow it.
  EXPECT_EQ((*registry)->retired_ids,
            (std::vector<std::string>{"bge-m3", "gte-multilingual-base", "bge-reranker-base"}));
}

// Applies one edit per case to a fresh copy of the catalogue and states whether the result still
// builds. The cases with `ok` true mark what the registry tolerates: an unknown entry key, an
// absent `retiredModels` and a chat role of the wrong type.
TEST(EmbeddingRegistry, CatalogueRules) {
  struct Case {
    const char* what;
    std::function<void(json&)> edit;
    bool ok;
  };
  // The explicit `json&` return type matters: with a deduced type the lambda would return a copy,
  // and the edits would never reach the document.
  const auto zh = [](json& d) -> json& { return entry(d, "bge-small-zh-v1.5"); };
  // The edits capture `zh` by reference, so the table must stay in the scope that holds it. Number
  // cases depend on how json dumps them: 512.0 is written with its decimal point and so reaches
  // the registry as a floating-point value, which is refused although it equals 512.
  const std::vector<Case> cases = {
      {"upper-case digit letter",
       [&](json& d) {
         // Changes a single letter of a valid digest, so its length stays 64 and only the letter
         // case is wrong. This needs a digest with at least one letter from a to f.
         std::string s = zh(d)["manifestSha256"];
         s[s.find_first_of("abcdef")] = 'A';
         zh(d)["manifestSha256"] = s;
       },
       false},
      {"63-character digest", [&](json& d) { zh(d)["manifestSha256"] = std::string(63, 'a'); },
       false},
      {"base URL ending with a slash",
       [&](json& d) { zh(d)["baseUrl"] = "https://files.lorvex.app/m/"; }, false},
      {"base URL with a query", [&](json& d) { zh(d)["baseUrl"] = "https://x.example/m?x=1"; },
       false},
      {"base URL with a bare question mark",
       [&](json& d) { zh(d)["baseUrl"] = "https://x.example/m?"; }, false},
      {"plain HTTP base URL", [&](json& d) { zh(d)["baseUrl"] = "http://x.example/m"; }, false},
      {"local host base URL", [&](json& d) { zh(d)["baseUrl"] = "https://localhost/m"; }, false},
      {"private address base URL", [&](json& d) { zh(d)["baseUrl"] = "https://10.0.0.8/m"; },
       false},
      {"dimensions 0", [&](json& d) { zh(d)["dimensions"] = 0; }, false},
      {"dimensions 512.0", [&](json& d) { zh(d)["dimensions"] = 512.0; }, false},
      {"dimensions -1", [&](json& d) { zh(d)["dimensions"] = -1; }, false},
      {"blank revision", [&](json& d) { zh(d)["revision"] = " \t"; }, false},
      {"model id with a space", [&](json& d) { zh(d)["modelId"] = "bge small"; }, false},
      {"retired as a text", [&](json& d) { zh(d)["retired"] = "true"; }, false},
      {"task as a number", [&](json& d) { zh(d)["task"] = 1; }, false},
      {"no embedding models", [](json& d) { d["embeddingModels"] = json::array(); }, false},
      {"retired id beginning with a dot", [](json& d) { d["retiredModels"].push_back(".hidden"); },
       false},
      {"retired id with a slash", [](json& d) { d["retiredModels"].push_back("a/b"); }, false},
      {"retired id that is a number", [](json& d) { d["retiredModels"].push_back(3); }, false},
      {"embedZh naming a rerank model",
       [](json& d) { d["roles"]["embedZh"] = "bge-reranker-base"; }, false},
      {"reranker naming an embedding model",
       [](json& d) { d["roles"]["reranker"] = "bge-small-en-v1.5"; }, false},
      {"role naming a retired entry",
       [&](json& d) { entry(d, "bge-small-en-v1.5")["retired"] = true; }, false},
      {"role naming an unknown id", [](json& d) { d["roles"]["embedEn"] = "nope"; }, false},
      {"roles missing", [](json& d) { d.erase("roles"); }, false},
      {"embedEn missing", [](json& d) { d["roles"].erase("embedEn"); }, false},
      {"extra entry key", [&](json& d) { zh(d)["pooling"] = "cls"; }, true},
      {"no retiredModels", [](json& d) { d.erase("retiredModels"); }, true},
      {"chat roles are not read here", [](json& d) { d["roles"]["chatLlama"] = 5; }, true},
      {"top level not an object", [](json& d) { d = json::array(); }, false},
  };
  for (const auto& c : cases) {
    auto registry = build_embedding_model_registry(edited_registry_models(c.edit));
    EXPECT_EQ(registry.has_value(), c.ok) << c.what;
    if (!registry) {
      // Whichever rule is broken, the caller gets the same error; `what` is the only hint at the
      // case that failed.
      EXPECT_EQ(registry.error(), engine_error(kRagModelIntegrityFailure)) << c.what;
    }
  }
}

// Covers members that occur twice in one object. They are refused inside the parts the registry
// reads, even when both values are equal, and ignored elsewhere.
TEST(EmbeddingRegistry, RepeatedMembersOnlyMatterWhereTheRegistryReads) {
  const std::string builtin(builtin_models_json());
  // Puts `insert` directly before the first occurrence of `anchor` in a new copy of the text. For
  // `"embedZh"` the object then reads `"embedZh": "bge-small-zh-v1.5", "embedZh": ...`, which is
  // still well-formed JSON.
  const auto with_inserted = [&](std::string_view anchor, std::string_view insert) {
    std::string text = builtin;
    const auto at = text.find(anchor);
    // EXPECT is used because ASSERT returns without a value and would not compile in a lambda that
    // returns a string. If the anchor is missing, the insert below throws `std::out_of_range`.
    EXPECT_NE(at, std::string::npos) << anchor;
    text.insert(at, insert);
    return text;
  };
  EXPECT_FALSE(build_embedding_model_registry(
      with_inserted("\"dimensions\": 512", "\"dimensions\": 512,\n      ")));
  EXPECT_FALSE(build_embedding_model_registry(
      with_inserted("\"embedZh\"", "\"embedZh\": \"bge-small-zh-v1.5\", ")));
  EXPECT_TRUE(build_embedding_model_registry(
      with_inserted("\"pooling\"", "\"pooling\": \"cls\", ")));  // not read here
  EXPECT_TRUE(build_embedding_model_registry(
      with_inserted("\"namePrefixes\"", "\"namePrefixes\": [], ")));  // another section
  // The whole text has to be one JSON document, so a single stray character after it fails the
  // build.
  EXPECT_FALSE(build_embedding_model_registry(builtin + "x"));
}

TEST(EmbeddingRegistry, RoleByLanguage) {
  // `embedding_role_id` takes no registry argument and reads the one in force, so the fixture has
  // to live through the loop.
  CatalogHome home;
  using config::UiLanguage;
  struct Case {
    UiLanguage language;
    std::optional<std::string_view> locale;
    const char* expected;
  };
  // A fixed interface language wins over the locale, as the pairs of ZhCn with "en-US" and EnUs
  // with "zh-CN" show. Only Auto looks at the locale: " ZH-tw " is trimmed and matched without
  // regard to case, while "z" is too short for the prefix and gives the English role, as does no
  // locale at all.
  const std::vector<Case> cases = {
      {UiLanguage::ZhCn, std::nullopt, "bge-small-zh-v1.5"},
      {UiLanguage::ZhCn, "en-US", "bge-small-zh-v1.5"},
      {UiLanguage::EnUs, "zh-CN", "bge-small-en-v1.5"},
      {UiLanguage::Auto, "zh-TW", "bge-small-zh-v1.5"},
      {UiLanguage::Auto, " ZH-tw ", "bge-small-zh-v1.5"},
      {UiLanguage::Auto, "zh", "bge-small-zh-v1.5"},
      {UiLanguage::Auto, "z", "bge-small-en-v1.5"},
      {UiLanguage::Auto, "en-GB", "bge-small-en-v1.5"},
      {UiLanguage::Auto, std::nullopt, "bge-small-en-v1.5"},
  };
  for (const auto& c : cases) {
    auto id = embedding_role_id(c.language, c.locale);
    ASSERT_TRUE(id) << id.error().code;
    EXPECT_EQ(*id, c.expected) << c.locale.value_or("(none)");
  }
}

TEST(EmbeddingRegistry, SystemDisplayLanguageFromTheLocaleEnvironment) {
  struct Case {
    std::optional<std::string> language, lc_all, lc_messages, lang;
    std::optional<std::string> expected;
  };
  // `{}` stands for no value, while `""` is a variable with an empty value; both let the search go
  // on to the next variable. So do "C", "POSIX" and "C.UTF-8", which name no language. From
  // "zh_TW:en_US" the first item is taken, and "en_GB.UTF-8@euro" loses its codeset and modifier
  // and becomes "en-GB".
  const std::vector<Case> cases = {
      {"zh_TW:en_US", "en_US.UTF-8", {}, {}, "zh-TW"},
      {{}, "C", "zh_CN.UTF-8", "en_US.UTF-8", "zh-CN"},
      {"", {}, {}, "en_GB.UTF-8@euro", "en-GB"},
      {{}, "POSIX", {}, "C.UTF-8", std::nullopt},
      {{}, {}, {}, {}, std::nullopt},
  };
  for (const auto& c : cases) {
    // All four variables are given in every case, so that the locale of the machine running the
    // tests cannot decide the result.
    ScopedEnv env{{"LANGUAGE", c.language},
                  {"LC_ALL", c.lc_all},
                  {"LC_MESSAGES", c.lc_messages},
                  {"LANG", c.lang}};
    EXPECT_EQ(system_display_language(), c.expected) << c.expected.value_or("(none)");
  }

  CatalogHome home;
  // Setting LANGUAGE alone is enough, since it is consulted before the other three variables.
  ScopedEnv zh{{"LANGUAGE", "zh_CN"}};
  auto model = language_embedding_model(config::UiLanguage::Auto);
  ASSERT_TRUE(model) << model.error().code;
  EXPECT_EQ((*model)->model_id, "bge-small-zh-v1.5");
  ScopedEnv en{{"LANGUAGE", "en_US"}};
  EXPECT_EQ((*language_embedding_model(config::UiLanguage::Auto))->model_id, "bge-small-en-v1.5");
  // LANGUAGE still says "en_US" here, which shows that a fixed interface language does not depend
  // on the environment.
  EXPECT_EQ((*language_embedding_model(config::UiLanguage::ZhCn))->model_id, "bge-small-zh-v1.5");
}

// Follows the order of choice: a configured id that is neither empty nor retired, then the default
// Chinese model if its files are present, then the language role. `expected` holds either a model
// id or an error code.
TEST(EmbeddingRegistry, ResolvingTheEmbeddingModel) {
  CatalogHome home;
  struct Case {
    const char* configured;
    config::UiLanguage language;
    bool zh_installed;
    std::string expected;  // model id, or the error code
  };
  using config::UiLanguage;
  // The third case gives the Chinese model to an English interface because being installed
  // outranks the role. The fourth treats a retired id like an empty setting. The last two fail
  // instead of falling back: a rerank id is not in the embedding list, and ids are compared with
  // letter case.
  const std::vector<Case> cases = {
      {"", UiLanguage::EnUs, false, "bge-small-en-v1.5"},
      {"", UiLanguage::ZhCn, false, "bge-small-zh-v1.5"},
      {"", UiLanguage::EnUs, true, "bge-small-zh-v1.5"},
      {"bge-m3", UiLanguage::EnUs, false, "bge-small-en-v1.5"},
      {" bge-small-en-v1.5 ", UiLanguage::ZhCn, true, "bge-small-en-v1.5"},
      {"gte-multilingual-base", UiLanguage::ZhCn, false, "gte-multilingual-base"},
      {"bge-reranker-base", UiLanguage::EnUs, false, std::string(kRagModelUnknown)},
      {"BGE-small-en-v1.5", UiLanguage::EnUs, false, std::string(kRagModelUnknown)},
  };
  for (const auto& c : cases) {
    std::error_code ec;
    // Removes what the previous case installed, as the files on disk take part in the choice. With
    // `ec` given, a failed removal does not throw.
    std::filesystem::remove_all(home.path() / "models", ec);
    if (c.zh_installed) home.install_model("bge-small-zh-v1.5");
    config::GlobalConfig config;
    config.embedding.local.model = c.configured;
    config.ui.language = c.language;
    auto spec = resolve_embedding_model(config);
    EXPECT_EQ(spec ? (*spec)->model_id : spec.error().code, c.expected) << c.configured;
  }
}

TEST(EmbeddingRegistry, InstalledMeansARegularManifestFile) {
  CatalogHome home;
  EXPECT_FALSE(is_model_installed("bge-small-zh-v1.5"));
  // Creates a directory named manifest.json, so the path exists but is no regular file.
  std::filesystem::create_directories(home.path() / "models/bge-small-zh-v1.5/manifest.json");
  EXPECT_FALSE(is_model_installed("bge-small-zh-v1.5"));
  home.install_model("bge-small-en-v1.5");
  EXPECT_TRUE(is_model_installed("bge-small-en-v1.5"));
  // A link to a manifest counts.
  std::filesystem::create_directories(home.path() / "models/linked");
  std::filesystem::create_symlink(home.path() / "models/bge-small-en-v1.5/manifest.json",
                                  home.path() / "models/linked/manifest.json");
  // "linked" is no catalogue entry; the check looks only at the form of the id and the file on
  // disk.
  EXPECT_TRUE(is_model_installed("linked"));
  // A dot inside an id is allowed, and the path is returned although no such folder exists.
  EXPECT_EQ(rag_model_dir("x.y"), home.path() / "models" / "x.y");
  // Ids that could leave the models folder name no folder at all.
  for (const char* id : {"..", "../config", "/etc", "a/b", "a\\b", ".hidden", ""}) {
    EXPECT_EQ(code_of(rag_model_dir(id)), kRagModelUnknown) << id;
    // The yes-or-no form has no error to report, so a malformed id simply counts as not installed.
    EXPECT_FALSE(is_model_installed(id)) << id;
  }
}

TEST(EmbeddingRegistry, ResolvingTheRerankModel) {
  CatalogHome home;
  struct Case {
    const char* configured;
    std::vector<std::string> installed;
    std::string expected;
  };
  // Here the role model comes first, unlike for embeddings: with both installed the role wins, and
  // "bge-reranker-base" is chosen only when it alone is present. With nothing installed the role
  // model is still returned. A configured id needs no files but must be in the rerank list.
  const std::vector<Case> cases = {
      {"", {}, "gte-multilingual-reranker-base"},
      {"", {"bge-reranker-base"}, "bge-reranker-base"},
      {"",
       {"bge-reranker-base", "gte-multilingual-reranker-base"},
       "gte-multilingual-reranker-base"},
      {" bge-reranker-base ", {}, "bge-reranker-base"},
      {"bge-small-zh-v1.5", {}, std::string(kRagModelUnknown)},
  };
  for (const auto& c : cases) {
    std::error_code ec;
    // Each case starts with no installed models, otherwise those of the case before would change
    // the choice.
    std::filesystem::remove_all(home.path() / "models", ec);
    for (const auto& id : c.installed) home.install_model(id);
    auto spec = resolve_reranker_model(c.configured);
    EXPECT_EQ(spec ? (*spec)->model_id : spec.error().code, c.expected) << c.configured;
  }
}

TEST(EmbeddingRegistry, WithoutTheDefaultChineseModelAnEmptySettingIsUnknown) {
  CatalogHome home;
  home.set_models([](json& d) {
    // The role has to move to another listed model, because the entry it names is erased next and
    // a role without an entry would fail the whole build.
    d["roles"]["embedZh"] = "gte-multilingual-base";
    auto& list = d["embeddingModels"];
    // The first entry is "bge-small-zh-v1.5", as the built-in order in `BuiltInCatalogue` shows.
    list.erase(list.begin());
  });
  config::GlobalConfig config;
  auto spec = resolve_embedding_model(config);
  ASSERT_FALSE(spec);
  // Both roles still name listed models, yet the empty setting reports an unknown model and not a
  // broken catalogue. Naming a listed model, as below, resolves.
  EXPECT_EQ(code_of(spec), kRagModelUnknown);
  config.embedding.local.model = "gte-multilingual-base";
  EXPECT_TRUE(resolve_embedding_model(config));
}

TEST(EmbeddingRegistry, ReloadRebuildsAndOldHandlesKeepTheirValues) {
  CatalogHome home;
  auto before = find_embedding_model("bge-small-en-v1.5");
  ASSERT_TRUE(before) << before.error().code;
  auto same = find_embedding_model("bge-small-en-v1.5");
  // Compares addresses, not values: a second build would give an equal model at another address.
  EXPECT_EQ(before->get(), same->get());  // one build per generation

  home.set_models([](json& d) { entry(d, "bge-small-en-v1.5")["dimensions"] = 999; });
  auto after = find_embedding_model("bge-small-en-v1.5");
  ASSERT_TRUE(after);
  EXPECT_EQ((*after)->dimensions, 999u);
  // `before` shares ownership of its model, so the reload neither changes nor frees it.
  EXPECT_EQ((*before)->dimensions, 384u);

  // A catalogue that breaks a registry rule fails every operation and stores nothing; once
  // fixed and reloaded it works again without a restart.
  home.set_models([](json& d) { entry(d, "bge-small-en-v1.5")["dimensions"] = 0; });
  EXPECT_EQ(code_of(find_embedding_model("bge-small-en-v1.5")), kRagModelIntegrityFailure);
  // The faulty entry is an embedding model, but the registry is accepted or refused as a whole, so
  // the rerank side fails too.
  EXPECT_EQ(code_of(resolve_reranker_model("")), kRagModelIntegrityFailure);
  // An edit that does nothing brings back the built-in catalogue, hence 384 below and not the 999
  // set earlier.
  home.set_models([](json&) {});
  EXPECT_EQ((*find_embedding_model("bge-small-en-v1.5"))->dimensions, 384u);
}

TEST(EmbeddingRegistry, ConcurrentFirstCallersShareOneBuild) {
  CatalogHome home;
  // Loading the text itself may happen more than once when the slot is empty; the registry of one
  // text is built once.
  ASSERT_TRUE(models_catalog());
  // Sized before the threads start, so each thread writes only its own element and no lock is
  // needed. A failed call leaves a null handle, which the check after the joins catches.
  std::vector<EmbeddingRegistryHandle> seen(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    // `i` is captured by value because the loop goes on changing it while the threads run.
    threads.emplace_back([&seen, i] {
      auto registry = embedding_model_registry();
      if (registry) seen[i] = *registry;
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& r : seen) {
    ASSERT_TRUE(r);
    EXPECT_EQ(r.get(), seen[0].get());
  }
}

TEST(EmbeddingRegistry, NoAppHome) {
  // Empties the slots first, so that a catalogue loaded by an earlier test cannot answer in place
  // of the missing app home.
  clear_catalog_slots();
  config::ScopedNoAppHome none;
  EXPECT_EQ(code_of(embedding_model_registry()), kRagHomeUnavailable);
  EXPECT_EQ(code_of(find_rerank_model("bge-reranker-base")), kRagHomeUnavailable);
  // The id is well formed, so the error can only concern the app home.
  EXPECT_EQ(code_of(rag_model_dir("bge-small-zh-v1.5")), kRagHomeUnavailable);
  EXPECT_FALSE(is_model_installed("bge-small-zh-v1.5"));
}

}  // namespace
}  // namespace lorvex::catalog
