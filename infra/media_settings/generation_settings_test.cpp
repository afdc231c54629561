#include "infra/media_settings/generation_settings.h"

#include <gtest/gtest.h>

#include <map>

#include "infra/testing/vault_template_fixture.h"
#include "testing/temp_dir.h"

namespace lorvex::media {
namespace {

using providers::ProviderRecord;

constexpr std::string_view kSecretKey = "sk-live-7f3c9a";

// Reproduces the outcomes that the key lookup has to tell apart or merge: a failed read, a
// successful read with no entry, and a stored key.
class MediaSecrets : public common::SecretReader {
 public:
  std::map<std::string, std::string> keys;  // provider id -> key
  bool fail = false;
  std::expected<std::optional<std::string>, common::SecretReadError> read_secret(
      std::string_view service, std::string_view account) const override {
    if (fail) return std::unexpected(common::SecretReadError{"op:locked_or_denied"});
    // An unexpected service name looks like a missing key, so the tests that expect a key also
    // prove that the right service is asked for.
    if (service != common::kProviderSecretService) return std::optional<std::string>();
    auto it = keys.find(std::string(account));
    if (it == keys.end()) return std::optional<std::string>();
    return std::optional<std::string>(it->second);
  }
};

// Matches operation and model exactly, so a name that reached it untrimmed would not be found.
// With `fail` set it reports an error instead of an empty result.
class MediaCatalog : public PlatformMediaCatalog {
 public:
  std::map<std::pair<std::string, std::string>, PlatformMediaItem> items;
  bool fail = false;
  std::expected<std::optional<PlatformMediaItem>, std::string> lookup(
      std::string_view operation, std::string_view model) const override {
    if (fail) return std::unexpected(std::string("catalogue unavailable"));
    auto it = items.find({std::string(operation), std::string(model)});
    if (it == items.end()) return std::optional<PlatformMediaItem>();
    return std::optional<PlatformMediaItem>(it->second);
  }
};

ProviderRecord media_record(std::string model_type, std::string provider_type, std::string model) {
  ProviderRecord r;
  // The id follows from the model type, which is why the tests store their keys under
  // "prov-video", "prov-image" and "prov-chat". `model_type` is moved from last because the id and
  // name are built from it first.
  r.id = "prov-" + model_type;
  r.name = "name-" + model_type;
  r.provider_type = std::move(provider_type);
  r.model_name = std::move(model);
  r.model_type = std::move(model_type);
  r.is_active = true;
  return r;
}

class MediaSettings : public ::testing::Test {
 protected:
  void SetUp() override {
    vault_ = library::test::open_template_vault(dir_ / "m.vault");
    ASSERT_TRUE(vault_);
  }

  // Makes `r` the only configuration of its model type.
  void put(const ProviderRecord& r) {
    // The lock is held until `put` returns, covering the delete and the insert together, and is
    // released before the test calls the code that reads the vault.
    auto db = vault_->lock_db();
    // Removing the earlier row lets a test call `put` repeatedly with the same id and keeps a
    // single candidate for the active configuration. A fatal assertion here leaves `put` but does
    // not by itself stop the calling test.
    ASSERT_TRUE(db->execute("DELETE FROM provider_config WHERE model_type = ?1", r.model_type));
    // The numbered placeholders follow the order of the arguments, while `created_at` and
    // `updated_at` are literals and take no number. A new column therefore needs its place in the
    // column list, the placeholders and the arguments alike.
    auto ins = db->execute(
        "INSERT INTO provider_config (id, name, provider_type, endpoint, model_name, is_active, "
        "created_at, updated_at, supports_vision, model_type, image_aspect_ratio, image_size, "
        "image_provider, image_workflow, video_provider, video_aspect_ratio, video_resolution, "
        "video_duration, video_audio, video_template) VALUES (?1, ?2, ?3, ?4, ?5, ?6, 'c', 'u', "
        "?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18)",
        r.id, r.name, r.provider_type, r.endpoint, r.model_name, r.is_active ? 1 : 0,
        r.supports_vision ? 1 : 0, r.model_type, r.image_aspect_ratio, r.image_size,
        r.image_provider, r.image_workflow, r.video_provider, r.video_aspect_ratio,
        r.video_resolution, r.video_duration, r.video_audio, r.video_template);
    ASSERT_TRUE(ins) << ins.error().to_string();
  }

