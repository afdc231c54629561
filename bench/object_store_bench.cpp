// Object storage uploads: 100 files of 1 MB put into the S3-compatible fake of testing/s3-server
// (behind the test TLS front, so every request takes the real HTTPS path), by the client's
// `storage_put` and, for comparison, by curl's AWS SigV4 signer in one process over the same
// files (one connection, as curl reuses it). Target: the client at 0.8 times curl's throughput or
// better. Both send the payload's SHA-256 signed: the client reads and hashes each file inside
// the timed loop, and so does the curl side before it starts curl (curl does not hash an upload
// itself).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "core/base/sha256.h"
#include "infra/object_store/storage_requests.h"
#include "testing/s3_fake_server.h"
#include "testing/temp_dir.h"
#include "testing/tls_front.h"

namespace {

using lorvex::testing::S3FakeServer;

constexpr int kFiles = 100;
constexpr std::size_t kFileBytes = 1 << 20;
constexpr const char* kBucket = "bench-bucket";
constexpr const char* kHost = "bench-bucket.s3.us-east-1.amazonaws.com";

struct Fixture {
  Fixture() {
    std::mt19937_64 random(7);
    for (int i = 0; i < kFiles; ++i) {
      std::string bytes(kFileBytes, '\0');
      for (auto& b : bytes) b = static_cast<char>(random());
      paths.push_back(dir.write("f" + std::to_string(i) + ".bin", bytes));
    }
  }
  lorvex::testing::TempDir dir;
  std::vector<std::filesystem::path> paths;
  S3FakeServer fake{{kBucket}};
  lorvex::testing::TlsFront front{{kHost}, fake.port()};
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

std::string read_all(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

bool run_curl(const std::filesystem::path& config_file, const std::string& config) {
  std::ofstream(config_file, std::ios::trunc) << config;
  const std::string command = "curl --config '" + config_file.string() + "'";
  return std::system(command.c_str()) == 0;
}

void BM_UploadHundredFilesOfOneMegabyte_Client(benchmark::State& state) {
  Fixture& f = fixture();
  if (!f.fake.ready()) {
    state.SkipWithError(f.fake.error().c_str());
    return;
  }
  lorvex::config::StorageProfile p;
  p.provider = lorvex::config::StorageProviderKind::AwsS3;
  p.bucket = kBucket;
  p.access_key_id = S3FakeServer::kAccessKey;
  p.region = "us-east-1";
  auto client = lorvex::object_store::validate_storage_profile(
      p, lorvex::object_store::SecretBuffer(S3FakeServer::kSecret), std::nullopt);
  if (!client) {
    state.SkipWithError("the profile was refused");
    return;
  }
  for (auto _ : state) {
    for (int i = 0; i < kFiles; ++i) {
      auto put = lorvex::object_store::storage_put(*client, "client/f" + std::to_string(i) + ".bin",
                                                   read_all(f.paths[i]), std::nullopt);
      if (!put) {
        state.SkipWithError(lorvex::chat::object_storage_error_text(put.error()).c_str());
        return;
      }
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kFiles * kFileBytes);
}
BENCHMARK(BM_UploadHundredFilesOfOneMegabyte_Client)->Unit(benchmark::kMillisecond)->UseRealTime();

// Uploads every file with curl, each transfer with its own options: one curl run for all files
// ("--next" between them, one reused connection), or, with the argument 1, one curl run (and
// connection) per file, as the client makes a connection per request.
void BM_UploadHundredFilesOfOneMegabyte_CurlSigV4(benchmark::State& state) {
  const bool run_per_file = state.range(0) == 1;
  Fixture& f = fixture();
  if (!f.fake.ready()) {
    state.SkipWithError(f.fake.error().c_str());
    return;
  }
  const auto config_file = f.dir / "curl.config";
  for (auto _ : state) {
    std::string config;
    for (int i = 0; i < kFiles; ++i) {
      const std::string hash = lorvex::base::sha256_hex(read_all(f.paths[i]));
      if (run_per_file) {
        config.clear();
      } else if (i > 0) {
        config += "next\n";
      }
      config += "silent\nfail\noutput = \"/dev/null\"\n";
      config += "aws-sigv4 = \"aws:amz:us-east-1:s3\"\n";
      config += std::string("user = \"") + S3FakeServer::kAccessKey + ":" +
                S3FakeServer::kSecret + "\"\n";
      config += "cacert = \"" + f.front.ca_file() + "\"\n";
      config += std::string("connect-to = \"") + kHost + ":443:127.0.0.1:" +
                std::to_string(f.front.port()) + "\"\n";
      config += "header = \"x-amz-content-sha256: " + hash + "\"\n";
      config += "upload-file = \"" + f.paths[i].string() + "\"\n";
      config +=
          std::string("url = \"https://") + kHost + "/curl/f" + std::to_string(i) + ".bin\"\n";
      if (run_per_file && !run_curl(config_file, config)) {
        state.SkipWithError("curl failed");
        return;
      }
    }
    if (!run_per_file && !run_curl(config_file, config)) {
      state.SkipWithError("curl failed");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kFiles * kFileBytes);
}
BENCHMARK(BM_UploadHundredFilesOfOneMegabyte_CurlSigV4)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
