// Space calibration lookup: a read of the shared calibration table under its read lock.
#include "core/table/space_calibration.h"

namespace lorvex::table {

SpaceThresholds calibration_for_space(std::string_view space_id) {
  return rag::space_calibration(space_id);
}

}  // namespace lorvex::table
