// The image and video option commands through the desktop dispatcher: a real vault, keys in the
// driver's secret file, a local image engine and a platform account served on 127.0.0.1.
#include <gtest/gtest.h>

#include <mutex>

#include "gui/testing/chat_commands_fixture.h"
#include "infra/i18n/message_keys.h"
#include "infra/platform/secret_store.h"
#include "infra/providers/provider_store.h"
#include "infra/testing/fake_platform_fixture.h"
#include "testing/http_server.h"

namespace lorvex::gui {
namespace {

using chat_test::ChatCommandTest;
using chat_test::json;

// Fixed ids, so a test can use one value as the row's id, as the name its key is stored under in
// the secret store, and as the providerId argument.
constexpr const char* kImageId = "a1111111-1111-4111-8111-111111111111";
constexpr const char* kVideoId = "a2222222-2222-4222-8222-222222222222";
constexpr const char* kChatId = "a3333333-3333-4333-8333-333333333333";
constexpr const char* kPlatformImageId = "a4444444-4444-4444-8444-444444444444";
constexpr const char* kPlatformVideoId = "a5555555-5555-4555-8555-555555555555";

// A local image engine: every request answers the set reply; requests are recorded.
class FakeImageEngine {
 public:
  // The handler captures this and runs for each request the server receives, so everything it
  // touches is reached only under mutex_.
  FakeImageEngine()
      : server_([this](const lorvex::testing::RecordedRequest& r,
                       lorvex::testing::HttpResponseWriter& w) {
          // One lock covers both the recording and the reply, so the status and body of an answer
          // belong together even if answer() is called meanwhile.
          std::lock_guard lock(mutex_);
          // A request without an Authorization header is recorded with an empty string, which is
          // how the tests express that no key was sent.
          requests_.emplace_back(r.target, r.header("Authorization").value_or(""));
          w.reply(status_, body_);
        }) {}
  std::string base() const { return server_.url(""); }
  // The reply stays in force for all later requests until the next call. Status and body change
  // under one lock, so no request sees the new status with the old body.
  void answer(int status, std::string body) {
    std::lock_guard lock(mutex_);
    status_ = status;
    body_ = std::move(body);
  }
  // Returns a copy, so the caller can inspect it without holding the lock. The list is never
  // cleared: a test either counts all requests since the engine was built or looks at the last
  // one.
  std::vector<std::pair<std::string, std::string>> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  std::mutex mutex_;
  int status_ = 200;
  std::string body_ = "[]";
  std::vector<std::pair<std::string, std::string>> requests_;
  // Declared last on purpose. Members are built in order and destroyed in reverse, so the mutex,
  // reply and list exist before the server can call the handler and outlive the server when it
  // goes down.
  lorvex::testing::HttpServer server_;
};

// Rows are written straight through the provider store, so the dispatcher calls in each test
// exercise the commands under test and not another command that would create the row.
class MediaOptionCommands : public ChatCommandTest {
 protected:
  // The ASSERT inside ends only this helper. A failed save marks the test as failed, but the test
  // body still runs on without the row.
  void add_row(const std::string& id, const std::string& name, const std::string& model_type,
               const std::string& model, std::optional<std::string> endpoint,
               std::string type = "openai_compatible") {
    providers::ProviderConfigInput input;
    input.id = id;
    input.name = name;
    input.provider_type = std::move(type);
    input.endpoint = std::move(endpoint);
    input.model_name = model;
    input.model_type = model_type;
    ASSERT_TRUE(providers::save_provider_config(*vault, input).has_value());
  }
  // The key may be a row's id or its name, as in row("Veo"). ASSERT cannot be used in a function
  // that returns a value, so a missing row records a failure and gives back an empty record
  // instead of dereferencing nothing.
  providers::ProviderRecord row(const std::string& key) {
    auto r = providers::get_provider_config(*vault, key);
    EXPECT_TRUE(r && *r);
    return r && *r ? **r : providers::ProviderRecord{};
  }
  // Checks the whole error record, not just the code. The option commands build their own refusals
  // in one place, so the record is the same whichever argument was wrong, and the name of the case
  // is what tells a failure apart.
  static void expect_invalid_input(const testing::CallResult& r, const std::string& name) {
    ASSERT_TRUE(r.rejected_with("INVALID_INPUT")) << name << ": " << r.value.dump();
    EXPECT_EQ(r.value["message_key"], "error.invalid_input") << name;
    EXPECT_EQ(r.value["next_step_key"], "error.invalid_input_next_step") << name;
    EXPECT_EQ(r.value["retryable"], false) << name;
    EXPECT_EQ(r.value["params"], json::object()) << name;
  }
};

TEST_F(MediaOptionCommands, OptionDocumentsListTheTables) {
  auto image = call("model_image_options");
  ASSERT_TRUE(image.ok) << image.value.dump();
  // The counts and positions pin the tables' size and order: index 6 is the last of the seven
  // video entries. Adding or moving a table row means changing these numbers.
  EXPECT_EQ(image.value["providers"].size(), 9u);
  EXPECT_EQ(image.value["providers"][0]["id"], "gemini");
  auto video = call("model_video_options");
  ASSERT_TRUE(video.ok) << video.value.dump();
  EXPECT_EQ(video.value["providers"].size(), 7u);
  EXPECT_EQ(video.value["providers"][6]["id"], "fal");
  // Neither needs a vault.
  ASSERT_TRUE(call("vault_close").ok);
  // The documents must equal those read while the vault was open, so closing it may not shorten or
  // reorder them.
  EXPECT_EQ(call("model_image_options").value, image.value);
  EXPECT_EQ(call("model_video_options").value, video.value);
}

TEST_F(MediaOptionCommands, LocalModelsRefusalsAndEngineFailures) {
  FakeImageEngine engine;
  // For the cases refused before the request, status is still 200: a call that slipped past the
  // checks would meet a willing engine, succeed and fail the test, instead of hiding behind an
  // engine error.
  struct Case {
    const char* name;
    json args;
    int status;
    std::string code;  // empty: an argument error of the dispatcher
  };
  // The order goes from arguments the dispatcher cannot read, through values the command refuses,
  // to answers of the engine. The upper case id shows that provider ids are matched exactly.
  const std::vector<Case> cases = {
      {"missing key field",
       {{"providerId", "local_sdwebui"}, {"endpoint", engine.base()}},
       200,
       ""},
      {"endpoint not a text",
       {{"providerId", "local_sdwebui"}, {"endpoint", 7860}, {"apiKey", ""}},
       200,
       ""},
      {"remote provider",
       {{"providerId", "openai"}, {"endpoint", ""}, {"apiKey", ""}},
       200,
       "INVALID_INPUT"},
      {"upper case id",
       {{"providerId", "LOCAL_COMFYUI"}, {"endpoint", engine.base()}, {"apiKey", ""}},
       200,
       "INVALID_INPUT"},
      {"empty endpoint",
       {{"providerId", "local_comfyui"}, {"endpoint", ""}, {"apiKey", ""}},
       200,
       "INVALID_INPUT"},
      {"public plain http",
       {{"providerId", "local_comfyui"}, {"endpoint", "http://example.com"}, {"apiKey", ""}},
       200,
       "INVALID_INPUT"},
      {"401",
       {{"providerId", "local_sdwebui"}, {"endpoint", engine.base()}, {"apiKey", "k"}},
       401,
       "CHAT_PROVIDER_AUTH_FAILED"},
      {"403",
       {{"providerId", "local_comfyui"}, {"endpoint", engine.base()}, {"apiKey", ""}},
       403,
       "CHAT_PROVIDER_AUTH_FAILED"},
      {"500",
       {{"providerId", "local_comfyui"}, {"endpoint", engine.base()}, {"apiKey", ""}},
       500,
       "CHAT_PROVIDER_ERROR"},
  };
  for (const Case& c : cases) {
    engine.answer(c.status, "[]");
    auto r = call("model_image_local_models", c.args);
    ASSERT_FALSE(r.ok) << c.name;
    // An argument error is raised before the command's body runs and comes back as text, so there
    // is no error record with code and keys to compare.
    if (c.code.empty()) {
      EXPECT_FALSE(r.shell_text().empty()) << c.name << ": " << r.value.dump();
    } else if (c.code == "INVALID_INPUT") {
      expect_invalid_input(r, c.name);
    } else {
      ASSERT_TRUE(r.rejected_with(c.code)) << c.name << ": " << r.value.dump();
      // One flag decides both expectations. A 401 or 403 gives the authentication message and is
      // not retryable, since the same key would fail again; a 500 gives the general provider
      // message and is retryable.
      const bool auth = c.code == "CHAT_PROVIDER_AUTH_FAILED";
      EXPECT_EQ(r.value["message_key"],
                auth ? std::string(i18n::keys::backend::error::chat_provider_auth_failed_3e4becd3f1)
                     : std::string(i18n::keys::backend::error::chat_provider_error_bd2070c760))
          << c.name;
      EXPECT_EQ(r.value["retryable"], !auth) << c.name;
    }
  }
  // Only the three calls that passed the checks reached the engine.
  EXPECT_EQ(engine.requests().size(), 3u);
}

TEST_F(MediaOptionCommands, LocalModelsUseATypedOrAStoredImageKey) {
  FakeImageEngine engine;
  // The same good reply serves every case below, so the cases differ only in the key that reaches
  // the engine.
  engine.answer(200, R"(["sd-xl.safetensors","flux.ckpt"])");
  add_row(kImageId, "Comfy", "image", "sd-xl.safetensors", engine.base());
  add_row(kChatId, "Chat", "chat", "m", "https://chat.example/v1");
  auto& secrets = *driver.state().secrets;
  ASSERT_TRUE(secrets.set(platform::kProviderSecretService, kImageId, "stored-image").has_value());
  // The chat row really has a key in the same store. The empty header expected for it below
  // therefore comes from the check of the model type, not from a missing secret.
  ASSERT_TRUE(secrets.set(platform::kProviderSecretService, kChatId, "stored-chat").has_value());
  struct Case {
    const char* name;
    std::string api_key;
    std::optional<std::string> stored_id;
    std::string authorization;
  };
  // The typed key is trimmed first and wins over the stored one: "  typed " is sent as "Bearer
  // typed" even though a stored id is given. Two blanks trim to nothing, so the second case falls
  // back to the stored key.
  const std::vector<Case> cases = {
      {"typed key", "  typed ", kImageId, "Bearer typed"},
      {"stored image key", "  ", kImageId, "Bearer stored-image"},
      {"stored chat key is never sent", "", kChatId, ""},
      {"no stored id", "", std::nullopt, ""},
      {"an unknown stored id", "", "nobody", ""},
  };
  for (const Case& c : cases) {
    // The endpoint is given with a slash at its end, yet the path seen by the engine must be
    // /models/checkpoints with a single one.
    json args = {
        {"providerId", "local_comfyui"}, {"endpoint", engine.base() + "/"}, {"apiKey", c.api_key}};
    // The field is left out altogether when there is no stored id, rather than sent as null or as
    // an empty text.
    if (c.stored_id) args["storedId"] = *c.stored_id;
    auto r = call("model_image_local_models", args);
    ASSERT_TRUE(r.ok) << c.name << ": " << r.value.dump();
    EXPECT_EQ(r.value, json::array({"sd-xl.safetensors", "flux.ckpt"})) << c.name;
    // Requests pile up over the cases, so the last entry is the one made by this call.
    const auto seen = engine.requests();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back().first, "/models/checkpoints") << c.name;
    EXPECT_EQ(seen.back().second, c.authorization) << c.name;
  }
}

TEST_F(MediaOptionCommands, ImageOptionRefusalsLeaveTheRowAsItWas) {
  add_row(kImageId, "OpenAI images", "image", "gpt-image-2.5-flare", std::nullopt);
  add_row(kVideoId, "Veo", "video", "veo3.1", std::nullopt);
  add_row(kChatId, "Chat", "chat", "m", "https://chat.example/v1");
  // A valid save comes first so the row holds real values. On an unset row, a refusal that wrongly
  // cleared the fields would look the same as one that left them alone.
  ASSERT_TRUE(call("model_set_provider_image_options",
                   {{"providerId", kImageId}, {"aspectRatio", "1:1"}, {"size", "1K"}})
                  .ok);
  const auto before = row(kImageId);
  // argument_error separates calls the dispatcher rejects, because a field is missing or has the
  // wrong type, from calls the command itself refuses with an error record.
  struct Case {
    const char* name;
    json args;
    bool argument_error;
  };
  // The 16:9 and 2K pair is stored successfully for this same model in the next test, so the
  // template case and the xai case are refused for that one extra field. The chat row is named by
  // its name, so it is found and then refused for its type.
  const std::vector<Case> cases = {
      {"no size", {{"providerId", kImageId}, {"aspectRatio", "1:1"}}, true},
      {"ratio not a text", {{"providerId", kImageId}, {"aspectRatio", 1}, {"size", "1K"}}, true},
      {"no such configuration",
       {{"providerId", "nobody"}, {"aspectRatio", "1:1"}, {"size", "1K"}},
       false},
      {"a video configuration",
       {{"providerId", kVideoId}, {"aspectRatio", "16:9"}, {"size", "1K"}},
       false},
      {"a chat configuration",
       {{"providerId", "Chat"}, {"aspectRatio", "1:1"}, {"size", "1K"}},
       false},
      {"a ratio the model lacks",
       {{"providerId", kImageId}, {"aspectRatio", "8:1"}, {"size", "1K"}},
       false},
      {"an empty ratio", {{"providerId", kImageId}, {"aspectRatio", ""}, {"size", "2K"}}, false},
      {"a template on a remote provider",
       {{"providerId", kImageId}, {"aspectRatio", "16:9"}, {"size", "2K"}, {"template", "{}"}},
       false},
      {"another table row",
       {{"providerId", kImageId},
        {"aspectRatio", "16:9"},
        {"size", "2K"},
        {"imageProvider", "xai"}},
       false},
  };
  for (const Case& c : cases) {
    auto r = call("model_set_provider_image_options", c.args);
    if (c.argument_error) {
      EXPECT_FALSE(r.ok) << c.name;
      EXPECT_FALSE(r.shell_text().empty()) << c.name << ": " << r.value.dump();
    } else {
      expect_invalid_input(r, c.name);
    }
    // Read after each case, including those aimed at other rows. updated_at is compared as well,
    // to notice a write that stored equal values.
    const auto after = row(kImageId);
    EXPECT_EQ(after.image_aspect_ratio, before.image_aspect_ratio) << c.name;
    EXPECT_EQ(after.image_size, before.image_size) << c.name;
    EXPECT_EQ(after.updated_at, before.updated_at) << c.name;
  }
  ASSERT_TRUE(call("vault_close").ok);
  // These are the arguments accepted at the start of the test, so only the closed vault can be the
  // reason for the refusal.
  EXPECT_TRUE(call("model_set_provider_image_options",
                   {{"providerId", kImageId}, {"aspectRatio", "1:1"}, {"size", "1K"}})
                  .rejected_with("VAULT_NOT_OPEN"));
}

TEST_F(MediaOptionCommands, ImageOptionsAreStoredTrimmedByIdOrName) {
  // The engine only lends the second row a local address here; no reply is prepared because the
  // test asks it for no models.
  FakeImageEngine engine;
  add_row(kImageId, "OpenAI images", "image", "gpt-image-2.5-flare", std::nullopt);
  // The id constant serves merely as a second id: this row is an image configuration despite the
  // constant's name.
  add_row(kVideoId, "My Comfy", "image", "sd-xl", engine.base());
  const std::string workflow =
      R"({"6":{"class_type":"CLIPTextEncode","inputs":{"text":"{{prompt}}"}}})";
  // key is the id to read the row back by. It is kept apart from the arguments because the first
  // case addresses the row by its name, which shows that both lead to the same row.
  struct Case {
    const char* name;
    json args;
    std::string key;
    std::optional<std::string> ratio, size, provider, workflow;
  };
  // The first case sends no imageProvider, yet "openai" must be stored, so the command fills it in
  // from the configuration. Its blank template stores none, while the second case's workflow loses
  // only the surrounding blank and line break.
  const std::vector<Case> cases = {
      {"by name, trimmed",
       {{"providerId", "OpenAI images"},
        {"aspectRatio", " 16:9 "},
        {"size", "2K "},
        {"template", "  "}},
       kImageId,
       "16:9",
       "2K",
       "openai",
       std::nullopt},
      {"a local workflow",
       {{"providerId", kVideoId},
        {"aspectRatio", "3:4"},
        {"size", "1024"},
        {"imageProvider", "local_comfyui"},
        {"template", " " + workflow + "\n"}},
       kVideoId,
       "3:4",
       "1024",
       "local_comfyui",
       workflow},
  };
  for (const Case& c : cases) {
    auto r = call("model_set_provider_image_options", c.args);
    ASSERT_TRUE(r.ok) << c.name << ": " << r.value.dump();
    EXPECT_TRUE(r.value.is_null());
    const auto stored = row(c.key);
    EXPECT_EQ(stored.image_aspect_ratio, c.ratio) << c.name;
    EXPECT_EQ(stored.image_size, c.size) << c.name;
    EXPECT_EQ(stored.image_provider, c.provider) << c.name;
    EXPECT_EQ(stored.image_workflow, c.workflow) << c.name;
  }
}

TEST_F(MediaOptionCommands, VideoOptionRefusalsAndStores) {
  add_row(kVideoId, "Veo", "video", "veo3.1", std::nullopt);
  add_row(kImageId, "OpenAI images", "image", "gpt-image-2.5-flare", std::nullopt);
  const json base = {{"providerId", kVideoId}, {"videoProvider", "runway"},
                     {"aspectRatio", "16:9"},  {"resolution", "720p"},
                     {"duration", 4},          {"audio", true}};
  // merge_patch follows JSON merge patch rules: a null removes the field and other values replace
  // it. The patch {"audio": null} therefore yields arguments with no audio field at all. Each call
  // works on its own copy of base.
  auto with = [&](json patch) {
    json args = base;
    args.merge_patch(patch);
    return args;
  };
  struct Case {
    const char* name;
    json args;
    bool argument_error;
  };
  // 4294967300 is 2^32 + 4, so a plain cast to 32 bits would turn it into 4, the duration in base.
  // Only the range check before the cast tells the two apart; the same check stops -4.
  const std::vector<Case> cases = {
      {"no sound flag", with({{"audio", nullptr}}), true},
      {"sound as text", with({{"audio", "yes"}}), true},
      {"duration as text", with({{"duration", "4"}}), true},
      {"an image configuration", with({{"providerId", kImageId}}), false},
      {"no such configuration", with({{"providerId", "nobody"}}), false},
      {"a duration the model refuses", with({{"duration", 5}}), false},
      {"a negative duration", with({{"duration", -4}}), false},
      {"a duration beyond 32 bits", with({{"duration", 4294967300LL}}), false},
      {"a pair the model lacks", with({{"aspectRatio", "1:1"}}), false},
      {"a template on runway", with({{"template", "{\"p\":\"{{prompt}}\"}"}}), false},
      {"an unknown table row", with({{"videoProvider", "sora"}}), false},
  };
  for (const Case& c : cases) {
    auto r = call("model_set_provider_video_options", c.args);
    if (c.argument_error) {
      EXPECT_FALSE(r.ok) << c.name;
      EXPECT_FALSE(r.shell_text().empty()) << c.name << ": " << r.value.dump();
    } else {
      expect_invalid_input(r, c.name);
    }
    // Nothing has been saved on this row yet, so its ratio must still be unset after every
    // refusal.
    EXPECT_EQ(row(kVideoId).video_aspect_ratio, std::nullopt) << c.name;
  }
  auto stored = call("model_set_provider_video_options",
                     with({{"aspectRatio", " 9:16"}, {"resolution", "1080p "}, {"duration", 8}}));
  ASSERT_TRUE(stored.ok) << stored.value.dump();
  EXPECT_TRUE(stored.value.is_null());
  // Read back by name, although the save addressed the row by id.
  const auto r = row("Veo");
  EXPECT_EQ(r.video_provider, std::optional<std::string>("runway"));
  EXPECT_EQ(r.video_aspect_ratio, std::optional<std::string>("9:16"));
  EXPECT_EQ(r.video_resolution, std::optional<std::string>("1080p"));
  EXPECT_EQ(r.video_duration, std::optional<std::uint32_t>(8));
  EXPECT_EQ(r.video_audio, std::optional<bool>(true));
  // The arguments had no template field, and that is stored as no template rather than as an empty
  // text.
  EXPECT_EQ(r.video_template, std::nullopt);
}

// The platform relay's rows are checked against the connected account's catalogue.
TEST_F(MediaOptionCommands, PlatformRowsFollowTheAccountsCatalogue) {
  // The provider type sends both rows down the platform branch of the save commands. Their model
  // names, img-1 and vid-1, are the catalogue ids of the account set up further down.
  add_row(kPlatformImageId, "Corvane · Pictures", "image", "img-1", "https://p.example",
          "corvane_platform");
  add_row(kPlatformVideoId, "Corvane · Clips", "video", "vid-1", "https://p.example",
          "corvane_platform");
  // Unlike on the provider rows above, an empty ratio is accepted here, and the size is given in
  // pixels instead of as a preset such as 1K.
  const json image_args = {
      {"providerId", kPlatformImageId}, {"aspectRatio", ""}, {"size", "1024*1024"}};
  const json video_args = {{"providerId", kPlatformVideoId},
                           {"aspectRatio", "16:9"},
                           {"resolution", "720p"},
                           {"duration", 8},
                           {"audio", false}};
  // No account connected.
  EXPECT_TRUE(
      call("model_set_provider_image_options", image_args).rejected_with("PLATFORM_NOT_CONNECTED"));
  // Both argument sets are within the limits the catalogue sets below, so the missing account is
  // the only reason for these refusals.
  EXPECT_TRUE(
      call("model_set_provider_video_options", video_args).rejected_with("PLATFORM_NOT_CONNECTED"));

  platform_client::test::FakePlatform platform;
  // The 10 seconds given for vid-1 are the limit that the video cases below are measured against;
  // the image item carries no limit.
  platform.set_catalog(
      {{"items",
        {{{"catalogId", "img-1"}, {"operation", "image_generate"}, {"label", "Pictures"}},
         {{"catalogId", "vid-1"},
          {"operation", "video_generate"},
          {"label", "Clips"},
          {"videoMaxDurationSeconds", 10}}}}});
  // The test stops here if the account did not connect, since every case below would then fail for
  // the wrong reason.
  ASSERT_NE(platform.connect(), nullptr);

  struct Case {
    const char* name;
    const char* command;
    json args;
    bool ok;
  };
  // Takes the arguments by value, so the shared image and video sets stay unchanged from case to
  // case.
  auto patched = [](json args, json patch) {
    args.merge_patch(patch);
    return args;
  };
  // The duration limit is inclusive: 11 is refused and 10 passes, while 0 is refused at the other
  // end. An imageProvider that is present but empty is refused too, so for these rows the field
  // must be left out. The accepted cases come last, and their values are what the rows hold after
  // the loop.
  const std::vector<Case> cases = {
      {"image: a ratio", "model_set_provider_image_options",
       patched(image_args, {{"aspectRatio", "1:1"}}), false},
      {"image: an empty table row", "model_set_provider_image_options",
       patched(image_args, {{"imageProvider", ""}}), false},
      {"image: a preset size", "model_set_provider_image_options",
       patched(image_args, {{"size", "1K"}}), false},
      {"video: sound", "model_set_provider_video_options", patched(video_args, {{"audio", true}}),
       false},
      {"video: above the maximum", "model_set_provider_video_options",
       patched(video_args, {{"duration", 11}}), false},
      {"video: zero", "model_set_provider_video_options", patched(video_args, {{"duration", 0}}),
       false},
      {"video: a table row", "model_set_provider_video_options",
       patched(video_args, {{"videoProvider", "runway"}}), false},
      {"image: pixel size", "model_set_provider_image_options", image_args, true},
      {"video: at the maximum", "model_set_provider_video_options",
       patched(video_args, {{"duration", 10}}), true},
  };
  for (const Case& c : cases) {
    auto r = call(c.command, c.args);
    if (c.ok) {
      ASSERT_TRUE(r.ok) << c.name << ": " << r.value.dump();
    } else {
      expect_invalid_input(r, c.name);
    }
  }
  const auto image = row(kPlatformImageId);
  EXPECT_EQ(image.image_size, std::optional<std::string>("1024*1024"));
  // The empty ratio that was sent is stored as none, not as an empty text.
  EXPECT_EQ(image.image_aspect_ratio, std::nullopt);
  EXPECT_EQ(image.image_provider, std::nullopt);
  const auto video = row(kPlatformVideoId);
  EXPECT_EQ(video.video_duration, std::optional<std::uint32_t>(10));
  EXPECT_EQ(video.video_provider, std::nullopt);
  // A false sound flag is a stored value, distinct from a flag that was never set.
  EXPECT_EQ(video.video_audio, std::optional<bool>(false));
  // An empty size stores none.
  ASSERT_TRUE(call("model_set_provider_image_options", patched(image_args, {{"size", " "}})).ok);
  // The row held 1024*1024 from the loop, so an unset size shows that this save cleared the old
  // value rather than skipping the field.
  EXPECT_EQ(row(kPlatformImageId).image_size, std::nullopt);
}

}  // namespace
}  // namespace lorvex::gui
