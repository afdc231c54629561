// The speech commands through the headless driver on a real vault: the status and settings with
// their data boundaries, the recording checks before any route, the cloud route against a
// transcription server on 127.0.0.1, the local route through the real ONNX Runtime with the tiny
// SenseVoice-shaped model the tests build, its download from a mirror on 127.0.0.1, and a
// removal that deletes only the files the model's manifest names.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "core/helpers/base64.h"
#include "gui/local_models/chat_model_download.h"
#include "gui/testing/chat_commands_fixture.h"
#include "infra/catalog/builtin_catalogs.h"
#include "infra/catalog/catalog_slots.h"
#include "infra/common/secret_reader.h"
#include "infra/engine/engine_dirs.h"
#include "infra/model_pack/pack_manifest.h"
#include "infra/platform_client/platform_session.h"
#include "infra/providers/provider_store.h"
#include "infra/speech/speech_provider.h"
#include "infra/testing/platform_client_fixture.h"
#include "infra/testing/speech_fixture.h"
#include "testing/eventually.h"
#include "testing/http_server.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"
#include "testing/tls_front.h"

// The runtime keeps an allocation of its process-wide environment until exit.
extern "C" __attribute__((used)) const char* __lsan_default_suppressions() {
  // The leak sanitizer looks this function up by its C name and reads one "leak:<pattern>" rule
  // per line. The attribute keeps the function in the binary although nothing here calls it.
  return "leak:libonnxruntime.so.1\n";
}

namespace lorvex::gui {
namespace {

namespace fs = std::filesystem;
using chat_test::ChatCommandTest;
using chat_test::json;
using lorvex::testing::eventually;
using lorvex::testing::HttpResponseWriter;
using lorvex::testing::HttpServer;
using lorvex::testing::RecordedRequest;

constexpr std::string_view kLocalId = "sensevoice-small-int8";
constexpr std::string_view kStatusEvent = "lorvex://speech-status";
constexpr std::string_view kProgressEvent = "lorvex://speech-model-progress";
// One fixed id serves the provider row and its stored key, so saving the provider again replaces
// the row and keeps the key.
const std::string kCloudId = "44444444-4444-4444-8444-444444444444";

// Encodes with the alphabet and flag that speech_transcribe uses to decode, so a recording refused
// in a test is refused for its content, not its encoding.
std::string base64_of(const std::vector<std::uint8_t>& bytes) {
  return helpers::base64_encode(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
      helpers::Base64Alphabet::Standard, true);
}

// The valid recording for tests that are about something else: 16,000 samples, which the command
// reports as 1000 ms.
const std::vector<std::uint8_t> kToneWav =
    speech::test::wav_file(speech::test::tone(16000, 440, 9000));

class SpeechCommands : public ChatCommandTest {
 protected:
  void TearDown() override {
    // A download runs on a detached thread that uses the catalogue and the agent override, so the
    // slot must be empty before either is reset.
    EXPECT_TRUE(eventually([&] { return !driver.state().runtime->downloads.slot_label(); }));
    engine::set_executable_dir_override(std::nullopt);
    set_chat_model_pack_agent(std::nullopt);
    catalog::clear_catalog_slots();
    ChatCommandTest::TearDown();
  }

  // Saves straight into the vault, without the speech commands. The id is constant, so a second
  // call in one test edits the same row. An ASSERT in a helper returns from the helper alone; the
  // test itself goes on.
  void save_speech_provider(const std::string& endpoint, const std::string& model_name,
                            std::string provider_type = "openai_compatible") {
    providers::ProviderConfigInput input;
    input.id = kCloudId;
    input.name = "Transcriber";
    input.provider_type = std::move(provider_type);
    input.endpoint = endpoint;
    input.model_name = model_name;
    input.model_type = "speech";
    ASSERT_TRUE(providers::save_provider_config(*vault, input).has_value());
  }
  // Stored under the provider service and the row's id, the place from which the commands resolve
  // a provider's key.
  void store_key(const std::string& key) {
    ASSERT_TRUE(driver.state()
                    .secrets->write_secret(common::kProviderSecretService, kCloudId, key)
                    .has_value());
  }
  json status() {
    auto s = call("speech_status");
    EXPECT_TRUE(s.ok) << s.value.dump();
    return s.value;
  }
  testing::CallResult transcribe(const std::vector<std::uint8_t>& wav) {
    return call("speech_transcribe", {{"wavBase64", base64_of(wav)}});
  }

