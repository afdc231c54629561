// Whether imported originals stay in the blob store after parsing: `vault.keep_originals` of the
// global configuration. A configuration that cannot be loaded counts as false (originals are
// released).
#include "infra/config/config_load.h"
#include "infra/library/store_parsed.h"

namespace lorvex::library {

bool keep_originals_enabled() {
  auto config = config::load_global_config();
  return config.has_value() && config->vault.keep_originals;
}

}  // namespace lorvex::library
