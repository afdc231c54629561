// The catalogue texts built into the programs: the model catalogue (`models.json`) and the engine
// package catalogue (`engines.json`). The definitions are generated at build time by
// embed_data.py from infra/catalog/data/; the bytes are exactly those of the data files, because
// a missing file in the app home is created with them byte for byte.
#pragma once

#include <string_view>

namespace lorvex::catalog {

std::string_view builtin_models_json();
std::string_view builtin_engines_json();

}  // namespace lorvex::catalog
