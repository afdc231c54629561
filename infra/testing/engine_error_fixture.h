// The engine failure a test expects: a code and whether a retry may succeed.
#pragma once

#include <string>
#include <string_view>

#include "infra/catalog/engine_error.h"

namespace lorvex::embedding {

inline catalog::EngineError code(std::string_view c, bool retryable = false) {
  return catalog::EngineError{std::string(c), retryable};
}

}  // namespace lorvex::embedding