  // The returned struct refers to the fixture's vault and secrets rather than copying them, so it
  // must not outlive the test.
  MediaSources sources(const MediaCatalog* platform = nullptr) {
    return MediaSources{*vault_, secrets_, platform};
  }

  // Members are destroyed in reverse order, so the fixture lets go of the vault before the
  // directory that holds its file.
  testing::TempDir dir_;
  std::shared_ptr<vault::Vault> vault_;
  MediaSecrets secrets_;
};

// Having no configuration is a successful, empty result for the resolver, but an UnsupportedModel
// error for the settings function.
TEST_F(MediaSettings, NoVideoConfiguration) {
  auto resolved = resolve_video_provider(*vault_, nullptr);
  ASSERT_TRUE(resolved);
  EXPECT_FALSE(*resolved);
  auto settings = video_generation_settings(sources(), "scope");
  ASSERT_FALSE(settings);
  EXPECT_EQ(settings.error().kind, MediaGenErrorKind::UnsupportedModel);
  EXPECT_EQ(video_error_code(settings.error()), "video_model");
}

TEST_F(MediaSettings, PlatformVideoNeedsItsOptionsAndRespectsTheCatalogueLimit) {
  MediaCatalog catalog;
  catalog.items[{"video_generate", "relay-video"}] = PlatformMediaItem{8};
  // The spaces around the model name, and around the ratio below, show that both are trimmed: the
  // catalogue entry has none.
  ProviderRecord r = media_record("video", "corvane_platform", " relay-video ");
  r.video_aspect_ratio = " 16:9 ";
  r.video_resolution = "720p";
  r.video_duration = 10;
  put(r);
  auto too_long = video_generation_settings(sources(&catalog), "scope");
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().kind, MediaGenErrorKind::Failed);
  EXPECT_EQ(too_long.error().message, "unsupported duration 10");

  // Exactly the catalogue's limit of 8, which pins the comparison as inclusive.
  r.video_duration = 8;
  put(r);
  auto ok = video_generation_settings(sources(&catalog), "turn-1");
  ASSERT_TRUE(ok);
  EXPECT_TRUE(ok->platform);
  EXPECT_EQ(ok->model, "relay-video");
  EXPECT_EQ(ok->aspect_ratio, "16:9");
  EXPECT_EQ(ok->duration, 8u);
  EXPECT_FALSE(ok->audio);
  EXPECT_EQ(ok->request_scope, "turn-1");
  EXPECT_TRUE(ok->api_key.value.empty());
  EXPECT_FALSE(ok->provider);

  // An entry without a limit accepts any duration.
  catalog.items[{"video_generate", "relay-video"}] = PlatformMediaItem{};
  r.video_duration = 600;
  put(r);
  EXPECT_TRUE(video_generation_settings(sources(&catalog), "s"));

