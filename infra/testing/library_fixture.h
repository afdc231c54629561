// Helpers shared by the library's tests: a real vault database in a temporary folder.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "infra/parser/parsed_document.h"
#include "infra/vault/database.h"
#include "infra/vault/vault.h"
#include "testing/temp_dir.h"

namespace lorvex::library::test {

// Opens (creating and migrating) a vault database at `path`.
inline std::shared_ptr<vault::Vault> open_test_vault(const std::filesystem::path& path) {
  auto conn = vault::open_vault_connection(path);
  if (!conn) {
    ADD_FAILURE() << "open failed: " << conn.error().message();
    return nullptr;
  }
  return std::make_shared<vault::Vault>(path, "test-vault", std::move(*conn));
}

inline std::int64_t count_rows(vault::Vault& v, const std::string& sql) {
  auto db = v.lock_db();
  auto n = db->query_int64(sql);
  if (!n) {
    ADD_FAILURE() << sql << ": " << n.error().to_string();
    return -1;
  }
  return *n;
}

inline std::string query_text(vault::Vault& v, const std::string& sql, const std::string& arg) {
  auto db = v.lock_db();
  auto t = db->query_text(sql, arg);
  if (!t) {
    ADD_FAILURE() << sql << ": " << t.error().to_string();
    return {};
  }
  return *t;
}

inline std::span<const std::uint8_t> bytes_of(std::string_view s) { return parser::as_bytes(s); }

}  // namespace lorvex::library::test
