/*
 * Runs the catalogue loader on real files in a temporary folder and checks what it answers, which
 * bytes it leaves on disk, how the generation counter moves and which calibration ends up
 * installed. A typical test writes a variant of the built-in catalogue, loads it through the
 * fixture's helper with the rules of that catalogue, and compares text, file and error code. The
 * generation counter is shared by both catalogues across the process, so tests read it beforehand
 * and compare differences instead of fixed numbers. Refused input must leave both the file and the
 * counter as they were.
 */
#include "infra/catalog/catalog_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>

#include "core/rag/calibration.h"
#include "infra/catalog/builtin_catalogs.h"
#include "testing/temp_dir.h"

namespace lorvex::catalog {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// An equal inode before and after a load shows that the path still names the same file, which a
// comparison of contents cannot tell when a replacement has identical bytes.
ino_t inode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_ino;
}

// googletest builds a new fixture object for each test, so files written by one test are not seen
// by the next. The write helpers put a catalogue in place and the load helpers read that same path
// back.
class CatalogFileTest : public ::testing::Test {
 protected:
  fs::path models_path() const { return dir_ / "models.json"; }
  fs::path engines_path() const { return dir_ / "engines.json"; }

  // The last argument turns on the calibration check, which only the model catalogue has to pass;
  // the engine helper below hands over false.
  std::expected<CatalogText, EngineError> load_models() const {
    return load_catalog_file(builtin_models_json(), models_path(), model_catalog_rules(), true);
  }
  std::expected<CatalogText, EngineError> load_engines() const {
    return load_catalog_file(builtin_engines_json(), engines_path(), engine_catalog_rules(), false);
  }
  // Writes the built-in model catalogue changed by `edit`, pretty-printed.
  void write_models(const std::function<void(json&)>& edit) const {
    // Parsing the built-in text anew on each call means edits do not add up: a second
    // write_models() replaces the first variant completely.
    json doc = json::parse(builtin_models_json());
    edit(doc);
    dir_.write("models.json", doc.dump(2));
  }
  void write_engines(const std::function<void(json&)>& edit) const {
    json doc = json::parse(builtin_engines_json());
    edit(doc);
    dir_.write("engines.json", doc.dump(2));
  }

  testing::TempDir dir_;
};

// The fatal assertion comes first because error() may not be called on a result that holds a
// value. It leaves only this helper, so the calling test carries on with its next check.
void expect_integrity_failure(const std::expected<CatalogText, EngineError>& r,
                              const std::string& what) {
  ASSERT_FALSE(r.has_value()) << what;
  EXPECT_EQ(r.error(), engine_error(kRagModelIntegrityFailure)) << what;
}

TEST_F(CatalogFileTest, NoAppHomeTouchesNothing) {
  // Read before the call, because earlier tests in the same process may already have moved the
  // counter.
  const auto before = current_catalog_generation();
  auto r = load_catalog_file(builtin_models_json(), std::nullopt, model_catalog_rules(), true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, kRagHomeUnavailable);
  EXPECT_FALSE(r.error().retryable);
  EXPECT_EQ(current_catalog_generation(), before);
}

TEST_F(CatalogFileTest, MissingFileIsCreatedWithTheBuiltInText) {
  // The counter is read again in each round: the models load takes it from n to n+1, then the
  // engines load from n+1 to n+2.
  for (bool models : {true, false}) {
    const auto before = current_catalog_generation();
    auto r = models ? load_models() : load_engines();
    ASSERT_TRUE(r) << r.error().code;
    const std::string_view builtin = models ? builtin_models_json() : builtin_engines_json();
    EXPECT_EQ(*r->text, builtin);
    EXPECT_EQ(r->generation, before + 1);
    EXPECT_EQ(testing::read_file(models ? models_path() : engines_path()), builtin);
  }
}

TEST_F(CatalogFileTest, UnchangedFilesAreReturnedAsWrittenAndNotRewritten) {
  // The built-in text itself, and a hand-formatted copy (other indentation and member order).
  json doc = json::parse(builtin_models_json());
  // Blank characters around the document are valid JSON. Finding them in the answer shows that the
  // loader hands on the raw file text, not a parsed and serialised copy.
  const std::string hand = "\r\n  " + doc.dump(4) + " \t\n";
  for (const std::string& text : {std::string(builtin_models_json()), hand}) {
    dir_.write("models.json", text);
    // Taken after the write and before the load, so only what the loader does to the file can
    // change it.
    const auto inode = inode_of(models_path());
    auto r = load_models();
    ASSERT_TRUE(r) << r.error().code;
    EXPECT_EQ(*r->text, text);
    EXPECT_EQ(testing::read_file(models_path()), text);
    EXPECT_EQ(inode_of(models_path()), inode);
  }
}