  // Duration 0, no resolution, audio requested, no account or a failing catalogue: unusable.
  auto unusable = [&](ProviderRecord changed, const MediaCatalog* platform) {
    put(changed);
    // Both levels are checked: the resolver must give an empty result without an error, and the
    // settings function must turn that into UnsupportedModel.
    auto resolved = resolve_video_provider(*vault_, platform);
    EXPECT_TRUE(resolved && !*resolved);
    auto s = video_generation_settings(sources(platform), "s");
    return !s && s.error().kind == MediaGenErrorKind::UnsupportedModel;
  };
  // Each variant changes a single field of `r`, which was accepted just above with a duration of
  // 600, so the refusal can be put down to that field.
  ProviderRecord zero = r;
  zero.video_duration = 0;
  EXPECT_TRUE(unusable(zero, &catalog));
  ProviderRecord no_resolution = r;
  no_resolution.video_resolution = "  ";
  EXPECT_TRUE(unusable(no_resolution, &catalog));
  ProviderRecord audio = r;
  audio.video_audio = true;
  EXPECT_TRUE(unusable(audio, &catalog));
  // The record itself is valid here; what makes it unusable is the missing account and, below, the
  // failing catalogue.
  EXPECT_TRUE(unusable(r, nullptr));
  MediaCatalog failing;
  failing.fail = true;
  EXPECT_TRUE(unusable(r, &failing));
}

TEST_F(MediaSettings, OutsideVideoProvidersFallBackToModelDefaults) {
  secrets_.keys["prov-video"] = std::string(kSecretKey);
  ProviderRecord r = media_record("video", "openai_compatible", "veo3.1");
  r.video_provider = "runway";
  r.video_aspect_ratio = "16:9";
  r.video_resolution = "1080p";
  r.video_duration = 5;
  r.video_template = "";
  r.endpoint = "https://api.dev.runwayml.com/v1/text_to_video";
  put(r);
  auto s = video_generation_settings(sources(), "scope");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->aspect_ratio, "16:9");
  EXPECT_EQ(s->resolution, "1080p");
  // The stored duration of 5 is not allowed for this model, so the default of 4 replaces it while
  // the stored ratio and resolution are kept.
  EXPECT_EQ(s->duration, 4u);
  // The record leaves audio unset, which means on for providers other than the platform.
  EXPECT_TRUE(s->audio);
  EXPECT_EQ(s->api_key.value, kSecretKey);
  EXPECT_EQ(s->provider, "runway");
  EXPECT_EQ(s->endpoint, "https://api.dev.runwayml.com/v1/text_to_video");
  EXPECT_FALSE(s->platform);

  // A ratio without its resolution takes both from the defaults; audio follows the record.
  r.video_resolution.reset();
  r.video_audio = false;
  put(r);
  s = video_generation_settings(sources(), "scope");
  ASSERT_TRUE(s);
  // The ratio equals the default, so it would look the same either way; the resolution changing
  // from 1080p to 720p is what shows the fallback.
  EXPECT_EQ(s->aspect_ratio, "16:9");
  EXPECT_EQ(s->resolution, "720p");
  EXPECT_FALSE(s->audio);

  // A blank stored key and a failing store are refused without naming any key.
  secrets_.keys["prov-video"] = "   ";
  auto blank = video_generation_settings(sources(), "scope");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().kind, MediaGenErrorKind::Unauthorized);
  EXPECT_EQ(video_error_code(blank.error()), "video_unauthorized");
  // A good key is put back first, so the next refusal comes from the failing read and not from the
  // blank key.
  secrets_.keys["prov-video"] = std::string(kSecretKey);
  secrets_.fail = true;
  auto failed = video_generation_settings(sources(), "scope");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, MediaGenErrorKind::Unauthorized);
  EXPECT_EQ(failed.error().message.find(kSecretKey), std::string::npos);

  // A model the table does not know is not usable.
  secrets_.fail = false;
  // The store works again and holds a valid key, which leaves the model name as the cause of the
  // error.
  r.model_name = "veo9";
  put(r);
  auto unknown = video_generation_settings(sources(), "scope");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().kind, MediaGenErrorKind::UnsupportedModel);
}

TEST_F(MediaSettings, ImageRatiosSizesAndKeys) {
  secrets_.keys["prov-image"] = std::string(kSecretKey);
  ProviderRecord r = media_record("image", "openai_compatible", "doubao-seedream-5-0-260128");
  r.image_provider = "volcengine";
  put(r);
  // No size is stored, so the expected "2K" is the model's first preset.
  auto s = image_generation_settings(sources(), "scope", "3:2");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->aspect_ratio, "3:2");
  EXPECT_EQ(s->size, "2K");
  EXPECT_EQ(s->api_key.value, kSecretKey);
  EXPECT_EQ(s->provider, "volcengine");

  r.model_name = "black-forest-labs/FLUX.2-pro";
  r.image_provider = "siliconflow";
  r.image_aspect_ratio = "4:3";
  put(r);
  // The requested ratio is not offered, so the nearest one wins over the stored 4:3. On the
  // logarithmic scale 2:1 is about 0.693 and 16:9 about 0.575, a gap of 0.118, against 0.405 for
  // 4:3.
  s = image_generation_settings(sources(), "scope", "2:1");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->aspect_ratio, "16:9");
  // "wide" has no colon and cannot be read as a ratio, so the stored 4:3 is used.
  s = image_generation_settings(sources(), "scope", "wide");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->aspect_ratio, "4:3");
  // This model does not list 5:4, and with no request either, the result drops to the last
  // fallback, "1:1".
  r.image_aspect_ratio = "5:4";
  put(r);
  s = image_generation_settings(sources(), "scope", std::nullopt);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->aspect_ratio, "1:1");

  r.model_name = "gpt-image-2.5-flare";
  r.image_provider = "openai";
  // Not a preset of this model, so the first preset, "1K", is expected instead of an error.
  r.image_size = "8K";
  put(r);
  s = image_generation_settings(sources(), "scope", std::nullopt);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->size, "1K");

  // A remote provider without a key is refused; a local engine goes on without one.
  secrets_.keys.clear();
  auto refused = image_generation_settings(sources(), "scope", std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(image_error_code(refused.error()), "image_unauthorized");
  r.image_provider = "local_comfyui";
  r.model_name = "sdxl";
  r.endpoint = "http://127.0.0.1:8188";
  r.image_workflow = "{}";
  // This size is among the local model's presets and is therefore kept, unlike "8K" above.
  r.image_size = "768";
  put(r);
  s = image_generation_settings(sources(), "scope", std::nullopt);
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->api_key.value.empty());
  EXPECT_EQ(s->size, "768");
  EXPECT_EQ(s->workflow, "{}");
  EXPECT_EQ(s->endpoint, "http://127.0.0.1:8188");
}

