/*
 * Drives `call_image_provider` against HTTP servers that run inside the test process and checks
 * both directions: the request a dialect sends, and the images or error it makes of the reply. A
 * provider test builds its settings with `settings_for`, points the endpoint at a local server,
 * makes the blocking call and then reads the requests that server recorded. Replies live in
 * variables the handlers capture by reference, so a test changes them only between calls. ComfyUI
 * takes several dependent exchanges, so `FakeComfy` keeps state from one request to the next. The
 * last test calls `fill_workflow_placeholders` directly and needs no server.
 */
#include "infra/media_gen/image_providers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/helpers/base64.h"
#include "testing/http_server.h"

namespace lorvex::media {
namespace {

using lorvex::testing::HttpResponseWriter;
using lorvex::testing::HttpServer;
using lorvex::testing::RecordedRequest;
using nlohmann::json;

// The length 8 is given explicitly and covers just the signature bytes; "pixels" follows, so the
// whole value is 14 bytes and a comparison also catches a truncated body.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + "pixels";
std::string b64(std::string_view bytes) {
  return helpers::base64_encode(bytes, helpers::Base64Alphabet::Standard, true);
}

// Every result carries the key "sk-image", which the header checks look for; tests that need
// another key or none overwrite `api_key` afterwards. `size` is a tier such as "2K" for the hosted
// services and a pixel count such as "1024" for the local ones.
ImageGenerationSettings settings_for(std::string provider, std::string model, std::string endpoint,
                                     std::string ratio, std::string size) {
  ImageGenerationSettings s;
  s.provider = std::move(provider);
  s.model = std::move(model);
  s.endpoint = std::move(endpoint);
  s.aspect_ratio = std::move(ratio);
  s.size = std::move(size);
  s.api_key = SecretText("sk-image");
  return s;
}

// One pair of servers serves all the cases in turn, so the order matters: request counts and
// `back()` refer to everything sent so far. A case added in the middle shifts the counts that
// later checks rely on.
TEST(ImagesGenerationDialect, RequestsAndResultsPerProvider) {
  // Stands in for the host of result files. It answers any path with the same picture, so its
  // request count alone shows whether a result URL was followed.
  HttpServer files(HttpServer::fixed(200, kPng));
  // Declared before `api`, whose handler holds references to it and to `status`, so both outlive
  // that server.
  std::string reply;
  int status = 200;
  HttpServer api([&](const RecordedRequest&, HttpResponseWriter& w) { w.reply(status, reply); });
  // The path matters: this local address is accepted for the provider, while "/other" on the same
  // server is refused at the end of the test.
  const std::string openai = api.url("/v1/images/generations");

  // OpenAI: n and the pixel size; the base64 image wins over a URL in the same item.
  reply = json{{"data", {{{"b64_json", b64(kPng)}, {"url", files.url("/never.png")}}}}}.dump();
  auto images = call_image_provider(
      settings_for("openai", "gpt-image-2.5-sunburst", openai, "16:9", "4K"), "a lighthouse");
  // `error()` may only be read when there is no value; the streamed part of a gtest assertion runs
  // only on failure, so this is sound. The ASSERT form also leaves the test before `*images` is
  // dereferenced without a value.
  ASSERT_TRUE(images.has_value()) << images.error().message;
  ASSERT_EQ(images->size(), 1u);
  EXPECT_EQ((*images)[0].bytes, kPng);
  EXPECT_EQ(files.request_count(), 0u);
  json sent = json::parse(api.requests().back().body);
  // Compares the whole body, so an extra field fails as surely as a missing one. 16:9 at 4K must
  // become exact pixels: 3840 / 2160 = 16 / 9.
  EXPECT_EQ(sent, (json{{"model", "gpt-image-2.5-sunburst"},
                        {"prompt", "a lighthouse"},
                        {"n", 1},
                        {"size", "3840x2160"}}));
  EXPECT_EQ(api.requests().back().header("Authorization"), "Bearer sk-image");

  // OpenAI refuses result URLs: nothing is fetched.
  reply = json{{"data", {{{"url", files.url("/a.png")}}}}}.dump();
  images = call_image_provider(
      settings_for("openai", "gpt-image-2.5-sunburst", openai, "1:1", "1K"), "p");
  ASSERT_FALSE(images.has_value());
  EXPECT_EQ(images.error().message, "IMAGE_URL_REFUSED");
  EXPECT_EQ(files.request_count(), 0u);

  // SiliconFlow: the ratio table's size under "image_size", results under "images", downloaded
  // in order beside an inline one, without the key.
  reply = json{{"images", {{{"url", files.url("/1.png")}}, {{"b64_json", b64("second")}}}}}.dump();
  images =
      call_image_provider(settings_for("siliconflow", "Qwen/Qwen-Image", openai, "4:3", "1K"), "p");
  ASSERT_TRUE(images.has_value()) << images.error().message;
  ASSERT_EQ(images->size(), 2u);
  EXPECT_EQ((*images)[0].bytes, kPng);
  EXPECT_EQ((*images)[1].bytes, "second");
  // Index 0 is this download because the two OpenAI cases above fetched nothing.
  EXPECT_EQ(files.requests().at(0).header("Authorization"), std::nullopt);
  sent = json::parse(api.requests().back().body);
  // The size comes from a table, not from arithmetic on the ratio: 1472 / 1140 is about 1.29, not
  // 1.33. Volcengine's 1168x880 for the same 4:3 and 1K, checked below, is a different entry.
  EXPECT_EQ(sent["image_size"], "1472x1140");
  EXPECT_FALSE(sent.contains("n"));

  // Volcengine asks for base64; xAI passes ratio and resolution through.
  reply = json{{"data", {{{"b64_json", b64(kPng)}}}}}.dump();
  ASSERT_TRUE(call_image_provider(settings_for("volcengine", "doubao-seedream-4-0-250828",
                                               api.url("/api/v3/images/generations"), "4:3", "1K"),
                                  "p")
                  .has_value());
  sent = json::parse(api.requests().back().body);
  EXPECT_EQ(sent["response_format"], "b64_json");
  EXPECT_EQ(sent["size"], "1168x880");
  ASSERT_TRUE(
      call_image_provider(settings_for("xai", "grok-imagine-image-2.0", openai, "21:9", "2K"), "p")
          .has_value());
  sent = json::parse(api.requests().back().body);
  EXPECT_EQ(sent["aspect_ratio"], "21:9");
  // The tier is sent in lower case here, whereas the Gemini dialect sends "2K" unchanged.
  EXPECT_EQ(sent["resolution"], "2k");
  EXPECT_FALSE(sent.contains("size"));

  // A size the model cannot make never reaches the service.
  const std::size_t before = api.request_count();
  images = call_image_provider(
      settings_for("openai", "gpt-image-2.5-sunburst", openai, "16:9", "8K"), "p");
  ASSERT_FALSE(images.has_value());
  EXPECT_EQ(images.error().message, "unsupported size 16:9 8K");
  EXPECT_EQ(api.request_count(), before);

  // An endpoint that is not the provider's own is refused before any request.
  images = call_image_provider(
      settings_for("openai", "gpt-image-2.5-sunburst", api.url("/other"), "1:1", "1K"), "p");
  ASSERT_FALSE(images.has_value());
  EXPECT_EQ(images.error().kind, MediaGenErrorKind::EndpointMismatch);
  EXPECT_EQ(api.request_count(), before);
}

TEST(ImagesGenerationDialect, FailureReplies) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    MediaGenErrorKind kind;
    std::string message;
  };
  // The kind does not follow the status alone. A policy code gives Blocked at 400 and at 403,
  // whether nested under "error" or at the top level, and in spite of capitals or a hyphen; a 200
  // without images is Blocked too. Blocked rows expect an empty message even when the service sent
  // one, as with "m" in the first row, while a refused key or a plain-text failure keeps the
  // service's words.
  const std::vector<Case> cases = {
      {"content policy", 400, R"({"error":{"code":"content_policy_violation","message":"m"}})",
       MediaGenErrorKind::Blocked, ""},
      {"hyphenated code", 400, R"({"code":"Content-Policy"})", MediaGenErrorKind::Blocked, ""},
      {"moderation before the status", 403, R"({"error":{"code":"data_inspection_failed"}})",
       MediaGenErrorKind::Blocked, ""},
      {"refused key", 401, R"({"error":{"message":"bad key"}})", MediaGenErrorKind::Unauthorized,
       "bad key"},
      {"plain text", 500, "overloaded", MediaGenErrorKind::Failed, "overloaded"},
      {"empty list", 200, R"({"data":[]})", MediaGenErrorKind::Blocked, ""},
      {"no list", 200, R"({"created":1})", MediaGenErrorKind::Blocked, ""},
      {"broken base64", 200, R"({"data":[{"b64_json":"%%%"}]})", MediaGenErrorKind::Failed, ""},
      {"not JSON", 200, "<html>", MediaGenErrorKind::Failed, ""},
  };
  for (const auto& c : cases) {
    HttpServer api(HttpServer::fixed(c.status, c.body));
    auto images = call_image_provider(settings_for("openai", "gpt-image-2.5-sunburst",
                                                   api.url("/v1/images/generations"), "1:1", "1K"),
                                      "p");
    // Leaves the whole test, not just this row, because `error()` must not be read from a result
    // that holds a value. The rows after it then do not run, so the name says which one stopped
    // it.
    ASSERT_FALSE(images.has_value()) << c.name;
    EXPECT_EQ(images.error().kind, c.kind) << c.name;
    EXPECT_EQ(images.error().message, c.message) << c.name;
  }
}

