// Whether imported originals stay in the blob store after parsing: `vault.keep_originals` of the
// global configuration. A configuration that cannot be loaded counts as true (originals are
// kept).
#include "infra/config/config_load.h"
#include "infra/library/store_parsed.h"

namespace lorvex::library {

bool keep_originals_enabled() {
  auto config = config::load_global_config();
  // A configuration that cannot be read keeps the originals: releasing them cannot be undone.
  return !config.has_value() || config->vault.keep_originals;
}

}  // namespace lorvex::library
