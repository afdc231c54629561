// The catalogue texts built into the program. The definition is generated at build time by
// embed_catalogs.py from infra/i18n/catalogs/<part>.<locale>.json; a part whose file does not
// exist is embedded as the empty object "{}", so adding a catalogue file needs no code change.
#pragma once

#include <cstddef>
#include <string_view>

#include "infra/i18n/catalog_part.h"
#include "infra/i18n/language.h"

namespace lorvex::i18n {

// The JSON text of one catalogue part in one language, exactly as its source file holds it.
std::string_view embedded_catalog_text(Language language, CatalogPart part);

}  // namespace lorvex::i18n