TEST_F(CatalogFileTest, UpgradedFileIsRewrittenInTheSerialisedForm) {
  write_models([](json& doc) {
    // The built-in entry has version 1, so version 0 counts as older and the whole entry is
    // replaced; the context of 5 set on the next line must disappear with it.
    doc["modelLimits"][0]["version"] = 0;
    doc["modelLimits"][0]["context"] = 5;
    // No built-in entry has this model name, so the upgrade keeps it at the end of the list. The
    // value 10.0 is there to show that it is not written back as 10.
    doc["modelLimits"].push_back({{"model", "mine"}, {"context", 10.0}});
  });
  auto r = load_models();
  ASSERT_TRUE(r) << r.error().code;
  const std::string written = testing::read_file(models_path());
  EXPECT_EQ(*r->text, written);
  json upgraded = json::parse(written);
  // The replacement happens at the old position, so the upgraded entry is still the first one.
  EXPECT_EQ(upgraded["modelLimits"][0], json::parse(builtin_models_json())["modelLimits"][0]);
  EXPECT_EQ(upgraded["modelLimits"].back()["model"], "mine");
  // Two-space indentation, sorted members, floats that stay floats, no final newline.
  EXPECT_EQ(written, upgraded.dump(2));
  EXPECT_NE(written.back(), '\n');
  EXPECT_NE(written.find("\n  \"calibration\": {"), std::string::npos);
  EXPECT_NE(written.find("\"context\": 10.0"), std::string::npos);
  EXPECT_LT(written.find("\"calibration\""), written.find("\"schema\""));
  // The next load finds nothing to upgrade and leaves the file alone.
  const auto inode = inode_of(models_path());
  // The version is now level with the built-in one, so the merge reports no change. Without this
  // settling, each start would rewrite the file.
  auto again = load_models();
  ASSERT_TRUE(again);
  EXPECT_EQ(*again->text, written);
  EXPECT_EQ(inode_of(models_path()), inode);
}

TEST(CatalogSerialisedForm, TwoSpaceIndentByteOrderNoFinalNewline) {
  // Chosen to cover the corner cases in one document: upper case B sorts before a by byte value,
  // empty containers stay on one line, quotes and newlines are escaped, and é is written as plain
  // UTF-8.
  const json doc = json::parse(
      R"({"b": [], "a": {"z": 0.85, "y": 10.0, "x": {}, "w": [1, "t\n\"é"]}, "B": -3})");
  EXPECT_EQ(serialize_catalog(doc),
            "{\n"
            "  \"B\": -3,\n"
            "  \"a\": {\n"
            "    \"w\": [\n"
            "      1,\n"
            "      \"t\\n\\\"é\"\n"
            "    ],\n"
            "    \"x\": {},\n"
            "    \"y\": 10.0,\n"
            "    \"z\": 0.85\n"
            "  },\n"
            "  \"b\": []\n"
            "}");
  // A lone 0xFF byte is not valid UTF-8, so there is no JSON text for it and the serialiser has to
  // report failure.
  EXPECT_FALSE(serialize_catalog(json("\xff")));
}

TEST_F(CatalogFileTest, LegacyProviderArrayIsWrapped) {
  // A bare array at the top level is taken as the provider list. The other sections come from the
  // built-in catalogue, while the built-in providers are not added to the list.
  const std::string legacy = R"([{"id": "mine", "region": "cn", "endpoint": "https://x.example"}])";
  dir_.write("models.json", legacy);
  auto r = load_models();
  ASSERT_TRUE(r) << r.error().code;
  json expected = json::parse(builtin_models_json());
  expected["providers"] = json::parse(legacy);
  EXPECT_EQ(json::parse(*r->text), expected);
  EXPECT_EQ(testing::read_file(models_path()), *r->text);
}