TEST(GeminiImageDialect, CompletedInteractionsOnly) {
  std::string reply;
  HttpServer api([&](const RecordedRequest&, HttpResponseWriter& w) { w.reply(200, reply); });
  const auto settings = settings_for("gemini", "gemini-nano-banana-2.1",
                                     api.url("/v1beta/interactions"), "16:9", "2K");
  // Only the image part may come back: the "thought" step and the text part beside the image must
  // be passed over, which is why exactly one result is expected.
  reply = json{{"status", "completed"},
               {"steps",
                {{{"type", "thought"}},
                 {{"type", "model_output"},
                  {"content",
                   {{{"type", "text"}, {"text", "here"}},
                    {{"type", "image"}, {"data", b64("jpeg!")}, {"mime_type", "image/jpeg"}}}}}}}}
              .dump();
  auto images = call_image_provider(settings, "a cat");
  ASSERT_TRUE(images.has_value()) << images.error().message;
  ASSERT_EQ(images->size(), 1u);
  // The bytes "jpeg!" carry no JPEG signature, so the expected type cannot have been detected from
  // them.
  EXPECT_EQ((*images)[0].mime_type, "image/jpeg");
  EXPECT_EQ((*images)[0].bytes, "jpeg!");
  const RecordedRequest sent = api.requests().back();
  EXPECT_EQ(sent.header("x-goog-api-key"), "sk-image");
  EXPECT_EQ(sent.header("Authorization"), std::nullopt);
  EXPECT_EQ(json::parse(sent.body)["response_format"],
            (json{{"type", "image"}, {"aspect_ratio", "16:9"}, {"image_size", "2K"}}));
  EXPECT_EQ(json::parse(sent.body)["store"], false);

  reply = R"({"status":"in_progress"})";
  images = call_image_provider(settings, "a cat");
  ASSERT_FALSE(images.has_value());
  EXPECT_EQ(images.error().kind, MediaGenErrorKind::Blocked);

  // Completed, but the image part has no "data". That is a malformed reply and so Failed, unlike
  // the unfinished interaction above, which is Blocked.
  reply =
      R"({"status":"completed","steps":[{"type":"model_output","content":[{"type":"image"}]}]})";
  images = call_image_provider(settings, "a cat");
  ASSERT_FALSE(images.has_value());
  EXPECT_EQ(images.error().kind, MediaGenErrorKind::Failed);
  EXPECT_EQ(images.error().message, "");
}

