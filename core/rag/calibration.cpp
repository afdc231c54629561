// Calibration section reading, the process-wide table and the threshold filter.
//
// Reading follows one rule set at every level: a record is a JSON object (members looked up by
// key, unknown keys ignored) or a JSON array (values in field order, optional trailing fields may
// be left off, extra elements refused). Numbers read into 32-bit floats are rounded to the
// nearest float; "version" must be a whole number in the unsigned 32-bit range.
#include "core/rag/calibration.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <limits>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <span>

#include "core/base/utf8.h"
#include "core/helpers/json_record.h"
#include "core/helpers/unicode_text.h"

namespace lorvex::rag {
namespace {

using nlohmann::json;

using helpers::json_record_fields;

// Nearest 32-bit float, overflowing to infinity the way an IEEE conversion rounds.
float nearest_float(double d) {
  // FLT_MAX is 2^128 - 2^104 and neighbouring floats at that size are 2^104 apart, so the limit
  // below comes to 2^128 - 2^103, which a double holds exactly.
  constexpr double kMax = static_cast<double>(FLT_MAX);
  // Half a unit in the last place above FLT_MAX: from there on the nearest float is infinity.
  const double kOverflow = kMax + std::ldexp(1.0, 103);
  // The range is tested before the cast because converting a double outside the float range is
  // undefined behaviour in C++.
  if (std::fabs(d) <= kMax) return static_cast<float>(d);
  // A value just past FLT_MAX still rounds back to it: 3.4028235e38 lies above FLT_MAX by less
  // than half a unit and gives FLT_MAX. The test is strict because the exact midpoint rounds to
  // infinity.
  if (std::fabs(d) < kOverflow) return d > 0 ? FLT_MAX : -FLT_MAX;
  return d > 0 ? std::numeric_limits<float>::infinity() : -std::numeric_limits<float>::infinity();
}

// A null pointer stands for an absent field and fails like a wrong type, so a float has no default
// here. Too large a number is not a failure: 1e39 comes back as infinity.
std::optional<float> read_float(const json* v) {
  if (v == nullptr || !v->is_number()) return std::nullopt;
  // The unsigned test has to come first, since the library's is_number_integer is also true for
  // unsigned values and those above the signed 64-bit maximum would be misread. Integers go
  // straight to float, so they are rounded once instead of twice by way of double.
  if (v->is_number_unsigned()) return static_cast<float>(v->get<std::uint64_t>());
  if (v->is_number_integer()) return static_cast<float>(v->get<std::int64_t>());
  return nearest_float(v->get<double>());
}

std::optional<std::string> read_string(const json* v) {
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

// Absent means 0; otherwise a non-negative whole number that fits 32 bits.
std::optional<std::uint32_t> read_version(const json* v) {
  if (v == nullptr) return 0u;
  // The test is on the stored number type, not the value, so 2.0 is refused as well as 2.5.
  if (!v->is_number_integer()) return std::nullopt;  // fractions are refused
  if (!v->is_number_unsigned() && v->get<std::int64_t>() < 0) return std::nullopt;
  std::uint64_t n = v->is_number_unsigned() ? v->get<std::uint64_t>() : 0;
  // 4294967295 is accepted and 4294967296 is refused; without this check the cast below would wrap
  // it to 0.
  if (n > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(n);
}

// Reads an array all or nothing: one element that `read_one` refuses fails the whole list, so no
// partly read list reaches the table. `required` matters just for an absent list, which is then a
// failure instead of an empty vector.
template <typename T, typename ReadOne>
std::optional<std::vector<T>> read_list(const json* v, bool required, ReadOne read_one) {
  if (v == nullptr) {
    if (required) return std::nullopt;
    return std::vector<T>{};
  }
  // A value that is present but not an array fails even when the list is optional.
  if (!v->is_array()) return std::nullopt;
  std::vector<T> out;
  out.reserve(v->size());
  for (const json& element : *v) {
    std::optional<T> item = read_one(element);
    if (!item) return std::nullopt;
    out.push_back(std::move(*item));
  }
  return out;
}

// The order of kNames does two jobs: it gives the keys of the object form and the positions of the
// array form. The indices below follow it, so a new field must be added to both in step. As an
// array, an entry reads ["some-space|", 0.5, 0.85, 10, 0.5].
std::optional<CalibrationEntry> read_space(const json& v) {
  static constexpr std::string_view kNames[] = {"prefix", "minCosine", "relRatio", "minBm25",
                                                "relBm25"};
  auto f = json_record_fields(v, kNames);
  if (!f) return std::nullopt;
  auto prefix = read_string((*f)[0]);
  auto min_cosine = read_float((*f)[1]);
  auto rel_ratio = read_float((*f)[2]);
  auto min_bm25 = read_float((*f)[3]);
  auto rel_bm25 = read_float((*f)[4]);
  // The readers turn an absent field into nullopt, so this one test catches both missing and
  // mistyped fields. All five are required.
  if (!prefix || !min_cosine || !rel_ratio || !min_bm25 || !rel_bm25) return std::nullopt;
  // The inner braces fill the thresholds by position, so their order must match the declaration of
  // the thresholds struct.
  return CalibrationEntry{std::move(*prefix), {*min_cosine, *rel_ratio, *min_bm25, *rel_bm25}};
}

std::optional<RerankEntry> read_reranker(const json& v) {
  static constexpr std::string_view kNames[] = {"modelId", "minScore"};
  auto f = json_record_fields(v, kNames);
  if (!f) return std::nullopt;
  auto model_id = read_string((*f)[0]);
  auto min_score = read_float((*f)[1]);
  if (!model_id || !min_score) return std::nullopt;
  return RerankEntry{std::move(*model_id), *min_score};
}

// Takes a pointer, unlike the readers used for list elements, because the anchors are a single
// field of a decision entry and may be absent; absence is a failure that refuses the decision
// entry too.
std::optional<WebAnchors> read_anchors(const json* v) {
  static constexpr std::string_view kNames[] = {"yes", "no"};
  if (v == nullptr) return std::nullopt;
  auto f = json_record_fields(*v, kNames);
  if (!f) return std::nullopt;
  auto yes = read_string((*f)[0]);
  auto no = read_string((*f)[1]);
  if (!yes || !no) return std::nullopt;
  return WebAnchors{std::move(*yes), std::move(*no)};
}

// The version is the one field an object may leave out, in which case it reads as 0; the other
// three must be present.
std::optional<DecisionEntry> read_decision(const json& v) {
  static constexpr std::string_view kNames[] = {"modelId", "version", "webMinScore", "webAnchors"};
  auto f = json_record_fields(v, kNames);
  if (!f) return std::nullopt;
  auto model_id = read_string((*f)[0]);
  auto version = read_version((*f)[1]);
  auto web_min_score = read_float((*f)[2]);
  auto anchors = read_anchors((*f)[3]);
  if (!model_id || !version || !web_min_score || !anchors) return std::nullopt;
  return DecisionEntry{std::move(*model_id), *version, *web_min_score, std::move(*anchors)};
}

// Checks values after the structure has been read, and hands the file back unchanged when they
// pass. Spaces are checked first, so a file with both kinds of fault reports empty_prefix.
std::expected<CalibrationFile, CalibrationError> validate(CalibrationFile file) {
  for (const CalibrationEntry& entry : file.spaces) {
    // Every string starts with the empty string, so such an entry would match every space id and
    // hide all entries after it.
    if (entry.prefix.empty()) return std::unexpected(CalibrationError::empty_prefix);
  }
  for (const DecisionEntry& entry : file.decision_calibration) {
    // The score must lie in (0, 1]: 0 is refused, 1 is accepted, and infinity fails the upper
    // bound. Anchors made of white space alone count as empty, but trimming is for the test only
    // and the stored text keeps its spaces.
    bool ok = entry.web_min_score > 0.0f && entry.web_min_score <= 1.0f &&
              !helpers::trim_white_space(entry.web_anchors.yes).empty() &&
              !helpers::trim_white_space(entry.web_anchors.no).empty();
    if (!ok) return std::unexpected(CalibrationError::invalid_decision_entry);
  }
  return file;
}

// Parses JSON text, refusing a key that appears twice in one object.
std::optional<json> parse_refusing_duplicate_keys(std::string_view text) {
  // One key set per object still open, innermost last, so keys are compared within their own
  // object. {"a":1,"b":{"a":2}} passes, while {"a":1,"a":2} sets the flag.
  std::vector<std::set<std::string>> open_objects;
  bool duplicate = false;
  json::parser_callback_t callback = [&](int, json::parse_event_t event, json& parsed) {
    switch (event) {
      case json::parse_event_t::object_start:
        open_objects.emplace_back();
        break;
      case json::parse_event_t::object_end:
        if (!open_objects.empty()) open_objects.pop_back();
        break;
      case json::parse_event_t::key:
        if (!open_objects.empty() && parsed.is_string() &&
            !open_objects.back().insert(parsed.get<std::string>()).second) {
          // Parsing carries on after a duplicate; the flag is what refuses the text once the
          // parser returns. Without it the parser would quietly keep just one of the two values.
          duplicate = true;
        }
        break;
      default:
        break;
    }
    return true;
  };
  // With exceptions off, a syntax error yields a discarded value, which the next line turns into
  // nullopt.
  json value = json::parse(text.begin(), text.end(), callback, /*allow_exceptions=*/false);
  if (value.is_discarded() || duplicate) return std::nullopt;
  return value;
}

}  // namespace

std::string_view calibration_error_message(CalibrationError error) {
  switch (error) {
    case CalibrationError::invalid:
      return "calibration section is invalid";
    case CalibrationError::empty_prefix:
      return "calibration section has an empty prefix";
    case CalibrationError::invalid_decision_entry:
      return "calibration section has an invalid decision entry";
    case CalibrationError::poisoned:
      return "calibration table is poisoned";
  }
  // Reached only for a value outside the enumerators, which a cast could produce; the switch has
  // no default, so compilers can warn when a new enumerator lacks a message.
  return "calibration section is invalid";
}

// Structural faults at any depth come out as `invalid`; the more specific codes come from
// validate. "spaces" must be present but may be an empty array, while the other two lists default
// to empty.
std::expected<CalibrationFile, CalibrationError> read_calibration_section(const json& section) {
  static constexpr std::string_view kNames[] = {"spaces", "rerankers", "decisionCalibration"};
  auto f = json_record_fields(section, kNames);
  if (!f) return std::unexpected(CalibrationError::invalid);
  auto spaces = read_list<CalibrationEntry>((*f)[0], true, read_space);
  auto rerankers = read_list<RerankEntry>((*f)[1], false, read_reranker);
  auto decisions = read_list<DecisionEntry>((*f)[2], false, read_decision);
  if (!spaces || !rerankers || !decisions) return std::unexpected(CalibrationError::invalid);
  return validate(
      CalibrationFile{std::move(*spaces), std::move(*rerankers), std::move(*decisions)});
}

// Duplicate keys can be detected only here, while the text is being parsed: a finished JSON object
// no longer shows that a key came twice.
std::expected<CalibrationFile, CalibrationError> read_calibration_section_text(
    std::string_view section_json) {
  std::optional<json> value = parse_refusing_duplicate_keys(section_json);
  if (!value) return std::unexpected(CalibrationError::invalid);
  return read_calibration_section(*value);
}

// Replaces the whole content rather than merging, under the exclusive lock, so readers holding the
// shared lock see either the old table or the new one. Once poisoned, the table refuses further
// installs.
std::expected<void, CalibrationError> CalibrationTable::install(CalibrationFile file) {
  std::unique_lock lock(mutex_);
  if (poisoned_) return std::unexpected(CalibrationError::poisoned);
  try {
    content_ = std::move(file);
  } catch (...) {
    // A fault while the content is half replaced: nothing read from it can be trusted.
    poisoned_ = true;
    // Dropping the content releases the half-assigned strings and vectors; lookups then behave as
    // if nothing had been installed.
    content_.reset();
    return std::unexpected(CalibrationError::poisoned);
  }
  return {};
}

// The first matching entry in file order wins, not the longest prefix, so a narrower prefix must
// be listed before a wider one that also matches.
CalibrationThresholds CalibrationTable::space_calibration(std::string_view space_id) const {
  std::shared_lock lock(mutex_);
  if (poisoned_ || !content_) return kDefaultThresholds;
  for (const CalibrationEntry& entry : content_->spaces) {
    if (space_id.starts_with(entry.prefix)) return entry.thresholds;
  }
  return kDefaultThresholds;
}

// Needs an exact model id, unlike the prefix match for spaces. An empty result means no threshold
// is known, which callers can tell apart from a threshold of 0.
std::optional<float> CalibrationTable::reranker_min_score(std::string_view model_id) const {
  std::shared_lock lock(mutex_);
  if (poisoned_ || !content_) return std::nullopt;
  for (const RerankEntry& entry : content_->rerankers) {
    if (entry.model_id == model_id) return entry.min_score;
  }
  return std::nullopt;
}

std::optional<DecisionCalibration> CalibrationTable::decision_calibration(
    std::string_view model_id) const {
  std::shared_lock lock(mutex_);
  if (poisoned_ || !content_) return std::nullopt;
  for (const DecisionEntry& entry : content_->decision_calibration) {
    if (entry.model_id == model_id) {
      // The result is flat and in a different order from DecisionEntry: both anchors, then
      // version, then score.
      return DecisionCalibration{entry.web_anchors.yes, entry.web_anchors.no, entry.version,
                                 entry.web_min_score};
    }
  }
  return std::nullopt;
}

// A function-local static is built on first use, and the language makes that safe when several
// threads arrive at once. The free functions below share this one instance.
CalibrationTable& calibration_table() {
  static CalibrationTable table;
  return table;
}

// Reading and validation finish before install takes the lock, so a refused section leaves the
// table already in place untouched.
std::expected<void, CalibrationError> parse_calibration_section(const json& section) {
  auto file = read_calibration_section(section);
  if (!file) return std::unexpected(file.error());
  return calibration_table().install(std::move(*file));
}

std::expected<void, CalibrationError> parse_calibration_section_text(
    std::string_view section_json) {
  auto file = read_calibration_section_text(section_json);
  if (!file) return std::unexpected(file.error());
  return calibration_table().install(std::move(*file));
}

CalibrationThresholds space_calibration(std::string_view space_id) {
  return calibration_table().space_calibration(space_id);
}

std::optional<float> reranker_min_score(std::string_view model_id) {
  return calibration_table().reranker_min_score(model_id);
}

std::optional<DecisionCalibration> decision_calibration(std::string_view model_id) {
  return calibration_table().decision_calibration(model_id);
}

// Works in two passes, because the relative cut needs the best score of the whole list before any
// hit is judged. With cosines 0.80, 0.70 and 0.60, a minimum of 0.52 and a ratio of 0.85, the cut
// is 0.68: the third hit clears the minimum but fails the ratio.
std::vector<FusedHit> apply_calibration(std::vector<FusedHit> hits,
                                        const CalibrationThresholds& t) {
  float best_cos = -std::numeric_limits<float>::infinity();
  float best_bm25 = -std::numeric_limits<float>::infinity();
  for (const FusedHit& hit : hits) {
    if (hit.cosine && !std::isnan(*hit.cosine)) best_cos = std::max(best_cos, *hit.cosine);
    if (hit.bm25 && !std::isnan(*hit.bm25)) best_bm25 = std::max(best_bm25, *hit.bm25);
  }
  // Comparisons with NaN are false, so a NaN score never keeps a hit.
  std::erase_if(hits, [&](const FusedHit& hit) {
    // Within one score both the fixed and the relative limit must hold, but either score alone can
    // save a hit. The hit with cosine 0.60 above stays if its bm25 is 12, the best is 20, the
    // minimum 10 and the ratio 0.5. A hit with neither score is erased.
    bool by_cosine =
        hit.cosine && *hit.cosine >= t.min_cosine && *hit.cosine >= best_cos * t.rel_ratio;
    bool by_bm25 = hit.bm25 && *hit.bm25 >= t.min_bm25 && *hit.bm25 >= best_bm25 * t.rel_bm25;
    return !(by_cosine || by_bm25);
  });
  if (hits.size() >= 2) sort_fused_hits(hits);
  return hits;
}

std::string_view builtin_calibration_section() {
  return R"json({
  "version": 1,
  "notes": "Spaces that are not listed take the default thresholds. The int8 space of bge-small-zh-v1.5 has its own entry because its quantised cosines sit lower than those of the float space; 0.55 separates answerable from unanswerable questions there. bge-reranker-base has no decision entry: its scores do not separate questions that need outside information from those that do not.",
  "spaces": [
    {"prefix": "bge-small-zh-v1.5@1|d512|cls|bgeq1|int8", "minCosine": 0.55, "relRatio": 0.85, "minBm25": 10.0, "relBm25": 0.5},
    {"prefix": "bge-small-zh-v1.5@1|", "minCosine": 0.52, "relRatio": 0.85, "minBm25": 10.0, "relBm25": 0.5},
    {"prefix": "bge-small-en-v1.5@1|", "minCosine": 0.65, "relRatio": 0.85, "minBm25": 10.0, "relBm25": 0.5},
    {"prefix": "gte-multilingual-base@1|d768|mean|none|int8", "minCosine": 0.65, "relRatio": 0.85, "minBm25": 10.0, "relBm25": 0.5},
    {"prefix": "gte-multilingual-base@1|", "minCosine": 0.62, "relRatio": 0.85, "minBm25": 10.0, "relBm25": 0.5},
    {"prefix": "gte-multilingual-base@768|", "minCosine": 0.62, "relRatio": 0.85, "minBm25": 10.0, "relBm25": 0.5},
    {"prefix": "gte-multilingual-base", "minCosine": 0.62, "relRatio": 0.85, "minBm25": 10.0, "relBm25": 0.5}
  ],
  "rerankers": [
    {"modelId": "bge-reranker-base", "minScore": 0.08},
    {"modelId": "gte-multilingual-reranker-base", "minScore": 0.45},
    {"modelId": "qwen3.7-text-rerank", "minScore": 0.8}
  ],
  "decisionCalibration": [
    {
      "modelId": "gte-multilingual-reranker-base",
      "version": 2,
      "webMinScore": 0.5,
      "webAnchors": {
        "yes": "这个问题需要查询实时或最新的外部信息，例如新闻、天气、股价、汇率、赛事比分、产品或软件的最新版本发布。",
        "no": "这个问题询问本地知识库、个人私有文档、库内收录统计或已有参考资料，或者凭常识就能回答，例如知识库文档大纲、收录数量、写代码、翻译、数学、日常寒暄、公司制度。"
      }
    }
  ]
})json";
}

}  // namespace lorvex::rag