  // The app home's catalogue with the local model's entry pinned to `manifest_sha256` (and
  // fetched from `base_url` when given), reloaded for the process.
  void publish_local_model(const std::string& manifest_sha256, std::string base_url = {}) {
    // Starts from the built-in catalogue, so the rest of the entry stays as the program ships it
    // and just the digest and the address change.
    json doc = json::parse(catalog::builtin_models_json());
    for (json& entry : doc["speechModels"]) {
      if (entry["modelId"] != kLocalId) continue;
      entry["allowOverride"] = true;  // the tiny model's digest differs from the built-in one
      entry["manifestSha256"] = manifest_sha256;
      if (!base_url.empty()) entry["baseUrl"] = base_url;
    }
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the catalogue is reloaded from it.
    std::ofstream(driver.home() / "models.json") << doc.dump(2);
    auto reloaded = catalog::reload_catalogs();
    ASSERT_TRUE(reloaded.has_value()) << reloaded.error().code;
  }
  // The ONNX Runtime library of the tests counts as installed beside a stand-in program folder.
  bool install_runtime() {
    const char* lib = std::getenv("ORT_DYLIB_PATH");
    // Returning false lets the caller skip the test on a machine without the library, instead of
    // failing it.
    if (lib == nullptr || !fs::is_regular_file(lib)) return false;
    // The link carries the library's versioned file name, which is what the installation check
    // finds in the program folder once the override points there.
    fs::create_symlink(lib, program_.path() / "libonnxruntime.so.1");
    engine::set_executable_dir_override(program_.path());
    return true;
  }

