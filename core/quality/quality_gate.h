// The quality gate for AI-cleaned Markdown: compares a candidate with the source it was made
// from and reports, check by check, whether it can be taken without review.
//
// A pure function of the two texts that never fails: every finding is inside the result.
// `warnings` hold codes, `errors` hold sentences; a report with errors rejects the candidate,
// one that merely did not pass needs review.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace lorvex::quality {

inline constexpr std::string_view kQualityPolicyVersion = "quality-v1";

struct CheckStatus {
  bool passed = false;
  std::string details;
};

struct QualityChecks {
  CheckStatus markdown_structure;
  CheckStatus effective_content;
  CheckStatus source_location_gap;
  CheckStatus fact_spans;
  CheckStatus header_footer_noise;
  CheckStatus table_code_density;
  CheckStatus length_boundary;
};

struct QualityGateResult {
  std::string policy_version{kQualityPolicyVersion};
  bool passed = false;
  std::string eligibility;  // "clean" or "needs_review"
  QualityChecks checks;
  std::vector<std::string> warnings;
  std::vector<std::string> errors;
};

QualityGateResult quality_gate(std::string_view source, std::string_view candidate);

// The stored and sent JSON form: keys policyVersion, passed, eligibility, checks (seven entries
// in check order, each {passed, details}), warnings, errors, in that order, written compactly.
std::string quality_gate_result_to_json(const QualityGateResult& r);

}  // namespace lorvex::quality
