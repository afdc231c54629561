/*
 * Pins the image provider table, the model lookup and the endpoint rules that the lookup relies
 * on. Two helpers fetch a provider record by id, and check_endpoints runs a list of configured
 * addresses against one record's endpoint, comparing the resulting address or refusal. The
 * endpoint tests cover the fixed, workspace and local forms in turn, borrowing video providers for
 * an endpoint with an empty path and for one without prefix completion. The last test runs a
 * shared list of hostile hosts through a local and a fixed endpoint. The tests read constant
 * tables and share no mutable state, so their order does not matter.
 */
#include "infra/media_settings/image_models.h"

#include <gtest/gtest.h>

#include "core/testing/hostile_hosts.h"
#include "infra/media_settings/video_models.h"

namespace lorvex::media {
namespace {

// An unknown id records a non-fatal failure and falls back to the first provider, because a
// reference must be returned. Later failures in the same test may then just be consequences of the
// wrong record.
const ImageProvider& image_provider(std::string_view id) {
  for (const ImageProvider& p : image_providers()) {
    if (p.id == id) return p;
  }
  ADD_FAILURE() << id;
  return image_providers().front();
}

// Works like image_provider, on the video table.
const VideoProvider& video_provider(std::string_view id) {
  for (const VideoProvider& p : video_providers()) {
    if (p.id == id) return p;
  }
  ADD_FAILURE() << id;
  return video_providers().front();
}

// Checks the parts of the table other code depends on: provider order, a non-empty preset list for
// each model, shared model arrays and the request flags.
TEST(ImageModels, TableShape) {
  std::vector<std::string_view> ids;
  for (const ImageProvider& p : image_providers()) {
    ids.push_back(p.id);
    for (const ImageModel& m : p.models) EXPECT_FALSE(m.size_presets.empty()) << m.id;
  }
  // Compares the order as well as the set, since a lookup without a provider id prefers earlier
  // entries. Adding a provider means extending this list at the same position.
  EXPECT_EQ(ids, (std::vector<std::string_view>{"gemini", "openai", "dashscope", "volcengine",
                                                "siliconflow", "siliconflow_global", "xai",
                                                "local_sdwebui", "local_comfyui"}));
  // Compares addresses, not contents: the providers must share one array, so that an edit to the
  // models cannot reach only one of them.
  EXPECT_EQ(image_provider("siliconflow").models.data(),
            image_provider("siliconflow_global").models.data());
  EXPECT_EQ(image_provider("local_sdwebui").models.data(),
            image_provider("local_comfyui").models.data());
  const ImageApi& silicon = image_provider("siliconflow").api;
  EXPECT_EQ(silicon.size_field, "image_size");
  EXPECT_EQ(silicon.image_list_member, "images");
  EXPECT_TRUE(image_provider("xai").api.send_n);
  EXPECT_TRUE(image_provider("xai").api.ask_base64);
  EXPECT_FALSE(image_provider("volcengine").api.send_n);
  EXPECT_TRUE(image_provider("volcengine").api.ask_base64);
  EXPECT_EQ(image_provider("local_sdwebui").endpoint.default_address, "http://127.0.0.1:7860");
  EXPECT_EQ(image_provider("local_comfyui").endpoint.default_address, "http://127.0.0.1:8188");
  auto flux = image_model_options("siliconflow", "black-forest-labs/FLUX.2-pro", std::nullopt);
  ASSERT_TRUE(flux);
  // std::get throws if the model has another kind of size rule, which also fails the test.
  const auto& sizes = std::get<size_rule::FixedSizes>(flux->second->size_rule).sizes;
  // Must be fatal, because the next check reads index 4.
  ASSERT_EQ(sizes.size(), 5u);
  EXPECT_EQ(sizes[4].size, "1024x576");
  auto seedream = image_model_options("volcengine", "doubao-seedream-4-0-250828", std::nullopt);
  ASSERT_TRUE(seedream);
  EXPECT_EQ(std::get<size_rule::PixelRange>(seedream->second->size_rule).min_pixels, 921600u);
  EXPECT_EQ(seedream->second->aspect_ratios.size(), 14u);
}

TEST(ImageModels, LookupByProviderModelAndEndpoint) {
  // siliconflow comes first in the table and lists the same model, so this passes only if the
  // endpoint check overrides table order.
  auto global = image_model_options(std::nullopt, "Qwen/Qwen-Image",
                                    image_provider("siliconflow_global").endpoint.default_address);
  ASSERT_TRUE(global);
  EXPECT_EQ(global->first->id, "siliconflow_global");
  // With no endpoint, a fixed provider falls back to its default address and passes the check, so
  // the earlier entry wins.
  auto cn = image_model_options(std::nullopt, "Qwen/Qwen-Image", std::nullopt);
  ASSERT_TRUE(cn);
  EXPECT_EQ(cn->first->id, "siliconflow");
  // A local engine takes any model text, the empty one included, and answers with its single
  // record.
  for (const char* model : {"", "sdxl-turbo", "anything at all"}) {
    auto local = image_model_options("local_comfyui", model, std::nullopt);
    ASSERT_TRUE(local);
    EXPECT_EQ(local->second->id, "");
    EXPECT_EQ(local->second->size_presets.front(), "512");
  }
  // These three cover a model that belongs to another provider, an id in the wrong letter case,
  // and ids with surrounding spaces, which are trimmed before the comparison.
  EXPECT_FALSE(image_model_options("openai", "qwen-image-3.0", std::nullopt));
  EXPECT_FALSE(image_model_options("OpenAI", "gpt-image-2.5-flare", std::nullopt));
  EXPECT_TRUE(image_model_options(" openai ", " gpt-image-2.5-flare ", std::nullopt));
  // Without a provider, local engines are never chosen.
  EXPECT_FALSE(image_model_options(std::nullopt, "", std::nullopt));
}

// One configured address and its outcome; an empty `expected` means the address is refused.
struct EndpointCase {
  const char* what;
  const char* configured;  // null: none configured
  std::optional<std::string> expected;
};

// The checks are non-fatal, so one run reports all failing cases, each labelled with its `what`
// text.
void check_endpoints(const MediaEndpoint& endpoint, const std::vector<EndpointCase>& cases) {
  for (const EndpointCase& c : cases) {
    std::optional<std::string_view> configured;
    // The null test is needed because building a string_view from a null pointer is undefined
    // behaviour.
    if (c.configured != nullptr) configured = c.configured;
    EXPECT_EQ(image_generation_endpoint(endpoint, configured), c.expected) << c.what;
  }
}

TEST(MediaEndpoints, FixedProvidersAcceptTheirDefaultOrAPrivateProxy) {
  const std::string openai = "https://api.openai.com/v1/images/generations";
  // A blank address counts as none and gives the default, and a trailing slash or space is
  // dropped. A private proxy may put a prefix before the provider's path, as in
  // /proxy/v1/images/generations, but the address must still end with that path.
  check_endpoints(
      image_provider("openai").endpoint,
      {
          {"none", nullptr, openai},
          {"blank", "  ", openai},
          {"default with slash", "https://api.openai.com/v1/images/generations/ ", openai},
          {"same host, other path", "https://api.openai.com/v2/images/generations", std::nullopt},
          {"other public host", "https://evil.example/v1/images/generations", std::nullopt},
          {"loopback proxy", "http://127.0.0.1:8080/v1/images/generations",
           "http://127.0.0.1:8080/v1/images/generations"},
          {"lan proxy", "http://192.168.1.5/proxy/v1/images/generations",
           "http://192.168.1.5/proxy/v1/images/generations"},
          {"proxy without the path", "http://192.168.1.5/proxy", std::nullopt},
          {"local name proxy", "http://gpu.local/v1/images/generations",
           "http://gpu.local/v1/images/generations"},
      });
  // fal's default endpoint is the root of its queue host: any private proxy matches the empty
  // path, a public address only when it is the default itself.
  check_endpoints(video_provider("fal").endpoint,
                  {
                      {"none", nullptr, "https://queue.fal.run"},
                      {"default", "https://queue.fal.run/", "https://queue.fal.run"},
                      {"private", "http://10.0.0.2:9000", "http://10.0.0.2:9000"},
                      {"public other", "https://queue.fal.run.evil.example", std::nullopt},
                  });
}

TEST(MediaEndpoints, WorkspaceHostsAndTheImagePrefix) {
  // No configured address gives no endpoint here, because the default holds a {WorkspaceId}
  // placeholder. An address that stops at /compatible-mode/v1 is completed with
  // /images/generations.
  check_endpoints(
      image_provider("dashscope").endpoint,
      {
          {"none", nullptr, std::nullopt},
          {"prefix", "https://ws1.dashscope.aliyuncs.com/compatible-mode/v1",
           "https://ws1.dashscope.aliyuncs.com/compatible-mode/v1/images/generations"},
          {"full path", "https://ws1.dashscope.aliyuncs.com/compatible-mode/v1/images/generations",
           "https://ws1.dashscope.aliyuncs.com/compatible-mode/v1/images/generations"},
          {"query", "https://ws1.dashscope.aliyuncs.com/compatible-mode/v1?x=1", std::nullopt},
          {"user info", "https://u:p@ws1.dashscope.aliyuncs.com/compatible-mode/v1", std::nullopt},
          {"plain http", "http://ws1.dashscope.aliyuncs.com/compatible-mode/v1", std::nullopt},
          {"the suffix alone", "https://dashscope.aliyuncs.com/compatible-mode/v1", std::nullopt},
          {"lookalike host", "https://ws1.dashscope.aliyuncs.com.evil.example/compatible-mode/v1",
           std::nullopt},
          {"other path", "https://ws1.dashscope.aliyuncs.com/api/v1", std::nullopt},
      });
  const std::string video_path = "/api/v1/services/aigc/video-generation/video-synthesis";
  // The video endpoint has no such completion: the full path is required and the bare prefix is
  // refused. The c_str() pointer comes from a temporary string that lives until this whole call
  // ends, so the case list must stay inside the call expression.
  check_endpoints(video_provider("dashscope").endpoint,
                  {
                      {"full path", ("https://ws2.dashscope.aliyuncs.com" + video_path).c_str(),
                       "https://ws2.dashscope.aliyuncs.com" + video_path},
                      {"prefix only", "https://ws2.dashscope.aliyuncs.com/api/v1", std::nullopt},
                  });
}

// The default address in the table is not used as a fallback: without a configured address there
// is no endpoint. Plain http is accepted for a private host, while a public host needs https.
TEST(MediaEndpoints, LocalEnginesNeedAConfiguredAddress) {
  check_endpoints(image_provider("local_sdwebui").endpoint,
                  {
                      {"none", nullptr, std::nullopt},
                      {"loopback http", "http://127.0.0.1:7860/", "http://127.0.0.1:7860"},
                      {"public http", "http://203.0.113.5:7860", std::nullopt},
                      {"public https", "https://sd.example:7860", "https://sd.example:7860"},
                      {"with query", "http://127.0.0.1:7860/?a=1", std::nullopt},
                      {"not a URL", "127.0.0.1:7860", std::nullopt},
                  });
}

// A hostile host is a local engine or a private proxy exactly when the shared address rule calls
// it local; a local engine's address never carries user information.
TEST(MediaEndpoints, HostileHostsAreLocalOnlyByTheSharedRule) {
  const MediaEndpoint& engine = image_provider("local_sdwebui").endpoint;
  const MediaEndpoint& fixed = image_provider("openai").endpoint;
  for (const auto& c : lorvex::testing::hostile_hosts()) {
    SCOPED_TRACE(std::string(c.name));
    const std::string authority(c.authority);
    // The /sd path is acceptable for an engine, so the outcome depends on the host and on user
    // information alone.
    EXPECT_EQ(image_generation_endpoint(engine, "http://" + authority + "/sd").has_value(),
              c.local && !c.user_info);
    // The path is the one the provider expects, which leaves the host as the only thing that can
    // cause a refusal.
    EXPECT_EQ(image_generation_endpoint(fixed, "http://" + authority + "/v1/images/generations")
                  .has_value(),
              c.local);
    // Not local: only the provider's own https address would do.
    EXPECT_FALSE(image_generation_endpoint(fixed, "https://" + authority + "/v1/images/generations")
                     .has_value() &&
                 !c.local);
  }
}

}  // namespace
}  // namespace lorvex::media
