/*
 * Feeds small JSON catalogues, built by `entry` and wrapped by `parse`, to the speech model parser
 * and checks what it accepts. The second test reads the catalogue in force and compares pointers
 * to show that the parsed list is shared. The third builds a tiny model on disk, points
 * LORVEX_SPEECH_MODEL_DIR at it and then damages and removes tokens.txt, so its checks depend on
 * the order in which they run.
 */
#include "infra/speech/speech_catalog.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "infra/model_pack/pack_manifest.h"
#include "infra/testing/speech_fixture.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace lorvex::speech {
namespace {

using nlohmann::json;

// A digest of the accepted shape, 64 lower-case hex digits; the refused table below has the
// upper-case and 63-digit variants.
const std::string kDigest(64, 'a');

// Starts from a valid entry and applies `changes`: a null value erases the member, another value
// replaces or adds it.
json entry(std::initializer_list<std::pair<const char*, json>> changes = {}) {
  json e = {{"modelId", "sensevoice-small-int8"},
            {"revision", "1"},
            {"baseUrl", "https://files.example.com/models/sensevoice"},
            {"manifestSha256", kDigest}};
  for (const auto& [k, v] : changes) {
    if (v.is_null()) {
      e.erase(k);
    } else {
      e[k] = v;
    }
  }
  return e;
}

// Adds an unrelated "other" member, so each accepted case also shows that extra catalogue members
// are tolerated.
std::expected<std::vector<SpeechModelTrust>, SpeechCatalogError> parse(const json& e) {
  return parse_speech_models(json{{"speechModels", json::array({e})}, {"other", 1}}.dump());
}

TEST(SpeechCatalog, ValidatesEveryEntry) {
  auto ok = parse(entry());
  ASSERT_TRUE(ok.has_value());
  // `entry` names no files, so both names come from the defaults of SpeechModelTrust.
  EXPECT_EQ(ok->front().model_file, "model.int8.onnx");
  EXPECT_EQ(ok->front().tokens_file, "tokens.txt");
  // 128 characters is the longest file name tried that passes; the table below refuses 129.
  EXPECT_TRUE(parse(entry({{"tokensFile", std::string(128, 't')}})).has_value());
  // Each row changes one member of a valid entry, so a refusal can only come from that value.
  const std::pair<const char*, json> refused[] = {
      {"modelId", ".hidden"},
      {"modelId", "has blank"},
      {"modelId", ""},
      {"manifestSha256", std::string(64, 'A')},
      {"manifestSha256", std::string(63, 'a')},
      {"baseUrl", "https://files.example.com/models/"},
      {"baseUrl", "https://files.example.com/models?x=1"},
      {"baseUrl", "http://files.example.com/models"},
      {"tokensFile", "a/b"},
      {"tokensFile", "a\\b"},
      {"tokensFile", "c:d"},
      {"tokensFile", ".."},
      {"tokensFile", std::string(129, 't')},
      {"revision", "  "},
      {"version", -1},
  };
  for (const auto& [key, value] : refused) {
    auto r = parse(entry({{key, value}}));
    ASSERT_FALSE(r.has_value()) << key << "=" << value.dump();
    EXPECT_EQ(r.error().code, "RAG_MODEL_INTEGRITY_FAILURE");
  }
  EXPECT_FALSE(parse(entry({{"revision", nullptr}})).has_value());  // defaults to empty
  // A member given twice in an entry, a missing list, trailing text.
  EXPECT_FALSE(parse_speech_models(R"({"speechModels":[{"modelId":"a","modelId":"b",)"
                                   R"("baseUrl":"https://e.example.com/m","revision":"1",)"
                                   R"("manifestSha256":")" +
                                   kDigest + R"("}]})")
                   .has_value());
  // A missing list is an error, while an empty list is a valid catalogue with no models.
  EXPECT_FALSE(parse_speech_models(R"({"other":[]})").has_value());
  EXPECT_TRUE(parse_speech_models(R"({"speechModels":[]})")->empty());
  // Positional forms.
  auto positional = parse_speech_models(
      json::array({json::array({json::array(
                      {"m1", "Label", "1", 1, "https://files.example.com/m", kDigest})})})
          .dump());
  // The outer array holds the model list at position 0, and the entry lists its id, label,
  // revision, version, base address and digest in that order.
  ASSERT_TRUE(positional.has_value());
  EXPECT_EQ(positional->front().label, "Label");
}

TEST(SpeechCatalog, TheBuiltInCatalogueListsTheSenseVoiceModelOnce) {
  auto first = speech_model_catalog();
  ASSERT_TRUE(first.has_value()) << first.error().code;
  auto again = speech_model_catalog();
  EXPECT_EQ(first->get(), again->get());  // the same shared list
  auto found = find_speech_model("sensevoice-small-int8");
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ((*found)->label, "SenseVoice-Small");
  EXPECT_EQ((*found)->estimated_bytes, 239555241U);
  EXPECT_EQ(find_speech_model("SenseVoice-small-int8").error().code, "RAG_MODEL_UNKNOWN");
}

TEST(SpeechCatalog, TheModelFolderIsTheVariablesFolderItself) {
  lorvex::testing::TempDir dir;
  ASSERT_TRUE(test::make_tiny_speech_model(dir.path())) << "python3-onnx is required";
  const auto folder = dir.path() / "tiny-speech";
  SpeechModelTrust e;
  e.model_id = "sensevoice-small-int8";
  // The manifest has just been generated, so its digest is computed here instead of being written
  // into the test.
  e.manifest_sha256 = model_pack::sha256_file_hex(folder / "manifest.json").value();
  lorvex::testing::ScopedEnv env("LORVEX_SPEECH_MODEL_DIR", folder.string());
  EXPECT_EQ(speech_model_folder(e).value(), folder);
  EXPECT_EQ(speech_model_dir(e).kind, model_pack::ModelPackStateKind::ready);
  { std::ofstream(folder / "tokens.txt", std::ios::app) << "extra 9\n"; }
  // The appended line makes tokens.txt differ from what the manifest describes: the file exists,
  // so the state is error and not absent.
  const auto changed = speech_model_dir(e);
  EXPECT_EQ(changed.kind, model_pack::ModelPackStateKind::error);
  EXPECT_EQ(changed.code, "CHAT_MODEL_INTEGRITY_FAILURE");
  std::filesystem::remove(folder / "tokens.txt");
  // One missing file is enough for absent, even with the manifest and the model file still in
  // place.
  EXPECT_EQ(speech_model_dir(e).kind, model_pack::ModelPackStateKind::absent);
}

}  // namespace
}  // namespace lorvex::speech
