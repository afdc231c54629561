// Test helper: vaults copied from one migrated template per test process, so a test that needs
// many fresh vaults pays for the schema migrations once. The template carries a `vault_meta` row
// with the id "test-vault", as a vault created by the programs does.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "infra/common/ids.h"
#include "infra/vault/database.h"
#include "infra/vault/vault.h"

namespace lorvex::library::test {

inline constexpr const char* kTemplateVaultId = "test-vault";

// The template database file (created on first use, removed when the process ends).
inline const std::filesystem::path& migrated_vault_template() {
  struct Template {
    std::filesystem::path dir;
    std::filesystem::path file;
    Template() {
      dir = std::filesystem::temp_directory_path() / ("lorvex-template-" + common::new_uuid_v4());
      std::filesystem::create_directories(dir);
      file = dir / "template.vault";
      auto conn = vault::open_vault_connection(file);
      if (!conn) {
        ADD_FAILURE() << "template vault: " << conn.error().message();
        return;
      }
      auto r = vault::insert_vault_meta(*conn, kTemplateVaultId);
      if (!r) ADD_FAILURE() << "template vault_meta: " << r.error().message();
      // Closing the only connection checkpoints the log into the file and removes it.
    }
    ~Template() {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
  };
  static Template t;
  return t.file;
}

// Copies the template to `path` (which must not exist yet).
inline bool copy_vault_template(const std::filesystem::path& path) {
  std::error_code ec;
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ec);
  std::filesystem::copy_file(migrated_vault_template(), path, ec);
  if (ec) ADD_FAILURE() << "copy template: " << ec.message();
  return !ec;
}

// A handle on a fresh copy of the template (no lock file).
inline std::shared_ptr<vault::Vault> open_template_vault(const std::filesystem::path& path) {
  if (!copy_vault_template(path)) return nullptr;
  auto conn = vault::open_vault_connection(path);
  if (!conn) {
    ADD_FAILURE() << "open failed: " << conn.error().message();
    return nullptr;
  }
  return std::make_shared<vault::Vault>(path, kTemplateVaultId, std::move(*conn));
}

}  // namespace lorvex::library::test
