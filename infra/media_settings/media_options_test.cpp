// The media option documents, the option checks over the built-in tables, and the model list of
// a local image engine served on 127.0.0.1.
#include "infra/media_settings/media_options.h"

#include <gtest/gtest.h>

#include <mutex>
#include <nlohmann/json.hpp>

#include "infra/media_settings/image_models.h"
#include "infra/media_settings/image_template.h"
#include "testing/http_server.h"

namespace lorvex::media {
namespace {

using nlohmann::json;

// Returns a pointer into `list`, or null when nothing matches, so the document must outlive the
// result. Each item has to hold the key: reading a missing key from a const JSON object is not
// allowed.
const json* find_by(const json& list, std::string_view key, std::string_view value) {
  for (const json& item : list) {
    if (item[std::string(key)] == value) return &item;
  }
  return nullptr;
}

// Pins the row order as well as the contents, because the ids are compared as one ordered list.
TEST(MediaOptionDocuments, ImageProvidersInTableOrder) {
  const json doc = image_options_document();
  ASSERT_EQ(doc.size(), 1u);
  const json& providers = doc["providers"];
  std::vector<std::string> ids;
  for (const json& p : providers) ids.push_back(p["id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"gemini", "openai", "dashscope", "volcengine",
                                           "siliconflow", "siliconflow_global", "xai",
                                           "local_sdwebui", "local_comfyui"}));
  // One expected provider entry. `kind` is a JSON value so that null and a text can stand in the
  // same column, and `models` is only a count.
  struct Case {
    const char* id;
    bool endpoint;
    std::string template_start;  // empty: null
    bool custom;
    json kind;
    std::size_t models;
  };
  // The endpoint flag and the template start exclude each other: remote fixed rows have the first,
  // the workspace row and the two local engines the second.
  const Case cases[] = {
      {"gemini", true, "", false, nullptr, 1},
      {"openai", true, "", false, nullptr, 2},
      {"dashscope", false, "https://{WorkspaceId}.", false, nullptr, 6},
      {"volcengine", true, "", false, nullptr, 3},
      {"xai", true, "", false, nullptr, 1},
      {"local_sdwebui", false, "http://127.0.0.1:7860", true, "extra", 1},
      {"local_comfyui", false, "http://127.0.0.1:8188", true, "workflow", 1},
  };
  for (const Case& c : cases) {
    const json* p = find_by(providers, "id", c.id);
    // Stops the test if the row is missing, since the lines below dereference the pointer.
    ASSERT_NE(p, nullptr) << c.id;
    // Catches a member added to or dropped from the entry: id, region, endpoint, endpointTemplate,
    // customModel, templateKind and models make seven.
    EXPECT_EQ(p->size(), 7u) << c.id;
    EXPECT_EQ((*p)["endpoint"].is_string(), c.endpoint) << c.id;
    if (c.endpoint) EXPECT_TRUE((*p)["endpoint"].get<std::string>().starts_with("https://"));
    if (c.template_start.empty()) {
      EXPECT_TRUE((*p)["endpointTemplate"].is_null()) << c.id;
    } else {
      EXPECT_TRUE((*p)["endpointTemplate"].get<std::string>().starts_with(c.template_start))
          << c.id;
    }
    EXPECT_EQ((*p)["customModel"], c.custom) << c.id;
    EXPECT_EQ((*p)["templateKind"], c.kind) << c.id;
    EXPECT_EQ((*p)["models"].size(), c.models) << c.id;
  }
  // A local engine's single model has an empty name and stands for whatever checkpoint the user
  // enters. Its sizes are side lengths, not the "1K" style presets of the remote models.
  const json& local = (*find_by(providers, "id", "local_comfyui"))["models"][0];
  EXPECT_EQ(local["name"], "");
  EXPECT_EQ(local["sizes"], json::array({"512", "768", "1024", "1280"}));
  EXPECT_EQ(local["ratios"].size(), 9u);
  const json& openai = (*find_by(providers, "id", "openai"))["models"][0];
  EXPECT_EQ(openai["ratios"].back(), "3:1");
  EXPECT_EQ(openai["sizes"], json::array({"1K", "2K", "4K"}));
}

// Checks the rules shared by all rows in one pass, then looks at chosen models for pair order,
// duration kinds and defaults.
TEST(MediaOptionDocuments, VideoProvidersModelsShapesAndDefaults) {
  const json doc = video_options_document();
  const json& providers = doc["providers"];
  std::vector<std::string> ids;
  std::size_t models = 0;
  for (const json& p : providers) {
    ids.push_back(p["id"]);
    models += p["models"].size();
    // Exactly the two rows that accept free model ids also announce an "input" template; the other
    // rows must report false and null.
    const bool templated = p["id"] == "replicate" || p["id"] == "fal";
    EXPECT_EQ(p["customModel"], templated) << p["id"];
    EXPECT_EQ(p["templateKind"], templated ? json("input") : json(nullptr)) << p["id"];
    // Compared as two booleans, so it tests both directions: the workspace row has no endpoint,
    // and the other rows must have one.
    EXPECT_EQ(p["endpoint"].is_null(), p["id"] == "dashscope") << p["id"];
    EXPECT_EQ(p["endpointTemplate"].is_string(), p["id"] == "dashscope") << p["id"];
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"xai", "dashscope", "volcengine", "gemini", "runway",
                                           "replicate", "fal"}));
  EXPECT_EQ(models, 32u);

  // Keyed by "row/model", since a model name alone need not be unique across rows. A templated
  // row's model has an empty name, which gives the key "replicate/".
  std::map<std::string, json> by_name;
  for (const json& p : providers) {
    for (const json& m : p["models"])
      by_name[p["id"].get<std::string>() + "/" + m["name"].get<std::string>()] = m;
  }
  EXPECT_EQ(by_name["replicate/"]["label"], "");
  const json& wan27 = by_name["dashscope/wan2.7-t2v"];
  // Here the resolution changes faster than the ratio: both resolutions of 16:9 come before the
  // first pair of 9:16.
  EXPECT_EQ(wan27["shapes"][0], (json{{"ratio", "16:9"}, {"resolution", "720p"}}));
  EXPECT_EQ(wan27["shapes"][1], (json{{"ratio", "16:9"}, {"resolution", "1080p"}}));
  EXPECT_EQ(wan27["shapes"][2], (json{{"ratio", "9:16"}, {"resolution", "720p"}}));
  const json& kling = by_name["runway/kling2.5_turbo_pro"];
  // Here the ratio changes faster instead: 16:9 and 1:1 both appear at 1080p first. That is why
  // the distinct resolutions read "1080p" before "720p".
  EXPECT_EQ(kling["shapes"][0], (json{{"ratio", "16:9"}, {"resolution", "1080p"}}));
  EXPECT_EQ(kling["shapes"][1], (json{{"ratio", "1:1"}, {"resolution", "1080p"}}));
  EXPECT_EQ(kling["resolutions"], json::array({"1080p", "720p"}));
  EXPECT_EQ(kling["durations"],
            (json{{"kind", "set"}, {"min", nullptr}, {"max", nullptr}, {"values", {5, 10}}}));
  struct Defaults {
    const char* model;
    json expected;
  };
  // The first row shows that a default is not simply the first pair: this model's pairs begin with
  // 1080p while its default is 720p. The last row has a null duration because that model takes
  // none.
  const Defaults defaults[] = {
      {"runway/kling2.5_turbo_pro", {{"ratio", "16:9"}, {"resolution", "720p"}, {"duration", 5}}},
      {"runway/hailuo3", {{"ratio", "16:9"}, {"resolution", "768p"}, {"duration", 5}}},
      {"runway/h3_max", {{"ratio", "auto"}, {"resolution", "768p"}, {"duration", 5}}},
      {"runway/veo3.1", {{"ratio", "16:9"}, {"resolution", "720p"}, {"duration", 4}}},
      {"gemini/gemini-omni-1.1-flash",
       {{"ratio", "16:9"}, {"resolution", "720p"}, {"duration", nullptr}}},
  };
  // A model missing from the map would be inserted as null by the lookup, so the comparison fails
  // with its name in the message.
  for (const Defaults& d : defaults) EXPECT_EQ(by_name[d.model]["defaults"], d.expected) << d.model;
  EXPECT_EQ(by_name["gemini/gemini-omni-1.1-flash"]["durations"]["kind"], "none");
  // A range fills `min` and `max` and leaves `values` an empty array; the set above does the
  // reverse, with null limits.
  EXPECT_EQ(by_name["xai/grok-imagine-video-1.5-lite"]["durations"],
            (json{{"kind", "range"}, {"min", 1}, {"max", 15}, {"values", json::array()}}));
  EXPECT_EQ(by_name["xai/grok-imagine-video-1.5-lite"]["audio"], true);
}

