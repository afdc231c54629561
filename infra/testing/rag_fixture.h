// Helpers shared by the index tests: real vault databases (copied from one migrated template per
// test program, so the migrations run once), documents and versions written with plain SQL, an
// app home of their own, and a deterministic embedding engine.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/base/blake3.h"
#include "infra/common/ids.h"
#include "infra/embedding/engine.h"
#include "infra/library/stored_text.h"
#include "infra/vault/database.h"
#include "infra/vault/vault.h"
#include "testing/eventually.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace lorvex::rag::test {

// A migrated, empty vault database. CTest runs every test in a process of its own, so the
// template is kept in the build folder under the test program's modification time (a rebuilt
// program, possibly with new migrations, makes a new one) and written by rename, so parallel
// test processes never see half a file. Outside CTest it lives in a temporary folder.
inline const std::filesystem::path& template_vault() {
  static lorvex::testing::TempDir scratch;
  static const std::filesystem::path path = [] {
    std::filesystem::path folder = scratch.path();
    std::string name = "template.vault";
    if (getenv("LORVEX_BINARY_DIR") != nullptr) {
      std::error_code ec;
      const auto stamp = std::filesystem::last_write_time("/proc/self/exe", ec);
      if (!ec) {
        folder = lorvex::testing::binary_dir() / "testing-cache";
        name = "rag-template-" + std::to_string(stamp.time_since_epoch().count()) + ".vault";
      }
    }
    const std::filesystem::path p = folder / name;
    if (std::filesystem::exists(p)) return p;
    std::filesystem::create_directories(folder);
    const std::filesystem::path building = scratch / "building.vault";
    {
      auto conn = vault::open_vault_connection(building);
      if (!conn) {
        ADD_FAILURE() << "template vault: " << conn.error().message();
        return p;
      }
      // Fold the write-ahead log into the file so that copying the file alone is a full copy.
      (void)conn->exec("PRAGMA wal_checkpoint(TRUNCATE); PRAGMA journal_mode=DELETE;");
    }
    const std::filesystem::path staged = folder / (name + "." + common::new_uuid_v4());
    std::filesystem::copy_file(building, staged);
    std::filesystem::rename(staged, p);
    return p;
  }();
  return path;
}

inline std::shared_ptr<vault::Vault> open_vault_at(const std::filesystem::path& path,
                                                   const std::string& vault_id = "test-vault") {
  auto conn = vault::open_vault_connection(path);
  if (!conn) {
    ADD_FAILURE() << "open failed: " << conn.error().message();
    return nullptr;
  }
  return std::make_shared<vault::Vault>(path, vault_id, std::move(*conn));
}

// A fresh copy of the template at `path`, opened.
inline std::shared_ptr<vault::Vault> new_vault(const std::filesystem::path& path,
                                               const std::string& vault_id = "test-vault") {
  std::filesystem::create_directories(path.parent_path());
  std::filesystem::copy_file(template_vault(), path,
                             std::filesystem::copy_options::overwrite_existing);
  return open_vault_at(path, vault_id);
}

// Points the app home at `home` for the test's lifetime.
class ScopedHome {
 public:
  explicit ScopedHome(const std::filesystem::path& home) : env_("LORVEX_HOME", home.string()) {}

 private:
  lorvex::testing::ScopedEnv env_;
};

inline void exec_sql(vault::Vault& v, const std::string& sql) {
  auto db = v.lock_db();
  auto r = db->exec(sql);
  ASSERT_TRUE(r.has_value()) << sql << ": " << r.error().to_string();
}

inline std::int64_t count(vault::Vault& v, const std::string& sql) {
  auto db = v.lock_db();
  auto n = db->query_int64(sql);
  if (!n) {
    ADD_FAILURE() << sql << ": " << n.error().to_string();
    return -1;
  }
  return *n;
}

inline std::string text(vault::Vault& v, const std::string& sql) {
  auto db = v.lock_db();
  auto t = db->query_text(sql);
  if (!t) {
    ADD_FAILURE() << sql << ": " << t.error().to_string();
    return {};
  }
  return *t;
}

// A document row; its versions are added with add_version.
inline std::string add_document(vault::Vault& v, const std::string& title,
                                const std::string& status = "parsed",
                                const std::optional<std::string>& category_id = std::nullopt) {
  const std::string id = common::new_uuid_v4();
  auto db = v.lock_db();
  auto r = db->execute(
      "INSERT INTO local_document(id,title,content_status,category_id,created_at,updated_at) "
      "VALUES (?1,?2,?3,?4,strftime('%Y-%m-%dT%H:%M:%fZ','now'),strftime('%Y-%m-%dT%H:%M:%fZ',"
      "'now'))",
      id, title, status, category_id);
  EXPECT_TRUE(r.has_value()) << r.error().to_string();
  return id;
}

