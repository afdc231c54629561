// A vault backup to a bucket beside curl uploading the same package. The vault holds originals of
// random bytes (incompressible, as most originals are: PDFs, pictures, archives) of 4 MiB each,
// LORVEX_BACKUP_BENCH_MB in all (default 1024). The bucket is the S3-compatible fake of
// testing/s3-server behind the test TLS front, so every request takes the real HTTPS path.
//
//   BM_BackupToBucket       the whole backup to storage: the package written (database snapshot,
//                           blobs, ZIP), read, hashed and uploaded under a free key.
//   BM_UploadOfThePackage   the upload part alone, of a package written once.
//   BM_CurlUploadOfThePackage  curl --aws-sigv4 putting that package, its SHA-256 computed in
//                           the timed part too (curl does not hash an upload itself).
// Target: the backup within 1.3 times curl's time.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "core/base/sha256.h"
#include "infra/backup/backup_package.h"
#include "infra/blob/blob_store.h"
#include "infra/common/ids.h"
#include "infra/storage/storage_browser.h"
#include "infra/storage/vault_backups.h"
#include "infra/testing/memory_secret_backend_fixture.h"
#include "infra/vault/database.h"
#include "infra/vault/vault.h"
#include "testing/s3_fake_server.h"
#include "testing/temp_dir.h"
#include "testing/tls_front.h"

namespace {

namespace fs = std::filesystem;
using namespace lorvex;
using lorvex::testing::S3FakeServer;

// Divides evenly by 8, so the 8-byte fill loop below leaves no stale tail in a blob.
constexpr std::size_t kBlobBytes = 4u << 20;
constexpr const char* kBucket = "backups";
// Repeats the value of kBucket and the region set in the profile. The TLS front, curl's URL and
// its connect-to line share this one name, so change them together.
constexpr const char* kHost = "backups.s3.us-east-1.amazonaws.com";
constexpr const char* kProfileId = "bench-profile";

// Unset, non-numeric, zero and negative values all give 1024, since strtol returns 0 for text
// without a leading number. A value below 4 is accepted but yields no blobs: 3 MiB divided by 4
// MiB rounds down to 0.
std::size_t vault_megabytes() {
  const char* text = std::getenv("LORVEX_BACKUP_BENCH_MB");
  const long value = text ? std::strtol(text, nullptr, 10) : 1024;
  return value > 0 ? static_cast<std::size_t>(value) : 1024;
}

// The constructor body runs after every member is built, so the bucket and its TLS front exist
// before the vault is filled. An early return leaves package_bytes at 0, which ready() reports.
// Members are destroyed in reverse order, so dir goes last, after the vault that lives in it. The
// object must stay where it was built, because load_config captures this.
struct Fixture {
  Fixture() {
    const fs::path path = dir.path() / "data" / "bench.vault";
    fs::create_directories(path.parent_path());
    auto conn = vault::open_vault_connection(path);
    if (!conn) return;
    (void)vault::insert_vault_meta(*conn, "bench");
    vault = std::make_shared<vault::Vault>(path, "bench", std::move(*conn));
    // The fixed seed makes every run store the same bytes.
    std::mt19937_64 random(11);
    std::string bytes(kBlobBytes, '\0');
    // Whole blobs only: 1024 gives 256 blobs, while 10 gives 2 blobs, or 8 MiB.
    const std::size_t blobs = vault_megabytes() * (1u << 20) / kBlobBytes;
    auto db = vault->lock_db();
    (void)db->exec("BEGIN");
    for (std::size_t i = 0; i < blobs; ++i) {
      // The buffer is reused, but the generator runs on between blobs, so each gets fresh content.
      for (std::size_t j = 0; j + 8 <= bytes.size(); j += 8) {
        const std::uint64_t r = random();
        std::memcpy(bytes.data() + j, &r, 8);
      }
      // The returned id is bound once as ?2 and fills both source_hash and blob_hash of the row.
      auto id = blob::put_blob(path, bytes);
      if (!id) return;
      (void)db->execute(
          "INSERT INTO source(id, source_hash, media_type, size, blob_hash, discovered_at) VALUES "
          "(?1, ?2, 'application/pdf', ?3, ?2, 'now')",
          common::new_uuid_v4(), *id, static_cast<std::int64_t>(bytes.size()));
    }
    (void)db->exec("COMMIT");
    config::StorageProfile p;
    p.id = kProfileId;
    p.name = "Bench";
    p.provider = config::StorageProviderKind::AwsS3;
    p.region = "us-east-1";
    p.bucket = kBucket;
    p.access_key_id = S3FakeServer::kAccessKey;
    config.storage.profiles.push_back(p);
    // BM_UploadOfThePackage passes the same number to upload_local_files; keep the two alike.
    config.storage.max_upload_mb = 2048;
    (void)secrets->set(common::kProviderSecretService, storage::storage_secret_account(kProfileId),
                       S3FakeServer::kSecret);
    services.load_config = [this]() -> storage::StorageResult<config::GlobalConfig> {
      return config;
    };
    // Reports success and drops the config, so nothing is written to a settings file and the next
    // load_config returns the fixture's own copy.
    services.save_config = [](const config::GlobalConfig&) -> storage::StorageResult<void> {
      return {};
    };
    // A raw pointer: the secrets member keeps the store alive for as long as services is used.
    services.secrets = secrets.get();
    package = dir.path() / "package.zip";
    // Written once, outside any timed loop. Both plain upload benchmarks send this file, and its
    // size is the byte count behind all three throughput figures.
    auto written = backup::write_backup_snapshot(*vault, package);
    if (written) package_bytes = *written;
  }
  bool ready() const { return vault && package_bytes > 0 && fake.ready(); }

