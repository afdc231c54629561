/*
 * Checks the media tools from the raw arguments to the finished outcome. MediaToolCall stands in
 * for a turn: a test installs a resolver in its environment, run builds the call context around
 * it, and the outcome's code, status, text or content is compared. Failure cases let the resolver
 * return an error, so they need no server. Success cases point the resolved settings at a local
 * HTTP server that plays the provider, which also shows what was sent. The request key and the
 * cancel flag belong to MediaToolCall, so a test can set them before or during a run.
 */
#include "infra/chat/media_tools/media_tools.h"

#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/helpers/base64.h"
#include "infra/chat/tools/tool_environment.h"
#include "infra/chat/tools/tool_run_context.h"
#include "infra/image_decode/png_encode.h"
#include "testing/http_server.h"

namespace lorvex::chat_media {
namespace {

using lorvex::testing::HttpResponseWriter;
using lorvex::testing::HttpServer;
using lorvex::testing::RecordedRequest;
using media::MediaGenErrorKind;
using nlohmann::json;
using tools::ToolOutcome;
using tools::ToolStatus;

// One tool call of a turn whose media resolvers the test sets.
struct MediaToolCall {
  tools::ToolSettings settings;
  tools::ToolEnvironment environment;
  // Atomic because a server handler can set it while run is still waiting in the tool. It stays
  // set for later runs on the same object.
  std::atomic<bool> cancel{false};
  // Filled by the resolvers that the tests install, not by run, so it shows how often a tool asked
  // for settings and under which key.
  std::vector<std::string> asked_keys;