TEST(SdWebUiDialect, TemplateAndDataUrls) {
  // Mixes a data URL, a number and bare base64. The prefix up to the comma must be stripped, the 7
  // skipped without failing the call, and the order of the other two kept.
  HttpServer server(HttpServer::fixed(
      200, json{{"images", {"data:image/png;base64," + b64(kPng), 7, b64("raw")}}}.dump()));
  auto settings =
      settings_for("local_sdwebui", " v1-5.safetensors ", server.url(""), "16:9", "1024");
  // A key of the form user:password goes out as Basic credentials rather than as a Bearer token.
  settings.api_key = SecretText("user:pass");
  auto images = call_image_provider(settings, "a hill");
  ASSERT_TRUE(images.has_value()) << images.error().message;
  ASSERT_EQ(images->size(), 2u);
  EXPECT_EQ((*images)[0].bytes, kPng);
  EXPECT_EQ((*images)[1].bytes, "raw");
  RecordedRequest sent = server.requests().back();
  EXPECT_EQ(sent.target, "/sdapi/v1/txt2img");
  EXPECT_EQ(sent.header("Authorization"), "Basic dXNlcjpwYXNz");
  // Without a template the body has 20 steps, and the spaces around the model name are trimmed.
  // 1344x768 is a ratio of 1.75, close to 16:9, with about as many pixels as 1024x1024.
  EXPECT_EQ(json::parse(sent.body),
            (json{{"steps", 20},
                  {"prompt", "a hill"},
                  {"width", 1344},
                  {"height", 768},
                  {"n_iter", 1},
                  {"batch_size", 1},
                  {"send_images", true},
                  {"save_images", false},
                  {"override_settings", {{"sd_model_checkpoint", "v1-5.safetensors"}}}}));

  // Shows who wins when a template is merged: its "steps" stays, its "width" of 1 gives way to the
  // requested 1344, and "override_settings" is merged key by key, so the template's own entry
  // survives beside the checkpoint.
  settings.workflow = R"({"steps": 30, "width": 1, "override_settings": {"CLIP_stop": 2}})";
  ASSERT_TRUE(call_image_provider(settings, "a hill").has_value());
  json body = json::parse(server.requests().back().body);
  EXPECT_EQ(body["steps"], 30);
  EXPECT_EQ(body["width"], 1344);
  EXPECT_EQ(body["override_settings"],
            (json{{"CLIP_stop", 2}, {"sd_model_checkpoint", "v1-5.safetensors"}}));

  // Valid JSON, yet not an object, so there are no fields to merge the request into.
  settings.workflow = "[1, 2]";
  auto invalid = call_image_provider(settings, "a hill");
  ASSERT_FALSE(invalid.has_value());
  EXPECT_EQ(invalid.error().message, "IMAGE_TEMPLATE_INVALID");
}

