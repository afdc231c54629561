// Helpers of the document and maintenance command tests: a vault opened through vault_init in
// the driver's app home, the open vault's handle, small files and row counts.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "gui/testing/headless_driver.h"
#include "gui/vault_access.h"
#include "infra/vault/vault.h"

namespace lorvex::gui::docs_testing {

inline std::filesystem::path init_test_vault(testing::HeadlessDriver& d) {
  const auto path = d.home() / "library" / "main.vault";
  auto init = d.call("vault_init", {{"path", path.string()}});
  EXPECT_TRUE(init.ok) << init.value.dump();
  return path;
}

inline std::shared_ptr<vault::Vault> open_test_vault(testing::HeadlessDriver& d) {
  auto v = require_open_vault(*d.state().vault_slot);
  EXPECT_TRUE(v.has_value());
  return v ? *v : nullptr;
}

inline void write_test_file(const std::filesystem::path& path, std::string_view bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

inline std::int64_t count_test_rows(vault::Vault& v, const std::string& sql) {
  auto db = v.lock_db();
  auto n = db->query_int64(sql);
  EXPECT_TRUE(n.has_value()) << sql;
  return n.value_or(-1);
}

inline std::string message_key_of(const testing::CallResult& r) {
  return r.value.is_object() && r.value.contains("message_key")
             ? r.value["message_key"].get<std::string>()
             : std::string();
}

}  // namespace lorvex::gui::docs_testing