// A version with the given stored Markdown bytes (normally encode_stored_text of the text).
inline std::string add_version_bytes(vault::Vault& v, const std::string& document_id,
                                     const std::vector<std::uint8_t>& stored,
                                     const std::string& outline = "[]") {
  const std::string id = common::new_uuid_v4();
  auto db = v.lock_db();
  auto no = db->query_int64(
      "SELECT COALESCE(MAX(version_no), 0) + 1 FROM document_version WHERE document_id = ?1",
      document_id);
  EXPECT_TRUE(no.has_value());
  auto r = db->execute(
      "INSERT INTO document_version(id,document_id,version_no,kind,markdown,outline,structure,"
      "version_fingerprint,quality,created_at) VALUES (?1,?2,?3,'parsed',?4,?5,'{}',?6,'{}',"
      "strftime('%Y-%m-%dT%H:%M:%fZ','now'))",
      id, document_id, no.value_or(1), stored, outline, std::string(64, 'a'));
  EXPECT_TRUE(r.has_value()) << r.error().to_string();
  return id;
}

inline std::string add_version(vault::Vault& v, const std::string& document_id,
                               const std::string& markdown, const std::string& outline = "[]") {
  return add_version_bytes(v, document_id, library::encode_stored_text(markdown), outline);
}

// Deterministic unit vectors: each component from the BLAKE3 digest of the text, normalised.
inline std::vector<float> fake_embedding(const std::string& text, std::size_t dims) {
  std::vector<float> v(dims);
  double norm = 0;
  for (std::size_t i = 0; i < dims; ++i) {
    auto d = base::blake3(text + "#" + std::to_string(i));
    v[i] = static_cast<float>(static_cast<int>(d[0]) - 128) + 0.5f;
    norm += static_cast<double>(v[i]) * v[i];
  }
  for (float& x : v) x = static_cast<float>(x / std::sqrt(norm));
  return v;
}

// A deterministic engine for one space. Tests can make it fail, block or run a hook per call.
class FakeEngine : public embedding::EmbeddingEngine {
 public:
  FakeEngine(std::string space_id, std::size_t dims) {
    identity_.space_id = std::move(space_id);
    identity_.model_id = "fake-model";
    identity_.dimensions = dims;
  }
  embedding::EmbeddingIdentity identity() const override { return identity_; }
  std::expected<std::vector<embedding::Vector>, embedding::EngineError> embed_batch(
      std::span<const std::string> texts, const std::atomic<bool>& cancel) override {
    calls.fetch_add(1);
    texts_embedded.fetch_add(texts.size());
    if (on_batch) on_batch(texts);
    // A call that holds until it is cancelled; one never cancelled fails at the wait limit.
    if (block_until_cancelled &&
        !lorvex::testing::eventually([&] { return cancel.load(); }, lorvex::testing::kWaitLimit)) {
      return std::unexpected(embedding::EngineError{"FAKE_ENGINE_NEVER_CANCELLED"});
    }
    if (cancel.load()) return std::unexpected(embedding::EngineError{"RAG_EMBEDDING_CANCELLED"});
    if (fail_with) return std::unexpected(embedding::EngineError{*fail_with, true});
    std::vector<embedding::Vector> out;
    for (const std::string& t : texts) {
      out.push_back(
          fake_embedding(t, wrong_dims ? identity_.dimensions + 1 : identity_.dimensions));
    }
    return out;
  }
  std::expected<embedding::Vector, embedding::EngineError> embed_query(
      std::string_view text) override {
    return fake_embedding(std::string(text), identity_.dimensions);
  }
  void release_batch_session() override { releases.fetch_add(1); }
  std::optional<std::string> last_gpu_failure() const override { return gpu_failure; }
  void reset_gpu_fallback() override {}
  void set_batch_scope(std::string_view scope) override {
    std::lock_guard lock(mutex);
    scopes.emplace_back(scope);
  }
  void set_query_request_id(std::string_view) override {}

  embedding::EmbeddingIdentity identity_;
  std::atomic<int> calls{0};
  std::atomic<std::size_t> texts_embedded{0};
  std::atomic<int> releases{0};
  std::atomic<bool> block_until_cancelled{false};
  std::optional<std::string> fail_with;  // set before the runner starts or between passes
  bool wrong_dims = false;
  std::optional<std::string> gpu_failure;
  std::function<void(std::span<const std::string>)> on_batch;
  std::mutex mutex;
  std::vector<std::string> scopes;
};

}  // namespace lorvex::rag::test
