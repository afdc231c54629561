// Vault operations that grow with the library: the directory scan (read, check and register N
// files of about 8 KB in batched transactions), and backup export and restore of a vault holding
// N blobs of about 8 KB. Each runs at two sizes so the per-item cost shows whether it stays
// linear. Reports items/s and bytes/s.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>

#include "infra/backup/backup_package.h"
#include "infra/blob/blob_store.h"
#include "infra/common/ids.h"
#include "infra/library/directory_scan.h"
#include "infra/vault/database.h"
#include "infra/vault/vault.h"

namespace {

namespace fs = std::filesystem;
using namespace lorvex;

constexpr std::size_t kItemBytes = 8192;

// Seeding with i gives the same text for an item on every run and different text between items.
// Each added word is 6 to 9 characters long, so the loop, which stops at the first length of 8192
// or more, ends between 8192 and 8200 bytes.
std::string item_text(int i) {
  std::mt19937 rng(static_cast<unsigned>(i));
  std::string s = "# Item " + std::to_string(i) + "\n\n";
  while (s.size() < kItemBytes) s += "word" + std::to_string(rng() % 10000) + ' ';
  return s;
}

// A uniquely named directory, so concurrent runs do not collide. Benchmarks declare it before
// their vaults, which are therefore destroyed before the directory is removed.
struct Workspace {
  fs::path root;
  Workspace() {
    root = fs::temp_directory_path() / ("lorvex-bench-" + common::new_uuid_v4());
    fs::create_directories(root / "vault");
  }
  ~Workspace() {
    // With an error code remove_all reports failure without throwing a filesystem error out of the
    // destructor.
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  // The name must be new within the workspace for the vault to start empty.
  std::shared_ptr<vault::Vault> fresh_vault(const std::string& name) {
    const fs::path path = root / "vault" / name;
    auto conn = vault::open_vault_connection(path);
    if (!conn) return nullptr;
    (void)vault::insert_vault_meta(*conn, "bench");
    return std::make_shared<vault::Vault>(path, "bench", std::move(*conn));
  }
};

void BM_DirectoryScan(benchmark::State& state) {
  const int files = static_cast<int>(state.range(0));
  Workspace ws;
  fs::create_directories(ws.root / "in");
  for (int i = 0; i < files; ++i) {
    // The temporary stream closes at the end of the statement, so each file is complete before the
    // scan.
    std::ofstream(ws.root / "in" / ("f" + std::to_string(i) + ".md"), std::ios::binary)
        << item_text(i);
  }
  int round = 0;
  for (auto _ : state) {
    // Creating the vault is not timed. Each round needs a new one, since the previous vault
    // already has these files registered.
    state.PauseTiming();
    auto v = ws.fresh_vault("scan" + std::to_string(round++) + ".vault");
    state.ResumeTiming();
    auto r = library::scan_directories(*v, {ws.root / "in"}, true);
    // A scan that returns fewer entries than files counts as failed, so a partial run cannot look
    // fast.
    if (!r || static_cast<int>(r->size()) != files) state.SkipWithError("scan failed");
  }
  state.SetItemsProcessed(state.iterations() * files);
  state.SetBytesProcessed(state.iterations() * files * static_cast<std::int64_t>(kItemBytes));
}
BENCHMARK(BM_DirectoryScan)->Arg(500)->Arg(2000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BackupExportAndRestore(benchmark::State& state) {
  const int blobs = static_cast<int>(state.range(0));
  Workspace ws;
  auto v = ws.fresh_vault("backup.vault");
  {
    // The lock lasts until the closing brace of this block, so it is released before the export
    // loop starts.
    auto db = v->lock_db();
    (void)db->exec("BEGIN");
    for (int i = 0; i < blobs; ++i) {
      const std::string body = item_text(i);
      auto id = blob::put_blob(v->path(), body);
      (void)db->execute(
          "INSERT INTO source(id, source_hash, media_type, size, blob_hash, discovered_at) VALUES "
          "(?1, ?2, 'text/markdown', ?3, ?2, 'now')",
          common::new_uuid_v4(), *id, static_cast<std::int64_t>(body.size()));
    }
    (void)db->exec("COMMIT");
  }
  int round = 0;
  for (auto _ : state) {
    const fs::path package = ws.root / ("p" + std::to_string(round) + ".zip");
    auto size = backup::write_backup_snapshot(*v, package);
    if (!size) state.SkipWithError("export failed");
    // The increment sits in the second use of round, so p0.zip pairs with restored0.vault. Both
    // names are new each time, and the files stay until the workspace is destroyed.
    const fs::path target = ws.root / ("restored" + std::to_string(round++) + ".vault");
    auto id = backup::import_backup_package(package, target);
    if (!id) state.SkipWithError("import failed");
  }
  state.SetItemsProcessed(state.iterations() * blobs);
  // Each blob's bytes count once, although an iteration both exports and restores them.
  state.SetBytesProcessed(state.iterations() * blobs * static_cast<std::int64_t>(kItemBytes));
}
BENCHMARK(BM_BackupExportAndRestore)
    ->Arg(500)
    ->Arg(2000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
