// Column conversions shared by the loaders; see row_reading.h.
#include "infra/chat/store/row_reading.h"

#include <limits>
#include <string>

namespace lorvex::chat_store {

std::expected<std::uint32_t, VaultError> u32_at(const sqlite::Statement& st, int i) {
  auto v = int_at(st, i);
  if (!v) return std::unexpected(std::move(v.error()));
  // Compared as 64-bit values before narrowing, since the cast alone would turn 4294967296 into 0
  // and -1 into 4294967295. The failure has the same database kind as a wrong column type.
  if (*v < 0 || *v > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(db_error(sqlite::Error{
        sqlite::ErrorKind::InvalidColumnType, 0, 0,
        "Integer " + std::to_string(*v) + " out of range at index " + std::to_string(i)}));
  }
  return static_cast<std::uint32_t>(*v);
}

}  // namespace lorvex::chat_store
