// The scope's tables as the turn hands them to its tools (the table tools read through them); the
// tool layer only tests whether they are present.
#pragma once

#include <vector>

#include "infra/rag/scope_tables.h"

namespace lorvex::tools {

struct ScopeTables {
  std::vector<rag::ScopeTable> tables;  // never empty: a scope without tables hands none
};

}  // namespace lorvex::tools