// A ComfyUI server: the prompt queue, a history entry that appears at the second look, and the
// file view.
class FakeComfy {
 public:
  // The handler captures `this`, so the object must stay where it was built; the mutex member
  // already rules out copying and moving.
  FakeComfy()
      : server_([this](const RecordedRequest& r, HttpResponseWriter& w) { handle(r, w); }) {}
  std::string url() const { return server_.url(""); }
  std::vector<RecordedRequest> requests() const { return server_.requests(); }
  // Also undoes `refuse_prompt` and restarts the poll count, so the next call can queue and again
  // finds the history empty at its first look.
  void set_history_entry(json entry) {
    std::lock_guard lock(mutex_);
    history_entry = std::move(entry);
    history_polls_ = 0;
    prompt_status = 200;
  }
  // The refusal holds for every later prompt until `set_history_entry` is called.
  void refuse_prompt(int status, std::string body) {
    std::lock_guard lock(mutex_);
    prompt_status = status;
    prompt_reply = std::move(body);
  }

 private:
  // Two output nodes show which one is taken: object keys are sorted as text, and '1' comes before
  // '9'. The first one's file name has a space and an ampersand, so the view request is right only
  // if the query is escaped.
  json history_entry = {
      {"status", {{"status_str", "success"}}},
      {"outputs",
       {{"9", {{"images", {{{"filename", "nine.png"}, {"subfolder", ""}, {"type", "output"}}}}}},
        {"10",
         {{"images",
           {{{"filename", "ten & one.png"}, {"subfolder", "sub"}, {"type", "temp"}}}}}}}}};
  int prompt_status = 200;
  std::string prompt_reply;
  void handle(const RecordedRequest& r, HttpResponseWriter& w) {
    // Requests are served while the test thread is blocked in its call, so they run on another
    // thread and share this state with the setters under one lock.
    std::lock_guard lock(mutex_);
    if (r.target == "/prompt") {
      if (prompt_status != 200) {
        w.reply(prompt_status, prompt_reply);
        return;
      }
      // The caller chooses the id. It is kept because the history reply is keyed by it, and the
      // caller has to find its entry under that key.
      id_ = json::parse(r.body)["prompt_id"].get<std::string>();
      w.reply(200, json{{"prompt_id", id_}, {"number", 1}}.dump());
    } else if (r.target.starts_with("/history/")) {
      // The first look raises the count to 1 and gets an empty object, meaning not finished yet;
      // the second raises it to 2 and gets the entry.
      const bool ready = ++history_polls_ >= 2;
      w.reply(200, ready ? json{{id_, history_entry}}.dump() : "{}");
    } else if (r.target.starts_with("/view?")) {
      w.reply(200, kPng);
    } else {
      w.reply(404, "");
    }
  }
  std::mutex mutex_;
  std::string id_;
  int history_polls_ = 0;
  // Declared last: members are built in order and destroyed in reverse, so the mutex and the state
  // its handler uses exist before the server and outlive it.
  HttpServer server_;
};

