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
#include "cli/program_runner_test_support.h"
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

// Creates v/kb.vault under `dir` and imports the given Markdown files (name -> text) from
// <dir>/docs; returns the document ids by title.
inline std::map<std::string, std::string> vault_with_documents(
    lorvex::testing::TempDir& dir, const std::map<std::string, std::string>& files) {
  const auto opts = in_home(dir);
  const auto init = run_lorvex({"vault", "init", "v/kb.vault"}, opts);
  EXPECT_EQ(init.exit_code, 0) << init.err;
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