  lorvex::testing::TempDir dir;
  std::shared_ptr<vault::Vault> vault;
  config::GlobalConfig config;
  std::shared_ptr<platform::SecretStore> secrets = lorvex::testing::memory_secret_store(
      std::make_shared<lorvex::testing::MemorySecretBackend>());
  storage::StorageServices services;
  fs::path package;
  std::uint64_t package_bytes = 0;
  // Declared before front, whose initializer needs the port of the running fake.
  S3FakeServer fake{{kBucket}};
  lorvex::testing::TlsFront front{{kHost}, fake.port()};
};

// Built on the first call, which each benchmark makes before its timed loop, and then shared, so
// the costly filling of the vault happens once per process.
Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_BackupToBucket(benchmark::State& state) {
  Fixture& f = fixture();
  if (!f.ready()) {
    state.SkipWithError("the vault, its package or the bucket could not be made");
    return;
  }
  for (auto _ : state) {
    auto stored = storage::upload_backup(f.services, *f.vault, f.vault->path(), kProfileId);
    // A backup that succeeded but ended up anywhere other than storage is an error here, as its
    // time would not include the upload.
    if (!stored || stored->target != storage::BackupResult::Target::Storage) {
      state.SkipWithError("the backup failed");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.package_bytes));
  state.counters["package_mb"] = static_cast<double>(f.package_bytes) / (1u << 20);
}
// Wall time is used because CPU time of this thread would miss waiting on the network and work
// done by other threads. The count is fixed at 3 as each iteration moves a whole package.
BENCHMARK(BM_BackupToBucket)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_UploadOfThePackage(benchmark::State& state) {
  Fixture& f = fixture();
  if (!f.ready()) {
    state.SkipWithError("the vault, its package or the bucket could not be made");
    return;
  }
  for (auto _ : state) {
    auto items =
        storage::upload_local_files(f.services, kProfileId, "upload/", {f.package.string()}, 2048);
    // Two checks: the call as a whole can succeed while its single item carries no key.
    if (!items || !items->front().key) {
      state.SkipWithError("the upload failed");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.package_bytes));
}
BENCHMARK(BM_UploadOfThePackage)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_CurlUploadOfThePackage(benchmark::State& state) {
  Fixture& f = fixture();
  if (!f.ready()) {
    state.SkipWithError("the vault, its package or the bucket could not be made");
    return;
  }
  const fs::path config_file = f.dir.path() / "curl.config";
  int round = 0;
  for (auto _ : state) {
    std::ifstream in(f.package, std::ios::binary);
    const std::string hash = base::sha256_hex(std::string(std::istreambuf_iterator<char>(in), {}));
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before curl reads it. The fail option turns HTTP errors into a non-zero exit, which the
    // check below relies on. With connect-to, curl reaches the local front while the URL keeps
    // kHost. The round number gives each upload its own key: package-0, package-1, package-2.
    std::ofstream(config_file, std::ios::trunc)
        << "silent\nfail\noutput = \"/dev/null\"\naws-sigv4 = \"aws:amz:us-east-1:s3\"\n"
        << "user = \"" << S3FakeServer::kAccessKey << ":" << S3FakeServer::kSecret << "\"\n"
        << "cacert = \"" << f.front.ca_file() << "\"\n"
        << "connect-to = \"" << kHost << ":443:127.0.0.1:" << f.front.port() << "\"\n"
        << "header = \"x-amz-content-sha256: " << hash << "\"\n"
        << "upload-file = \"" << f.package.string() << "\"\n"
        << "url = \"https://" << kHost << "/curl/package-" << round++ << ".zip\"\n";
    const std::string command = "curl --config '" + config_file.string() + "'";
    // The measured time also covers starting a shell and the curl process.
    if (std::system(command.c_str()) != 0) {
      state.SkipWithError("curl failed");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.package_bytes));
}
BENCHMARK(BM_CurlUploadOfThePackage)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