TEST_F(CatalogFileTest, InvalidModelCataloguesAreRefused) {
  // With ok set the load must succeed and may rewrite the file; otherwise it must fail with the
  // integrity error and leave the bytes alone.
  struct Case {
    const char* what;
    std::function<void(json&)> edit;
    bool ok;
  };
  // The schema cases show that the number's kind matters: 1.0 and the text "1" are refused just as
  // 2 is. A missing section is forgiven only where the upgrade can add it back. It never creates a
  // calibration object, so that one stays missing and is refused. Repeated ids are refused for
  // embedding models but tolerated in the prefix rules.
  const std::vector<Case> cases = {
      {"schema 2", [](json& d) { d["schema"] = 2; }, false},
      {"schema 1.0", [](json& d) { d["schema"] = 1.0; }, false},
      {"schema -1", [](json& d) { d["schema"] = -1; }, false},
      {"schema text", [](json& d) { d["schema"] = "1"; }, false},
      {"schema missing", [](json& d) { d.erase("schema"); }, false},
      {"chat model without id", [](json& d) { d["chatModels"][0].erase("modelId"); }, false},
      {"chat models not an array", [](json& d) { d["chatModels"] = json::object(); }, false},
      // A missing speech model section comes back through the upgrade; one of the wrong kind
      // is kept and refused.
      {"speech models missing", [](json& d) { d.erase("speechModels"); }, true},
      {"speech models not an array", [](json& d) { d["speechModels"] = "x"; }, false},
      {"model limit without model",
       [](json& d) {
         // An entry without its identity member matches no built-in entry, so the merge leaves it
         // in place and the load still succeeds.
         d["modelLimits"].push_back({{"context", 1}});
       },
       true},
      {"model limits missing", [](json& d) { d.erase("modelLimits"); }, true},
      {"repeated embedding id",
       [](json& d) { d["embeddingModels"].push_back(d["embeddingModels"][0]); }, false},
      {"repeated prefix rule",
       [](json& d) { d["modelLimitRules"].push_back(d["modelLimitRules"][0]); }, true},
      {"built-in base URL changed",
       [](json& d) { d["embeddingModels"][0]["baseUrl"] = "https://elsewhere.example/m"; }, false},
      {"built-in base URL changed with override",
       [](json& d) {
         // The base URL of a built-in model is pinned to the built-in value; allowOverride on the
         // same entry lifts that.
         d["embeddingModels"][0]["baseUrl"] = "https://elsewhere.example/m";
         d["embeddingModels"][0]["allowOverride"] = true;
       },
       true},
      {"override that is not the value true",
       [](json& d) {
         // Only the JSON boolean lifts the pin, so the text "true" leaves the changed URL refused.
         d["embeddingModels"][0]["baseUrl"] = "https://elsewhere.example/m";
         d["embeddingModels"][0]["allowOverride"] = "true";
       },
       false},
      {"new model with any base URL",
       [](json& d) {
         // Copying a complete entry supplies the required members. The new modelId has no built-in
         // counterpart, so there is no URL to compare with and any value passes.
         json e = d["embeddingModels"][0];
         e["modelId"] = "my-model";
         e["baseUrl"] = "http://anything";
         d["embeddingModels"].push_back(e);
       },
       true},
      {"built-in digest removed", [](json& d) { d["chatModels"][1].erase("manifestSha256"); },
       false},
      {"calibration missing", [](json& d) { d.erase("calibration"); }, false},
      {"calibration with an empty prefix",
       [](json& d) { d["calibration"]["spaces"][0]["prefix"] = ""; }, false},
      {"not an object", [](json& d) { d = json("text"); }, false},
      {"empty object", [](json& d) { d = json::object(); }, false},
  };
  for (const auto& c : cases) {
    write_models(c.edit);
    // Kept to prove that a refused catalogue is not repaired, upgraded or replaced on disk.
    const std::string before = testing::read_file(models_path());
    auto r = load_models();
    if (c.ok) {
      EXPECT_TRUE(r) << c.what;
    } else {
      expect_integrity_failure(r, c.what);
      EXPECT_EQ(testing::read_file(models_path()), before) << c.what;
    }
  }
}

TEST_F(CatalogFileTest, EngineCatalogueRules) {
  write_engines([](json& d) { d["packages"][3].erase("platform"); });
  expect_integrity_failure(load_engines(), "package without platform");
  // 64 hexadecimal digits have the shape of a SHA-256 digest, so the refusal comes from the
  // difference to the built-in package and not from a malformed value.
  write_engines([](json& d) { d["packages"][0]["manifestSha256"] = std::string(64, 'a'); });
  expect_integrity_failure(load_engines(), "built-in package digest changed");
  // The engine catalogue has no calibration requirement.
  write_engines([](json& d) { d.erase("calibration"); });
  EXPECT_TRUE(load_engines());
}

TEST_F(CatalogFileTest, UnreadableFilesAreRefusedAndKept) {
  // An empty file is not treated like a missing one: it is refused and stays empty instead of
  // being filled with the built-in text.
  dir_.write("models.json", "");
  expect_integrity_failure(load_models(), "empty file");
  EXPECT_EQ(testing::read_file(models_path()), "");

  dir_.write("models.json", "{\"schema\": 1,");
  expect_integrity_failure(load_models(), "broken JSON");

  // The text behind the mark is the valid built-in catalogue, so the three leading bytes alone
  // cause the refusal.
  dir_.write("models.json", "\xEF\xBB\xBF" + std::string(builtin_models_json()));
  expect_integrity_failure(load_models(), "byte-order mark");

  // The regular file has to go first, since a folder cannot be created under a name already in
  // use.
  fs::remove(models_path());
  fs::create_directory(models_path());
  expect_integrity_failure(load_models(), "folder in place of the file");
  EXPECT_TRUE(fs::is_directory(models_path()));

  // Another file name is needed because models.json is now a folder. The file does not exist, so
  // the broken built-in text is the only possible cause of the failure.
  expect_integrity_failure(load_catalog_file("{", models_path().parent_path() / "other.json",
                                             model_catalog_rules(), true),
                           "broken built-in text");
}

