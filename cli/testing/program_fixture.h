// Real vaults for the tests that run the program: a home folder of its own, Markdown files
// imported through `source import`, and direct reads of the vault database to check what a
// command changed.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "cli/commands/vault_access.h"
#include "cli/testing/program_runner.h"
#include "infra/common/ids.h"
#include "infra/library/document_reads.h"
#include "infra/library/version_writer.h"
#include "infra/sqlite/connection.h"
#include "infra/sqlite/statement.h"
#include "testing/temp_dir.h"

namespace lorvex::cli::test {

// The program's home is <dir>/home; the working folder is <dir>; the update check at session
// start is switched off by a blank server origin.
inline RunOptions in_home(const lorvex::testing::TempDir& dir) {
  RunOptions o;
  o.env["LORVEX_HOME"] = (dir.path() / "home").string();
  o.env["HOME"] = dir.path().string();
  o.cwd = dir.path();
  return o;
}

// Adds a "human_reviewed" version with this text and quality to the document.
inline void add_version(const std::filesystem::path& vault_path, const std::string& doc,
                        const std::string& markdown, const std::string& quality = "{}") {
  auto vault = maintenance::open_vault_database(vault_path);
  ASSERT_TRUE(vault.has_value());
  auto versions = library::list_document_versions(**vault, doc);
  ASSERT_TRUE(versions && !versions->empty());
  auto added = library::add_document_version(**vault, common::new_uuid_v4(), doc, "human_reviewed",
                                             versions->back().id, markdown, quality, {});
  ASSERT_TRUE(added.has_value()) << added.error().message();
}

inline void quiet_update_check(lorvex::testing::TempDir& dir, const std::string& extra = "") {
  dir.write("home/config.toml", "[server]\norigin = \"\"\n" + extra);
}

inline sqlite::Connection open_db(const std::filesystem::path& path) {
  auto conn = sqlite::Connection::open(path, sqlite::open_flags::kReadWrite);
  EXPECT_TRUE(conn.has_value());
  if (conn) (void)conn->set_busy_timeout(5000);
  return conn ? std::move(*conn) : sqlite::Connection();
}

inline std::vector<std::vector<std::string>> query_rows(const std::filesystem::path& db,
                                                        const std::string& sql) {
  auto conn = open_db(db);
  std::vector<std::vector<std::string>> rows;
  auto st = conn.prepare(sql);
  EXPECT_TRUE(st.has_value()) << sql;
  if (!st) return rows;
  while (true) {
    auto r = st->step();
    if (!r || !*r) break;
    std::vector<std::string> row;
    for (int i = 0; i < st->column_count(); ++i) row.push_back(st->column_text(i));
    rows.push_back(std::move(row));
  }
  return rows;
}

inline std::string query_one(const std::filesystem::path& db, const std::string& sql) {
  const auto rows = query_rows(db, sql);
  return rows.empty() || rows[0].empty() ? std::string() : rows[0][0];
}

// A new vault made by the program's `vault init`, for the cases that only need one to work on:
// a new vault applies every schema migration, which in a sanitized build costs more than most of
// those cases. The build makes one beside the program (cli/make_test_vault.cmake); without it,
// one is made once per test process. `vault init` reads nothing from the home and writes only
// the vault and the home's last_vault file, so a copy of this vault and that file are what an
// init in the case's own home would leave (the vault's id and creation time aside). The cases of
// `vault init` itself still run it.
inline const std::filesystem::path& new_vault_made_once() {
  static const std::filesystem::path made = [] {
    const auto built = lorvex_binary().parent_path() / "test-new-vault/new.vault";
    std::error_code ec;
    if (std::filesystem::is_regular_file(built, ec)) return built;
    static lorvex::testing::TempDir dir;
    quiet_update_check(dir);
    const auto init = run_lorvex({"vault", "init", "made-once.vault"}, in_home(dir));
    EXPECT_EQ(init.exit_code, 0) << init.err;
    return init.exit_code == 0 ? dir.path() / "made-once.vault" : std::filesystem::path();
  }();
  return made;
}

// What `vault init <name>` run in <dir> with in_home(dir) leaves: a new vault at <dir>/<name>
// (a copy of new_vault_made_once) and <name> remembered as the last vault. False, with the
// failure reported, when there is no vault to copy.
inline bool copy_new_vault(const lorvex::testing::TempDir& dir, const std::string& name) {
  const std::filesystem::path& made = new_vault_made_once();
  EXPECT_FALSE(made.empty()) << "vault init failed";
  if (made.empty()) return false;
  const std::filesystem::path target = dir / name;
  std::error_code ec;
  if (target.has_parent_path()) std::filesystem::create_directories(target.parent_path(), ec);
  const bool copied = !ec && std::filesystem::copy_file(made, target, ec);
  EXPECT_TRUE(copied) << ec.message();
  dir.write("home/last_vault", name);
  return copied;
}

// Creates v/kb.vault under `dir` (copy_new_vault) and imports the given Markdown files
// (name -> text) from <dir>/docs; returns the document ids by title.
inline std::map<std::string, std::string> vault_with_documents(
    lorvex::testing::TempDir& dir, const std::map<std::string, std::string>& files) {
  const auto opts = in_home(dir);
  copy_new_vault(dir, "v/kb.vault");
  for (const auto& [name, text] : files) dir.write("docs/" + name, text);
  if (!files.empty()) {
    const auto import = run_lorvex({"source", "import", "v/kb.vault", "docs"}, opts);
    EXPECT_EQ(import.exit_code, 0) << import.err << import.out;
  }
  std::map<std::string, std::string> ids;
  for (const auto& row : query_rows(dir / "v/kb.vault", "SELECT title, id FROM local_document")) {
    ids[row[0]] = row[1];
  }
  return ids;
}

}  // namespace lorvex::cli::test
