// Whether imported originals stay in the blob store after parsing: `vault.keep_originals` of
// config.toml in the app home. Any failure to read it counts as false (originals are released),
// as a configuration load failure does.
#include <toml++/toml.h>

#include "infra/common/app_home.h"
#include "infra/library/store_parsed.h"

namespace lorvex::library {

bool keep_originals_enabled() {
  auto home = common::app_home_dir();
  if (!home) return false;
  const auto file = *home / "config.toml";
  std::error_code ec;
  if (!std::filesystem::exists(file, ec)) return false;  // the default is false
  try {
    toml::table table = toml::parse_file(file.string());
    auto value = table["vault"]["keep_originals"];
    if (!value) return false;
    auto flag = value.value<bool>();
    return flag.has_value() && value.is_boolean() && *flag;
  } catch (const toml::parse_error&) {
    return false;
  }
}

}  // namespace lorvex::library
