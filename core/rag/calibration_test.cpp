// Calibration: section validation, the table's lookups and replacement rules, the poisoned
// state, concurrent readers during installation, and the threshold filter.
#include "core/rag/calibration.h"

#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <nlohmann/json.hpp>
#include <thread>

namespace lorvex::rag {

// The header declares this struct a friend, so it can set the private flag directly. It writes
// without taking the table's mutex, so it may be used only on a table that no other thread is
// reading.
struct CalibrationTableTestAccess {
  static void poison(CalibrationTable& table) { table.poisoned_ = true; }
};

namespace {

// Compares with exact float equality, which holds only if a JSON number such as 0.55 is read as
// the same float as the literal 0.55f. The checks are non-fatal, so one call reports each
// differing field.
void expect_thresholds(const CalibrationThresholds& t, float min_cosine, float rel_ratio,
                       float min_bm25, float rel_bm25) {
  EXPECT_EQ(t.min_cosine, min_cosine);
  EXPECT_EQ(t.rel_ratio, rel_ratio);
  EXPECT_EQ(t.min_bm25, min_bm25);
  EXPECT_EQ(t.rel_bm25, rel_bm25);
}

// ASSERT_TRUE needs a void function, so a failed read is recorded with EXPECT_TRUE and an empty
// file is returned. Installing that empty file makes the caller's lookups yield defaults, and its
// value checks then fail as well.
CalibrationFile builtin_file() {
  auto file = read_calibration_section_text(builtin_calibration_section());
  EXPECT_TRUE(file.has_value());
  return file.value_or(CalibrationFile{});
}

// Works on a local table, so the process-wide one is left untouched.
TEST(CalibrationTable, BuiltInValues) {
  CalibrationTable table;
  ASSERT_TRUE(table.install(builtin_file()).has_value());
  // The int8 space has its own, earlier entry; the fp32 one falls to the general prefix.
  expect_thresholds(table.space_calibration("bge-small-zh-v1.5@1|d512|cls|bgeq1|int8"), 0.55f,
                    0.85f, 10.0f, 0.5f);
  expect_thresholds(table.space_calibration("bge-small-zh-v1.5@1|d512|cls|bgeq1|fp32"), 0.52f,
                    0.85f, 10.0f, 0.5f);
  expect_thresholds(table.space_calibration("bge-small-en-v1.5@1|d384"), 0.65f, 0.85f, 10.0f, 0.5f);
  // The first matching prefix wins, not the longest. An entry for a longer prefix therefore takes
  // effect only if it stands before a shorter one that matches the same id.
  expect_thresholds(table.space_calibration("gte-multilingual-base@1|d768|mean|none|int8"), 0.65f,
                    0.85f, 10.0f, 0.5f);
  expect_thresholds(table.space_calibration("gte-multilingual-base@768|x"), 0.62f, 0.85f, 10.0f,
                    0.5f);
  // A prefix need not end at a separator of the id: the match is on bytes alone, so "-v2" directly
  // after the model name still gets that model's values.
  expect_thresholds(table.space_calibration("gte-multilingual-base-v2"), 0.62f, 0.85f, 10.0f, 0.5f);
  // Shorter than every prefix it resembles, and unlisted spaces: the defaults.
  expect_thresholds(table.space_calibration("gte-multilingual"), 0.3f, 0.85f, 2.5f, 0.5f);
  expect_thresholds(table.space_calibration("ext:openai|af1349b9|m|d1536|ext|none|fp32"), 0.3f,
                    0.85f, 2.5f, 0.5f);
  // Prefixes match byte-wise and case-sensitively.
  expect_thresholds(table.space_calibration("BGE-small-zh-v1.5@1|"), 0.3f, 0.85f, 2.5f, 0.5f);

  EXPECT_EQ(table.reranker_min_score("bge-reranker-base"), 0.08f);
  EXPECT_EQ(table.reranker_min_score("gte-multilingual-reranker-base"), 0.45f);
  EXPECT_EQ(table.reranker_min_score("qwen3.7-text-rerank"), 0.8f);
  // Model ids are compared for full equality, so a difference in case alone finds nothing. The
  // result is an empty optional, not a default score.
  EXPECT_FALSE(table.reranker_min_score("BGE-RERANKER-BASE").has_value());

  auto decision = table.decision_calibration("gte-multilingual-reranker-base");
  ASSERT_TRUE(decision.has_value());
  EXPECT_EQ(decision->version, 2u);
  EXPECT_EQ(decision->web_min_score, 0.5f);
  // Only the start of one anchor and the end of the other are pinned, so the wording in between
  // can change without touching this test.
  EXPECT_TRUE(decision->yes.starts_with("这个问题需要查询实时或最新的外部信息"));
  EXPECT_TRUE(decision->no.ends_with("日常寒暄、公司制度。"));
  // This id has a reranker score above but no decision entry: the two lists are searched
  // independently, and an entry in one implies nothing about the other.
  EXPECT_FALSE(table.decision_calibration("bge-reranker-base").has_value());
}

// The ids asked for here do have entries in the built-in section, so the defaults and empty
// results can come only from nothing having been installed.
TEST(CalibrationTable, EmptyTableReadsAsNoEntries) {
  CalibrationTable table;
  expect_thresholds(table.space_calibration("bge-small-zh-v1.5@1|"), 0.3f, 0.85f, 2.5f, 0.5f);
  EXPECT_FALSE(table.reranker_min_score("bge-reranker-base").has_value());
  EXPECT_FALSE(table.decision_calibration("gte-multilingual-reranker-base").has_value());
}

TEST(CalibrationTable, PoisonedTableRefusesInstallationAndReadsAsEmpty) {
  CalibrationTable table;
  // Content has to be installed before poisoning. Otherwise the lookups below would return
  // defaults simply because the table is empty, and would not show that poisoning hides existing
  // entries.
  ASSERT_TRUE(table.install(builtin_file()).has_value());
  CalibrationTableTestAccess::poison(table);
  // The file is valid, so the refusal is due to the flag alone.
  auto result = table.install(builtin_file());
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(calibration_error_message(result.error()), "calibration table is poisoned");
  expect_thresholds(table.space_calibration("bge-small-zh-v1.5@1|"), 0.3f, 0.85f, 2.5f, 0.5f);
  EXPECT_FALSE(table.reranker_min_score("bge-reranker-base").has_value());
  EXPECT_FALSE(table.decision_calibration("gte-multilingual-reranker-base").has_value());
}

// Each case goes through the text reader, because a repeated key is visible only in the raw JSON
// and is gone once parsed. Nothing is installed, so the cases cannot influence one another.
TEST(CalibrationSection, Validation) {
  const std::string space =
      R"({"prefix":"a","minCosine":0.4,"relRatio":0.8,"minBm25":3,"relBm25":0.5})";
  // Sits on the inclusive upper bound of webMinScore (1) and leaves out "version", so accepting it
  // covers both rules at once.
  const std::string decision_ok =
      R"({"modelId":"r","webMinScore":1,"webAnchors":{"yes":"y","no":"n"}})";
  struct Case {
    std::string name;
    std::string json;
    std::optional<CalibrationError> error;  // nothing = accepted
  };
  // The pairs mark the borders of the rules. Version 4294967295 fits 32 bits and passes, while
  // 4294967296 is invalid. A prefix of two spaces passes because only an empty one is refused,
  // while an anchor of blanks, including U+3000, is refused. Where a section has both an empty
  // prefix and a bad decision entry, the prefix error is reported.
  const std::vector<Case> cases = {
      {"spaces only", "{\"spaces\":[" + space + "]}", std::nullopt},
      {"empty spaces list", R"({"spaces":[]})", std::nullopt},
      {"ignored keys",
       R"({"version":1,"notes":"x","spaces":[{"note":"n","prefix":"a","minCosine":1,"relRatio":1,"minBm25":1,"relBm25":1}]})",
       std::nullopt},
      {"array form", "[[" + space + "],[{\"modelId\":\"m\",\"minScore\":0.1}]]", std::nullopt},
      {"records as arrays", R"({"spaces":[["a",0.4,0.8,3,0.5]],"rerankers":[["m",0.1]]})",
       std::nullopt},
      {"decision version max",
       R"({"spaces":[],"decisionCalibration":[{"modelId":"r","version":4294967295,"webMinScore":0.5,"webAnchors":{"yes":"y","no":"n"}}]})",
       std::nullopt},
      {"webMinScore 1", "{\"spaces\":[],\"decisionCalibration\":[" + decision_ok + "]}",
       std::nullopt},
      {"blank prefix",
       R"({"spaces":[{"prefix":"  ","minCosine":1,"relRatio":1,"minBm25":1,"relBm25":1}]})",
       std::nullopt},
      {"no spaces", R"({"rerankers":[]})", CalibrationError::invalid},
      {"space without relBm25",
       R"({"spaces":[{"prefix":"a","minCosine":1,"relRatio":1,"minBm25":1}]})",
       CalibrationError::invalid},
      {"threshold as text",
       R"({"spaces":[{"prefix":"a","minCosine":"1","relRatio":1,"minBm25":1,"relBm25":1}]})",
       CalibrationError::invalid},
      {"null rerankers", R"({"spaces":[],"rerankers":null})", CalibrationError::invalid},
      {"reranker without minScore", R"({"spaces":[],"rerankers":[{"modelId":"m"}]})",
       CalibrationError::invalid},
      {"negative version",
       R"({"spaces":[],"decisionCalibration":[{"modelId":"r","version":-1,"webMinScore":0.5,"webAnchors":{"yes":"y","no":"n"}}]})",
       CalibrationError::invalid},
      {"version too large",
       R"({"spaces":[],"decisionCalibration":[{"modelId":"r","version":4294967296,"webMinScore":0.5,"webAnchors":{"yes":"y","no":"n"}}]})",
       CalibrationError::invalid},
      {"fractional version",
       R"({"spaces":[],"decisionCalibration":[{"modelId":"r","version":1.5,"webMinScore":0.5,"webAnchors":{"yes":"y","no":"n"}}]})",
       CalibrationError::invalid},
      {"anchors missing",
       R"({"spaces":[],"decisionCalibration":[{"modelId":"r","webMinScore":0.5}]})",
       CalibrationError::invalid},
      {"repeated key", R"({"spaces":[],"spaces":[]})", CalibrationError::invalid},
      {"repeated nested key",
       R"({"spaces":[{"prefix":"a","prefix":"b","minCosine":1,"relRatio":1,"minBm25":1,"relBm25":1}]})",
       CalibrationError::invalid},
      {"array of four", R"([[],[],[],[]])", CalibrationError::invalid},
      {"empty array", R"([])", CalibrationError::invalid},
      {"text", R"("spaces")", CalibrationError::invalid},
      {"not json", R"({"spaces":[)", CalibrationError::invalid},
      {"empty prefix",
       R"({"spaces":[{"prefix":"","minCosine":1,"relRatio":1,"minBm25":1,"relBm25":1}]})",
       CalibrationError::empty_prefix},
      {"empty prefix before bad decision",
       R"({"spaces":[{"prefix":"","minCosine":1,"relRatio":1,"minBm25":1,"relBm25":1}],"decisionCalibration":[{"modelId":"r","webMinScore":0,"webAnchors":{"yes":"y","no":"n"}}]})",
       CalibrationError::empty_prefix},
      {"webMinScore 0",
       R"({"spaces":[],"decisionCalibration":[{"modelId":"r","webMinScore":0,"webAnchors":{"yes":"y","no":"n"}}]})",
       CalibrationError::invalid_decision_entry},
      {"webMinScore above 1",
       R"({"spaces":[],"decisionCalibration":[{"modelId":"r","webMinScore":1.001,"webAnchors":{"yes":"y","no":"n"}}]})",
       CalibrationError::invalid_decision_entry},
      {"blank no anchor",
       R"({"spaces":[],"decisionCalibration":[{"modelId":"r","webMinScore":0.5,"webAnchors":{"yes":"y","no":" \t\u3000 "}}]})",
       CalibrationError::invalid_decision_entry},
      {"empty yes anchor",
       R"({"spaces":[],"decisionCalibration":[{"modelId":"r","webMinScore":0.5,"webAnchors":{"yes":"","no":"n"}}]})",
       CalibrationError::invalid_decision_entry},
  };
  for (const Case& c : cases) {
    auto result = read_calibration_section_text(c.json);
    if (!c.error) {
      EXPECT_TRUE(result.has_value()) << c.name;
    } else {
      // Has to be fatal: calling error() on a result that holds a value is undefined. A wrongly
      // accepted case therefore ends the test, and its name says which one it was.
      ASSERT_FALSE(result.has_value()) << c.name;
      EXPECT_EQ(result.error(), *c.error) << c.name;
    }
  }
}

TEST(CalibrationSection, ReadsRecordsAndNumbers) {
  // Uses the array form throughout, with a different number in each threshold position, so two
  // swapped fields would be noticed. The order is prefix, min_cosine, rel_ratio, min_bm25,
  // rel_bm25.
  auto file = read_calibration_section_text(
      R"([[["p",1,0.1,2,0.2]],[["m",0.3]],[["r",7,0.25,["yes text","no text"]]]])");
  ASSERT_TRUE(file.has_value());
  ASSERT_EQ(file->spaces.size(), 1u);
  EXPECT_EQ(file->spaces[0].prefix, "p");
  // The thresholds 1 and 2 are written as JSON integers and must still be accepted as floats.
  expect_thresholds(file->spaces[0].thresholds, 1.0f, 0.1f, 2.0f, 0.2f);
  ASSERT_EQ(file->rerankers.size(), 1u);
  EXPECT_EQ(file->rerankers[0].min_score, 0.3f);
  ASSERT_EQ(file->decision_calibration.size(), 1u);
  EXPECT_EQ(file->decision_calibration[0].version, 7u);
  // The anchors are an array as well, yes before no, so the second text must end up in "no".
  EXPECT_EQ(file->decision_calibration[0].web_anchors.no, "no text");
  // A decision entry without "version" gets 0; a section without lists gets empty lists.
  auto defaults = read_calibration_section(nlohmann::json::parse(
      R"({"spaces":[],"decisionCalibration":[{"modelId":"r","webMinScore":0.5,"webAnchors":{"yes":"y","no":"n"}}]})"));
  ASSERT_TRUE(defaults.has_value());
  EXPECT_EQ(defaults->decision_calibration[0].version, 0u);
  EXPECT_TRUE(defaults->rerankers.empty());
}

// The fourth message, for a poisoned table, is compared in the test that poisons one.
TEST(CalibrationSection, ErrorMessages) {
  EXPECT_EQ(calibration_error_message(CalibrationError::invalid), "calibration section is invalid");
  EXPECT_EQ(calibration_error_message(CalibrationError::empty_prefix),
            "calibration section has an empty prefix");
  EXPECT_EQ(calibration_error_message(CalibrationError::invalid_decision_entry),
            "calibration section has an invalid decision entry");
}

// This test uses the process-wide table, whose content outlives it. It installs what it needs
// first, so it doesn't depend on what ran before, but the one-entry "x" section stays installed
// for whatever runs afterwards.
TEST(CalibrationSection, ProcessTableIsReplacedWholeAndKeptOnRejection) {
  ASSERT_TRUE(parse_calibration_section_text(builtin_calibration_section()).has_value());
  EXPECT_EQ(space_calibration("bge-small-zh-v1.5@1|d512|cls|bgeq1|int8").min_cosine, 0.55f);
  EXPECT_EQ(reranker_min_score("bge-reranker-base"), 0.08f);

  // A second valid section replaces the first entirely.
  ASSERT_TRUE(
      parse_calibration_section(
          nlohmann::json::parse(
              R"({"spaces":[{"prefix":"x","minCosine":0.9,"relRatio":0.9,"minBm25":9,"relBm25":0.9}]})"))
          .has_value());
  EXPECT_EQ(space_calibration("x|d3").min_cosine, 0.9f);
  // Back at the default 0.3 instead of 0.55, which shows that the old entries are dropped and not
  // merged with the new ones.
  EXPECT_EQ(space_calibration("bge-small-zh-v1.5@1|d512|cls|bgeq1|int8").min_cosine, 0.3f);
  EXPECT_FALSE(reranker_min_score("bge-reranker-base").has_value());
  EXPECT_FALSE(decision_calibration("gte-multilingual-reranker-base").has_value());

  // A rejected section leaves the installed one in force.
  auto rejected = parse_calibration_section(nlohmann::json::parse(R"({"spaces":[{"prefix":""}]})"));
  // The record has an empty prefix and also lacks its thresholds, so only the rejection is checked
  // here, not which error it gives.
  ASSERT_FALSE(rejected.has_value());
  EXPECT_EQ(space_calibration("x|d3").min_cosine, 0.9f);
}

TEST(CalibrationTable, ReadersSeeOneWholeSectionWhileItIsReplaced) {
  // Two sections whose every threshold differs; a reader must never see a mixture.
  auto a = read_calibration_section_text(
      R"({"spaces":[{"prefix":"s","minCosine":0.1,"relRatio":0.1,"minBm25":1,"relBm25":0.1}],"rerankers":[{"modelId":"r","minScore":0.1}]})");
  auto b = read_calibration_section_text(
      R"({"spaces":[{"prefix":"s","minCosine":0.2,"relRatio":0.2,"minBm25":2,"relBm25":0.2}],"rerankers":[{"modelId":"r","minScore":0.2}]})");
  // Both results are dereferenced below, which is undefined unless they hold a value.
  ASSERT_TRUE(a && b);
  CalibrationTable table;
  ASSERT_TRUE(table.install(*a).has_value());
  // The readers only raise this flag, and the main thread judges it after joining them. It is
  // atomic because four threads may write it at the same time.
  std::atomic<bool> mixed{false};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        CalibrationThresholds th = table.space_calibration("s1");
        bool whole_a = th.min_cosine == 0.1f && th.rel_ratio == 0.1f && th.min_bm25 == 1.0f;
        bool whole_b = th.min_cosine == 0.2f && th.rel_ratio == 0.2f && th.min_bm25 == 2.0f;
        if (!whole_a && !whole_b) mixed = true;
        // This lookup takes the lock anew, so an installation may fall between it and the one
        // above. The score may thus belong to the other section than th, and it is only checked to
        // be one of the two valid values.
        auto score = table.reranker_min_score("r");
        if (!score || (*score != 0.1f && *score != 0.2f)) mixed = true;
      }
    });
  }
  // Section a is already in place, so i = 0 installs b and each round really changes the content.
  // Passing *a or *b copies the file, which keeps both usable for the following rounds.
  for (int i = 0; i < 500; ++i) ASSERT_TRUE(table.install(i % 2 ? *a : *b).has_value());
  // The threads hold references to the table and the flag, so they must have ended before the flag
  // is judged and before either goes out of scope.
  for (auto& r : readers) r.join();
  EXPECT_FALSE(mixed.load());
}

