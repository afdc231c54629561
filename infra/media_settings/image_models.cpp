// The image model table; see image_models.h. The host names of the outside providers' default
// endpoints are those providers' public API hosts.
#include "infra/media_settings/image_models.h"

#include <array>

#include "core/helpers/unicode_text.h"

namespace lorvex::media {
namespace {

using namespace std::string_view_literals;

// The sv suffix makes the deduced element type std::string_view; plain literals would deduce const
// char*, and the spans in ImageModel could not refer to these arrays. The arrays have static
// storage, so those spans stay valid for the whole run.
constexpr std::array kImageRatiosFourteen = {"1:1"sv, "2:3"sv, "3:2"sv,  "3:4"sv,  "4:3"sv,
                                             "4:5"sv, "5:4"sv, "9:16"sv, "16:9"sv, "21:9"sv,
                                             "1:8"sv, "8:1"sv, "1:4"sv,  "4:1"sv};
constexpr std::array kImageRatiosOpenAi = {"1:1"sv, "2:3"sv,  "3:2"sv,  "3:4"sv,  "4:3"sv, "4:5"sv,
                                           "5:4"sv, "9:16"sv, "16:9"sv, "21:9"sv, "1:3"sv, "3:1"sv};
constexpr std::array kImageRatiosQwenImage = {"1:1"sv, "16:9"sv, "9:16"sv, "4:3"sv,
                                              "3:4"sv, "3:2"sv,  "2:3"sv};
constexpr std::array kImageRatiosFlux = {"1:1"sv, "3:4"sv, "4:3"sv, "9:16"sv, "16:9"sv};
constexpr std::array kImageRatiosGrok = {"1:1"sv, "3:4"sv,  "4:3"sv, "9:16"sv, "16:9"sv, "2:3"sv,
                                         "3:2"sv, "21:9"sv, "1:2"sv, "2:1"sv,  "5:2"sv};
constexpr std::array kImageRatiosLocal = {"1:1"sv, "2:3"sv, "3:2"sv,  "3:4"sv, "4:3"sv,
                                          "4:5"sv, "5:4"sv, "9:16"sv, "16:9"sv};

// Order matters in the preset lists because the first entry is the model's default: "2K" for
// kImagePresets24K, "512" for a local engine.
constexpr std::array kImagePresets124K = {"1K"sv, "2K"sv, "4K"sv};
constexpr std::array kImagePresets12K = {"1K"sv, "2K"sv};
constexpr std::array kImagePresets24K = {"2K"sv, "4K"sv};
constexpr std::array kImagePresets1K = {"1K"sv};
constexpr std::array kImagePresetsLocal = {"512"sv, "768"sv, "1024"sv, "1280"sv};

// Covers the same seven ratios as kImageRatiosQwenImage. Keep the two in step: resolve_image_size
// gives NoImageSize for a ratio that is offered there but has no entry here.
constexpr std::array kQwenImageSizes = {
    size_rule::FixedSize{"1:1", "1328x1328"}, size_rule::FixedSize{"16:9", "1664x928"},
    size_rule::FixedSize{"9:16", "928x1664"}, size_rule::FixedSize{"4:3", "1472x1140"},
    size_rule::FixedSize{"3:4", "1140x1472"}, size_rule::FixedSize{"3:2", "1584x1056"},
    size_rule::FixedSize{"2:3", "1056x1584"}};
// Pairs one to one with kImageRatiosFlux, under the same rule as the table above.
constexpr std::array kFluxSizes = {
    size_rule::FixedSize{"1:1", "512x512"}, size_rule::FixedSize{"3:4", "768x1024"},
    size_rule::FixedSize{"4:3", "1024x768"}, size_rule::FixedSize{"9:16", "576x1024"},
    size_rule::FixedSize{"16:9", "1024x576"}};

// Fields are minimum pixels, maximum pixels and longest edge. A 16:9 request at "4K" comes out as
// 3840x2160, which is 8294400 pixels, so it meets both upper limits exactly; lowering either one
// would refuse it.
const size_rule::PixelRange kOpenAiRange{655360, 8294400, 3840};
// With no longest edge, only the pixel count limits the size. "2K" at 1:1 is 2048x2048 = 4194304
// pixels, just at the maximum.
const size_rule::PixelRange kQwenRange{262144, 4194304, std::nullopt};
// "1K" at 1:1 gives 1024x1024 = 1048576 pixels, below this minimum, so the models with this range
// offer kImagePresets24K.
const size_rule::PixelRange kSeedreamLargeRange{3686400, 16777216, std::nullopt};
// The lower minimum admits "1K" even at the narrowest ratios: 1:8 gives 352x2896 = 1019392 pixels,
// still above 921600.
const size_rule::PixelRange kSeedream40Range{921600, 16777216, std::nullopt};

const std::array<ImageModel, 1> kGeminiImageModels = {{
    {"gemini-nano-banana-2.1", size_rule::Labels{}, kImageRatiosFourteen, kImagePresets124K},
}};
const std::array<ImageModel, 2> kOpenAiImageModels = {{
    {"gpt-image-2.5-sunburst", kOpenAiRange, kImageRatiosOpenAi, kImagePresets124K},
    {"gpt-image-2.5-flare", kOpenAiRange, kImageRatiosOpenAi, kImagePresets124K},
}};
const std::array<ImageModel, 6> kDashScopeImageModels = {{
    {"qwen-image-3.0-pro", kQwenRange, kImageRatiosFourteen, kImagePresets12K},
    {"qwen-image-3.0", kQwenRange, kImageRatiosFourteen, kImagePresets12K},
    {"qwen-image-2.1-pro", kQwenRange, kImageRatiosFourteen, kImagePresets12K},
    {"qwen-image-2.1-turbo", kQwenRange, kImageRatiosFourteen, kImagePresets12K},
    {"qwen-image-2.0-pro", kQwenRange, kImageRatiosFourteen, kImagePresets12K},
    {"qwen-image-2.0", kQwenRange, kImageRatiosFourteen, kImagePresets12K},
}};
const std::array<ImageModel, 3> kVolcengineImageModels = {{
    {"doubao-seedream-5-0-260128", kSeedreamLargeRange, kImageRatiosFourteen, kImagePresets24K},
    {"doubao-seedream-4-5-251128", kSeedreamLargeRange, kImageRatiosFourteen, kImagePresets24K},
    {"doubao-seedream-4-0-250828", kSeedream40Range, kImageRatiosFourteen, kImagePresets124K},
}};
// Both SiliconFlow providers refer to this one array, so a change here reaches both. The size
// comes from the ratio alone under FixedSizes, so the single "1K" preset has no effect on the
// pixels.
const std::array<ImageModel, 2> kSiliconFlowImageModels = {{
    {"Qwen/Qwen-Image", size_rule::FixedSizes{kQwenImageSizes}, kImageRatiosQwenImage,
     kImagePresets1K},
    {"black-forest-labs/FLUX.2-pro", size_rule::FixedSizes{kFluxSizes}, kImageRatiosFlux,
     kImagePresets1K},
}};
const std::array<ImageModel, 1> kXaiImageModels = {{
    {"grok-imagine-image-2.0", size_rule::LowerCaseLabels{}, kImageRatiosGrok, kImagePresets12K},
}};
// The empty id is not meant to be matched by text: find_image_model returns this record for a
// local provider before it compares ids. Step 64 makes both edges multiples of 64, so "512" at
// 16:9 becomes 640x384.
const std::array<ImageModel, 1> kLocalImageModels = {{
    {"", size_rule::Step{64}, kImageRatiosLocal, kImagePresetsLocal},
}};

// Fills in the style shared by the OpenAI-compatible providers. The two adjacent bools are
// positional, send_n before ask_base64, and swapping them still compiles. Only the DashScope entry
// passes a domain suffix.
constexpr ImageApi openai_api(OpenAiImageDialect dialect, std::string_view size_field,
                              std::string_view list_member, bool send_n, bool ask_base64,
                              std::string_view domain_suffix = {}) {
  return ImageApi{ImageApiStyle::openai_compatible,
                  dialect,
                  size_field,
                  list_member,
                  send_n,
                  ask_base64,
                  domain_suffix};
}

// The order is part of the behaviour: a lookup without a provider id walks this table from the
// top, and siliconflow and siliconflow_global list the same models. When the endpoint does not
// decide between them, the earlier entry wins. The records hold spans into the model arrays above
// and do not own them.
const std::array<ImageProvider, 9> kImageProviders = {{
    {"gemini",
     "global",
     {MediaEndpointForm::fixed,
      "https://generativelanguage.googleapis.com/v1beta/interactions",
      "/v1beta/interactions",
      {}},
     ImageApi{ImageApiStyle::gemini, OpenAiImageDialect::plain, {}, {}, false, false, {}},
     kGeminiImageModels},
    {"openai",
     "global",
     {MediaEndpointForm::fixed,
      "https://api.openai.com/v1/images/generations",
      "/v1/images/generations",
      {}},
     openai_api(OpenAiImageDialect::plain, "size", "data", true, false),
     kOpenAiImageModels},
    {"dashscope",
     "cn",
     {MediaEndpointForm::workspace,
      "https://{WorkspaceId}.dashscope.aliyuncs.com/compatible-mode/v1/images/generations",
      "/compatible-mode/v1/images/generations", ".dashscope.aliyuncs.com"},
     openai_api(OpenAiImageDialect::dashscope, "size", "data", true, false, ".aliyuncs.com"),
     kDashScopeImageModels},
    {"volcengine",
     "cn",
     {MediaEndpointForm::fixed,
      "https://ark.cn-beijing.volces.com/api/v3/images/generations",
      "/api/v3/images/generations",
      {}},
     openai_api(OpenAiImageDialect::plain, "size", "data", false, true),
     kVolcengineImageModels},
    {"siliconflow",
     "cn",
     {MediaEndpointForm::fixed,
      "https://api.siliconflow.cn/v1/images/generations",
      "/v1/images/generations",
      {}},
     openai_api(OpenAiImageDialect::siliconflow, "image_size", "images", false, false),
     kSiliconFlowImageModels},
    {"siliconflow_global",
     "global",
     {MediaEndpointForm::fixed,
      "https://api.siliconflow.com/v1/images/generations",
      "/v1/images/generations",
      {}},
     openai_api(OpenAiImageDialect::siliconflow, "image_size", "images", false, false),
     kSiliconFlowImageModels},
    {"xai",
     "global",
     {MediaEndpointForm::fixed,
      "https://api.x.ai/v1/images/generations",
      "/v1/images/generations",
      {}},
     openai_api(OpenAiImageDialect::plain, "size", "data", true, true),
     kXaiImageModels},
    {"local_sdwebui",
     "local",
     {MediaEndpointForm::local, "http://127.0.0.1:7860", {}, {}},
     ImageApi{ImageApiStyle::sd_webui, OpenAiImageDialect::plain, {}, {}, false, false, {}},
     kLocalImageModels},
    {"local_comfyui",
     "local",
     {MediaEndpointForm::local, "http://127.0.0.1:8188", {}, {}},
     ImageApi{ImageApiStyle::comfyui, OpenAiImageDialect::plain, {}, {}, false, false, {}},
     kLocalImageModels},
}};

// A local provider takes whatever model text it is given and answers with its first record, so its
// model list must not be empty. Other providers need an exact id match; null means the model is
// not listed.
const ImageModel* find_image_model(const ImageProvider& provider, std::string_view model) {
  if (provider.is_local()) return &provider.models.front();
  for (const ImageModel& m : provider.models) {
    if (m.id == model) return &m;
  }
  return nullptr;
}

}  // namespace

std::span<const ImageProvider> image_providers() { return kImageProviders; }

// The returned pointers refer to the static tables, so callers need not keep or free anything.
// Both names are trimmed first, and a missing provider and a blank one are treated alike.
std::optional<std::pair<const ImageProvider*, const ImageModel*>> image_model_options(
    std::optional<std::string_view> provider, std::string_view model,
    std::optional<std::string_view> endpoint) {
  const std::string_view provider_id = helpers::trim_white_space(provider.value_or(""));
  const std::string_view model_id = helpers::trim_white_space(model);
  if (!provider_id.empty()) {
    for (const ImageProvider& p : kImageProviders) {
      if (p.id != provider_id) continue;
      if (const ImageModel* m = find_image_model(p, model_id)) return std::pair{&p, m};
      // A known provider that lacks the model ends the lookup; other providers are not tried.
      // "openai" with "qwen-image-3.0" therefore gives none, although dashscope lists that model.
      return std::nullopt;
    }
    return std::nullopt;
  }
  // Remembers the first provider that lists the model, for the case where no endpoint check
  // succeeds. A DashScope model without an endpoint takes this path, since a workspace host cannot
  // be derived from nothing.
  std::optional<std::pair<const ImageProvider*, const ImageModel*>> first;
  for (const ImageProvider& p : kImageProviders) {
    // Local engines match any model text, so without this skip an unknown model name would resolve
    // to a local engine instead of to none.
    if (p.is_local()) continue;
    const ImageModel* m = find_image_model(p, model_id);
    if (m == nullptr) continue;
    // The endpoint separates providers with the same model: "Qwen/Qwen-Image" with the
    // siliconflow_global address fails the check for siliconflow and is accepted one entry later.
    if (image_generation_endpoint(p.endpoint, endpoint)) return std::pair{&p, m};
    if (!first) first = std::pair{&p, m};
  }
  return first;
}

}  // namespace lorvex::media