// Builds a record with no stored image or video row, so the checks have to use the requested row
// or infer one. Cases that need a stored row add it afterwards.
providers::ProviderRecord media_config(std::string model, std::optional<std::string> endpoint,
                                       std::string type = "openai_compatible") {
  providers::ProviderRecord r;
  r.id = "p";
  r.provider_type = std::move(type);
  r.model_name = std::move(model);
  r.endpoint = std::move(endpoint);
  return r;
}

// Each case changes one thing against an accepted request, so a failure points to a single rule:
// row lookup, ratio and size lists, or template check.
TEST(ProviderImageOptions, RowModelListsAndTemplates) {
  // The smallest kind of workflow that passes: each node names its class, and the marker appears
  // once. The second node needs neither inputs nor the marker.
  const std::string comfy_ok =
      R"({"3":{"class_type":"KSampler","inputs":{"text":"{{prompt}}"}},"4":{"class_type":"Save"}})";
  struct Case {
    const char* name;
    providers::ProviderRecord config;
    ImageOptionRequest request;
    std::optional<StoredImageOptions> expected;
  };
  // Takes the record by value and returns it with a stored row, so that it can be used inside the
  // table below.
  auto config_with = [](providers::ProviderRecord r, std::optional<std::string> stored) {
    r.image_provider = std::move(stored);
    return r;
  };
  // Expected values show what is normalised: " 16:9 " is stored as "16:9", a template loses its
  // outer blanks but keeps its inner ones, and an inferred row is stored by its id. A requested
  // "OPENAI" is refused although the model alone would have led to a row.
  const std::vector<Case> cases = {
      {"ratio with blanks, inferred row",
       media_config("gpt-image-2.5-flare", std::nullopt),
       {" 16:9 ", "2K", std::nullopt, std::nullopt},
       StoredImageOptions{"16:9", "2K", "openai", std::nullopt}},
      {"a blank template on a remote provider",
       media_config("gpt-image-2.5-flare", std::nullopt),
       {"1:1", "1K", "openai", "   "},
       StoredImageOptions{"1:1", "1K", "openai", std::nullopt}},
      {"a template on a remote provider",
       media_config("gpt-image-2.5-flare", std::nullopt),
       {"1:1", "1K", "openai", "{}"},
       std::nullopt},
      {"an empty ratio",
       media_config("gpt-image-2.5-flare", std::nullopt),
       {"", "1K", std::nullopt, std::nullopt},
       std::nullopt},
      {"a size the model lacks",
       media_config("Qwen/Qwen-Image", std::nullopt),
       {"1:1", "2K", std::nullopt, std::nullopt},
       std::nullopt},
      {"a size in lower case",
       media_config("gpt-image-2.5-flare", std::nullopt),
       {"1:1", "1k", std::nullopt, std::nullopt},
       std::nullopt},
      {"1K for a local engine",
       media_config("my-checkpoint", "http://127.0.0.1:7860"),
       {"1:1", "1K", "local_sdwebui", std::nullopt},
       std::nullopt},
      {"a local engine with any model and a request object",
       media_config("my-checkpoint", "http://127.0.0.1:7860"),
       {"4:3", "768", "local_sdwebui", R"( {"steps": 20} )"},
       StoredImageOptions{"4:3", "768", "local_sdwebui", R"({"steps": 20})"}},
      {"a WebUI template that is no object",
       media_config("m", "http://127.0.0.1:7860"),
       {"4:3", "768", "local_sdwebui", "[1]"},
       std::nullopt},
      {"a ComfyUI workflow",
       media_config("m", "http://127.0.0.1:8188"),
       {"1:1", "1024", "local_comfyui", comfy_ok},
       StoredImageOptions{"1:1", "1024", "local_comfyui", comfy_ok}},
      {"a workflow without the prompt",
       media_config("m", "http://127.0.0.1:8188"),
       {"1:1", "1024", "local_comfyui", R"({"3":{"class_type":"KSampler"}})"},
       std::nullopt},
      {"a workflow node without its class",
       media_config("m", "http://127.0.0.1:8188"),
       {"1:1", "1024", "local_comfyui", R"({"3":{"inputs":"{{prompt}}"}})"},
       std::nullopt},
      {"the stored row when none is asked",
       config_with(media_config("m", "http://127.0.0.1:8188"), "local_comfyui"),
       {"1:1", "512", "  ", std::nullopt},
       StoredImageOptions{"1:1", "512", "local_comfyui", std::nullopt}},
      {"a row id in upper case",
       media_config("gpt-image-2.5-flare", std::nullopt),
       {"1:1", "1K", "OPENAI", std::nullopt},
       std::nullopt},
      {"a model no row lists",
       media_config("dall-e-9", std::nullopt),
       {"1:1", "1K", std::nullopt, std::nullopt},
       std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(provider_image_options(c.config, c.request), c.expected) << c.name;
  }
  // A well-formed object, so only its length can refuse it: 65536 letters plus 8 characters of
  // JSON around them make 65544 bytes, above the WebUI limit.
  std::string big = R"({"a":")" + std::string(kSdWebuiTemplateMaxBytes, 'x') + R"("})";
  EXPECT_EQ(provider_image_options(media_config("m", "http://127.0.0.1:7860"),
                                   {"1:1", "512", "local_sdwebui", big}),
            std::nullopt);
}

// The relay has rules of its own, so no record is passed in; only the request decides.
TEST(ProviderImageOptions, PlatformRelay) {
  struct Case {
    const char* name;
    ImageOptionRequest request;
    std::optional<StoredImageOptions> expected;
  };
  // An accepted request without a size gives an empty `StoredImageOptions`, not none. The relay
  // takes "1024*1024" with a star and refuses the preset "1K". The blank template in the second
  // row is ignored, whereas the empty table row in the fourth is enough for a refusal.
  const std::vector<Case> cases = {
      {"empty size", {"", "", std::nullopt, std::nullopt}, StoredImageOptions{}},
      {"pixel size",
       {" ", "1024*1024", std::nullopt, "  "},
       StoredImageOptions{std::nullopt, "1024*1024", std::nullopt, std::nullopt}},
      {"a ratio", {"1:1", "", std::nullopt, std::nullopt}, std::nullopt},
      {"an empty table row", {"", "", "", std::nullopt}, std::nullopt},
      {"a template", {"", "", std::nullopt, "{}"}, std::nullopt},
      {"a preset size", {"", "1K", std::nullopt, std::nullopt}, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(platform_image_options(c.request), c.expected) << c.name;
}

// Covers the pair rule, the three ways a model treats durations, and templates for the rows that
// take them.
TEST(ProviderVideoOptions, RowModelShapesDurationsAndTemplates) {
  // Adds the stored row that a blank request id falls back to.
  auto with_stored = [](providers::ProviderRecord r, std::optional<std::string> stored) {
    r.video_provider = std::move(stored);
    return r;
  };
  const auto veo = media_config("veo3.1", std::nullopt);
  const auto omni = media_config("gemini-omni-1.1-flash", std::nullopt);
  const auto wan27 = media_config("wan2.7-t2v", std::nullopt);
  // The marker `{{duration}}` stands without quotes, as a number would, so this text is not JSON
  // until the marker is replaced. The case that uses it expects it to be accepted all the same.
  const std::string good_template = R"({"input":{"prompt":"{{prompt}}","seconds":{{duration}}}})";
  struct Case {
    const char* name;
    providers::ProviderRecord config;
    VideoOptionRequest request;
    std::optional<StoredVideoOptions> expected;
  };
  // One model takes 4 and 8 seconds but not 5, which shows a set and not a range. Another accepts
  // only a missing duration, and a third refuses 16 seconds as out of range. Sound asked of a
  // model without it is still stored as true, and "owner/model" passes because its row takes free
  // model ids.
  const std::vector<Case> cases = {
      {"veo 4 s",
       veo,
       {"16:9", "720p", "runway", 4, true, std::nullopt},
       StoredVideoOptions{"runway", "16:9", "720p", 4, true, std::nullopt}},
      {"veo 8 s",
       veo,
       {"9:16", "1080p", "runway", 8, false, std::nullopt},
       StoredVideoOptions{"runway", "9:16", "1080p", 8, false, std::nullopt}},
      {"veo 5 s", veo, {"16:9", "720p", "runway", 5, false, std::nullopt}, std::nullopt},
      {"veo 1:1", veo, {"1:1", "720p", "runway", 4, false, std::nullopt}, std::nullopt},
      {"omni without duration",
       omni,
       {" 16:9", "720p ", std::nullopt, std::nullopt, false, ""},
       StoredVideoOptions{"gemini", "16:9", "720p", std::nullopt, false, std::nullopt}},
      {"omni with a duration",
       omni,
       {"16:9", "720p", std::nullopt, 5, false, std::nullopt},
       std::nullopt},
      {"sound on a silent model",
       wan27,
       {"16:9", "720p", std::nullopt, 5, true, std::nullopt},
       StoredVideoOptions{"dashscope", "16:9", "720p", 5, true, std::nullopt}},
      {"a template on a fixed provider",
       wan27,
       {"16:9", "720p", std::nullopt, 5, false, "{}"},
       std::nullopt},
      {"replicate with a template",
       media_config("owner/model", std::nullopt),
       {"16:9", "720p", "replicate", 5, false, good_template},
       StoredVideoOptions{"replicate", "16:9", "720p", 5, false, good_template}},
      {"replicate template without the prompt",
       media_config("owner/model", std::nullopt),
       {"16:9", "720p", "replicate", 5, false, R"({"input":{}})"},
       std::nullopt},
      {"replicate template that is no object",
       media_config("owner/model", std::nullopt),
       {"16:9", "720p", "replicate", 5, false, R"(["{{prompt}}"])"},
       std::nullopt},
      {"blank row falls back to the stored one",
       with_stored(media_config("owner/model", std::nullopt), "fal"),
       {"1:1", "480p", "   ", 30, false, std::nullopt},
       StoredVideoOptions{"fal", "1:1", "480p", 30, false, std::nullopt}},
      {"neither row nor a known model",
       media_config("unknown-video", std::nullopt),
       {"16:9", "720p", std::nullopt, 5, false, std::nullopt},
       std::nullopt},
      {"a duration out of range",
       wan27,
       {"16:9", "720p", std::nullopt, 16, false, std::nullopt},
       std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(provider_video_options(c.config, c.request), c.expected) << c.name;
  }
}

// The maximum duration comes from the caller and is a column of its own, so the same request can
// be tried with and without a limit.
TEST(ProviderVideoOptions, PlatformRelay) {
  struct Case {
    const char* name;
    VideoOptionRequest request;
    std::uint64_t max;
    std::optional<StoredVideoOptions> expected;
  };
  // With a maximum of 10, a request for 5 seconds passes and one for 11 fails; with 0 there is no
  // limit and 600 passes. A missing duration is refused, unlike for a model whose own rule has
  // none.
  const std::vector<Case> cases = {
      {"good",
       {" 16:9 ", "720p", std::nullopt, 5, false, " "},
       10,
       StoredVideoOptions{std::nullopt, "16:9", "720p", 5, false, std::nullopt}},
      {"no limit",
       {"16:9", "720p", std::nullopt, 600, false, std::nullopt},
       0,
       StoredVideoOptions{std::nullopt, "16:9", "720p", 600, false, std::nullopt}},
      {"a table row", {"16:9", "720p", "", 5, false, std::nullopt}, 10, std::nullopt},
      {"a template", {"16:9", "720p", std::nullopt, 5, false, "{}"}, 10, std::nullopt},
      {"sound", {"16:9", "720p", std::nullopt, 5, true, std::nullopt}, 10, std::nullopt},
      {"too long", {"16:9", "720p", std::nullopt, 11, false, std::nullopt}, 10, std::nullopt},
      {"no duration",
       {"16:9", "720p", std::nullopt, std::nullopt, false, std::nullopt},
       10,
       std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(platform_video_options(c.request, c.max), c.expected) << c.name;
  }
}

// A local engine on 127.0.0.1 that answers every request with the next reply set.
class LocalEngine {
 public:
  // The handler may run on another thread than the test, so it records the request and copies the
  // reply under the lock, then sends after releasing it. A slow send therefore does not block
  // `answer` or the getters.
  LocalEngine()
      : server_([this](const lorvex::testing::RecordedRequest& r,
                       lorvex::testing::HttpResponseWriter& w) {
          int status = 0;
          std::string body;
          {
            std::lock_guard lock(mutex_);
            targets_.push_back(r.target);
            // A request without the header is recorded as "", which keeps this list in step with
            // `targets_`, one entry per request.
            authorization_.push_back(r.header("Authorization").value_or(""));
            status = status_;
            body = body_;
          }
          w.reply(status, body);
        }) {}
  // Status and body change under one lock, so a request cannot see the new status with the old
  // body. The reply stays in force until the next call.
  void answer(int status, std::string body) {
    std::lock_guard lock(mutex_);
    status_ = status;
    body_ = std::move(body);
  }
  std::string base() const { return server_.url("/"); }
  // Returns a copy, since the handler could append to the original while the caller reads it.
  std::vector<std::string> targets() {
    std::lock_guard lock(mutex_);
    return targets_;
  }
  std::vector<std::string> authorization() {
    std::lock_guard lock(mutex_);
    return authorization_;
  }

 private:
  std::mutex mutex_;
  int status_ = 200;
  std::string body_ = "[]";
  std::vector<std::string> targets_;
  std::vector<std::string> authorization_;
  // Declared last so that it is built after the members its handler uses and destroyed before
  // them; placed higher, the handler could touch a mutex or vector that does not exist.
  lorvex::testing::HttpServer server_;
};

// One engine serves all cases: each sets its reply, asks for the list and compares either the
// names or the failure.
TEST(LocalImageModels, ListsWhatTheEngineNames) {
  LocalEngine engine;
  std::string base = engine.base();  // ends with "/", which is dropped
  struct Case {
    const char* name;
    const char* provider;
    int status;
    std::string body;
    std::expected<std::vector<std::string>, LocalModelsFailure> expected;
  };
  using V = std::vector<std::string>;
  // Objects without a title, numbers and nulls drop out, while order and repeated names stay. An
  // object as the whole answer gives an empty list, and text that is not JSON gives an error. The
  // 404 and 500 cases carry a valid "[]" to show that the status wins over the body.
  const std::vector<Case> cases = {
      {"webui titles", "local_sdwebui", 200,
       R"([{"title":"a.safetensors"},{"model_name":"b"},3,{"title":"c.ckpt"}])",
       V{"a.safetensors", "c.ckpt"}},
      {"comfy names", "local_comfyui", 200, R"(["x.safetensors",1,null,"y.ckpt","x.safetensors"])",
       V{"x.safetensors", "y.ckpt", "x.safetensors"}},
      {"an object", "local_comfyui", 200, R"({"models":["z"]})", V{}},
      {"401", "local_sdwebui", 401, "{}", std::unexpected(LocalModelsFailure::unauthorized)},
      {"403", "local_comfyui", 403, "{}", std::unexpected(LocalModelsFailure::unauthorized)},
      {"404", "local_sdwebui", 404, "[]", std::unexpected(LocalModelsFailure::provider_error)},
      {"500", "local_comfyui", 500, "[]", std::unexpected(LocalModelsFailure::provider_error)},
      {"not JSON", "local_sdwebui", 200, "<html>",
       std::unexpected(LocalModelsFailure::provider_error)},
  };
  for (const Case& c : cases) {
    engine.answer(c.status, c.body);
    EXPECT_EQ(list_local_image_models(c.provider, base, ""), c.expected) << c.name;
  }
  const auto targets = engine.targets();
  // One request per case, with no retry after an error status. It is asserted because the lines
  // below index the list.
  ASSERT_EQ(targets.size(), cases.size());
  EXPECT_EQ(targets[0], "/sdapi/v1/sd-models");
  EXPECT_EQ(targets[1], "/models/checkpoints");
  // An empty key must leave the requests without a credential, for both engines and also on the
  // failing cases.
  for (const std::string& a : engine.authorization()) EXPECT_EQ(a, "");
}

// One engine records all three requests, so the final list checks the header form and the order
// together.
TEST(LocalImageModels, KeysAsEachEngineTakesThem) {
  LocalEngine engine;
  engine.answer(200, "[]");
  // The key holds two colons, so only a split at the first one keeps "pa:ss" whole as the
  // password. The next key has no colon at all and must still go out as a Basic credential.
  ASSERT_TRUE(list_local_image_models("local_sdwebui", engine.base(), "user:pa:ss"));
  ASSERT_TRUE(list_local_image_models("local_sdwebui", engine.base(), "alone"));
  ASSERT_TRUE(list_local_image_models("local_comfyui", engine.base(), "tok-1"));
  EXPECT_EQ(engine.authorization(),
            (std::vector<std::string>{"Basic dXNlcjpwYTpzcw==", "Basic YWxvbmU6", "Bearer tok-1"}));
}

// Refusals have to happen before anything is sent, or a key could reach an address that the
// provider does not accept.
TEST(LocalImageModels, RefusedWithoutAnyRequest) {
  LocalEngine engine;
  const std::string base = engine.base();
  struct Case {
    const char* name;
    const char* provider;
    std::string endpoint;
  };
  // The first two rows fail because the provider is not a local engine, whatever the address. The
  // next two find no row, as ids are compared exactly. The rest name a valid engine with an
  // address that its rule turns down.
  const Case cases[] = {
      {"a remote provider", "openai", ""},
      {"a remote provider at a local address", "openai", base},
      {"a local id in upper case", "LOCAL_SDWEBUI", base},
      {"an unknown id", "automatic1111", base},
      {"an empty endpoint", "local_sdwebui", ""},
      {"plain http on a public host", "local_comfyui", "http://example.com:8188"},
      {"a query", "local_comfyui", base + "?x=1"},
      {"user information", "local_comfyui", "http://me:pw@127.0.0.1:8188"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(list_local_image_models(c.provider, c.endpoint, ""),
              std::unexpected(LocalModelsFailure::invalid_input))
        << c.name;
  }
  // Several cases point at this running engine, so an early request would have been recorded here.
  EXPECT_TRUE(engine.targets().empty());
}

// A failed connection must come back as a value of the result type, the same one used for an
// unexpected status.
TEST(LocalImageModels, AnEngineThatIsNotThereIsAProviderError) {
  std::string gone;
  {
    // The inner block ends the server's life before the call, while the address is kept in `gone`;
    // it is well formed and local, so it passes the endpoint check and only the connection can
    // fail.
    lorvex::testing::HttpServer stopped(lorvex::testing::HttpServer::fixed(200, "[]"));
    gone = stopped.url("/");
  }
  EXPECT_EQ(list_local_image_models("local_sdwebui", gone, ""),
            std::unexpected(LocalModelsFailure::provider_error));
}

}  // namespace
}  // namespace lorvex::media