// The arguments follow the field order of FusedHit: the fused score stands between the cosine and
// the BM25 score.
FusedHit hit(std::uint32_t slot, std::optional<float> cosine, float fused,
             std::optional<float> bm25) {
  return FusedHit{slot, cosine, fused, bm25};
}

// Keeps the order of the hits, so comparing the slots checks both which hits survived and how they
// were sorted.
std::vector<std::uint32_t> slots(const std::vector<FusedHit>& hits) {
  std::vector<std::uint32_t> out;
  for (const FusedHit& h : hits) out.push_back(h.slot);
  return out;
}

TEST(ApplyCalibration, KeepsHitsByEitherRuleAndSortsThem) {
  const CalibrationThresholds t{0.5f, 0.8f, 2.0f, 0.5f};
  // Best cosine 0.9, so rule (a) needs >= 0.5 and >= 0.72; best BM25 10, rule (b) needs >= 5.
  std::vector<FusedHit> hits = {
      hit(1, 0.9f, 0.010f, std::nullopt),   // (a)
      hit(2, 0.7f, 0.030f, 6.0f),           // (a) fails at 0.7 < 0.72, (b) holds
      hit(3, 0.75f, 0.020f, std::nullopt),  // (a)
      hit(4, std::nullopt, 0.015f, 10.0f),  // (b) only
      hit(5, std::nullopt, 0.040f, 4.9f),   // (b) fails at 4.9 < 5
      hit(6, 0.6f, 0.050f, 1.0f),           // neither
  };
  auto kept = apply_calibration(hits, t);
  // Slots 6 and 5 have the highest fused scores (0.05 and 0.04) and are still dropped: the fused
  // score orders survivors but saves none. Slot 1 has the best cosine and comes last because its
  // fused score is lowest.
  EXPECT_EQ(slots(kept),
            (std::vector<std::uint32_t>{2, 3, 4, 1}));  // fused 0.03, 0.02, 0.015, 0.01
}

