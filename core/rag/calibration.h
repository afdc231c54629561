// Retrieval and decision calibration: the `calibration` section of the model catalogue, the
// process-wide table it is installed into, the three lookups over it, and the filter that
// applies a space's thresholds to the fused hits of a hybrid search.
//
// The table is one slot holding nothing or one whole CalibrationFile behind a read-write lock.
// Installing validates first and only then takes the exclusive lock, so a rejected section
// leaves the table as it was; lookups take the shared lock and return copies. A table that is
// empty or poisoned reads as a table without entries (defaults / nothing), and a poisoned table
// refuses every later installation.
#pragma once

#include <cstdint>
#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/rag/fusion.h"

namespace lorvex::rag {

// The four retrieval thresholds, always in this order.
struct CalibrationThresholds {
  float min_cosine = 0.3f;  // lowest cosine a hit may keep
  float rel_ratio = 0.85f;  // share of the best cosine a hit must reach
  float min_bm25 = 2.5f;    // lowest BM25 score a hit may keep
  float rel_bm25 = 0.5f;    // share of the best BM25 score a hit must reach
};

// The thresholds used wherever no entry applies.
inline constexpr CalibrationThresholds kDefaultThresholds{};

struct CalibrationEntry {
  std::string prefix;  // a prefix of embedding-space ids; never empty
  CalibrationThresholds thresholds;
};

struct RerankEntry {
  std::string model_id;
  float min_score = 0.0f;
};

struct WebAnchors {
  std::string yes;  // anchor for questions that need current outside information
  std::string no;   // anchor for questions the knowledge base or common knowledge answers
};

struct DecisionEntry {
  std::string model_id;
  std::uint32_t version = 0;
  float web_min_score = 0.0f;  // 0 < value <= 1
  WebAnchors web_anchors;
};

struct CalibrationFile {
  std::vector<CalibrationEntry> spaces;  // first matching prefix wins
  std::vector<RerankEntry> rerankers;
  std::vector<DecisionEntry> decision_calibration;
};

struct DecisionCalibration {
  std::string yes;
  std::string no;
  std::uint32_t version = 0;
  float web_min_score = 0.0f;
};

enum class CalibrationError : std::uint8_t {
  invalid,                 // "calibration section is invalid"
  empty_prefix,            // "calibration section has an empty prefix"
  invalid_decision_entry,  // "calibration section has an invalid decision entry"
  poisoned,                // "calibration table is poisoned"
};

std::string_view calibration_error_message(CalibrationError error);

// Reads and validates a section without installing it. Accepts an object with the keys
// "spaces" (required), "rerankers" and "decisionCalibration", or an array holding the three
// lists in that order; every record may likewise be an object or an array in field order.
// Unknown keys are ignored. A parsed JSON value cannot show repeated keys (the last one wins
// while parsing), so callers that hold the raw text use read_calibration_section_text.
std::expected<CalibrationFile, CalibrationError> read_calibration_section(
    const nlohmann::json& section);
// The same from JSON text; a key given twice in one object makes the section invalid.
std::expected<CalibrationFile, CalibrationError> read_calibration_section_text(
    std::string_view section_json);

class CalibrationTable {
 public:
  // Replaces the whole content; fails only when the table is poisoned.
  std::expected<void, CalibrationError> install(CalibrationFile file);

  // Thresholds of the first space entry whose prefix is a byte-wise prefix of the id, else the
  // defaults.
  CalibrationThresholds space_calibration(std::string_view space_id) const;
  // minScore of the first reranker entry whose model id equals the id exactly.
  std::optional<float> reranker_min_score(std::string_view model_id) const;
  // Copy of the first decision entry whose model id equals the id exactly.
  std::optional<DecisionCalibration> decision_calibration(std::string_view model_id) const;

 private:
  friend struct CalibrationTableTestAccess;

  mutable std::shared_mutex mutex_;
  std::optional<CalibrationFile> content_;
  bool poisoned_ = false;
};

// The process-wide table, created empty on first use (thread-safe).
CalibrationTable& calibration_table();

// Validates the section and installs it as the whole process-wide table.
std::expected<void, CalibrationError> parse_calibration_section(const nlohmann::json& section);
std::expected<void, CalibrationError> parse_calibration_section_text(std::string_view section_json);

// Lookups over the process-wide table.
CalibrationThresholds space_calibration(std::string_view space_id);
std::optional<float> reranker_min_score(std::string_view model_id);
std::optional<DecisionCalibration> decision_calibration(std::string_view model_id);

// Keeps a hit when (a) its cosine >= min_cosine and >= best cosine * rel_ratio, or (b) its BM25
// score >= min_bm25 and >= best BM25 * rel_bm25; the best scores are taken over all hits given
// (NaN skipped) and any comparison with NaN fails. Survivors are sorted by fused score
// descending (IEEE total order), ties by slot ascending.
std::vector<FusedHit> apply_calibration(std::vector<FusedHit> hits,
                                        const CalibrationThresholds& thresholds);

// The section of the catalogue built into the programs (JSON text, "version" 1).
std::string_view builtin_calibration_section();

}  // namespace lorvex::rag