TEST_F(MediaSettings, PlatformImageSizes) {
  MediaCatalog catalog;
  catalog.items[{"image_generate", "relay-image"}] = PlatformMediaItem{};
  ProviderRecord r = media_record("image", "corvane_platform", "relay-image");
  // Both this stored ratio and the "3:2" request below are ignored for the platform, so the
  // resulting ratio is expected to be empty.
  r.image_aspect_ratio = "16:9";
  r.image_size = " 1024*1024 ";
  put(r);
  auto s = image_generation_settings(sources(&catalog), "scope", "3:2");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->size, "1024*1024");
  EXPECT_TRUE(s->aspect_ratio.empty());
  EXPECT_TRUE(s->platform);
  // One value per rule: the wrong separator, too few digits, too many digits, and nothing after
  // the star. The message must repeat the refused size.
  for (const char* bad : {"1024x1024", "10*1024", "12345*1024", "1024*"}) {
    r.image_size = bad;
    put(r);
    auto failed = image_generation_settings(sources(&catalog), "scope", std::nullopt);
    ASSERT_FALSE(failed) << bad;
    EXPECT_EQ(failed.error().message, std::string("unsupported size ") + bad);
  }
  // An absent size is accepted and passed on as empty, whereas a malformed one is refused.
  r.image_size.reset();
  put(r);
  s = image_generation_settings(sources(&catalog), "scope", std::nullopt);
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->size.empty());
  // Without an account the platform model is not listed.
  auto unlisted = image_generation_settings(sources(), "scope", std::nullopt);
  ASSERT_FALSE(unlisted);
  EXPECT_EQ(unlisted.error().kind, MediaGenErrorKind::UnsupportedModel);
}

TEST_F(MediaSettings, ChatProviderAccess) {
  // The vault has no chat configuration yet, so there is nothing to resolve.
  EXPECT_FALSE(chat_provider_access(sources(), std::nullopt));
  ProviderRecord chat = media_record("chat", "openai_compatible", " vision-model ");
  chat.supports_vision = true;
  chat.endpoint = "https://api.example.com/v1";
  put(chat);
  // A remote endpoint without a key does not qualify.
  EXPECT_FALSE(chat_provider_access(sources(), std::nullopt));
  // The key is the one thing that changes between the refused call above and the accepted one
  // below.
  secrets_.keys["prov-chat"] = std::string(kSecretKey);
  auto access = chat_provider_access(sources(), std::nullopt);
  ASSERT_TRUE(access);
  EXPECT_EQ(access->provider_id, "prov-chat");
  // The model was stored with surrounding spaces and comes back trimmed.
  EXPECT_EQ(access->model, "vision-model");
  EXPECT_EQ(access->endpoint, "https://api.example.com/v1");
  EXPECT_EQ(access->api_key.value, kSecretKey);
  EXPECT_FALSE(access->platform);
}

}  // namespace
}  // namespace lorvex::media