TEST(ComfyUiProvider, QueuesPollsAndDownloadsTheFirstOutput) {
  FakeComfy comfy;
  auto settings = settings_for("local_comfyui", "sd_xl.safetensors", comfy.url(), "1:1", "768");
  settings.api_key = SecretText();
  // The braces in the prompt are plain user text. They must reach node 6 unchanged instead of
  // being replaced by the checkpoint name.
  auto images = call_image_provider(settings, "a {{checkpoint}} boat");
  ASSERT_TRUE(images.has_value()) << images.error().message;
  ASSERT_EQ(images->size(), 1u);
  EXPECT_EQ((*images)[0].bytes, kPng);
  const auto requests = comfy.requests();
  ASSERT_EQ(requests.size(), 4u);  // prompt, history twice, view
  const json queued = json::parse(requests[0].body);
  EXPECT_EQ(queued["prompt"]["4"]["inputs"]["ckpt_name"], "sd_xl.safetensors");
  EXPECT_EQ(queued["prompt"]["6"]["inputs"]["text"], "a {{checkpoint}} boat");
  EXPECT_EQ(queued["prompt"]["5"]["inputs"]["width"], 768);
  EXPECT_EQ(queued["prompt"]["5"]["inputs"]["height"], 768);
  // The seed has to arrive as a JSON number, not as text left over from its placeholder.
  EXPECT_TRUE(queued["prompt"]["3"]["inputs"]["seed"].is_number_unsigned());
  EXPECT_EQ(queued["client_id"].get<std::string>().size(), 36u);
  EXPECT_EQ(requests[0].header("Authorization"), std::nullopt);
  // Node 10 sorts before node 9.
  EXPECT_EQ(requests[3].target, "/view?filename=ten+%26+one.png&subfolder=sub&type=temp");
}

TEST(ComfyUiProvider, FailuresBeforeAndAfterQueueing) {
  FakeComfy comfy;
  auto settings = settings_for("local_comfyui", "", comfy.url(), "1:1", "768");
  auto missing = call_image_provider(settings, "p");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message, "IMAGE_MODEL_REQUIRED");
  EXPECT_EQ(comfy.requests().size(), 0u);

  settings.model = "m.safetensors";
  comfy.refuse_prompt(
      400,
      json{{"error", {{"message", "Prompt outputs failed validation"}}},
           {"node_errors",
            {{"4",
              {{"class_type", "CheckpointLoaderSimple"},
               {"errors",
                {{{"message", "Value not in list"}, {"details", "ckpt_name: m.safetensors"}}}}}}}}}
          .dump());
  auto refused = call_image_provider(settings, "p");
  ASSERT_FALSE(refused.has_value());
  // Joins the general message with the failing node's number, class, message and details, so the
  // user can see which input was wrong.
  EXPECT_EQ(refused.error().message,
            "Prompt outputs failed validation; node 4 (CheckpointLoaderSimple): Value not in list "
            "ckpt_name: m.safetensors");

  // The messages need explicit `json::array` calls: a braced list of pairs that each start with a
  // string would become an object instead of a list of lists.
  comfy.set_history_entry(
      {{"status",
        {{"status_str", "error"},
         {"messages", json::array({json::array({"execution_start", json::object()}),
                                   json::array({"execution_error",
                                                {{"exception_message", "  out of memory \n"},
                                                 {"node_type", "KSampler"}}})})}}}});
  auto failed = call_image_provider(settings, "p");
  ASSERT_FALSE(failed.has_value());
  // The exception text is trimmed of its outer spaces and line break, and the node type is added
  // in parentheses.
  EXPECT_EQ(failed.error().message, "out of memory (KSampler)");
}

TEST(ComfyUiProvider, Placeholders) {
  json graph = {{"1",
                 {{"class_type", "Any"},
                  {"inputs",
                   {{"w", "{{width}}"},
                    {"label", "size {{width}}"},
                    {"h", "{{height}}"},
                    {"s", "{{seed}}"},
                    {"list", {"{{prompt}}", "{{checkpoint}}"}}}}}}};
  // The prompt and checkpoint values contain a placeholder themselves, to pin down the order.
  // "{{checkpoint}}" first becomes "ck {{prompt}}" and then "ck say {{prompt}}"; the prompt's own
  // braces are not expanded again.
  fill_workflow_placeholders(graph, "say {{prompt}}", "ck {{prompt}}", 42, 640, 384);
  const json& in = graph["1"]["inputs"];
  // A numeric placeholder that fills the whole string turns into a number, so 640 and not "640".
  // Inside longer text, as in "label", it is left as it stands.
  EXPECT_EQ(in["w"], 640);
  EXPECT_EQ(in["h"], 384);
  EXPECT_EQ(in["s"], 42);
  EXPECT_EQ(in["label"], "size {{width}}");
  EXPECT_EQ(in["list"][0], "say {{prompt}}");
  EXPECT_EQ(in["list"][1], "ck say {{prompt}}");
}

}  // namespace
}  // namespace lorvex::media
