// The retrieval thresholds of an embedding space, read from the process-wide calibration table
// that the model catalogue installs (core/rag/calibration.h). The table engine and retrieval read
// the same table; this is its lookup by space id, with the built-in defaults when nothing
// applies.
#pragma once

#include <string_view>

#include "core/rag/calibration.h"

namespace lorvex::table {

// minCosine, relRatio, minBm25 and relBm25, in that order (defaults 0.3, 0.85, 2.5, 0.5).
using SpaceThresholds = rag::CalibrationThresholds;

// The thresholds of the first loaded space entry (catalogue order, not prefix length) whose
// prefix is a byte-wise prefix of `space_id`; the defaults before any calibration is loaded, when
// the table is unusable, or when no entry matches. Never fails; holds no lock after it returns.
SpaceThresholds calibration_for_space(std::string_view space_id);

}  // namespace lorvex::table
