/*
 * Checks the engine package catalogue at two levels. The first tests call the parser and the
 * lookup directly, on the built-in text and on edited copies of it, so they need no app home. The
 * later ones go through load_engine_catalog with a CatalogHome, where the text on disk, the
 * built-in text and the process-wide slots all take part. Those slots outlive a single load, so a
 * test that expects a refusal or a missing home clears them first; otherwise an earlier text could
 * still answer.
 */
#include "infra/catalog/engine_packages.h"

#include <gtest/gtest.h>

#include "infra/testing/catalog_fixture.h"

namespace lorvex::catalog {
namespace {

using nlohmann::json;

// Returns a reference into `d`, so assigning to its members edits the document itself. The
// reference must not be used after an element is appended to the packages array, which may move
// the elements. A missing package throws, so a test cannot go on with an edit that did nothing.
json& package(json& d, std::string_view id, std::string_view platform) {
  for (json& p : d["packages"]) {
    if (p["id"] == id && p["platform"] == platform) return p;
  }
  throw std::runtime_error("no such package");
}

TEST(EnginePackages, KindsAndIds) {
  // Ties the three orderings together: the enum value, the position in kEnginePackageKinds and the
  // id table must agree for each kind.
  for (std::size_t i = 0; i < kEnginePackageKinds.size(); ++i) {
    const EnginePackageKind kind = kEnginePackageKinds[i];
    EXPECT_EQ(static_cast<std::size_t>(kind), i);
    EXPECT_EQ(engine_package_kind(engine_package_id(kind)), kind);
  }
  EXPECT_EQ(engine_package_kind("llama-rocm-rdna35"), EnginePackageKind::llama_rocm_rdna35);
  // The number itself is pinned because ordinals index other tables; reordering the enum
  // consistently would pass the loop above but fail here.
  EXPECT_EQ(static_cast<int>(*engine_package_kind("llama-rocm-rdna35")), 8);
  EXPECT_EQ(engine_package_id(EnginePackageKind::ort_directml), "ort-directml");
  // Ids are matched byte for byte, so surrounding blanks, other letter case and the empty text
  // find nothing.
  for (const char* bad : {" ort", "ORT", "ort ", "llama-metal", ""}) {
    EXPECT_FALSE(engine_package_kind(bad)) << bad;
  }
  EXPECT_EQ(engine_folder_name(EnginePackageKind::ort_directml), "ort");
  EXPECT_EQ(engine_folder_name(EnginePackageKind::llama_cuda13), "llama");
}

TEST(EnginePackages, BuiltInCatalogue) {
  auto list = parse_engine_catalog(builtin_engines_json());
  ASSERT_TRUE(list) << list.error().code;
  ASSERT_EQ((*list)->size(), 14u);
  EXPECT_EQ(builtin_engines_json().size(), 7672u);
  // The platform is passed explicitly because the default is this build's own. The same kind has
  // another size there: 1149562368 bytes here against 1046511016 for linux-x86_64 below.
  auto cuda = select_engine_package(**list, EnginePackageKind::llama_cuda12, "windows-x86_64");
  ASSERT_TRUE(cuda);
  EXPECT_EQ(cuda->version, "b11633");
  EXPECT_EQ(cuda->total_bytes, 1149562368u);
  EXPECT_EQ(cuda->archive_bytes, 649518246u);
  EXPECT_EQ(cuda->base_url,
            "https://files.lorvex.app/corvane/engines/llama-cuda12-b11633-windows-x86_64");
  EXPECT_EQ(cuda->archive_url, cuda->base_url + ".zip");
  // This build's platform has llama.cpp packages but no ONNX Runtime package.
  auto linux_cuda = select_engine_package(**list, EnginePackageKind::llama_cuda12);
  ASSERT_TRUE(linux_cuda);
  EXPECT_EQ(linux_cuda->platform, "linux-x86_64");
  EXPECT_EQ(linux_cuda->total_bytes, 1046511016u);
  EXPECT_FALSE(select_engine_package(**list, EnginePackageKind::ort));
  EXPECT_FALSE(select_engine_package(**list, EnginePackageKind::llama_rocm_rdna3));
}

TEST(EnginePackages, EntryRules) {
  // One edit of the valid catalogue and whether the result must still parse; `what` names the case
  // in a failure message.
  struct Case {
    const char* what;
    std::function<void(json&)> edit;
    bool ok;
  };
  // The explicit json& return type matters: without it the lambda would return a copy and the
  // edits would never reach the document.
  const auto first = [](json& d) -> json& { return d["packages"][0]; };
  // Most cases break a single rule of the first entry, which is enough to refuse the whole
  // catalogue. The value 10.0 is whole but is written out with a fraction, so it does not count as
  // an unsigned integer.
  const std::vector<Case> cases = {
      {"unknown id", [&](json& d) { first(d)["id"] = "llama-metal"; }, false},
      {"empty platform", [&](json& d) { first(d)["platform"] = ""; }, false},
      {"blank version", [&](json& d) { first(d)["version"] = "  "; }, false},
      {"upper-case digest", [&](json& d) { first(d)["manifestSha256"] = std::string(64, 'A'); },
       false},
      {"total size 0", [&](json& d) { first(d)["totalBytes"] = 0; }, false},
      {"total size fractional", [&](json& d) { first(d)["totalBytes"] = 10.0; }, false},
      {"total size negative", [&](json& d) { first(d)["totalBytes"] = -10; }, false},
      {"total size missing", [&](json& d) { first(d).erase("totalBytes"); }, false},
      {"archive size 0", [&](json& d) { first(d)["archiveBytes"] = 0; }, false},
      {"base URL ending with a slash",
       [&](json& d) { first(d)["baseUrl"] = "https://files.lorvex.app/e/"; }, false},
      {"base URL with a query", [&](json& d) { first(d)["baseUrl"] = "https://x.example/e?x=1"; },
       false},
      {"plain HTTP base URL", [&](json& d) { first(d)["baseUrl"] = "http://x.example/e"; }, false},
      {"archive ending in .ZIP",
       [&](json& d) { first(d)["archiveUrl"] = "https://x.example/e.ZIP"; }, false},
      {"archive with a query",
       [&](json& d) { first(d)["archiveUrl"] = "https://x.example/e.zip?x=1"; }, false},
      {"archive that is not a zip",
       [&](json& d) { first(d)["archiveUrl"] = "https://x.example/e.tar"; }, false},
      {"bad archive digest", [&](json& d) { first(d)["archiveSha256"] = "abc"; }, false},
      {"archive members null",
       [&](json& d) {
         // Null has to read the same as an absent member for all three optional fields, so this
         // catalogue stays valid.
         first(d)["archiveUrl"] = nullptr;
         first(d)["archiveSha256"] = nullptr;
         first(d)["archiveBytes"] = nullptr;
       },
       true},
      {"archive URL of another type", [&](json& d) { first(d)["archiveUrl"] = 5; }, false},
      {"unknown members ignored",
       [&](json& d) {
         first(d)["note"] = {1, 2};
       },
       true},
      {"no packages", [](json& d) { d["packages"] = json::array(); }, false},
      {"packages missing", [](json& d) { d.erase("packages"); }, false},
  };
  for (const auto& c : cases) {
    // Each case starts from a fresh parse, so no edit carries over into the next one and a refusal
    // comes from that case's change alone.
    json doc = json::parse(builtin_engines_json());
    c.edit(doc);
    auto list = parse_engine_catalog(doc.dump());
    EXPECT_EQ(list.has_value(), c.ok) << c.what;
    if (!list) {
      EXPECT_EQ(list.error().code, kRagModelIntegrityFailure) << c.what;
    }
  }
  // The remaining inputs are made by editing text, because a json value cannot hold trailing
  // content, a repeated member or an integer beyond 64 bits.
  const std::string text(builtin_engines_json());
  EXPECT_FALSE(parse_engine_catalog(text + "]"));
  std::string repeated = text;
  // Puts a second "version" in front of the first one found, so one entry carries the member
  // twice. Both values are texts, so the refusal is due to the repetition and not to a type.
  repeated.insert(repeated.find("\"version\""), "\"version\": \"x\", ");
  EXPECT_FALSE(parse_engine_catalog(repeated));
  std::string huge = text;
  // The new number is 2^64, one more than the largest unsigned 64-bit value, 18446744073709551615.
  // It must be refused, not wrapped to 0 or rounded.
  huge.replace(huge.find("18527776"), 8, "18446744073709551616");
  EXPECT_FALSE(parse_engine_catalog(huge));
}

TEST(EnginePackages, LookupThroughTheAppHome) {
  CatalogHome home;
  auto cuda = load_engine_catalog(EnginePackageKind::llama_cuda12);
  ASSERT_TRUE(cuda) << cuda.error().code;
  // The first assertion covers the catalogue's error, this one the null handle that stands for "no
  // such package".
  ASSERT_TRUE(*cuda);
  EXPECT_EQ((*cuda)->version, "b11633");
  EXPECT_EQ((*cuda)->total_bytes, 1046511016u);
  // After the load, the app home holds an engines.json identical to the built-in text.
  EXPECT_EQ(testing::read_file(home.path() / "engines.json"), builtin_engines_json());
  // Parsed once per generation: the same record is handed out again.
  EXPECT_EQ(load_engine_catalog(EnginePackageKind::llama_cuda12)->get(), cuda->get());

  // A kind without an entry for this platform is not an error: the result succeeds and its handle
  // is null.
  auto ort = load_engine_catalog(EnginePackageKind::ort);
  ASSERT_TRUE(ort);
  EXPECT_FALSE(*ort);

  // A built-in package pointed elsewhere is refused for every kind, unless overridden.
  home.set_engines([](json& d) {
    package(d, "llama", "linux-x86_64")["baseUrl"] = "https://mirror.example/llama";
  });
  // The reload failed, so the previous text is still in use.
  EXPECT_EQ((*load_engine_catalog(EnginePackageKind::llama))->base_url,
            "https://files.lorvex.app/corvane/engines/llama-b11633-linux-x86_64");
  // Dropping the cached text takes away the fallback, so the same file on disk now shows up as an
  // error.
  clear_catalog_slots();
  EXPECT_EQ(code_of(load_engine_catalog(EnginePackageKind::llama)), kRagModelIntegrityFailure);
  // The edit touched only the "llama" entry, yet another kind fails too, because the catalogue is
  // refused as a whole.
  EXPECT_EQ(code_of(load_engine_catalog(EnginePackageKind::llama_vulkan)),
            kRagModelIntegrityFailure);

  // The same foreign address is accepted once the entry carries allowOverride, and the new text
  // takes effect without clearing the slots.
  home.set_engines([](json& d) {
    json& p = package(d, "llama", "linux-x86_64");
    p["baseUrl"] = "https://mirror.example/llama";
    p["allowOverride"] = true;
  });
  EXPECT_EQ((*load_engine_catalog(EnginePackageKind::llama))->base_url,
            "https://mirror.example/llama");

  // An entry of this platform the built-in catalogue does not know.
  home.set_engines([](json& d) {
    // A copy, not a reference: it is changed into a new entry and appended, while the
    // windows-x86_64 original stays as it was.
    json extra = package(d, "ort", "windows-x86_64");
    extra["platform"] = "linux-x86_64";
    extra["baseUrl"] = "https://mirror.example/ort";
    d["packages"].push_back(extra);
  });
  EXPECT_EQ((*load_engine_catalog(EnginePackageKind::ort))->base_url, "https://mirror.example/ort");
}

TEST(EnginePackages, MissingArchiveMembersAreFilledFromTheBuiltInCatalogue) {
  CatalogHome home;
  home.set_engines([](json& d) {
    for (json& p : d["packages"]) {
      p.erase("archiveUrl");
      p.erase("archiveSha256");
      p.erase("archiveBytes");
    }
    // Copied after the erasing loop, so it has no archive members either. The built-in catalogue
    // has no "ort" entry for linux-x86_64, which leaves nothing to fill this one from.
    json extra = package(d, "ort", "windows-x86_64");
    extra["platform"] = "linux-x86_64";
    d["packages"].push_back(extra);
  });
  auto llama = load_engine_catalog(EnginePackageKind::llama);
  ASSERT_TRUE(llama && *llama);
  EXPECT_EQ((*llama)->archive_bytes, 9230302u);
  auto ort = load_engine_catalog(EnginePackageKind::ort);
  ASSERT_TRUE(ort && *ort);
  EXPECT_FALSE((*ort)->archive_url);
  // The filled members also reach the file on disk, not just the parsed records. The appended
  // entry is last in the array and must still lack an archive URL there.
  json on_disk = json::parse(testing::read_file(home.path() / "engines.json"));
  EXPECT_EQ(package(on_disk, "llama-cuda13", "linux-x86_64")["archiveBytes"], 576002951);
  EXPECT_FALSE(on_disk["packages"].back().contains("archiveUrl"));
}

TEST(EnginePackages, RepeatedPackageIdentityIsRefused) {
  CatalogHome home;
  // The copy is valid entry by entry, and parse_engine_catalog does not compare entries with each
  // other; the refusal comes from the loading path in front of it.
  home.set_engines([](json& d) { d["packages"].push_back(d["packages"][5]); });
  clear_catalog_slots();
  EXPECT_EQ(code_of(load_engine_catalog(EnginePackageKind::llama)), kRagModelIntegrityFailure);
}

TEST(EnginePackages, AppHomeIsNeededOnlyUntilTheTextIsCached) {
  // An earlier test may have left a text in the slots, which would answer even without an app
  // home.
  clear_catalog_slots();
  {
    config::ScopedNoAppHome none;
    EXPECT_EQ(code_of(load_engine_catalog(EnginePackageKind::llama)), kRagHomeUnavailable);
  }
  CatalogHome home;
  ASSERT_TRUE(load_engine_catalog(EnginePackageKind::llama));
  // From here no app home is available again, but the text loaded just above is cached, so the
  // lookup still succeeds.
  config::ScopedNoAppHome none;
  auto llama = load_engine_catalog(EnginePackageKind::llama);
  ASSERT_TRUE(llama && *llama);
}

}  // namespace
}  // namespace lorvex::catalog