  // Members outlive TearDown, so the executable folder override is cleared before this directory
  // is deleted.
  lorvex::testing::TempDir program_;
  lorvex::testing::TempDir models_;
};

TEST_F(SpeechCommands, SettingsAndTheDataBoundaryOfACloudChoice) {
  json s = status();
  // A new home starts with dictation off, and the local model is described even though it is not
  // chosen.
  EXPECT_EQ(s["kind"], "off");
  EXPECT_EQ(s["ready"], false);
  EXPECT_EQ(s["notReady"], "SPEECH_NOT_CONFIGURED");
  EXPECT_EQ(s["language"], "auto");
  EXPECT_EQ(s["local"]["modelId"], kLocalId);
  EXPECT_EQ(s["local"]["state"], "absent");

  ASSERT_TRUE(call("speech_set_language", {{"language", " en "}}).ok);
  EXPECT_EQ(saved_config().speech.language, "en");
  EXPECT_FALSE(driver.events_named(kStatusEvent).empty());
  // French is not among the accepted languages. The refusal must leave the "en" saved just before.
  auto french = call("speech_set_language", {{"language", "fr"}});
  ASSERT_TRUE(french.rejected_with("INVALID_INPUT")) << french.value.dump();
  EXPECT_EQ(french.value["message_key"], "common.config.speech_language_invalid");
  EXPECT_EQ(saved_config().speech.language, "en");

  // Refusals leave the choice off.
  struct Refusal {
    std::string model;
    std::string code;
  };
  // One id that matches nothing and one that the catalogue knows but that is not installed.
  // Neither can be cured by repeating the call, hence the retry flag is false.
  for (const Refusal& r : std::vector<Refusal>{{"nowhere", "SPEECH_PROVIDER_MISSING"},
                                               {std::string(kLocalId), "SPEECH_MODEL_NOT_READY"}}) {
    auto refused = call("speech_set_model", {{"model", r.model}});
    ASSERT_TRUE(refused.rejected_with(r.code)) << r.model << " " << refused.value.dump();
    EXPECT_EQ(refused.value["retryable"], false);
  }
  // A third-party endpoint needs a key, then the confirmation of exactly this provider.
  save_speech_provider("https://speech.example.com/v1/audio/transcriptions", "whisper-1");
  // With neither key nor confirmation the key is reported first; once the key is stored, the same
  // call asks for the confirmation.
  ASSERT_TRUE(call("speech_set_model", {{"model", kCloudId}}).rejected_with("SPEECH_KEY_MISSING"));
  store_key("sk-speech");
  ASSERT_TRUE(call("speech_set_model", {{"model", kCloudId}})
                  .rejected_with("SPEECH_CONFIRMATION_REQUIRED"));
  // Three kinds of refusal have passed by now, and none of them may have written a choice.
  EXPECT_EQ(saved_config().speech.model, "");
  s = status();
  EXPECT_EQ(s["kind"], "off");

  ASSERT_TRUE(call("speech_confirm_cloud", {{"providerId", kCloudId}}).ok);
  // The saved value must equal the fingerprint of id, endpoint and model name together, which is
  // what makes the later edit of the name count.
  EXPECT_EQ(saved_config().speech.confirmed,
            speech::speech_confirmation_fingerprint(
                kCloudId, "https://speech.example.com/v1/audio/transcriptions", "whisper-1"));
  auto chosen = call("speech_set_model", {{"model", kCloudId}});
  ASSERT_TRUE(chosen.ok) << chosen.value.dump();
  s = status();
  EXPECT_EQ(s["kind"], "cloud");
  EXPECT_EQ(s["ready"], true) << s.dump();
  EXPECT_EQ(s["model"], kCloudId);
  EXPECT_EQ(s["cloud"]["boundary"], "third_party");
  EXPECT_EQ(s["cloud"]["host"], "speech.example.com");
  EXPECT_EQ(s["cloud"]["hasKey"], true);
  EXPECT_EQ(s["cloud"]["confirmed"], true);
  // The status says that a key exists but must not contain the key itself.
  EXPECT_EQ(s["cloud"].dump().find("sk-speech"), std::string::npos);
  // The choice lives in two places, the configuration and the active row in the vault, and both
  // have to agree.
  auto active = providers::get_active_provider_config(*vault, "speech");
  ASSERT_TRUE(active && *active);
  EXPECT_EQ((*active)->id, kCloudId);

  // Another model name on the same row invalidates the confirmation.
  save_speech_provider("https://speech.example.com/v1/audio/transcriptions", "whisper-2");
  s = status();
  EXPECT_EQ(s["notReady"], "SPEECH_CONFIRMATION_REQUIRED");
  // The status already shows the problem, but the transcription must refuse on its own too,
  // because a caller need not ask for the status first.
  auto refused = transcribe(kToneWav);
  EXPECT_TRUE(refused.rejected_with("SPEECH_CONFIRMATION_REQUIRED")) << refused.value.dump();

  // Choosing nothing turns dictation off and releases the provider row.
  ASSERT_TRUE(call("speech_set_model", {{"model", ""}}).ok);
  EXPECT_EQ(status()["kind"], "off");
  active = providers::get_active_provider_config(*vault, "speech");
  ASSERT_TRUE(active.has_value());
  EXPECT_FALSE(active->has_value());
}

TEST_F(SpeechCommands, TheRecordingIsCheckedBeforeAnyRoute) {
  // 8000 samples, half a second, all at the value 63: long enough to pass the length check, so the
  // refusal is due to the silence.
  const std::string silent = base64_of(speech::test::wav_file(std::vector<std::int16_t>(8000, 63)));
  // 4799 samples at 16,000 a second last just under 300 ms, one sample short of it.
  const std::string too_short =
      base64_of(speech::test::wav_file(speech::test::tone(4799, 440, 9000)));
  // One character over the limit. The text is not a recording either, so the code for too long
  // shows that the size is checked before the content.
  std::string oversized(2'700'001, 'A');
  struct Case {
    std::string name;
    std::string wav_base64;
    std::string code;
  };
  // Each case fails one check of speech_transcribe. The last is a valid recording: it passes all
  // the audio checks and stops at the missing model, which shows that audio is judged before the
  // settings.
  const std::vector<Case> cases = {
      {"empty", "", "SPEECH_AUDIO_INVALID"},
      {"line break", base64_of(kToneWav).insert(76, "\n"), "SPEECH_AUDIO_INVALID"},
      {"data address", "data:audio/wav;base64," + base64_of(kToneWav), "SPEECH_AUDIO_INVALID"},
      {"stereo", base64_of(speech::test::wav_file(speech::test::tone(16000, 440, 9000), 16000, 2)),
       "SPEECH_AUDIO_INVALID"},
      {"too short", too_short, "SPEECH_AUDIO_TOO_SHORT"},
      {"silent", silent, "SPEECH_AUDIO_SILENT"},
      {"oversized text", oversized, "SPEECH_AUDIO_TOO_LONG"},
      {"no model chosen", base64_of(kToneWav), "SPEECH_NOT_CONFIGURED"},
  };
  for (const Case& c : cases) {
    auto r = call("speech_transcribe", {{"wavBase64", c.wav_base64}});
    ASSERT_TRUE(r.rejected_with(c.code)) << c.name << ": " << r.value.dump();
    // Builds the expected key from the code itself, so each code used here must have its own row
    // in the error table; the fallback keys would not match.
    EXPECT_EQ(
        r.value["message_key"], "backend.error." +
                                    [&] {
                                      std::string lower = c.code;
                                      for (char& ch : lower)
                                        ch = static_cast<char>(std::tolower(ch));
                                      return lower;
                                    }())
        << c.name;
    // Every early return must release the flag, or the next case would be answered with
    // SPEECH_BUSY.
    EXPECT_FALSE(driver.state().runtime->speech_transcribing.load()) << c.name;
  }
  // One transcription at a time: a call while one runs is refused at once and leaves the flag.
  driver.state().runtime->speech_transcribing = true;
  // The flag is set by hand to stand for a running transcription, which avoids a race with a real
  // one.
  auto busy = transcribe(kToneWav);
  ASSERT_TRUE(busy.rejected_with("SPEECH_BUSY")) << busy.value.dump();
  EXPECT_EQ(busy.value["retryable"], true);
  EXPECT_EQ(busy.value["message"], "The previous recording is still being recognized.");
  EXPECT_EQ(busy.value["next_step"], "Try again in a moment.");
  // The refused call did not own the flag, so it must still be set. Clearing it would let a third
  // call in beside the running one.
  EXPECT_TRUE(driver.state().runtime->speech_transcribing.load());
  driver.state().runtime->speech_transcribing = false;
}

TEST_F(SpeechCommands, ALocalNetworkProviderTranscribesWithoutKeyOrConfirmation) {
  std::mutex mutex;
  std::string answer = R"({"text":"  hello there  "})";
  int answer_status = 200;
  // The handler runs on the server's side while the test changes the answer between calls, so both
  // take the mutex.
  HttpServer server([&](const RecordedRequest&, HttpResponseWriter& w) {
    std::lock_guard lock(mutex);
    w.reply(answer_status, answer, {{"Content-Type", "application/json"}});
  });
  save_speech_provider(server.url("/v1/audio/transcriptions"), "whisper-local");
  // The server listens on the loopback, which counts as a private host, so the choice succeeds
  // with no key stored and nothing confirmed.
  ASSERT_TRUE(call("speech_set_model", {{"model", kCloudId}}).ok);
  json s = status();
  EXPECT_EQ(s["cloud"]["boundary"], "local_network");
  EXPECT_EQ(s["ready"], true);

  auto text = transcribe(kToneWav);
  ASSERT_TRUE(text.ok) << text.value.dump();
  // The spaces around the server's text are gone from the result.
  EXPECT_EQ(text.value["text"], "hello there");
  EXPECT_EQ(text.value["source"], "cloud");
  EXPECT_EQ(text.value["durationMs"], 1000);
  const auto sent = server.requests();
  // One request for one recording: neither choosing the model nor asking for the status contacted
  // the server.
  ASSERT_EQ(sent.size(), 1U);
  EXPECT_EQ(sent[0].target, "/v1/audio/transcriptions");
  EXPECT_NE(sent[0].body.find("whisper-local"), std::string::npos);
  // The first 44 bytes, the length of a plain PCM WAV header, appear unchanged in the body, so the
  // recording travels as a WAV file.
  EXPECT_NE(sent[0].body.find(std::string(kToneWav.begin(), kToneWav.begin() + 44)),
            std::string::npos);

  {
    std::lock_guard lock(mutex);
    answer = R"({"text":"   "})";
  }
  // White space alone is trimmed to nothing and counts as no speech, although the server answered
  // with success.
  EXPECT_TRUE(transcribe(kToneWav).rejected_with("SPEECH_NO_SPEECH"));
  {
    std::lock_guard lock(mutex);
    answer = R"({"error":"bad key"})";
    answer_status = 401;
  }
  // A 401 answer is reported as the provider's refusal, not as a network or general failure.
  EXPECT_TRUE(transcribe(kToneWav).rejected_with("SPEECH_PROVIDER_REJECTED"));
  EXPECT_FALSE(driver.state().runtime->speech_transcribing.load());
}

TEST_F(SpeechCommands, APlatformRowTranscribesThroughTheConnectedAccount) {
  // The platform's side: the recording as an artifact, then an "asr" execution answered at once.
  std::mutex mutex;
  json submitted;
  // Answers the two calls of the platform route, the upload and the transcription. Any other path
  // gets 404, so a wrong address fails the test.
  HttpServer platform([&](const RecordedRequest& r, HttpResponseWriter& w) {
    std::lock_guard lock(mutex);
    const lorvex::testing::HeaderList headers{{"Content-Type", "application/json"}};
    if (r.target.starts_with("/api/v1/lorvex/platform/artifacts")) {
      w.reply(200, R"({"artifactId":"art-1"})", headers);
    } else if (r.target == "/api/v1/lorvex/platform/audio/transcriptions") {
      submitted = json::parse(r.body);
      w.reply(200,
              json{{"requestId", "r"},
                   {"executionState", "succeeded"},
                   {"result", {{"text", " 平台识别 "}, {"duration_ms", 1000}}}}
                  .dump(),
              headers);
    } else {
      w.reply(404, "{}", headers);
    }
  });
  // A platform row needs no endpoint, key or confirmation, only the connected account.
  save_speech_provider("", "asr-small", "corvane_platform");
  // The choice is allowed before the account is connected. The missing connection appears in the
  // status and stops the transcription instead.
  ASSERT_TRUE(call("speech_set_model", {{"model", kCloudId}}).ok);
  json s = status();
  EXPECT_EQ(s["cloud"]["boundary"], "platform");
  EXPECT_EQ(s["notReady"], "SPEECH_PLATFORM_NOT_CONNECTED");
  EXPECT_TRUE(transcribe(kToneWav).rejected_with("SPEECH_PLATFORM_NOT_CONNECTED"));

  auto storage = std::make_shared<platform_client::test::MemorySecretStorage>();
  platform_client::set_platform_session(
      platform_client::test::make_test_platform_client(platform.url(""), storage));
  // The session is process-wide. A destructor removes it even when an ASSERT leaves the test
  // early, and as this object is declared after the server it runs while the server still exists.
  struct Disconnect {
    ~Disconnect() { platform_client::set_platform_session(nullptr); }
  } disconnect;
  s = status();
  EXPECT_EQ(s["ready"], true) << s.dump();
  // For a platform row the connected account takes the place of a key; nothing was stored for this
  // provider.
  EXPECT_EQ(s["cloud"]["hasKey"], true);
  ASSERT_TRUE(call("speech_set_language", {{"language", "zh"}}).ok);
  auto text = transcribe(kToneWav);
  ASSERT_TRUE(text.ok) << text.value.dump();
  EXPECT_EQ(text.value["text"], "平台识别");
  EXPECT_EQ(text.value["source"], "platform");
  std::lock_guard lock(mutex);
  // The model name of the provider row has to reach the platform in the submitted request.
  EXPECT_EQ(submitted.dump().find("asr-small") != std::string::npos, true) << submitted.dump();
}

TEST_F(SpeechCommands, TheLocalModelTranscribesAndItsRemovalKeepsTheUsersFiles) {
  if (!install_runtime()) GTEST_SKIP() << "ORT_DYLIB_PATH does not name the ONNX Runtime library";
  ASSERT_TRUE(speech::test::make_tiny_speech_model(models_.path())) << "python3-onnx is required";
  const fs::path folder = models_.path() / "tiny-speech";
  // This file is not in the manifest, so it must survive the removal at the end of the test.
  std::ofstream(folder / "notes.txt") << "the user's own file";
  // Naming the folder through the variable makes it the user's own, which is why the removal later
  // leaves it standing.
  lorvex::testing::ScopedEnv env("LORVEX_SPEECH_MODEL_DIR", folder.string());
  // The catalogue has to carry the digest of this manifest, or the folder would not be accepted as
  // the model.
  publish_local_model(model_pack::sha256_file_hex(folder / "manifest.json").value());

  json s = status();
  EXPECT_EQ(s["local"]["state"], "ready");
  EXPECT_EQ(s["local"]["engineInstalled"], true);
  EXPECT_EQ(s["local"]["installPath"], folder.string());
  // The model is installed, but warming up follows the configured choice and there is none yet.
  EXPECT_EQ(call("speech_prepare").value["state"], "unavailable");  // not chosen yet
  ASSERT_TRUE(call("speech_set_model", {{"model", kLocalId}}).ok);
  ASSERT_TRUE(call("speech_set_language", {{"language", "en"}}).ok);
  s = status();
  EXPECT_EQ(s["kind"], "local");
  EXPECT_EQ(s["ready"], true) << s.dump();

  // The warm-up loads the recogniser in the background; the next call finds it loaded.
  auto prepared = call("speech_prepare");
  ASSERT_TRUE(prepared.ok) << prepared.value.dump();
  EXPECT_EQ(prepared.value["state"], "loading");
  EXPECT_TRUE(eventually([&] { return call("speech_prepare").value["state"] == "ready"; }));

  auto wav = speech::test::spoken_wav(models_.path(), "hello there");
  ASSERT_TRUE(wav.has_value()) << "espeak-ng and sox are required";
  auto text = transcribe(*wav);
  ASSERT_TRUE(text.ok) << text.value.dump();
  EXPECT_EQ(text.value["source"], "local");
  std::istringstream words(text.value["text"].get<std::string>());
  std::string word;
  int count = 0;
  // The tiny model knows no real language and answers speech with the word "voice". The test
  // checks that word and not the spoken sentence; how often it appears is left open.
  while (words >> word) {
    EXPECT_EQ(word, "voice");
    ++count;
  }
  EXPECT_GT(count, 0) << text.value.dump();
  // Chinese gives only blanks on this model: no speech recognised.
  ASSERT_TRUE(call("speech_set_language", {{"language", "zh"}}).ok);
  // The language setting reaches the recogniser: the same recording that gave words in English now
  // gives an empty text, which becomes an error.
  EXPECT_TRUE(transcribe(*wav).rejected_with("SPEECH_NO_SPEECH"));

  // The removal takes the manifest's files and the stamp, never the folder the user named or
  // what else it holds, unloads the recogniser and turns dictation off.
  auto removed = call("speech_model_delete");
  ASSERT_TRUE(removed.ok) << removed.value.dump();
  EXPECT_FALSE(fs::exists(folder / "model.int8.onnx"));
  EXPECT_FALSE(fs::exists(folder / "tokens.txt"));
  EXPECT_FALSE(fs::exists(folder / "manifest.json"));
  EXPECT_TRUE(fs::exists(folder / "notes.txt"));
  // The removed model was the chosen one, so the choice is cleared with it.
  EXPECT_EQ(saved_config().speech.model, "");
  s = status();
  EXPECT_EQ(s["kind"], "off");
  EXPECT_EQ(s["local"]["state"], "absent");
  EXPECT_EQ(call("speech_prepare").value["state"], "unavailable");
  // The slot may be read only under its mutex. It must be empty, or the recogniser would keep
  // working from a model that has been deleted.
  std::lock_guard lock(driver.state().runtime->speech_engine.engine_mutex);
  EXPECT_EQ(driver.state().runtime->speech_engine.engine, nullptr);
}

TEST_F(SpeechCommands, TheModelDownloadsFromItsMirrorAndIsChosen) {
  if (!install_runtime()) GTEST_SKIP() << "ORT_DYLIB_PATH does not name the ONNX Runtime library";
  ASSERT_TRUE(speech::test::make_tiny_speech_model(models_.path())) << "python3-onnx is required";
  const fs::path source = models_.path() / "tiny-speech";
  HttpServer server([&](const RecordedRequest& r, HttpResponseWriter& w) {
    const std::string prefix = "/speech/";
    // The start is capped at the target's length because substr throws beyond the end. For the
    // target "/" it becomes 1 and the name is empty; the prefix check below then gives 404.
    const std::string name = r.target.substr(std::min(r.target.size(), prefix.size()));
    // Serves plain file names from the source folder. A further slash is refused, so a request
    // cannot reach into another directory.
    if (!r.target.starts_with(prefix) || name.find('/') != std::string::npos ||
        !fs::is_regular_file(source / name)) {
      w.reply(404, "");
      return;
    }
    const auto bytes = speech::test::read_bytes(source / name);
    w.reply(200, std::string(bytes.begin(), bytes.end()));
  });
  // The mirror is plain HTTP on the loopback, which the provider URL policy refuses: the model
  // packs' test agent reaches it, the catalogue keeps its public address form.
  lorvex::testing::TlsFront front({"files.lorvex.app"}, server.port());
  // Replaces the agent that the pack download would otherwise get, whatever the address. The
  // override is process-wide and TearDown removes it.
  set_chat_model_pack_agent(
      [](const url::Url&) -> std::expected<http::SharedHttpAgent, std::string> {
        return std::make_shared<const http::HttpAgent>();
      });
  publish_local_model(model_pack::sha256_file_hex(source / "manifest.json").value(),
                      "https://files.lorvex.app/speech");

  // With select set, the download thread chooses the model itself once the pack is installed; the
  // test makes no separate call for it.
  auto started = call("speech_model_download", {{"select", true}});
  ASSERT_TRUE(started.ok) << started.value.dump();
  // Both conditions are needed. The slot is freed before the choice is made, so an empty slot
  // alone could be seen while dictation is still off. On a timeout the progress events and the
  // requested paths are printed.
  ASSERT_TRUE(eventually([&] {
    return !driver.state().runtime->downloads.slot_label() && status()["kind"] == "local";
  })) << status().dump()
      << " " << [&] {
           std::string out;
           for (const auto& e : driver.events_named(kProgressEvent)) out += e.payload.dump() + "\n";
           for (const auto& r : server.requests()) out += r.target + "\n";
           return out;
         }();
  const auto progress = driver.events_named(kProgressEvent);
  ASSERT_FALSE(progress.empty());
  // The last event must be the ready phase, which is exempt from the throttle however quickly the
  // download ends.
  EXPECT_EQ(progress.back().payload["phase"], "ready") << progress.back().payload.dump();
  EXPECT_EQ(progress.back().payload["modelId"], kLocalId);
  // No folder is named through the environment here, so the model goes into the app home under its
  // own id.
  const fs::path installed = driver.home() / "models" / "speech" / std::string(kLocalId);
  json s = status();
  EXPECT_EQ(s["ready"], true) << s.dump();
  EXPECT_EQ(s["local"]["installPath"], installed.string());
  EXPECT_TRUE(fs::exists(installed / ".verified"));

  // One second of noise is enough for the tiny model to answer, so this test does not need the
  // speech tools.
  auto text = transcribe(speech::test::wav_file(speech::test::noise(16000, 12000)));
  ASSERT_TRUE(text.ok) << text.value.dump();
  EXPECT_EQ(text.value["text"], "voice");

  // The app home's own folder goes with its files once it is empty.
  ASSERT_TRUE(call("speech_model_delete").ok);
  EXPECT_FALSE(fs::exists(installed));
  EXPECT_EQ(status()["local"]["state"], "absent");
}

}  // namespace
}  // namespace lorvex::gui
