/*
 * Tries three environment variables in turn; getenv answers null only for an unset one, so an
 * empty value still ends the search.
 */
#include "infra/common/app_home.h"

#include <cstdlib>

namespace lorvex::common {

std::optional<std::filesystem::path> app_home_dir() {
  if (const char* home = std::getenv("LORVEX_HOME")) return std::filesystem::path(home);
  const char* base = std::getenv("HOME");
  if (base == nullptr) base = std::getenv("USERPROFILE");
  if (base == nullptr) return std::nullopt;
  return std::filesystem::path(base) / ".lorvex";
}

}  // namespace lorvex::common