TEST(ApplyCalibration, EdgeCases) {
  const CalibrationThresholds t = kDefaultThresholds;
  // With no hits there is no best score to derive a bar from, and the result must simply be empty.
  EXPECT_TRUE(apply_calibration({}, t).empty());

  // No hit has a cosine: rule (a) keeps nothing; BM25 3 passes (b) (>= 2.5 and >= 0.5 * 3).
  auto bm25_only =
      apply_calibration({hit(1, std::nullopt, 0.01f, 3.0f), hit(2, std::nullopt, 0.02f, 1.0f)}, t);
  EXPECT_EQ(slots(bm25_only), (std::vector<std::uint32_t>{1}));

  // The relative threshold uses the best cosine among all hits given.
  auto relative =
      apply_calibration({hit(1, 0.2f, 0.01f, std::nullopt), hit(2, 0.31f, 0.02f, std::nullopt),
                         hit(3, 0.36f, 0.03f, std::nullopt)},
                        t);
  // Best cosine 0.36: bar 0.306; slot 1 fails minCosine, slots 2 and 3 pass.
  EXPECT_EQ(slots(relative), (std::vector<std::uint32_t>{3, 2}));

  // NaN scores never pass and do not count as the best.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  auto with_nan =
      apply_calibration({hit(1, nan, 0.05f, nan), hit(2, 0.4f, 0.01f, std::nullopt)}, t);
  // Slot 2 passes because 0.4 is at least 0.3 and at least 0.4 * 0.85 = 0.34. Had NaN been taken
  // as the best cosine, the bar would be NaN and slot 2 would fail too.
  EXPECT_EQ(slots(with_nan), (std::vector<std::uint32_t>{2}));

  // Equal fused scores come out lower slot first.
  auto tied =
      apply_calibration({hit(9, 0.9f, 0.02f, std::nullopt), hit(4, 0.9f, 0.02f, std::nullopt)}, t);
  // The input has slot 9 first, so merely keeping the input order for ties would give 9, 4 and
  // fail.
  EXPECT_EQ(slots(tied), (std::vector<std::uint32_t>{4, 9}));
}

}  // namespace
}  // namespace lorvex::rag