  ToolOutcome run(const tools::Tool& tool, const json& arguments) {
    // Catalogue and run context are new for each run, so repeated runs on one object share just
    // the settings, the environment and the cancel flag.
    auto catalogue = std::make_shared<const tools::ToolCatalogue>();
    tools::ToolRunContext run(tools::new_tool_state({}), catalogue, settings, cancel, "zh-CN",
                              {0, 0, 0});
    const tools::ToolCallContext call{&environment, settings, "zh-CN", run, nullptr, cancel, 0};
    return tool.execute(call, arguments);
  }
};

// Gives an empty string for content of another kind as well as for empty text, so comparing with
// "" checks that the outcome has no wording of its own.
std::string text_of(const ToolOutcome& o) {
  if (const auto* t = std::get_if<tools::content::Text>(&o.content)) return t->text;
  return {};
}

TEST(MediaToolPrompt, ReadsObjectsAndPlainText) {
  struct Case {
    json arguments;
    std::optional<std::string> prompt;
  };
  // Covers both accepted shapes and the ways each can fail. The case with the raw literal is a
  // JSON string whose text looks like an object, not an object, and is refused for its leading
  // brace.
  const Case cases[] = {
      {json{{"prompt", "  a red fox "}}, "a red fox"},
      {json{{"prompt", "   "}}, std::nullopt},
      {json{{"prompt", 5}}, std::nullopt},
      {json::object(), std::nullopt},
      {json("a red fox"), "a red fox"},
      {json(R"({"prompt": "x"})"), std::nullopt},
      {json(""), std::nullopt},
      {json::array({"a"}), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(prompt_argument(c.arguments), c.prompt) << c.arguments;
  const GenerateImageTool image;
  // The preview is cut at 80 characters with nothing appended, so 200 letters come back as exactly
  // 80.
  EXPECT_EQ(image.summarize_arguments(json{{"prompt", std::string(200, 'p')}}),
            std::string(80, 'p'));
  EXPECT_EQ(image.summarize_arguments(json(7)), "");
}

TEST(GenerateImageTool, InvalidPrompts) {
  MediaToolCall call;
  // Counts the resolver's calls: it must still be 0 after both refusals, which shows that the
  // prompt is checked before any settings are requested.
  int resolved = 0;
  call.environment.media.image_settings = [&](std::string_view) {
    ++resolved;
    return std::expected<media::ImageGenerationSettings, media::ImageGenError>(
        std::unexpected(media::ImageGenError{MediaGenErrorKind::UnsupportedModel, {}}));
  };
  const GenerateImageTool tool;
  ToolOutcome empty = call.run(tool, json::object());
  EXPECT_EQ(empty.code, "invalid_arguments");
  EXPECT_EQ(empty.status, ToolStatus::failed);
  EXPECT_EQ(text_of(empty), "参数无效。用法：{\"prompt\": \"图片内容的完整描述\"}");

  std::string long_prompt;
  // This character takes three bytes in UTF-8, so the string holds 4001 characters in 12003 bytes.
  // Removing three bytes further down therefore drops one whole character and lands exactly on the
  // limit.
  for (int i = 0; i < 4001; ++i) long_prompt += "画";
  ToolOutcome too_long = call.run(tool, json{{"prompt", long_prompt}});
  EXPECT_EQ(too_long.code, "invalid_arguments");
  EXPECT_EQ(text_of(too_long), "提示词超过 4000 字，请精简后重新调用");
  EXPECT_EQ(resolved, 0);

  long_prompt.resize(long_prompt.size() - 3);  // exactly 4000 characters
  ToolOutcome accepted = call.run(tool, json{{"prompt", long_prompt}});
  // The code now comes from the resolver's UnsupportedModel error, so the prompt of 4000
  // characters did pass the length check.
  EXPECT_EQ(accepted.code, "image_model");
  EXPECT_EQ(resolved, 1);
}

TEST(GenerateImageTool, FailuresBecomeTheModelsCodes) {
  struct Case {
    MediaGenErrorKind kind;
    std::string detail;
    std::string code;
    ToolStatus status;
    std::string text;  // empty: the code alone
  };
  // Unauthorized carries a detail and still expects no text, while Failed is tried with and
  // without one: only Failed may show its detail to the model. Blocked is the one kind that
  // expects degraded.
  const std::vector<Case> cases = {
      {MediaGenErrorKind::UnsupportedModel, "", "image_model", ToolStatus::failed, ""},
      {MediaGenErrorKind::EndpointMismatch, "", "image_endpoint", ToolStatus::failed, ""},
      {MediaGenErrorKind::Unauthorized, "provider says no", "image_unauthorized",
       ToolStatus::failed, ""},
      {MediaGenErrorKind::Failed, "", "image_failed", ToolStatus::failed, ""},
      {MediaGenErrorKind::Failed, "timeout", "image_failed", ToolStatus::failed,
       "图片生成失败：timeout"},
      {MediaGenErrorKind::Blocked, "", "image_blocked", ToolStatus::degraded, ""},
  };
  for (const auto& c : cases) {
    MediaToolCall call;
    call.environment.media.image_settings = [&](std::string_view) {
      return std::expected<media::ImageGenerationSettings, media::ImageGenError>(
          std::unexpected(media::ImageGenError{c.kind, c.detail}));
    };
    ToolOutcome out = call.run(GenerateImageTool(), json{{"prompt", "fox"}});
    EXPECT_EQ(out.code, c.code) << c.code << " " << c.detail;
    EXPECT_EQ(out.status, c.status) << c.code;
    EXPECT_EQ(text_of(out), c.text) << c.code;
  }
}

TEST(GenerateImageTool, MakesThePreparedImage) {
  // Eight by four pixels of three bytes each, 96 bytes in all, encoded as a real PNG whose bytes
  // can be compared at the end.
  const std::vector<std::uint8_t> pixels(8 * 4 * 3, 90);
  auto png = image_decode::encode_png(8, 4, image_decode::PngColor::Rgb, pixels);
  ASSERT_TRUE(png.has_value());
  // The provider's reply has the shape of the OpenAI images API: a "data" array with one object
  // that holds the picture as padded standard Base64.
  HttpServer api(HttpServer::fixed(
      200, json{{"data",
                 {{{"b64_json", helpers::base64_encode(std::string(png->begin(), png->end()),
                                                       helpers::Base64Alphabet::Standard, true)}}}}}
               .dump()));
  MediaToolCall call;
  call.settings.request_key = "turn-9";
  call.environment.media.image_settings = [&](std::string_view key) {
    call.asked_keys.emplace_back(key);
    media::ImageGenerationSettings s;
    s.provider = "openai";
    s.model = "gpt-image-2.5-sunburst";
    s.endpoint = api.url("/v1/images/generations");
    s.aspect_ratio = "1:1";
    s.size = "1K";
    return std::expected<media::ImageGenerationSettings, media::ImageGenError>(std::move(s));
  };
  ToolOutcome out = call.run(GenerateImageTool(), json{{"prompt", "a lighthouse"}});
  // An unset code means success; the text is printed on failure because it may hold the provider's
  // detail.
  ASSERT_EQ(out.code, std::nullopt) << text_of(out);
  EXPECT_EQ(out.status, ToolStatus::ok);
  const auto* image = std::get_if<tools::content::Image>(&out.content);
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(image->image.mime_type, "image/png");
  // Equality with the encoded PNG shows that the tool passes the picture on byte for byte, without
  // encoding it again.
  EXPECT_EQ(image->image.bytes, *png);
  EXPECT_EQ(out.note, "已生成图片，将随本条回答显示，请用一句话向用户确认");
  // Comparing the whole list checks two things: the key is the turn's request key, and the
  // resolver was asked exactly once.
  EXPECT_EQ(call.asked_keys, std::vector<std::string>{"turn-9"});
  EXPECT_EQ(json::parse(api.requests().at(0).body)["prompt"], "a lighthouse");
}

TEST(GenerateVideoTool, AttachesTheClipUnderAFileNameFromThePrompt) {
  // The literal is split because a hex escape takes in every hex digit that follows: with
  // "clusterdata" joined on, the "c" would become part of the last escape.
  const std::string webm = std::string("\x1A\x45\xDF\xA3", 4) + "clusterdata";
  // Plays the provider's three steps: the POST opens job v-1, its status request reports it done
  // with a link, and any other request downloads the clip. The handler may use api inside api's
  // own initializer because it runs only once a request arrives, when the port is known.
  HttpServer api([&](const RecordedRequest& r, HttpResponseWriter& w) {
    if (r.method == "POST") {
      w.reply(200, R"({"request_id":"v-1"})");
    } else if (r.target == "/v1/videos/v-1") {
      w.reply(200,
              json{{"status", "done"},
                   {"video",
                    {{"url", "http://127.0.0.1:" + std::to_string(api.port()) + "/clip.webm"}}}}
                  .dump());
    } else {
      w.reply(200, webm);
    }
  });
  MediaToolCall call;
  call.settings.request_key = "turn-3";
  call.environment.media.video_settings = [&](std::string_view key) {
    call.asked_keys.emplace_back(key);
    media::VideoGenerationSettings s;
    s.provider = "xai";
    s.model = "grok-imagine-video-1.5-lite";
    s.endpoint = api.url("/v1/videos/generations");
    s.aspect_ratio = "16:9";
    s.resolution = "720p";
    s.duration = 5;
    return std::expected<media::VideoGenerationSettings, media::VideoGenError>(std::move(s));
  };
  ToolOutcome out = call.run(GenerateVideoTool(), json{{"prompt", "cat: jumping / slow motion"}});
  ASSERT_EQ(out.code, std::nullopt) << text_of(out);
  const auto* file = std::get_if<tools::content::File>(&out.content);
  ASSERT_NE(file, nullptr);
  // The colon and the slash become underscores while the spaces stay, and the extension follows
  // the clip's MIME type.
  EXPECT_EQ(file->file.file_name, "cat_ jumping _ slow motion.webm");
  EXPECT_EQ(file->file.mime, "video/webm");
  EXPECT_EQ(std::string(file->file.data.begin(), file->file.data.end()), webm);
  EXPECT_EQ(out.note, "已生成视频，将随本条回答作为附件显示，请用一句话向用户确认");
  // Has to be checked before the second run below, which adds the same key to the list again.
  EXPECT_EQ(call.asked_keys, std::vector<std::string>{"turn-3"});

  // A prompt of dots alone leaves nothing usable for a file name, so the fallback "video" is used.
  ToolOutcome dots = call.run(GenerateVideoTool(), json{{"prompt", "..."}});
  ASSERT_NE(std::get_if<tools::content::File>(&dots.content), nullptr);
  EXPECT_EQ(std::get<tools::content::File>(dots.content).file.file_name, "video.webm");
}

TEST(GenerateVideoTool, FailuresAndTheCancelFlag) {
  struct Case {
    MediaGenErrorKind kind;
    std::string detail;
    std::string code;
    ToolStatus status;
    std::string text;
  };
  // Adds the kinds that the image cases leave out, Cancelled and TooLarge. The detail "key" of
  // Unauthorized must not appear in the text.
  const std::vector<Case> cases = {
      {MediaGenErrorKind::Failed, "VIDEO_OPTIONS_REQUIRED", "video_failed", ToolStatus::failed,
       "视频生成失败：VIDEO_OPTIONS_REQUIRED"},
      {MediaGenErrorKind::Failed, "", "video_failed", ToolStatus::failed, ""},
      {MediaGenErrorKind::Blocked, "", "video_blocked", ToolStatus::degraded, ""},
      {MediaGenErrorKind::Cancelled, "", "video_cancelled", ToolStatus::failed, ""},
      {MediaGenErrorKind::TooLarge, "", "video_too_large", ToolStatus::failed, ""},
      {MediaGenErrorKind::Unauthorized, "key", "video_unauthorized", ToolStatus::failed, ""},
  };
  for (const auto& c : cases) {
    MediaToolCall call;
    call.environment.media.video_settings = [&](std::string_view) {
      return std::expected<media::VideoGenerationSettings, media::VideoGenError>(
          std::unexpected(media::VideoGenError{c.kind, c.detail}));
    };
    ToolOutcome out = call.run(GenerateVideoTool(), json{{"prompt", "waves"}});
    EXPECT_EQ(out.code, c.code) << c.code;
    EXPECT_EQ(out.status, c.status) << c.code;
    EXPECT_EQ(text_of(out), c.text) << c.code;
  }
  // No resolver is set here, yet the usage text is expected and not "video_model", because the
  // prompt is read first.
  ToolOutcome empty = MediaToolCall().run(GenerateVideoTool(), json{{"prompt", " "}});
  EXPECT_EQ(text_of(empty), "参数无效。用法：{\"prompt\": \"视频内容的完整描述\"}");

  // A cancel during the wait between polls ends the job as cancelled.
  MediaToolCall call;
  // The handler writes to call, which is declared before the server and so is destroyed after it.
  HttpServer api([&](const RecordedRequest& r, HttpResponseWriter& w) {
    // The flag is set before the "pending" reply goes out, so the tool is sure to find it set when
    // it begins to wait for the next poll.
    if (r.method == "GET") call.cancel = true;
    w.reply(200, r.method == "POST" ? R"({"request_id":"v-2"})" : R"({"status":"pending"})");
  });
  call.environment.media.video_settings = [&](std::string_view) {
    media::VideoGenerationSettings s;
    s.provider = "xai";
    s.model = "grok-imagine-video-1.5-lite";
    s.endpoint = api.url("/v1/videos/generations");
    s.aspect_ratio = "16:9";
    s.resolution = "720p";
    s.duration = 5;
    return std::expected<media::VideoGenerationSettings, media::VideoGenError>(std::move(s));
  };
  ToolOutcome cancelled = call.run(GenerateVideoTool(), json{{"prompt", "waves"}});
  EXPECT_EQ(cancelled.code, "video_cancelled");
  // One POST to open the job and one status request: after the cancel no further poll was sent.
  EXPECT_EQ(api.request_count(), 2u);
}

}  // namespace
}  // namespace lorvex::chat_media
