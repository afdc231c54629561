/*
 * Runs table rows through `resolve_image_size` and `local_image_dimensions` and compares the
 * outcome with literal sizes. `model_of` finds a model in the built-in tables by row id and name,
 * its size rule goes to the resolver, and `shown` flattens whichever alternative comes back into
 * one text. One table can therefore hold pixel sizes, passed-through pairs and refusals side by
 * side. The expected sizes depend on the built-in tables, so a changed model limit shows up here.
 */
#include "infra/media_settings/image_size.h"

#include <gtest/gtest.h>

#include <array>
#include <string>

namespace lorvex::media {
namespace {

// Looks the model up without an endpoint, so the row id and the model name alone decide. The
// reference is to the model that `found` points to, not to `found` itself, and so outlives this
// call.
const ImageModel& model_of(std::string_view provider, std::string_view id) {
  auto found = image_model_options(provider, id, std::nullopt);
  EXPECT_TRUE(found.has_value()) << provider << " " << id;
  return *found->second;
}

// Gives "1024x1024" for a pixel size, "21:9|2k" for a passed-through pair and "none" for the empty
// alternative; the "|" keeps a pair from reading like a pixel size.
std::string shown(const ResolvedImageSize& r) {
  if (const auto* p = std::get_if<PixelSize>(&r)) return p->text;
  if (const auto* a = std::get_if<AspectAndResolution>(&r)) {
    return a->aspect_ratio + "|" + a->resolution;
  }
  return "none";
}

TEST(ImageSizeRules, BuiltInModels) {
  struct Case {
    const char* provider;
    const char* model;
    const char* ratio;
    const char* size;
    const char* expected;
  };
  // Local sizes come out in multiples of 64 on both sides: 1024 at 16:9 gives 1344x768, which is
  // 21 and 12 times 64. The side lengths 255 and 2049 are refused while 512 and 2048 pass, and a
  // leading "+" is accepted. The fixed-size model ignores its size text, so "whatever" still gives
  // 1472x1140.
  const Case cases[] = {
      {"openai", "gpt-image-2.5-sunburst", "1:1", "1K", "1024x1024"},
      {"openai", "gpt-image-2.5-sunburst", "16:9", "4K", "3840x2160"},
      {"openai", "gpt-image-2.5-flare", "1:3", "4K", "1280x3840"},
      {"openai", "gpt-image-2.5-flare", "9:16", "1K", "768x1360"},
      {"dashscope", "qwen-image-3.0", "21:9", "2K", "3120x1328"},
      {"dashscope", "qwen-image-3.0", "1:8", "1K", "352x2896"},
      {"volcengine", "doubao-seedream-5-0-260128", "1:1", "2K", "2048x2048"},
      {"volcengine", "doubao-seedream-5-0-260128", "1:1", "1K", "none"},
      {"volcengine", "doubao-seedream-5-0-260128", "1:8", "2K", "720x5792"},
      {"volcengine", "doubao-seedream-4-0-250828", "4:3", "1K", "1168x880"},
      {"openai", "gpt-image-2.5-sunburst", "1:1", "2k", "none"},
      {"openai", "gpt-image-2.5-sunburst", "1:1", "8K", "none"},
      {"openai", "gpt-image-2.5-sunburst", "0:1", "1K", "none"},
      {"openai", "gpt-image-2.5-sunburst", "1:0", "1K", "none"},
      {"openai", "gpt-image-2.5-sunburst", "16/9", "1K", "none"},
      {"openai", "gpt-image-2.5-sunburst", "1:1:1", "1K", "none"},
      {"local_sdwebui", "any.safetensors", "1:1", "1024", "1024x1024"},
      {"local_sdwebui", "any.safetensors", "16:9", "1024", "1344x768"},
      {"local_comfyui", "x", "9:16", "512", "384x640"},
      {"local_comfyui", "x", "21:9", "2048", "3072x1280"},
      {"local_comfyui", "x", "1:1", "255", "none"},
      {"local_comfyui", "x", "1:1", "2049", "none"},
      {"local_comfyui", "x", "1:1", "+512", "512x512"},
      {"local_comfyui", "x", "1:1", "-512", "none"},
      {"siliconflow", "Qwen/Qwen-Image", "4:3", "whatever", "1472x1140"},
      {"siliconflow", "Qwen/Qwen-Image", "5:4", "1K", "none"},
      {"xai", "grok-imagine-image-2.0", "21:9", "2K", "21:9|2k"},
      {"gemini", "gemini-nano-banana-2.1", "1:1", "1K", "none"},
  };
  for (const auto& c : cases) {
    const ImageModel& m = model_of(c.provider, c.model);
    EXPECT_EQ(shown(resolve_image_size(m.size_rule, c.ratio, c.size)), c.expected)
        << c.provider << " " << c.model << " " << c.ratio << " " << c.size;
  }
}

TEST(ImageSizeRules, LocalServerDimensions) {
  auto local = local_image_dimensions(model_of("local_sdwebui", "m"), "16:9", "1024");
  ASSERT_TRUE(local.has_value());
  EXPECT_EQ(local->first, 1344u);
  EXPECT_EQ(local->second, 768u);
  // A pass-through rule gives no pixel size, however valid its texts look.
  auto grok = local_image_dimensions(model_of("xai", "grok-imagine-image-2.0"), "1:1", "1024");
  // Asserted because `error()` may be read only when there is no value.
  ASSERT_FALSE(grok.has_value());
  EXPECT_EQ(grok.error().kind, MediaGenErrorKind::Failed);
  EXPECT_EQ(grok.error().message, "unsupported size 1:1 1024");
}

}  // namespace
}  // namespace lorvex::media