TEST_F(CatalogFileTest, ReadOnlyFileIsUpgradedInMemoryOnly) {
  write_models([](json& d) { d["modelLimits"][0]["version"] = 0; });
  const std::string before = testing::read_file(models_path());
  fs::permissions(models_path(),
                  fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  // The second round shows that the outcome is stable: the file still says version 0, so the
  // upgrade is worked out again and the answer still says version 1.
  for (int i = 0; i < 2; ++i) {
    auto r = load_models();
    ASSERT_TRUE(r) << r.error().code;
    EXPECT_EQ(json::parse(*r->text)["modelLimits"][0]["version"], 1);
    EXPECT_EQ(testing::read_file(models_path()), before);
  }
}

TEST(CatalogFile, MissingAppHomeFolderIsNotCreated) {
  testing::TempDir dir;
  const fs::path home = dir.path() / "not-yet";
  // Contrast with having no path at all, which is an error: a path inside an absent folder still
  // yields the built-in text, only without saving it.
  auto r = load_catalog_file(builtin_engines_json(), home / "engines.json", engine_catalog_rules(),
                             false);
  ASSERT_TRUE(r) << r.error().code;
  EXPECT_EQ(*r->text, builtin_engines_json());
  EXPECT_FALSE(fs::exists(home));
}

TEST_F(CatalogFileTest, GenerationsAreSharedAndOnlySuccessesCount) {
  auto a = load_models();
  auto b = load_engines();
  auto c = load_models();
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(b->generation, a->generation + 1);
  EXPECT_EQ(c->generation, b->generation + 1);
  // Equal text still gets a new generation on each load, so a generation identifies a load and not
  // a content.
  EXPECT_EQ(*a->text, *c->text);
  // A failed load must not use up a number, otherwise consumers keyed by generation would rebuild
  // for nothing.
  dir_.write("models.json", "[");
  EXPECT_FALSE(load_models());
  EXPECT_EQ(current_catalog_generation(), c->generation);
}

TEST_F(CatalogFileTest, CalibrationIsInstalledFromTheCatalogueAsWritten) {
  write_models([](json& d) {
    d["calibration"]["spaces"].insert(d["calibration"]["spaces"].begin(),
                                      json::parse(R"({"prefix": "zz-space|", "minCosine": 0.11,
                                        "relRatio": 0.5, "minBm25": 1.0, "relBm25": 0.25})"));
  });
  ASSERT_TRUE(load_models());
  // The id zz-space|d1 is covered by the inserted prefix zz-space|, so the lookup answers that
  // entry's 0.11.
  EXPECT_FLOAT_EQ(rag::space_calibration("zz-space|d1").min_cosine, 0.11f);

  // A member given twice inside the calibration section refuses the catalogue and leaves the
  // installed table as it was.
  std::string text = testing::read_file(models_path());
  // The duplicate has to be inserted into the text, because a json object holds each member name
  // once and could not produce it.
  const auto at = text.find("\"minCosine\": 0.11");
  ASSERT_NE(at, std::string::npos);
  text.insert(at, "\"minCosine\": 0.99, ");
  dir_.write("models.json", text);
  expect_integrity_failure(load_models(), "repeated calibration member");
  EXPECT_FLOAT_EQ(rag::space_calibration("zz-space|d1").min_cosine, 0.11f);

  // A catalogue failing an earlier check does not reach the calibration either.
  write_models([](json& d) {
    // write_models() starts from the built-in document, so the zz-space| entry is no longer in the
    // file and spaces[0] is a different one. Still getting 0.11 afterwards shows that the earlier
    // table is in place.
    d["schema"] = 2;
    d["calibration"]["spaces"][0]["minCosine"] = 0.77;
  });
  expect_integrity_failure(load_models(), "schema 2");
  EXPECT_FLOAT_EQ(rag::space_calibration("zz-space|d1").min_cosine, 0.11f);
}

TEST(BuiltInCatalogues, ShipTheCalibrationOfTheRetrievalCore) {
  // The model catalogue's calibration carries the same tables as the core's built-in section
  // (the catalogue's decision entry also has a free-text note, which is not read).
  json mine = json::parse(builtin_models_json())["calibration"];
  json core = json::parse(rag::builtin_calibration_section());
  // Only the note is removed. The comparison that follows covers everything else, including the
  // order of entries within each list, so a change to one of the two tables has to be made in the
  // other as well.
  for (json& entry : mine["decisionCalibration"]) entry.erase("note");
  EXPECT_EQ(mine, core);
}

}  // namespace
}  // namespace lorvex::catalog
